# Installs the build tree into a prefix inside it, then configures, builds and runs the consumer
# project against that prefix, and builds examples/ as the README's host project against it too.
# Neither sets a language level. Run with cmake -P; BUILD_DIR, SOURCE_DIR, WORK_DIR, CXX and
# GENERATOR come from the test, and NM, the tool that lists an archive's symbols; LAUNCHER, the
# compiler launcher of the build under test (ccache) when it has one, compiles the host projects too.
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR CXX GENERATOR NM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(launcher)
if(LAUNCHER)
  set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Nothing of libwebrtc and nothing of the build or source tree is handed to the host.
file(GLOB_RECURSE headers ${prefix}/include/*.h)
if(NOT headers)
  message(FATAL_ERROR "no headers installed")
endif()
foreach(h IN LISTS headers)
  file(STRINGS ${h} webrtc_includes REGEX "#include [<\"](api|rtc_base|modules|media|pc)/")
  if(webrtc_includes)
    message(FATAL_ERROR "${h} includes libwebrtc headers: ${webrtc_includes}")
  endif()
endforeach()
# Only the public headers and what they include are handed out: the internal accessors of the
# room, participants, publications and tracks, the engine and the signalling client stay home.
foreach(internal Pelorix/Core/RoomInternals.h Pelorix/Participant/ParticipantInternals.h
                 Pelorix/Publications/PublicationInternals.h Pelorix/Track/TrackInternals.h
                 Pelorix/Core/Engine.h Pelorix/Core/SignalClient.h Pelorix/Core/Transport.h)
  if(EXISTS ${prefix}/include/${internal})
    message(FATAL_ERROR "${internal} is installed, but no public header includes it")
  endif()
endforeach()
file(GLOB_RECURSE package_files ${prefix}/lib/cmake/Pelorix/*.cmake)
foreach(f IN LISTS package_files)
  file(READ ${f} text)
  string(FIND "${text}" "${SOURCE_DIR}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${f} points into the source tree")
  endif()
endforeach()
# The package asks for the language level its headers need and keeps the project's warnings home.
file(READ ${prefix}/lib/cmake/Pelorix/PelorixTargets.cmake targets_text)
if(NOT targets_text MATCHES "INTERFACE_COMPILE_FEATURES \"cxx_std_20\"")
  message(FATAL_ERROR "the package does not ask for C++20")
endif()
if(targets_text MATCHES "-W(all|extra|no-)")
  message(FATAL_ERROR "the package hands the project's warning options to its users")
endif()
# Only the room client, the call provider and the layers under them are installed.
file(GLOB installed_libraries RELATIVE ${prefix}/lib ${prefix}/lib/*.a)
foreach(lib IN LISTS installed_libraries)
  if(lib MATCHES "demo|devserver")
    message(FATAL_ERROR "${lib} is installed, but it is not part of the package")
  endif()
endforeach()
# The scripted host and its recording delegate are the tests' and the demo's host in miniature:
# neither their headers nor their code are handed to a host.
file(GLOB_RECURSE test_host_headers ${prefix}/include/*ScriptedHost* ${prefix}/include/*RecordingCallModuleDelegate*)
if(test_host_headers)
  message(FATAL_ERROR "test helpers are installed: ${test_host_headers}")
endif()
foreach(lib IN LISTS installed_libraries)
  step(${NM} -C --defined-only ${prefix}/lib/${lib})
  foreach(name ScriptedHost RecordingCallModuleDelegate)
    string(FIND "${step_output}" "${name}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${lib} holds the code of the test helper ${name}")
    endif()
  endforeach()
endforeach()

step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/consumer -B ${WORK_DIR}/build -G ${GENERATOR}
     -DCMAKE_CXX_COMPILER=${CXX} ${launcher} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH=${prefix})
step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
step(${WORK_DIR}/build/consumer)
message(STATUS "consumer ran: ${step_output}")

# The README's host project: examples/ on its own, configured as the README does it.
step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/examples -G ${GENERATOR}
     -DCMAKE_CXX_COMPILER=${CXX} ${launcher} -DCMAKE_PREFIX_PATH=${prefix})
step(${CMAKE_COMMAND} --build ${WORK_DIR}/examples)
foreach(example room-example provider-example)
  if(NOT EXISTS ${WORK_DIR}/examples/${example})
    message(FATAL_ERROR "${example} was not built against the package")
  endif()
endforeach()
