# Installing the library for other projects: the public headers under include/qvr, the static
# libraries of the units and the platform layer (qvr::qvr links them all), the run-time library
# and the three packages, the tools and the sample, a CMake package config (find_package(qvr))
# with a version file, and qvr.pc for pkg-config. Nothing installed names a folder of the build
# machine. CPack makes a Debian package of the same files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QVR_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/qvr)
set(QVR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvr)

# What an outside project links: the units with everything they use.
add_library(qvr INTERFACE)
add_library(qvr::qvr ALIAS qvr)
target_link_libraries(qvr INTERFACE qvr::component)

set(qvr_exported qvr qvr_component qvr_avi2 qvr_avifile qvr_avicodecs qvr_vcl qvr_display
  qvr_audio qvr_win32)
if(TARGET qvr_winsys)
  list(APPEND qvr_exported qvr_winsys)
endif()
foreach(target IN LISTS qvr_exported)
  string(REGEX REPLACE "^qvr_" "" name ${target})
  set_property(TARGET ${target} PROPERTY EXPORT_NAME ${name})
endforeach()
if(TARGET qvr_runtime)
  list(APPEND qvr_exported qvr_packageloader qvr_runtime qvr_scd3 qvr_scd4 QVR_SCD5)
  set_property(TARGET qvr_packageloader PROPERTY EXPORT_NAME packageloader)
  set_property(TARGET qvr_runtime PROPERTY EXPORT_NAME runtime)
  # The packages find the run-time library beside them; qvr-package finds it from bin.
  file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_property(TARGET qvr_runtime qvr_scd3 qvr_scd4 QVR_SCD5 PROPERTY INSTALL_RPATH "$ORIGIN")
  set_property(TARGET qvr-package PROPERTY INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  install(FILES packages/loader/PackageResources.h packages/loader/Packages.h
    DESTINATION ${QVR_INCLUDE_DIR}/packages)
  install(TARGETS qvr-package)
endif()
install(TARGETS qvr-avi qvr-grab qvr-record)
if(TARGET sample)
  install(TARGETS sample RUNTIME DESTINATION bin)
  install(FILES sample/sample.desktop DESTINATION share/applications RENAME qvr-sample.desktop)
  install(FILES sample/sample.xpm DESTINATION share/pixmaps RENAME qvr-sample.xpm)
endif()

install(TARGETS ${qvr_exported} EXPORT qvrTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# --strip strips the programs and shared libraries; the static libraries lose their debugging
# information too, which names the folders of the build machine.
set(archives "")
foreach(target IN LISTS qvr_exported)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    list(APPEND archives "$<TARGET_FILE_NAME:${target}>")
  endif()
endforeach()
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(archive ${archives})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/\${archive}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
# The headers an application includes (the units, the warning sink, the main thread's queue)
# and those they include in turn; the rest of the platform layer stays inside.
install(FILES component/QVR_AVI.h component/QVR_AVI2.h component/QVR_DIB.h component/QVR_SC.h
  component/QVR_sCap.h DESTINATION ${QVR_INCLUDE_DIR})
install(FILES platform/win32/DibStride.h platform/win32/Exceptions.h platform/win32/Windows.h
  DESTINATION ${QVR_INCLUDE_DIR}/win32)
install(FILES platform/display/Display.h platform/display/PixelFormat.h
  platform/display/Warnings.h DESTINATION ${QVR_INCLUDE_DIR}/display)
install(FILES platform/vcl/Classes.h platform/vcl/Controls.h platform/vcl/Graphics.h
  platform/vcl/MessageQueue.h platform/vcl/MessageSignal.h platform/vcl/Messages.h
  platform/vcl/SysUtils.h platform/vcl/Threads.h
  DESTINATION ${QVR_INCLUDE_DIR}/vcl)
install(FILES platform/avifile/AVIFile.h DESTINATION ${QVR_INCLUDE_DIR}/avifile)

install(EXPORT qvrTargets NAMESPACE qvr:: DESTINATION ${QVR_CMAKE_DIR})
# The libraries of the Wayland and portal backends (libwayland-client, GLib, GIO, libpipewire) and
# of the codecs (FFmpeg's) are not among those a consumer links: they are opened when first called.
configure_package_config_file(cmake/qvrConfig.cmake.in ${PROJECT_BINARY_DIR}/qvrConfig.cmake
  INSTALL_DESTINATION ${QVR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvrConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvrConfig.cmake ${PROJECT_BINARY_DIR}/qvrConfigVersion.cmake
  DESTINATION ${QVR_CMAKE_DIR})

# qvr.pc finds the prefix from its own place, so the tree can move.
file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
set(QVR_PC_REQUIRES "xcb xcb-shm xcb-xfixes xcb-keysyms xcb-xkb xcb-randr xcb-damage")
configure_file(cmake/qvr.pc.in ${PROJECT_BINARY_DIR}/qvr.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvr.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The licence, where Debian keeps a package's: /usr/share/doc/qvr/copyright.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvr RENAME copyright)

# cpack -G DEB: the tools and the library, with the dependencies dpkg-shlibdeps finds.
set(CPACK_PACKAGE_NAME qvr)
set(CPACK_PACKAGE_VENDOR "QVR")
set(CPACK_PACKAGE_CONTACT "QVR developers <qvr@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Screen recorder: records the X11 or Wayland desktop into AVI files (library and tools)")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
