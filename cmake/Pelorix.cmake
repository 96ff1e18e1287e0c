# pelorix_library(<target> [DIR <dir>] [EXCLUDE <subdir>...] [DEPS <lib>...] [PRIVATE_DEPS <lib>...])
# A static library made of every .cpp below DIR (default: the current source dir), minus the
# EXCLUDEd subfolders. New files are picked up at the next build without editing CMake.
set_property(GLOBAL PROPERTY PELORIX_LIBRARIES "")

function(pelorix_library name)
  cmake_parse_arguments(A "" "DIR" "EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${A_DIR}/${ex}/")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC pelorix_base ${A_DEPS})
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY PELORIX_LIBRARIES ${name})
endfunction()

# pelorix_collect_all(<target>): an interface target that links every pelorix_library made so far.
function(pelorix_collect_all name)
  get_property(libs GLOBAL PROPERTY PELORIX_LIBRARIES)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${libs})
endfunction()
