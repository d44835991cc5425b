# Runs a harness's replay (REPLAY) over its corpus (CORPUS) with the temporary folder set to a
# fresh, empty one (TMPDIR): fails when the replay fails or leaves anything in that folder.
file(REMOVE_RECURSE "${TMPDIR}")
file(MAKE_DIRECTORY "${TMPDIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${TMPDIR}" "${REPLAY}" "${CORPUS}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the replay ended with: ${result}")
endif()
file(GLOB left RELATIVE "${TMPDIR}" "${TMPDIR}/*")
if(left)
  message(FATAL_ERROR "the replay left behind in its temporary folder ${TMPDIR}: ${left}")
endif()
file(REMOVE_RECURSE "${TMPDIR}")
