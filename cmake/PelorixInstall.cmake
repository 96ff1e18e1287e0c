# Install rules: the libraries, their headers and a CMake package, so a host build can write
#   find_package(Pelorix REQUIRED)
#   target_link_libraries(app PRIVATE Pelorix::Pelorix Pelorix::OlvexPelorixCallModule)
# The development server, the demo, tests, benchmarks and fuzz targets are not installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The installed libraries are the two a host links and the project's libraries under them, so
# building those two (`cmake --build build --target pelorix olvex_callmodule`) is enough for an
# install, and no library of the demo or the server enters the package.
get_property(pelorix_project_libraries GLOBAL PROPERTY PELORIX_LIBRARIES)
set(pelorix_installed_libraries "")
foreach(root pelorix olvex_callmodule)
  if(TARGET ${root})
    _pelorix_linked_libraries(linked ${root})
    foreach(lib IN ITEMS ${root} ${linked})
      if(lib IN_LIST pelorix_project_libraries AND NOT lib IN_LIST pelorix_installed_libraries)
        list(APPEND pelorix_installed_libraries ${lib})
      endif()
    endforeach()
  endif()
endforeach()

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

# Headers: the public entry headers below and everything they include, found at install time
# (cmake/PelorixHeaderClosure.cmake), so the installed set follows the headers and cannot drift.
# Each keeps the path the sources include it by ("Pelorix/...", "platform/..."). Internal headers
# that no public header includes (the engine's accessors, the *Internals.h accessors, the
# libwebrtc bridge) stay out.
set(PELORIX_PUBLIC_HEADERS
  # The room client: the facade, the room, participants, publications, tracks, capturers, views.
  Pelorix/Pelorix.h
  Pelorix/Core/Room.h
  Pelorix/Participant/LocalParticipant.h
  Pelorix/Participant/RemoteParticipant.h
  Pelorix/Publications/LocalTrackPublication.h
  Pelorix/Publications/RemoteTrackPublication.h
  Pelorix/Track/Local/LocalAudioTrack.h
  Pelorix/Track/Local/LocalVideoTrack.h
  Pelorix/Track/Remote/RemoteAudioTrack.h
  Pelorix/Track/Remote/RemoteVideoTrack.h
  Pelorix/Track/Capturers/BufferCapturer.h
  Pelorix/Track/Capturers/CameraCapturer.h
  Pelorix/Track/Capturers/InAppScreenCapturer.h
  Pelorix/Track/Capturers/VideoCaptureInterceptor.h
  Pelorix/Views/VideoView.h
  Pelorix/Types/Errors.h
  Pelorix/Types/Identity.h
  Pelorix/Types/ScreenShareSource.h
  Pelorix/Types/Options/DataPublishOptions.h
  Pelorix/Extensions/WebRTCDefaults.h
  # Helpers offered to applications: pixel-buffer conversions, the capture hand-off with its
  # encode-safe size, and a display-refresh source.
  Pelorix/Extensions/PixelBufferExtensions.h
  Pelorix/Extensions/CaptureHandOff.h
  Pelorix/Support/DisplayLink.h
  Pelorix/Support/iOSDisplayLink.h
  # The declarative wrappers and views.
  Pelorix/DeclarativeUI/ObservableRoom.h
  Pelorix/DeclarativeUI/ObservableParticipant.h
  Pelorix/DeclarativeUI/DeclarativeVideoView.h
  Pelorix/DeclarativeUI/DeclarativeAudioRoutePickerButton.h
  # The screen share through a broadcast extension: the app's track, the extension's handler and
  # its notifications, and the frame schema.
  Pelorix/Broadcast/BroadcastScreenCapturer.h
  Pelorix/Broadcast/Uploader/PXSampleHandler.h
  Pelorix/Broadcast/Uploader/DarwinNotificationCenter.h
  Pelorix/Protos/IPCMessage.pb.h
  # The call provider.
  OlvexPelorixCallModule/internal/provider/CallModuleRegistration.h
  OlvexPelorixCallModule/internal/provider/PelorixProvider.h
  OlvexPelorixCallModule/internal/provider/capturer/BackgroundBlur.h
  OlvexPelorixCallModule/internal/provider/capturer/CustomFilterCapturer.h
  OlvexPelorixCallModule/internal/provider/pip/SampleBufferVideoCallView.h
  # Stand-in platform headers a host names next to the API: queues, the host registry, images, and
  # the logging facade whose handler decides what of the log is written.
  platform/dispatch/DispatchQueue.h
  platform/host/ProviderRegistry.h
  platform/coreimage/CIImage.h
  platform/logging/Logging.h)
set(PELORIX_HEADER_SEARCH_PATH
  ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/src/Pelorix/Protos/gen)
install(CODE "
  include(\"${CMAKE_SOURCE_DIR}/cmake/PelorixHeaderClosure.cmake\")
  pelorix_install_header_closure(\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\"
    ROOTS ${PELORIX_PUBLIC_HEADERS}
    SEARCH ${PELORIX_HEADER_SEARCH_PATH})")

set(pelorix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Pelorix)
install(EXPORT PelorixTargets NAMESPACE Pelorix:: DESTINATION ${pelorix_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/PelorixConfig.cmake.in
  ${CMAKE_BINARY_DIR}/PelorixConfig.cmake
  INSTALL_DESTINATION ${pelorix_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/PelorixConfigVersion.cmake
  VERSION 1.0.9 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/PelorixConfig.cmake ${CMAKE_BINARY_DIR}/PelorixConfigVersion.cmake
  DESTINATION ${pelorix_cmake_dir})

# Inside this build, a host project added with add_subdirectory (examples/) finds the package here:
# its targets exist already under the same names, so the file only has to say so.
set(pelorix_in_tree_dir ${CMAKE_BINARY_DIR}/in-tree-package)
file(WRITE ${pelorix_in_tree_dir}/PelorixConfig.cmake
  "# The Pelorix package inside its own build tree: Pelorix::Pelorix and\n"
  "# Pelorix::OlvexPelorixCallModule are the targets of this build.\n"
  "if(NOT TARGET Pelorix::Pelorix OR NOT TARGET Pelorix::OlvexPelorixCallModule)\n"
  "  set(Pelorix_FOUND FALSE)\n"
  "  set(Pelorix_NOT_FOUND_MESSAGE \"the Pelorix targets are not defined in this build\")\n"
  "endif()\n")
configure_file(${CMAKE_BINARY_DIR}/PelorixConfigVersion.cmake ${pelorix_in_tree_dir}/PelorixConfigVersion.cmake
  COPYONLY)
set(Pelorix_DIR ${pelorix_in_tree_dir})
