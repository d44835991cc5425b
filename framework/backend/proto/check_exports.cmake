# Fails when BINARY exports a symbol of protobuf or of the generated codec.
# Usage: cmake -DNM=<nm> -DBINARY=<file> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${BINARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${BINARY}")
endif()
string(REGEX MATCHALL "[^\n]*(6google8protobuf|6velkor3app2v2)[^\n]*" leaked "${symbols}")
if(leaked)
  list(LENGTH leaked n)
  list(SUBLIST leaked 0 5 sample)
  message(FATAL_ERROR "${n} protobuf symbols exported from ${BINARY}, e.g.: ${sample}")
endif()
