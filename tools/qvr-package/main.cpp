// qvr-package: what a package holds, and what a design host makes of it.
//
//   qvr-package info LIB
//   qvr-package install --host N LIB [--bitmap OUT.bmp]
#include "Options.h"
#include "Packages.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: qvr-package info LIB\n"
    "       qvr-package install --host N LIB [--bitmap OUT.bmp]\n"
    "\n"
    "info     prints a package's description, flags, required packages, units, version\n"
    "         information and whether it has an icon, read from the file without loading it\n"
    "install  installs the package in the design host of VCL version N (3, 4 or 5), which\n"
    "         accepts only a package that requires vclN0, and prints its palette; --bitmap\n"
    "         writes the palette image of each class installed (OUT.bmp for a single class)\n"
    "  --help  show this help\n";

using tooloptions::UsageError;

// Design-only is tested first, so a package with both use bits set reads "design time only"; with
// neither bit set it serves both times. The rebuild bit is judged separately, so each result has
// two parts joined by a comma.
std::string Flags(std::uint32_t flags) {
  std::string use = (flags & vcl::pfDesignOnly) ? "design time only"
                    : (flags & vcl::pfRunOnly)  ? "run time only"
                                                : "design time and run time";
  std::string build =
      (flags & vcl::pfNeverBuild) ? "rebuilt only on explicit request" : "rebuilt when needed";
  return use + ", " + build;
}

std::string Version(const std::uint16_t (&v)[4]) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

// The resources are read once, and the package info, description, version and icon are all taken
// from that one set. A missing description, version or icon is printed as empty or "none" and does
// not fail the command.
int Info(const std::string& path) {
  const vcl::TResources resources = vcl::ReadResourcesFromFile(path);
  const vcl::TPackageInfo info = vcl::ReadPackageInfo(resources, path);
  const vcl::TResource* description =
      vcl::FindResource(resources, vcl::TResourceKind::RCData, "DESCRIPTION");
  std::cout << "package:     " << vcl::PackageName(path) << '\n'
            << "description: " << (description ? vcl::DecodeUtf16(description->Data) : "") << '\n'
            << "flags:       " << Flags(info.Flags) << '\n'
            << "requires:   ";
  for (const std::string& r : info.Requires)
    std::cout << ' ' << r;
  std::cout << "\nunits:      ";
  for (const vcl::TPackageUnit& u : info.Contains)
    std::cout << ' ' << u.Name;
  std::cout << "\nversion:     ";
  if (const auto* v = vcl::FindResource(resources, vcl::TResourceKind::Version, "1")) {
    const vcl::TVersionInfo version = vcl::DecodeVersionInfo(v->Data);
    char language[32];
    // Padded to at least four hexadecimal digits, so 0x409 prints as 0x0409.
    std::snprintf(language, sizeof language, "language 0x%04X", version.Language);
    std::cout << "file " << Version(version.FileVersion) << ", product "
              << Version(version.ProductVersion) << ", " << language << ", code page "
              << version.CodePage << (version.HasStrings ? ", with texts" : "") << '\n';
  } else {
    std::cout << "none\n";
  }
  const bool icon = vcl::FindResource(resources, vcl::TResourceKind::GroupIcon, "MAINICON");
  std::cout << "icon:        " << (icon ? "MAINICON" : "none") << '\n';
  return 0;
}

// An existing file is replaced. A failed open or write leaves the stream in a failed state, so the
// single check at the end covers both.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Flushing here brings out errors of data still in the buffer; left to the destructor, they
  // would go unnoticed.
  if (!out.flush())
    throw std::runtime_error("cannot write \"" + path + "\"");
}

int Install(int host, const std::string& path, const std::string& bitmap) {
  vcl::TDesignHost designHost(host);
  designHost.Install(path);
  // Counted over all pages before anything is written, because the name of even the first file
  // depends on the total. Classes without a bitmap count too.
  std::size_t classes = 0;
  for (const vcl::TPalettePage& page : designHost.Palette())
    classes += page.Classes.size();
  for (const vcl::TPalettePage& page : designHost.Palette()) {
    std::cout << "palette page \"" << page.Name << "\":";
    for (const vcl::TClass* cls : page.Classes) {
      const std::vector<std::uint8_t> dib = designHost.PaletteBitmap(*cls);
      std::cout << ' ' << cls->ClassName();
      // A class without an image is still listed, but it has no header to decode and gets no file.
      if (dib.empty()) {
        std::cout << " (no bitmap)";
        continue;
      }
      const vcl::TBitmapHeader h = vcl::DecodeBitmapHeader(dib);
      std::cout << " (bitmap " << h.Width << "x" << h.Height << ", " << h.BitCount << " bits, "
                << h.Colors << " colours)";
      if (!bitmap.empty()) {
        // With two classes, "out.bmp" and a class TFoo give "out-TFoo.bmp", so one image does not
        // overwrite another. A name without ".bmp" is kept whole, since substr then gets npos:
        // "out" also gives "out-TFoo.bmp".
        const std::string out =
            classes == 1 ? bitmap
                         : bitmap.substr(0, bitmap.rfind(".bmp")) + "-" + cls->ClassName() + ".bmp";
        WriteFile(out, vcl::BitmapFile(dib));
      }
    }
    std::cout << '\n';
  }
  return 0;
}

// The options of install; its help is the usage's paragraph on install.
struct InstallOptions {
  // 0 means not given; --host cannot set it, as it takes only 3, 4 or 5.
  int host = 0;
  std::string path;
  std::string bitmap;
};

tooloptions::OptionTable<InstallOptions> InstallTable() {
  using Option = tooloptions::Option<InstallOptions>;
  return tooloptions::OptionTable<InstallOptions>({
      Option{"--host", "N", "",
             [](InstallOptions& o, const std::string& n) {
               // Comparing whole strings leaves exactly one digit, which the subtraction below
               // relies on: "5" gives 5, while "05" is refused.
               if (n != "3" && n != "4" && n != "5")
                 throw UsageError("--host takes 3, 4 or 5");
               o.host = n[0] - '0';
             }},
      Option{"--bitmap", "OUT.bmp", "",
             [](InstallOptions& o, const std::string& path) { o.bitmap = path; }},
  });
}

// Expects the arguments without the program's name. The usage printed for want of a command
// returns 2, and on request 0.
int Run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "info") {
    if (args.size() != 2)
      throw UsageError("info takes one library");
    return Info(args[1]);
  }
  if (args[0] == "install") {
    // install reads its arguments itself: it words every mistake "unexpected argument", and a
    // library may be named "-x".
    const auto table = InstallTable();
    InstallOptions o;
    for (std::size_t k = 1; k < args.size(); ++k) {
      // An option needs a word after it, taken as its value whatever it looks like. As the last
      // word it falls through to the error below, since it starts with "--". Given twice, the
      // later value wins.
      if (const auto* option = table.Find(args[k]); option && k + 1 < args.size()) {
        option->take(o, args[k + 1]);
        ++k;
      } else if (o.path.empty() && !args[k].starts_with("--")) {
        o.path = args[k];
      } else {
        throw UsageError("unexpected argument " + args[k]);
      }
    }
    // Checked only after the loop, because options and library may come in any order.
    if (o.host == 0 || o.path.empty())
      throw UsageError("install needs --host N and a library");
    return Install(o.host, o.path, o.bitmap);
  }
  throw UsageError("unknown command " + args[0]);
}

} // namespace

int main(int argc, char** argv) {
  return tooloptions::Run({"qvr-package", {}}, [argc, argv] {
    // The braces build the argument vector from the range after argv[0].
    return Run({argv + 1, argv + argc});
  });
}
