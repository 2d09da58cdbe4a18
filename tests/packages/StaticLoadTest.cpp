// A program that links the component's units itself refuses every package: it would give the
// process a second recorder.
#include "Packages.h"
#include "QVR_SC.h"
#include "vcl/Units.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(StaticProgram, StartsItsUnitsAndRefusesAPackageOfTheSameUnits) {
  EXPECT_EQ(vcl::FindUnitModule("QVR_SC"), "the program");
  EXPECT_EQ(vcl::GetClass("TQVR_SCRCAP"), &QVR_SC::TQVR_SCRCAP::StaticClass());
  for (const char* path : {QVR_SCD4_PATH, QVR_SCD5_PATH}) {
    try {
      vcl::LoadPackage(path);
      ADD_FAILURE() << "loaded " << path;
    } catch (const vcl::EPackageError& e) {
      EXPECT_NE(std::string(e.what()).find("which this process already has from the program"),
                std::string::npos)
          << e.what();
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(handle, nullptr) << "the library was loaded";
  }
}

} // namespace
