# Checks that no production C++ file below framework/backend/ or console/src/, and no script of
# the console pages (`.js`, `.jsx` below frontend/src/), is longer than 600 lines (a longer one
# is split by responsibility), and that no folder there holds more than 40 of them (a fuller one
# gives a group of files that belong together a folder of its own).
# Tests (`*_test.cpp`), their helpers (`*_test_support.h`, `*_test_support.cpp`) and
# console/src/testing/ are not counted.
#
#   cmake -DSOURCE_DIR=<repository> -P cmake/CheckFileLengths.cmake
#
# Prints every file over the length limit with its length and every folder over the file limit
# with its count, and fails when there is one.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckFileLengths.cmake needs -DSOURCE_DIR=<repository>")
endif()

set(limit 600)
set(folder_limit 40)
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/framework/backend/*.cpp" "${SOURCE_DIR}/framework/backend/*.h"
  "${SOURCE_DIR}/console/src/*.cpp" "${SOURCE_DIR}/console/src/*.h"
  "${SOURCE_DIR}/frontend/src/*.js" "${SOURCE_DIR}/frontend/src/*.jsx")
if(NOT files)
  message(FATAL_ERROR "no source files found below ${SOURCE_DIR}")
endif()
set(too_long 0)
set(checked 0)
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  if(name MATCHES "(_test\\.cpp|_test_support\\.(h|cpp))$" OR
     file MATCHES "^console/src/testing/")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  get_filename_component(folder "${file}" DIRECTORY)
  string(MAKE_C_IDENTIFIER "${folder}" folder_key)
  if(NOT DEFINED count_${folder_key})
    set(count_${folder_key} 0)
    list(APPEND folders "${folder}")
  endif()
  math(EXPR count_${folder_key} "${count_${folder_key}} + 1")
  file(READ "${SOURCE_DIR}/${file}" text)
  string(REGEX REPLACE "[^\n]" "" newlines "${text}")
  string(LENGTH "${newlines}" lines)
  if(lines GREATER limit)
    message(SEND_ERROR "${file}: ${lines} lines, more than ${limit}")
    math(EXPR too_long "${too_long} + 1")
  endif()
endforeach()
set(too_full 0)
foreach(folder IN LISTS folders)
  string(MAKE_C_IDENTIFIER "${folder}" folder_key)
  if(count_${folder_key} GREATER folder_limit)
    message(SEND_ERROR "${folder}/: ${count_${folder_key}} production files, more than ${folder_limit}")
    math(EXPR too_full "${too_full} + 1")
  endif()
endforeach()
list(LENGTH folders folder_count)
message(STATUS "${checked} files checked, ${too_long} over ${limit} lines; "
  "${folder_count} folders, ${too_full} with more than ${folder_limit} files")
