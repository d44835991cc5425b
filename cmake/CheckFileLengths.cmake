# Checks that no production C++ file below framework/backend/ or console/src/ is longer than
# 600 lines: a longer one is split by responsibility. Tests (`*_test.cpp`), their helpers
# (`*_test_support.h`, `*_test_support.cpp`) and console/src/testing/ are not counted.
#
#   cmake -DSOURCE_DIR=<repository> -P cmake/CheckFileLengths.cmake
#
# Prints every file over the limit with its length and fails when there is one.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckFileLengths.cmake needs -DSOURCE_DIR=<repository>")
endif()

set(limit 600)
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/framework/backend/*.cpp" "${SOURCE_DIR}/framework/backend/*.h"
  "${SOURCE_DIR}/console/src/*.cpp" "${SOURCE_DIR}/console/src/*.h")
if(NOT files)
  message(FATAL_ERROR "no C++ files found below ${SOURCE_DIR}")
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
  file(READ "${SOURCE_DIR}/${file}" text)
  string(REGEX REPLACE "[^\n]" "" newlines "${text}")
  string(LENGTH "${newlines}" lines)
  if(lines GREATER limit)
    message(SEND_ERROR "${file}: ${lines} lines, more than ${limit}")
    math(EXPR too_long "${too_long} + 1")
  endif()
endforeach()
message(STATUS "${checked} files checked, ${too_long} over ${limit} lines")
