# The formatting test: cmake -DSOURCE_DIR=<tree> -DCLANG_FORMAT=<program> -P check_format.cmake
# Fails, naming each file and line, when a C or C++ file under src/, tests/ or bench/ differs
# from what clang-format makes of it with the root .clang-format. Fix with
#   clang-format -i <file>
cmake_minimum_required(VERSION 3.25)

if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format not found (tools/setup.sh installs clang-format-14)")
endif()
set(files "")
foreach(top IN ITEMS src tests bench)
  file(GLOB_RECURSE found ${SOURCE_DIR}/${top}/*.h ${SOURCE_DIR}/${top}/*.hpp
       ${SOURCE_DIR}/${top}/*.c ${SOURCE_DIR}/${top}/*.cpp)
  list(FILTER found EXCLUDE REGEX "/node_modules/")
  list(APPEND files ${found})
endforeach()
list(SORT files)
list(LENGTH files n)
if(n EQUAL 0)
  message(FATAL_ERROR "no source files under ${SOURCE_DIR}")
endif()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror --style=file ${files}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "clang-format: the files above differ from the root .clang-format")
endif()
message(STATUS "formatting: ${n} files as clang-format writes them")
