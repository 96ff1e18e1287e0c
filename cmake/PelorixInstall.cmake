# Install rules: the libraries, their headers and a CMake package, so a host build can write
#   find_package(Pelorix REQUIRED)
#   target_link_libraries(app PRIVATE Pelorix::Pelorix Pelorix::OlvexPelorixCallModule)
# The development server, the demo, tests, benchmarks and fuzz targets are not installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(pelorix_installed_libraries GLOBAL PROPERTY PELORIX_LIBRARIES)
list(REMOVE_ITEM pelorix_installed_libraries pelorix_devserver)

# The names a host sees: the room client and the call provider get the package's own names,
# the stand-in layers keep theirs.
if(TARGET pelorix)
  set_target_properties(pelorix PROPERTIES EXPORT_NAME Pelorix)
  add_library(Pelorix::Pelorix ALIAS pelorix)
endif()
if(TARGET olvex_callmodule)
  set_target_properties(olvex_callmodule PROPERTIES EXPORT_NAME OlvexPelorixCallModule)
  add_library(Pelorix::OlvexPelorixCallModule ALIAS olvex_callmodule)
endif()

install(TARGETS pelorix_base ${pelorix_installed_libraries}
  EXPORT PelorixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Headers keep the layout the sources include them by ("Pelorix/...", "platform/..."). The
# layer's private libwebrtc bridge stays out: only its sources may see libwebrtc headers.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/ ${CMAKE_SOURCE_DIR}/platform
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h"
  PATTERN "platform/webrtc/native" EXCLUDE)
install(DIRECTORY ${CMAKE_BINARY_DIR}/src/Pelorix/Protos/gen/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.pb.h")

set(pelorix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Pelorix)
install(EXPORT PelorixTargets NAMESPACE Pelorix:: DESTINATION ${pelorix_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/PelorixConfig.cmake.in
  ${CMAKE_BINARY_DIR}/PelorixConfig.cmake
  INSTALL_DESTINATION ${pelorix_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/PelorixConfigVersion.cmake
  VERSION 1.0.9 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/PelorixConfig.cmake ${CMAKE_BINARY_DIR}/PelorixConfigVersion.cmake
  DESTINATION ${pelorix_cmake_dir})
