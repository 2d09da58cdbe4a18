/*
 * Keeps one mutex-guarded list of the started units, shared by everything here. A TUnit works out
 * its module, refuses a name already listed, runs its initialization and only then enters itself;
 * its destructor undoes this. TModuleLoad brackets a package load: it sets the module name those
 * constructors pick up and clears the failure they may record, so Failure has to be read before
 * the object dies.
 */
#include "vcl/Units.h"

#include <algorithm>
#include <exception>
#include <mutex>
#if __has_include(<dlfcn.h>)
#include <dlfcn.h>
#endif

namespace vcl {

namespace {

struct Entry {
  const TUnit* unit;
  TLoadedUnit info;
};

struct UnitList {
  std::mutex mutex;
  std::vector<Entry> entries;
  std::string loading; // the module whose units are starting; empty for the program
  std::string failure;
};

// A function-local static, since a TUnit in another source may be constructed before this file's
// own globals would be. Being complete before that constructor ends, it also outlives the unit.
UnitList& TheUnits() {
  static UnitList list;
  return list;
}

// The package being loaded; else the shared library that holds the unit, when the program was
// linked with it; else the program.
std::string ModuleOf(const UnitList& list, [[maybe_unused]] const void* unit) {
  if (!list.loading.empty())
    return list.loading;
#if __has_include(<dlfcn.h>)
  Dl_info info;
  if (dladdr(unit, &info) != 0 && info.dli_fname) {
    const std::string file = info.dli_fname;
    if (file.find(".so") != std::string::npos)
      return "library " + file;
  }
#endif
  return "the program";
}

// Keeps the first failure only; the caller holds the mutex.
void NoteFailure(UnitList& list, const std::string& what) {
  if (list.failure.empty())
    list.failure = what;
}

} // namespace

TUnit::TUnit(std::string name, Initialization initialization, Finalization finalization, bool weak)
    : finalization_(finalization) {
  UnitList& list = TheUnits();
  std::string module;
  {
    std::lock_guard lock(list.mutex);
    module = ModuleOf(list, this);
    for (const Entry& e : list.entries) {
      if (!weak && !e.info.Weak && e.info.Name == name) {
        NoteFailure(list, "unit " + name + " is already in this process, from " + e.info.Module);
        return;
      }
    }
  }
  // Runs unlocked: the mutex is not recursive, and an initialization may call LoadedUnits or
  // FindUnitModule.
  try {
    if (initialization)
      initialization();
  } catch (const std::exception& e) {
    std::lock_guard lock(list.mutex);
    NoteFailure(list, "unit " + name + " failed to start: " + e.what());
    return;
  }
  std::lock_guard lock(list.mutex);
  list.entries.push_back({this, {std::move(name), std::move(module), weak}});
  entered_ = true;
}

TUnit::~TUnit() {
  if (!entered_)
    return;
  {
    UnitList& list = TheUnits();
    std::lock_guard lock(list.mutex);
    // Leaves the list before finalizing, so a lookup made by the finalization no longer finds this
    // unit.
    std::erase_if(list.entries, [this](const Entry& e) { return e.unit == this; });
  }
  if (finalization_)
    finalization_();
}

std::vector<TLoadedUnit> LoadedUnits() {
  UnitList& list = TheUnits();
  std::lock_guard lock(list.mutex);
  std::vector<TLoadedUnit> units;
  for (const Entry& e : list.entries)
    units.push_back(e.info);
  return units;
}

std::string FindUnitModule(std::string_view name) {
  UnitList& list = TheUnits();
  std::lock_guard lock(list.mutex);
  for (const Entry& e : list.entries) {
    if (!e.info.Weak && e.info.Name == name)
      return e.info.Module;
  }
  return {};
}

namespace detail {

TModuleLoad::TModuleLoad(std::string module) {
  UnitList& list = TheUnits();
  std::lock_guard lock(list.mutex);
  list.loading = std::move(module);
  list.failure.clear();
}

TModuleLoad::~TModuleLoad() {
  UnitList& list = TheUnits();
  std::lock_guard lock(list.mutex);
  list.loading.clear();
  list.failure.clear();
}

std::string TModuleLoad::Failure() const {
  UnitList& list = TheUnits();
  std::lock_guard lock(list.mutex);
  return list.failure;
}

} // namespace detail

} // namespace vcl
