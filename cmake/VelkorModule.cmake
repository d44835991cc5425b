# velkor_module(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One library per module; its public headers live at the module root, which becomes
#   an include directory as <repo>/framework/backend so headers are included as
#   "core/clock.h", "store/store.h", ...
function(velkor_module target)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/framework/backend)
  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# velkor_tests(<target> SOURCES ... [DEPS ...] [LABELS ...])
#   One GoogleTest executable per module, declared inside the folder's if(BUILD_TESTING) section;
#   each test case becomes a CTest test labelled with the executable's name (so a run can pick
#   one module's tests: ctest -L '^velkor_host_tests$').
function(velkor_tests target)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # The labels are set once the tests are known, by a file CTest reads after the discovered list:
  # passed through the discovery's PROPERTIES, a list of labels loses all but its first entry.
  set(labels ${T_LABELS} ${target})
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  # The same file gives them the fresh PATH (velkor_fresh_path below).
  file(WRITE "${labels_file}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\"\n"
    "    ENVIRONMENT \"PATH=${VELKOR_FRESH_PATH}\" FIXTURES_REQUIRED fresh_path)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  velkor_fresh_path()
endfunction()

# The commands a test may start: those of a fresh Debian 12 once scripts/bootstrap has installed
# its test set, as a folder of links that the test tools.fresh_path makes (scripts/fresh-path)
# before any test of a CTest run that needs it. Every test runs with that folder as its whole
# PATH, so that a test starting a command the bootstrap does not install fails on any machine,
# naming the command, and not only on a fresh one.
set(VELKOR_FRESH_PATH ${PROJECT_BINARY_DIR}/fresh-path)

# velkor_fresh_path()
#   Gives the tests that add_test adds in the calling folder, before or after the call, the fresh
#   PATH. velkor_tests calls it; a folder whose tests all come from add_test calls it itself.
function(velkor_fresh_path)
  get_property(deferred DIRECTORY PROPERTY VELKOR_FRESH_PATH_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY VELKOR_FRESH_PATH_DEFERRED TRUE)
    cmake_language(DEFER CALL _velkor_fresh_path_of_folder)
  endif()
endfunction()

function(_velkor_fresh_path_of_folder)
  get_property(tests DIRECTORY PROPERTY TESTS)
  list(REMOVE_ITEM tests tools.fresh_path)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT "PATH=${VELKOR_FRESH_PATH}")
    set_property(TEST ${tests} APPEND PROPERTY FIXTURES_REQUIRED fresh_path)
  endif()
endfunction()
