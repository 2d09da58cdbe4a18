// Packages: shared libraries of units that a program loads at run time, or that a design host
// installs to put their components on its palette. A loader first reads the package's resources
// from the file, running nothing, and refuses what cannot work: a design-time-only package at run
// time, a package for another host, and a package holding a unit that the process already has
// (a second package, or units the program links itself), since a process holds one recorder.
#pragma once

#include "PackageResources.h"
#include "vcl/Classes.h"

#include <memory>
#include <string>
#include <vector>

namespace vcl {

// A loaded package. Its units start when it is loaded; the destructor unloads it, which
// finalizes them in the reverse order.
class TPackage {
public:
  ~TPackage();
  TPackage(const TPackage&) = delete;
  TPackage& operator=(const TPackage&) = delete;

  // The file's name without "lib" and ".so": "qvr_scd4".
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  const TPackageInfo& Info() const { return info_; }
  // Read from the loaded image.
  const TResources& Resources() const { return resources_; }
  // The address of an exported symbol, or nullptr.
  void* Symbol(const std::string& name) const;

private:
  friend std::unique_ptr<TPackage> LoadPackageFor(const std::string&, bool);
  TPackage(std::string path, std::string name, TPackageInfo info, void* handle);

  std::string path_;
  std::string name_;
  TPackageInfo info_;
  void* handle_;
  TResources resources_;
};

// The package's name as the host knows it: the file's name without "lib" and ".so".
std::string PackageName(const std::string& path);
// The package information in the file's resources. Throws EPackageError when it has none.
TPackageInfo ReadPackageInfo(const TResources& resources, const std::string& path);

// Loads a run-time package. Throws EPackageError, saying why, for a design-time-only package,
// for a package that holds a unit the process already has, and when the library cannot load
// or one of its units fails to start.
std::unique_ptr<TPackage> LoadPackage(const std::string& path);
// Loads a package for design time: a design-time-only package is accepted, a run-only one
// refused.
std::unique_ptr<TPackage> LoadDesignPackage(const std::string& path);

struct TPalettePage {
  std::string Name;
  std::vector<const TClass*> Classes;
};

// The design environment of one version of the VCL host (3, 4 or 5, requiring vcl30, vcl40 or
// vcl50): installing a package loads it and has its units' Register routines put their
// components on the palette. Destroying the host takes the components off and unloads the
// packages, the last installed first.
class TDesignHost {
public:
  explicit TDesignHost(int version);
  ~TDesignHost();
  TDesignHost(const TDesignHost&) = delete;
  TDesignHost& operator=(const TDesignHost&) = delete;

  // "vcl50" for version 5.
  const std::string& HostPackage() const { return hostPackage_; }

  // Throws EPackageError, naming the package it requires, for a package built for another host,
  // and for anything LoadDesignPackage refuses; nothing is installed then.
  const TPackage& Install(const std::string& path);

  const std::vector<TPalettePage>& Palette() const { return palette_; }
  // The palette image of an installed class: the bitmap resource named after the class in the
  // package that registered it. Empty when the package has none.
  std::vector<std::uint8_t> PaletteBitmap(const TClass& cls) const;

private:
  struct Installed {
    std::unique_ptr<TPackage> package;
    std::vector<const TClass*> classes;
  };

  int version_;
  std::string hostPackage_;
  std::vector<Installed> installed_;
  std::vector<TPalettePage> palette_;
};

} // namespace vcl
