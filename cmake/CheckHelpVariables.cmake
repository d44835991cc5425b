# Checks that `velkor --help` lists every environment variable of the program's own, each once,
# and none that it does not read. The program names such a variable only in a string literal
# that is the whole name ("VELKOR_..."), passed to getenv where it is read; the check collects
# those literals from the production sources (framework/backend and console/src, tests and test
# helpers aside) and compares them with the lines of the help that begin with a variable.
#
#   cmake -DSOURCE_DIR=<repository> -DPROGRAM=<built executable> -P cmake/CheckHelpVariables.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable SOURCE_DIR PROGRAM)
  if(NOT ${variable})
    message(FATAL_ERROR "CheckHelpVariables.cmake needs -D${variable}=...")
  endif()
endforeach()

file(GLOB_RECURSE sources
  "${SOURCE_DIR}/framework/backend/*.cpp" "${SOURCE_DIR}/framework/backend/*.h"
  "${SOURCE_DIR}/console/src/*.cpp" "${SOURCE_DIR}/console/src/*.h")
set(read "")
foreach(file IN LISTS sources)
  if(file MATCHES "_test\\.cpp$|_test_support\\.(h|cpp)$|/testing/")
    continue()
  endif()
  file(STRINGS "${file}" lines REGEX "\"VELKOR_[A-Z0-9_]+\"" ENCODING UTF-8)
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "\"VELKOR_[A-Z0-9_]+\"" quoted "${line}")
    foreach(name IN LISTS quoted)
      string(REPLACE "\"" "" name "${name}")
      list(APPEND read "${name}")
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES read)
list(SORT read)
if(NOT read)
  message(FATAL_ERROR "no \"VELKOR_...\" literal found below ${SOURCE_DIR}: the check reads nothing")
endif()

execute_process(COMMAND "${PROGRAM}" --help
  RESULT_VARIABLE result OUTPUT_VARIABLE help ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help exited with ${result}:\n${help}${err}")
endif()

set(problems "")
foreach(name IN LISTS read)
  string(REGEX MATCHALL "\n  ${name} " listed "\n${help}")
  list(LENGTH listed times)
  if(NOT times EQUAL 1)
    string(APPEND problems "  ${name} is read and listed ${times} times\n")
  endif()
endforeach()
string(REGEX MATCHALL "\n  VELKOR_[A-Z0-9_]+" listed "\n${help}")
foreach(line IN LISTS listed)
  string(STRIP "${line}" name)
  if(NOT name IN_LIST read)
    string(APPEND problems "  ${name} is listed but nothing reads it\n")
  endif()
endforeach()
if(problems)
  list(JOIN read ", " read_text)
  message(FATAL_ERROR "--help and the variables read disagree:\n${problems}"
    "Read: ${read_text}\n--help said:\n${help}")
endif()
list(LENGTH read count)
message(STATUS "--help lists the ${count} variables the program reads")
