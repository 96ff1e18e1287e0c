# pelorix_library(<target> [DIR <dir>] [FILES <path>...] [EXCLUDE <subdir>...] [DEPS <lib>...]
#                 [PRIVATE_DEPS <lib>...])
# A static library made of every .cpp below DIR (default: the current source dir), minus the
# EXCLUDEd subfolders; with FILES, only of the listed subfolders and files of DIR, a file named
# without its extension ("Core/Room" is Core/Room.h and Core/Room.cpp). New files are picked up at
# the next build without editing CMake.
# The library owns its sources and headers (no file belongs to two libraries), and the build holds
# them to the libraries it links: see pelorix_check_includes.
set_property(GLOBAL PROPERTY PELORIX_LIBRARIES "")
set_property(GLOBAL PROPERTY PELORIX_OWNED_FILES "")

function(pelorix_library name)
  cmake_parse_arguments(A "" "DIR" "FILES;EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.h)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "^${A_DIR}/${ex}/")
  endforeach()
  if(A_FILES)
    set(chosen "")
    foreach(path IN LISTS A_FILES)
      set(matched ${files})
      list(FILTER matched INCLUDE REGEX "^${A_DIR}/${path}(/|\\.[^/]+$)")
      if(NOT matched)
        message(FATAL_ERROR "pelorix_library(${name}): no source or header matches ${path}")
      endif()
      list(APPEND chosen ${matched})
    endforeach()
    set(files ${chosen})
  endif()
  get_property(owned GLOBAL PROPERTY PELORIX_OWNED_FILES)
  foreach(file IN LISTS files)
    if(file IN_LIST owned)
      message(FATAL_ERROR "pelorix_library(${name}): ${file} already belongs to another library")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY PELORIX_OWNED_FILES ${files})

  set(srcs ${files})
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC pelorix_base ${A_DEPS})
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
  set_property(TARGET ${name} PROPERTY PELORIX_FILES ${files})
  set_property(GLOBAL APPEND PROPERTY PELORIX_LIBRARIES ${name})
endfunction()

# pelorix_interface_library(<target> DEPS <lib>...): a library with no code of its own that
# stands for the libraries it links, installed and exported with the others. It is a build target
# too: `cmake --build <dir> --target <target>` builds those libraries. (An interface library is one
# only when it lists a source, so it gets a small generated note that nothing compiles.)
function(pelorix_interface_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  set(note ${CMAKE_CURRENT_BINARY_DIR}/${name}.target.txt)
  file(CONFIGURE OUTPUT ${note} CONTENT "${name} builds: ${A_DEPS}\n")
  add_library(${name} INTERFACE ${note})
  target_link_libraries(${name} INTERFACE ${A_DEPS})
  add_dependencies(${name} ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY PELORIX_LIBRARIES ${name})
endfunction()

# pelorix_require_owners(<dir> [EXCLUDE <subdir>...]): fails the configuration when a source or
# header below dir belongs to no library, so a new folder is given its layer on purpose.
function(pelorix_require_owners dir)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "^${dir}/${ex}/")
  endforeach()
  get_property(owned GLOBAL PROPERTY PELORIX_OWNED_FILES)
  list(REMOVE_ITEM files ${owned})
  if(files)
    list(JOIN files "\n  " orphans)
    message(FATAL_ERROR "These files belong to no library; name them in a pelorix_library's FILES:\n  ${orphans}")
  endif()
endfunction()

# pelorix_collect_all(<target>): an interface target that links every pelorix_library made so far.
function(pelorix_collect_all name)
  get_property(libs GLOBAL PROPERTY PELORIX_LIBRARIES)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${libs})
endfunction()

# The libraries <lib> may use: those it links, and what they link in turn through their public
# interfaces.
function(_pelorix_linked_libraries out lib)
  get_target_property(direct ${lib} LINK_LIBRARIES)
  get_target_property(interface ${lib} INTERFACE_LINK_LIBRARIES)
  set(queue "")
  foreach(list IN ITEMS direct interface)
    if(${list})
      list(APPEND queue ${${list}})
    endif()
  endforeach()
  set(seen "")
  while(queue)
    list(POP_FRONT queue dep)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
    if(dep MATCHES "\\$<" OR NOT TARGET "${dep}")
      continue()
    endif()
    get_target_property(aliased ${dep} ALIASED_TARGET)
    if(aliased)
      set(dep ${aliased})
    endif()
    if(dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${dep})
    get_target_property(imported ${dep} IMPORTED)
    if(NOT imported)
      get_target_property(next ${dep} INTERFACE_LINK_LIBRARIES)
      if(next)
        list(APPEND queue ${next})
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# pelorix_check_includes(): before a pelorix_library compiles, a build step reads the quoted
# includes of its files and fails, naming file, line and library, on any header owned by a library
# it does not link. A library may only link the layers under it, so an include that runs up a
# layer (or into a sibling) is a build error. Call once, after every library is made.
function(pelorix_check_includes)
  get_property(libs GLOBAL PROPERTY PELORIX_LIBRARIES)
  set(dir ${CMAKE_BINARY_DIR}/include-checks)
  set(all_files "")
  set(all_owners "")
  foreach(lib IN LISTS libs)
    get_target_property(files ${lib} PELORIX_FILES)
    if(NOT files)
      continue()
    endif()
    foreach(file IN LISTS files)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
      list(APPEND all_files ${rel})
      list(APPEND all_owners ${lib})
    endforeach()
  endforeach()
  set(owners_file ${dir}/owners.cmake)
  file(CONFIGURE OUTPUT ${owners_file}
       CONTENT "set(owned_files \"${all_files}\")\nset(owners \"${all_owners}\")\n" @ONLY)

  foreach(lib IN LISTS libs)
    get_target_property(files ${lib} PELORIX_FILES)
    if(NOT files)
      continue()
    endif()
    _pelorix_linked_libraries(linked ${lib})
    set(rel_files "")
    foreach(file IN LISTS files)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
      list(APPEND rel_files ${rel})
    endforeach()
    set(manifest ${dir}/${lib}.cmake)
    file(CONFIGURE OUTPUT ${manifest}
         CONTENT "set(library ${lib})\nset(linked \"${linked}\")\nset(files \"${rel_files}\")\n" @ONLY)
    set(stamp ${dir}/${lib}.checked)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOWNERS=${owners_file} -DMANIFEST=${manifest}
              -P ${CMAKE_SOURCE_DIR}/cmake/PelorixCheckIncludes.cmake
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${files} ${owners_file} ${manifest} ${CMAKE_SOURCE_DIR}/cmake/PelorixCheckIncludes.cmake
      COMMENT "Checking the includes of ${lib}"
      VERBATIM)
    add_custom_target(${lib}_includes DEPENDS ${stamp})
    add_dependencies(${lib} ${lib}_includes)
  endforeach()
endfunction()
