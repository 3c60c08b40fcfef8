# The layering test: cmake -DSOURCE_DIR=<tree> -DLAYERS=<build>/layers.cmake -P check_layers.cmake
# Fails when a file under src/
#   - includes "app/X/..." where X is neither its own folder nor a library its target links,
#   - includes another folder's detail/ header,
#   - lies under src/app and includes "server/...".
# Lines "<file> -> <include>" name each fault.

cmake_minimum_required(VERSION 3.25)

# Known faults kept while the code they live in is being rewritten, each entry
# "<file under src/>|<include>" with a comment; an entry no longer needed fails the test.
# None today.
set(ALLOWED)

include(${LAYERS})

# _folder_of(<path> <out>): the longest folder of LAYER_FOLDERS that holds <path>, or "".
function(_folder_of path out)
  set(best "")
  foreach(folder IN LISTS LAYER_FOLDERS)
    string(LENGTH "${folder}" n)
    string(LENGTH "${best}" m)
    if(path MATCHES "^${folder}/" AND n GREATER m)
      set(best ${folder})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src
  ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.c ${SOURCE_DIR}/src/*.cpp)
list(SORT files)
set(faults "")
set(used_allowances "")
foreach(file IN LISTS files)
  _folder_of(${file} owner)
  if(owner STREQUAL "")
    list(APPEND faults "${file}: in no library's or program's folder")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    set(include "${CMAKE_MATCH_1}")
    set(reason "")
    if(include MATCHES "^server/" AND owner MATCHES "^app/")
      set(reason "src/app includes server/")
    elseif(include MATCHES "^app/")
      _folder_of(${include} target)
      if(target STREQUAL "")
        set(reason "no library's folder")
      elseif(NOT target STREQUAL owner)
        if(include MATCHES "/detail/")
          set(reason "another folder's detail/")
        elseif(NOT target IN_LIST "LAYER_DEPS_${owner}")
          set(reason "${target} is not among the libraries ${owner} links")
        endif()
      endif()
    endif()
    if(reason STREQUAL "")
      continue()
    endif()
    if("${file}|${include}" IN_LIST ALLOWED)
      list(APPEND used_allowances "${file}|${include}")
      continue()
    endif()
    list(APPEND faults "src/${file} -> ${include}: ${reason}")
  endforeach()
endforeach()

foreach(allowance IN LISTS ALLOWED)
  if(NOT allowance IN_LIST used_allowances)
    list(APPEND faults "allowance no longer needed, remove it: ${allowance}")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(NOTICE "${text}")
  list(LENGTH faults n)
  message(FATAL_ERROR "${n} layering faults")
endif()
list(LENGTH files n)
message(STATUS "layering: ${n} files, no fault")
