# Policies for the functions below, also when an install script includes this file.
cmake_policy(VERSION 3.20)

# The installed headers are the public entry headers and everything they include, followed
# through quoted includes ("Pelorix/...", "platform/...", "OlvexPelorixCallModule/...") to the end.
# Angle-bracket includes are the host's system and third-party headers and are not followed.
#
# pelorix_header_closure(<out-var> ROOTS <relative paths...> SEARCH <directories...>)
#   sets <out-var> to a list of "<relative path>|<absolute file>" entries, roots first. A quoted
#   include that no search directory holds is an error: the installed set would not compile.
# Usable from configure time and from install scripts (cmake -P); it reads files, nothing else.
function(pelorix_header_closure out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ROOTS;SEARCH")
  set(queue ${arg_ROOTS})
  set(seen)
  set(entries)
  while(queue)
    list(POP_FRONT queue rel)
    if(rel IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${rel})
    set(found "")
    foreach(dir IN LISTS arg_SEARCH)
      if(EXISTS "${dir}/${rel}")
        set(found "${dir}/${rel}")
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "public header closure: \"${rel}\" is not found under ${arg_SEARCH}")
    endif()
    list(APPEND entries "${rel}|${found}")
    file(STRINGS "${found}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" inc "${line}")
      if(NOT inc IN_LIST seen)
        list(APPEND queue ${inc})
      endif()
    endforeach()
  endwhile()
  set(${out_var} ${entries} PARENT_SCOPE)
endfunction()

# Installs the closure below <prefix>/<include-dir>, keeping each header's relative path.
function(pelorix_install_header_closure include_dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ROOTS;SEARCH")
  pelorix_header_closure(entries ROOTS ${arg_ROOTS} SEARCH ${arg_SEARCH})
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 rel)
    list(GET parts 1 file)
    get_filename_component(sub "${rel}" DIRECTORY)
    file(INSTALL DESTINATION "${include_dir}/${sub}" TYPE FILE FILES "${file}")
  endforeach()
endfunction()
