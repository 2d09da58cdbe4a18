// Units: the start-up and shut-down code of the modules that make up a program. A unit's source
// holds one namespace-scope TUnit, after everything else it defines; C++ constructs it when the
// program starts or when the package that holds it is loaded, and destroys it, in the reverse
// order, when the program ends or the package is unloaded. Within a package the units start in
// the order the package is linked in. The process keeps one list of the units that have started, so
// that a second copy of a unit (a package holding units that the program already links) can be
// refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vcl {

class TUnit {
public:
  using Initialization = void (*)();
  using Finalization = void (*)() noexcept;

  // Runs `initialization` and enters the unit in the process's list. A weak unit (SysInit) may
  // be in the list many times, once per module. A unit that the list holds already, or whose
  // initialization throws, is not entered and is noted as the failure of the module being
  // loaded: the package loader reports it.
  explicit TUnit(std::string name, Initialization initialization = nullptr,
                 Finalization finalization = nullptr, bool weak = false);
  // Leaves the list and runs the finalization, when the unit was entered.
  ~TUnit();
  TUnit(const TUnit&) = delete;
  TUnit& operator=(const TUnit&) = delete;

private:
  Finalization finalization_;
  bool entered_ = false;
};

struct TLoadedUnit {
  std::string Name;
  // "the program", "library FILE" for a shared library the program was linked with, or
  // "package NAME (FILE)" for a package loaded later
  std::string Module;
  bool Weak = false;
};

// The units that have started, in the order they started.
std::vector<TLoadedUnit> LoadedUnits();
// The module that holds the (not weak) unit, or an empty string when none does.
std::string FindUnitModule(std::string_view name);

namespace detail {
// While it lives, units that start belong to `module`, and their failures are collected.
class TModuleLoad {
public:
  explicit TModuleLoad(std::string module);
  ~TModuleLoad();
  TModuleLoad(const TModuleLoad&) = delete;
  TModuleLoad& operator=(const TModuleLoad&) = delete;

  // What went wrong while the module's units started; empty when nothing did.
  std::string Failure() const;
};
} // namespace detail

} // namespace vcl
