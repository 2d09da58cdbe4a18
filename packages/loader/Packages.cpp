/*
 * Opens shared libraries as packages and gathers the classes their units register into palette
 * pages. Both public load routines go through LoadPackageFor, which judges the flags and units
 * read from the file before dlopen runs any code, then gives the handle to a TPackage that closes
 * it. Install checks the required host first, loads the package, runs the Register routines and
 * then merges what they reported into palette_. The palette holds bare class pointers while
 * installed_ owns the packages they came from, so palette_ must be emptied before the packages go.
 */
#include "Packages.h"

#include "vcl/Units.h"

#include <algorithm>
#include <dlfcn.h>

namespace vcl {

namespace {

std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

// The Itanium C++ name of the routine `Register` of a unit (a namespace of that name).
std::string RegisterSymbol(const std::string& unit) {
  // Unit QVR_SC gives _ZN6QVR_SC8RegisterEv: each name follows its length, and the final v stands
  // for an empty parameter list. A Register that takes parameters has another symbol and is not
  // found.
  return "_ZN" + std::to_string(unit.size()) + unit + "8RegisterEv";
}

// Clears the design host's palette procedure when the Register calls are done or fail.
class RegisterScope {
public:
  explicit RegisterScope(TRegisterComponentsProc proc) {
    SetRegisterComponentsProc(std::move(proc));
  }
  ~RegisterScope() { SetRegisterComponentsProc(nullptr); }
  RegisterScope(const RegisterScope&) = delete;
  RegisterScope& operator=(const RegisterScope&) = delete;
};

} // namespace

std::string PackageName(const std::string& path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.starts_with("lib"))
    name.erase(0, 3);
  // Cuts at the first ".so", so a version suffix goes too: libqvr_scd4.so.1 gives qvr_scd4.
  if (const auto dot = name.find(".so"); dot != std::string::npos)
    name.erase(dot);
  return name;
}

TPackageInfo ReadPackageInfo(const TResources& resources, const std::string& path) {
  const TResource* info = FindResource(resources, TResourceKind::RCData, "PACKAGEINFO");
  if (!info)
    throw EPackageError(Quoted(path) + " is not a package: it has no PACKAGEINFO resource");
  return DecodePackageInfo(info->Data);
}

std::unique_ptr<TPackage> LoadPackageFor(const std::string& path, bool designTime) {
  const std::string name = PackageName(path);
  const TPackageInfo info = ReadPackageInfo(ReadResourcesFromFile(path), path);
  const std::string cannot = "Cannot load package " + Quoted(name) + ": ";
  // Flags of 0x3 (pfNeverBuild and pfDesignOnly) are refused here but pass for design time; with
  // neither mode bit set, a package passes both ways.
  if (!designTime && (info.Flags & pfDesignOnly))
    throw EPackageError(cannot + "it is a design-time-only package and cannot be used at run time");
  if (designTime && (info.Flags & pfRunOnly))
    throw EPackageError(cannot + "it is a run-time-only package and cannot be installed");
  for (const TPackageUnit& unit : info.Contains) {
    if (unit.Flags & ufWeakUnit)
      continue;
    if (std::string module = FindUnitModule(unit.Name); !module.empty())
      throw EPackageError(cannot + "it contains unit " + unit.Name +
                          ", which this process already has from " + module +
                          "; a process holds one copy of the recorder");
  }

  detail::TModuleLoad load("package " + name + " (" + path + ")");
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw EPackageError(cannot + dlerror());
  // From here the package's destructor unloads the library, which finalizes the units that did
  // start.
  std::unique_ptr<TPackage> package(new TPackage(path, name, info, handle));
  // dlopen can succeed although a unit failed to start, so the failure is asked for separately. On
  // the throw, package is destroyed before load, so the library is closed while load still exists.
  if (std::string failure = load.Failure(); !failure.empty())
    throw EPackageError(cannot + failure);
  package->resources_ = ReadResourcesFromImage(handle, Quoted(name));
  return package;
}

std::unique_ptr<TPackage> LoadPackage(const std::string& path) {
  return LoadPackageFor(path, false);
}

std::unique_ptr<TPackage> LoadDesignPackage(const std::string& path) {
  return LoadPackageFor(path, true);
}

TPackage::TPackage(std::string path, std::string name, TPackageInfo info, void* handle)
    : path_(std::move(path)), name_(std::move(name)), info_(std::move(info)), handle_(handle) {}

TPackage::~TPackage() {
  dlclose(handle_);
}

void* TPackage::Symbol(const std::string& name) const {
  return dlsym(handle_, name.c_str());
}

TDesignHost::TDesignHost(int version)
    : version_(version), hostPackage_("vcl" + std::to_string(version) + "0") {}

TDesignHost::~TDesignHost() {
  palette_.clear();
  // A vector does not promise the order in which it destroys its elements; popping from the back
  // unloads the last installed first.
  while (!installed_.empty())
    installed_.pop_back();
}

const TPackage& TDesignHost::Install(const std::string& path) {
  const std::string name = PackageName(path);
  const TPackageInfo info = ReadPackageInfo(ReadResourcesFromFile(path), path);
  if (std::find(info.Requires.begin(), info.Requires.end(), hostPackage_) == info.Requires.end()) {
    std::string required;
    for (const std::string& r : info.Requires)
      required += (required.empty() ? "" : ", ") + r;
    throw EPackageError("Cannot install package " + Quoted(name) + " in the VCL " +
                        std::to_string(version_) + ".0 design host: it requires " +
                        (required.empty() ? "no VCL package" : required) + ", and this host is " +
                        hostPackage_);
  }
  // This local owns the package until the end, and the classes are collected in registered first.
  // A Register that throws therefore unloads the package and leaves palette_ as it was.
  Installed installed{LoadDesignPackage(path), {}};
  std::vector<std::pair<std::string, const TClass*>> registered;
  {
    RegisterScope scope([&](const std::string& page, const std::vector<const TClass*>& classes) {
      for (const TClass* cls : classes)
        registered.emplace_back(page, cls);
    });
    for (const TPackageUnit& unit : info.Contains) {
      // Register is optional: a unit without the symbol is skipped.
      if (auto* reg =
              reinterpret_cast<void (*)()>(installed.package->Symbol(RegisterSymbol(unit.Name))))
        reg();
    }
  }
  for (const auto& entry : registered) {
    const std::string& name = entry.first;
    const TClass* cls = entry.second;
    auto it = std::find_if(palette_.begin(), palette_.end(),
                           [&name](const TPalettePage& p) { return p.Name == name; });
    if (it == palette_.end())
      it = palette_.insert(palette_.end(), TPalettePage{name, {}});
    // A class appears once per page, but may stand on several pages.
    if (std::find(it->Classes.begin(), it->Classes.end(), cls) == it->Classes.end())
      it->Classes.push_back(cls);
    installed.classes.push_back(cls);
  }
  installed_.push_back(std::move(installed));
  // The package lives on the heap, so this reference stays valid when installed_ grows, until the
  // host is destroyed.
  return *installed_.back().package;
}

std::vector<std::uint8_t> TDesignHost::PaletteBitmap(const TClass& cls) const {
  for (const Installed& i : installed_) {
    if (std::find(i.classes.begin(), i.classes.end(), &cls) == i.classes.end())
      continue;
    // If this package has no such bitmap, the search goes on to later packages that registered the
    // same class.
    if (const TResource* bitmap =
            FindResource(i.package->Resources(), TResourceKind::Bitmap, cls.ClassName()))
      return bitmap->Data;
  }
  return {};
}

} // namespace vcl
