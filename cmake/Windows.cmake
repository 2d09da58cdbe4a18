# The Windows build (cross-built with cmake/mingw-w64-x86_64.cmake): Windows 10 APIs, GoogleTest from Debian's sources built with the cross compiler, and a manifest in every program.
add_compile_definitions(WINVER=0x0A00 _WIN32_WINNT=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

# Programs run at build and test time go through Wine, in a prefix of this build folder's own and
# with Wine's debug channels quiet unless WINEPREFIX or WINEDEBUG say otherwise.
if(CMAKE_CROSSCOMPILING)
  find_program(QVR_WINE NAMES wine REQUIRED)
  set(QVR_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
  # Test programs list their tests when ctest runs, not while they are built.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

if(QVR_BUILD_TESTS AND NOT TARGET GTest::gtest)
  set(QVR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QVR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

# Declares every program DPI-aware, so that grabs on a scaled display are not virtualised.
set(QVR_MANIFEST_RC ${CMAKE_CURRENT_LIST_DIR}/qvr-manifest.rc)

# Gives every executable target under `dir` the manifest.
function(qvr_add_manifests dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL EXECUTABLE)
      target_sources(${target} PRIVATE ${QVR_MANIFEST_RC})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qvr_add_manifests(${subdir})
  endforeach()
endfunction()
