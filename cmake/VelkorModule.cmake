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
  file(WRITE "${labels_file}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
