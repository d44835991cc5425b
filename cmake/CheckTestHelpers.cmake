# Checks the names of the test helpers: every helper lives in the namespace velkor::test (no
# velkor::testing, no module's own testing or test namespace, nothing that shadows GoogleTest's
# ::testing), and below framework/backend/ and console/src/ code in velkor::test sits only in
# tests (`*_test.cpp`) and their helpers (`*_test_support.h`, `*_test_support.cpp`).
#
#   cmake -DSOURCE_DIR=<repository> -P cmake/CheckTestHelpers.cmake
#
# Prints every file that goes against this and fails when there is one.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckTestHelpers.cmake needs -DSOURCE_DIR=<repository>")
endif()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/framework/backend/*.cpp" "${SOURCE_DIR}/framework/backend/*.h"
  "${SOURCE_DIR}/console/src/*.cpp" "${SOURCE_DIR}/console/src/*.h"
  "${SOURCE_DIR}/testing/*.cpp" "${SOURCE_DIR}/testing/*.h"
  "${SOURCE_DIR}/bench/*.cpp" "${SOURCE_DIR}/bench/*.h")
if(NOT files)
  message(FATAL_ERROR "no C++ files found below ${SOURCE_DIR}")
endif()

set(wrong 0)
foreach(file IN LISTS files)
  if(file MATCHES "^testing/browser/")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" openings REGEX "^ *namespace [A-Za-z_:]+ *{")
  foreach(opening IN LISTS openings)
    string(REGEX REPLACE "^ *namespace ([A-Za-z_:]+).*$" "\\1" name "${opening}")
    if(name MATCHES "(^|::)(testing|test)$" AND NOT name STREQUAL "velkor::test")
      message("${file}: opens namespace ${name}; test helpers live in velkor::test")
      math(EXPR wrong "${wrong} + 1")
    endif()
    if(name STREQUAL "velkor::test" AND file MATCHES "^(framework/backend|console/src)/" AND
       NOT file MATCHES "(_test\\.cpp|_test_support\\.(h|cpp))$" AND
       NOT file MATCHES "^console/src/testing/")
      message("${file}: holds test helpers but is not named *_test_support.h or *_test.cpp")
      math(EXPR wrong "${wrong} + 1")
    endif()
  endforeach()
endforeach()

if(wrong GREATER 0)
  message(FATAL_ERROR "${wrong} test helper name(s) go against the rule")
endif()
list(LENGTH files count)
message(STATUS "Test helpers of ${count} files keep to velkor::test and *_test_support")
