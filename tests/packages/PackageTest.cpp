// The three packages as a loader and a design host meet them: their resources, read from the file
// and from the loaded image; run-time loads and their refusals; installation on the palette.
#include "Packages.h"
#include "vcl/Units.h"

#include <algorithm>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// What differs between the packages; the expectations in the tests are computed from these fields.
struct PackageCase {
  // Spelled exactly as in the package, capitals included: it is also the name of its last unit and
  // appears in error messages.
  const char* name;
  const char* path;
  // The version of the one design host that accepts the package. It also gives the required
  // package, for example 3 for vcl30.
  int host;
  bool designOnly;
};

const PackageCase kPackages[] = {
    {"qvr_scd3", QVR_SCD3_PATH, 3, true},
    {"qvr_scd4", QVR_SCD4_PATH, 4, false},
    {"QVR_SCD5", QVR_SCD5_PATH, 5, false},
};

// Test names and failures show the package's name.
void PrintTo(const PackageCase& p, std::ostream* os) {
  *os << p.name;
}

std::vector<std::string> UnitNames(const vcl::TPackageInfo& info) {
  std::vector<std::string> names;
  for (const auto& unit : info.Contains)
    names.push_back(unit.Name);
  return names;
}

// The units of the process that came with the named package, in the order they started.
std::vector<std::string> UnitsFrom(const std::string& package) {
  std::vector<std::string> names;
  for (const vcl::TLoadedUnit& unit : vcl::LoadedUnits()) {
    // The module text continues with a space and the path after the name. Including that space in
    // the prefix keeps a package from matching another whose name merely begins the same way.
    if (unit.Module.starts_with("package " + package + " "))
      names.push_back(unit.Name);
  }
  return names;
}

bool Loaded(const std::string& path) {
  // RTLD_NOLOAD loads nothing and yields a handle only if the library is already in memory. That
  // handle counts as a reference, so without the dlclose the check itself would keep the library
  // loaded.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle)
    dlclose(handle);
  return handle != nullptr;
}

class Packages : public testing::TestWithParam<PackageCase> {};

TEST_P(Packages, CarryTheirResourcesInTheFileAndInTheLoadedImage) {
  const PackageCase& p = GetParam();
  const vcl::TResources resources = vcl::ReadResourcesFromFile(p.path);
  using K = vcl::TResourceKind;

  const auto* description = vcl::FindResource(resources, K::RCData, "DESCRIPTION");
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(vcl::DecodeUtf16(description->Data),
            "QVR Screen Capture for VCL " + std::to_string(p.host) + " (1.00)");
  // The text starts with 'Q', which in little-endian UTF-16 is 0x51 followed by a zero byte; in an
  // 8-bit encoding the second byte would be 'V'.
  EXPECT_EQ(description->Data[1], 0) << "UTF-16";

  const vcl::TPackageInfo info = vcl::ReadPackageInfo(resources, p.path);
  // Compared for equality, so a package with any further flag set fails too.
  EXPECT_EQ(info.Flags, p.designOnly ? vcl::pfDesignOnly : vcl::pfNeverBuild);
  EXPECT_EQ(info.Requires, std::vector<std::string>{"vcl" + std::to_string(p.host) + "0"});
  EXPECT_EQ(UnitNames(info), (std::vector<std::string>{"SysInit", "QVR_DIB", "QVR_sCap", "QVR_AVI2",
                                                       "QVR_AVI", "QVR_SC", p.name}));
  EXPECT_NE(vcl::FindResource(resources, K::RCData, "PACKAGEOPTIONS"), nullptr);

  const auto* version = vcl::FindResource(resources, K::Version, "1");
  const auto* icon = vcl::FindResource(resources, K::GroupIcon, "MAINICON");
  // The package for host 3 has neither a version resource nor an icon, and their absence is
  // checked as strictly as their content is for the others.
  if (p.host == 3) {
    EXPECT_EQ(version, nullptr);
    EXPECT_EQ(icon, nullptr);
  } else {
    ASSERT_NE(version, nullptr);
    const vcl::TVersionInfo v = vcl::DecodeVersionInfo(version->Data);
    for (int k = 0; k < 4; ++k) {
      // Four parts each, so both versions must read 1.0.0.0.
      EXPECT_EQ(v.FileVersion[k], k == 0 ? 1 : 0);
      EXPECT_EQ(v.ProductVersion[k], k == 0 ? 1 : 0);
    }
    EXPECT_EQ(v.Language, 0x0409);
    EXPECT_EQ(v.CodePage, 1252);
    EXPECT_FALSE(v.HasStrings);
    ASSERT_NE(icon, nullptr);
    // An icon directory starts with a 6-byte header whose second word is the type, 1 for icons and
    // 2 for cursors. The size is asserted before byte 2 is read.
    ASSERT_GE(icon->Data.size(), 6u);
    EXPECT_EQ(icon->Data[2], 1) << "an icon file";
  }

  const auto* bitmap = vcl::FindResource(resources, K::Bitmap, "TQVR_SCRCAP");
  ASSERT_NE(bitmap, nullptr);
  const vcl::TBitmapHeader h = vcl::DecodeBitmapHeader(bitmap->Data);
  EXPECT_EQ(h.Width, 32);
  EXPECT_EQ(h.Height, 32);
  EXPECT_EQ(h.BitCount, 4);
  EXPECT_EQ(h.Compression, 0u);
  EXPECT_EQ(h.Colors, 16u);
  // A 40-byte header, 16 palette entries of 4 bytes, and 32 rows of 16 bytes (32 pixels at 4 bits
  // each): 40 + 64 + 512 = 616.
  EXPECT_EQ(bitmap->Data.size(), 40u + 16 * 4 + 32 * 16);
  const auto standard16 = std::vector<std::uint8_t>{
      0,    0,    0,    0, 0,    0, 0x80, 0, 0,    0x80, 0, 0, 0,    0x80, 0x80, 0,
      0x80, 0,    0,    0, 0x80, 0, 0x80, 0, 0x80, 0x80, 0, 0, 0xC0, 0xC0, 0xC0, 0,
      0x80, 0x80, 0x80, 0, 0,    0, 0xFF, 0, 0,    0xFF, 0, 0, 0,    0xFF, 0xFF, 0,
      0xFF, 0,    0,    0, 0xFF, 0, 0xFF, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0};
  // The palette lies directly behind the header, in bytes 40 up to 104.
  EXPECT_EQ(std::vector<std::uint8_t>(bitmap->Data.begin() + 40, bitmap->Data.begin() + 104),
            standard16);
  // The same picture in every package.
  const auto first = vcl::ReadResourcesFromFile(kPackages[0].path);
  EXPECT_EQ(bitmap->Data, vcl::FindResource(first, K::Bitmap, "TQVR_SCRCAP")->Data);

  // Loaded (for design time, which every package allows), the image carries the same resources.
  auto package = vcl::LoadDesignPackage(p.path);
  // Asserted, not just expected, because the loop uses one index for both lists. The order of the
  // resources must agree as well.
  ASSERT_EQ(package->Resources().size(), resources.size());
  for (std::size_t k = 0; k < resources.size(); ++k) {
    EXPECT_EQ(package->Resources()[k].Name, resources[k].Name);
    EXPECT_EQ(package->Resources()[k].Data, resources[k].Data);
  }
}

TEST_P(Packages, LoadAtRunTimeStartingTheirUnitsInOrderAndUnloadCompletely) {
  const PackageCase& p = GetParam();
  bool registered = false;
  // Records whether the package's Register was called, which belongs to installation on a palette
  // and not to a run-time load.
  vcl::SetRegisterComponentsProc([&](auto&, auto&) { registered = true; });
  if (p.designOnly) {
    try {
      vcl::LoadPackage(p.path);
      ADD_FAILURE() << "a design-time-only package was loaded at run time";
    } catch (const vcl::EPackageError& e) {
      EXPECT_STREQ(e.what(), "Cannot load package \"qvr_scd3\": it is a design-time-only package "
                             "and cannot be used at run time");
    }
    // A refused load must leave nothing behind, neither the library in memory nor its class in the
    // registry.
    EXPECT_FALSE(Loaded(p.path));
    EXPECT_EQ(vcl::GetClass("TQVR_SCRCAP"), nullptr);
  } else {
    auto package = vcl::LoadPackage(p.path);
    EXPECT_EQ(UnitsFrom(p.name),
              (std::vector<std::string>{"SysInit", "QVR_DIB", "QVR_sCap", "QVR_AVI2", "QVR_AVI",
                                        "QVR_SC", p.name}));
    // Registered for form files as its unit started; a form file could make it now.
    const vcl::TClass* cls = vcl::GetClass("TQVR_SCRCAP");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->Create()->ClassName(), "TQVR_SCRCAP");
    package.reset();
    EXPECT_FALSE(Loaded(p.path)) << "the library stays in memory after unloading";
    // Unloading has to take back the unit list and the class registration as well as the library;
    // a remaining entry would refer to code that is gone.
    EXPECT_TRUE(UnitsFrom(p.name).empty());
    EXPECT_EQ(vcl::GetClass("TQVR_SCRCAP"), nullptr);
  }
  EXPECT_FALSE(registered) << "a run-time load called Register";
  // The callback holds a reference to a local variable, so it must be removed before the test
  // returns.
  vcl::SetRegisterComponentsProc(nullptr);
}

TEST_P(Packages, InstallOnlyInTheDesignHostOfTheirVersion) {
  const PackageCase& p = GetParam();
  for (int host : {3, 4, 5}) {
    SCOPED_TRACE(host);
    // A new host for each round: its destruction at the end of the round unloads what it
    // installed, so the next host starts without the package.
    vcl::TDesignHost designHost(host);
    if (host != p.host) {
      try {
        designHost.Install(p.path);
        ADD_FAILURE() << "installed in the wrong host";
      } catch (const vcl::EPackageError& e) {
        EXPECT_NE(std::string(e.what()).find("it requires vcl" + std::to_string(p.host) +
                                             "0, and this host is vcl" + std::to_string(host) +
                                             "0"),
                  std::string::npos)
            << e.what();
      }
      // A refusal leaves the palette empty and the library unloaded, so the host can go on as if
      // nothing had been tried.
      EXPECT_TRUE(designHost.Palette().empty());
      EXPECT_FALSE(Loaded(p.path));
      continue;
    }
    const vcl::TPackage& package = designHost.Install(p.path);
    ASSERT_EQ(designHost.Palette().size(), 1u);
    const vcl::TPalettePage& page = designHost.Palette()[0];
    EXPECT_EQ(page.Name, "QVR");
    ASSERT_EQ(page.Classes.size(), 1u);
    EXPECT_EQ(page.Classes[0]->ClassName(), "TQVR_SCRCAP");
    // The same class object and not merely the same name: the palette and the form-file registry
    // must share it.
    EXPECT_EQ(page.Classes[0], vcl::GetClass("TQVR_SCRCAP"));
    EXPECT_EQ(
        designHost.PaletteBitmap(*page.Classes[0]),
        vcl::FindResource(package.Resources(), vcl::TResourceKind::Bitmap, "TQVR_SCRCAP")->Data);
  }
  // Needed after the loop for host 5, which comes last, so no later round would notice its package
  // staying in memory.
  EXPECT_FALSE(Loaded(p.path));
}

// Names each run after its package, so a failure reads qvr_scd4 and not a bare index.
INSTANTIATE_TEST_SUITE_P(All, Packages, testing::ValuesIn(kPackages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackageLoader, RefusesASecondPackageOfTheRecorderAndLoadsItOnceTheFirstIsGone) {
  auto first = vcl::LoadPackage(QVR_SCD4_PATH);
  try {
    vcl::LoadPackage(QVR_SCD5_PATH);
    ADD_FAILURE() << "two copies of the recorder in one process";
  } catch (const vcl::EPackageError& e) {
    // Both packages also contain SysInit, but the message names QVR_DIB, the unit after it:
    // sharing SysInit does not count as a clash.
    EXPECT_EQ(std::string(e.what()),
              "Cannot load package \"QVR_SCD5\": it contains unit QVR_DIB, which this process "
              "already has from package qvr_scd4 (" QVR_SCD4_PATH
              "); a process holds one copy of the recorder");
  }
  EXPECT_FALSE(Loaded(QVR_SCD5_PATH));
  // The refused load must not disturb the first package, which still has its seven units: SysInit,
  // the five of the recorder and its own.
  EXPECT_EQ(UnitsFrom("qvr_scd4").size(), 7u);
  // The same package a second time is a second copy too.
  EXPECT_THROW(vcl::LoadPackage(QVR_SCD4_PATH), vcl::EPackageError);
  // Unloading the first package removes its units from the process, and that alone makes the
  // second load acceptable.
  first.reset();
  auto second = vcl::LoadPackage(QVR_SCD5_PATH);
  EXPECT_EQ(UnitsFrom("QVR_SCD5").size(), 7u);
}

// The loads fail for different reasons (no such file, a library without package information, a
// file that is no library), yet callers see one exception type for them all.
TEST(PackageLoader, RefusesWhatIsNotAPackage) {
  EXPECT_THROW(vcl::LoadPackage("/nonexistent/libqvr_scd4.so"), vcl::EPackageError);
  EXPECT_THROW(vcl::LoadPackage(QVR_RUNTIME_PATH), vcl::EPackageError);   // no PACKAGEINFO
  EXPECT_THROW(vcl::LoadPackage(__FILE__), vcl::EPackageError);           // not a library
  EXPECT_THROW(vcl::RegisterComponents("QVR", {}), vcl::EComponentError); // no design host
}

} // namespace
