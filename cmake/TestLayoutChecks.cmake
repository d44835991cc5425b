# Shows that the layout checks find what they are for: on a small repository made in WORK_DIR,
# CheckFileLengths.cmake refuses a page script of 601 lines (and takes one of 600), and
# CheckLayers.cmake refuses a test helper beside the code that includes a folder its row does not
# name (testing/, or a folder below it in the table), while a test there may.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P cmake/TestLayoutChecks.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable SOURCE_DIR WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "TestLayoutChecks.cmake needs -D${variable}=...")
  endif()
endforeach()

set(failures 0)

# Runs `check` on the tree `root` and compares the outcome with `expect` (PASS or FAIL), and,
# when given, looks for `text` in what it said.
function(expect_check name check root expect text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${SOURCE_DIR}/cmake/${check}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(said "${out}${err}")
  set(outcome PASS)
  if(NOT result EQUAL 0)
    set(outcome FAIL)
  endif()
  string(FIND "${said}" "${text}" at)
  if(NOT outcome STREQUAL expect OR (NOT text STREQUAL "" AND at EQUAL -1))
    message(SEND_ERROR "${name}: ${check} gave ${outcome} (wanted ${expect}, saying "
      "\"${text}\"); it said:\n${said}")
  else()
    message(STATUS "${name}: ${outcome}")
  endif()
endfunction()

# A page script of `lines` lines.
function(write_page path lines)
  string(REPEAT "export const a = 1;\n" ${lines} text)
  file(WRITE "${path}" "${text}")
endfunction()

# A repository with two C++ folders, core and store, and the console pages.
function(make_tree root)
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/README.md" "| folder | target | what it holds | may include |
|---|---|---|---|
| `framework/backend/core/` | `velkor_core` | basics | — |
| `framework/backend/store/` | `velkor_store` | the store | core |
| `testing/` | `velkor_testing` | fakes | core |
")
  file(WRITE "${root}/framework/backend/core/clock.h" "#pragma once\n")
  file(WRITE "${root}/framework/backend/store/store.h" "#include \"core/clock.h\"\n")
  file(WRITE "${root}/framework/backend/store/store_test.cpp"
    "#include \"store/store.h\"\n#include \"testing/scoped.h\"\n")
  file(WRITE "${root}/testing/scoped.h" "#pragma once\n")
  write_page("${root}/frontend/src/pages/home.jsx" 600)
endfunction()

set(tree "${WORK_DIR}/tree")
make_tree("${tree}")
expect_check("a tidy tree" CheckFileLengths.cmake "${tree}" PASS "")
expect_check("a tidy tree" CheckLayers.cmake "${tree}" PASS "")

write_page("${tree}/frontend/src/pages/home.jsx" 601)
expect_check("a page of 601 lines" CheckFileLengths.cmake "${tree}" FAIL
  "frontend/src/pages/home.jsx: 601 lines")
write_page("${tree}/frontend/src/pages/home.jsx" 600)
write_page("${tree}/frontend/src/bridge.js" 601)
expect_check("a script of 601 lines" CheckFileLengths.cmake "${tree}" FAIL
  "frontend/src/bridge.js: 601 lines")

make_tree("${tree}")
file(WRITE "${tree}/framework/backend/store/store_test_support.h"
  "#include \"store/store.h\"\n#include \"testing/scoped.h\"\n")
expect_check("a helper beside the store that includes testing/" CheckLayers.cmake "${tree}" FAIL
  "store_test_support.h: includes testing/scoped.h")

make_tree("${tree}")
file(WRITE "${tree}/framework/backend/core/core_test_support.h" "#include \"store/store.h\"\n")
expect_check("a helper beside core that includes the store" CheckLayers.cmake "${tree}" FAIL
  "core_test_support.h: includes store/store.h")

make_tree("${tree}")
file(WRITE "${tree}/testing/store_test_support.h"
  "#include \"store/store.h\"\n#include \"testing/scoped.h\"\n")
expect_check("the same helper in testing/" CheckLayers.cmake "${tree}" PASS "")
