# Checks the systemd unit the README installs (scripts/velkor.service) with
# `systemd-analyze verify`: a copy of it whose program and working folder are moved into a
# folder of the build, where the program is a link to the built executable (verify refuses a
# unit whose program does not exist). Any line verify prints about the unit fails the check, as
# does its exit code; without systemd-analyze the check is skipped with that reason.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -DPROGRAM=<built executable>
#         -P cmake/CheckServiceUnit.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable SOURCE_DIR WORK_DIR PROGRAM)
  if(NOT ${variable})
    message(FATAL_ERROR "CheckServiceUnit.cmake needs -D${variable}=...")
  endif()
endforeach()

find_program(ANALYZE systemd-analyze)
if(NOT ANALYZE)
  message("SKIPPED: systemd-analyze is not installed (it comes with systemd)")
  return()
endif()

set(unit_file "${SOURCE_DIR}/scripts/velkor.service")
file(READ "${unit_file}" unit)
# The README's example: the user velkor with its home /srv/velkor.
foreach(expected "ExecStart=/srv/velkor/velkor " "WorkingDirectory=/srv/velkor\n" "User=velkor\n")
  string(FIND "${unit}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${unit_file} lacks \"${expected}\":\n${unit}")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(CREATE_LINK "${PROGRAM}" "${WORK_DIR}/velkor" SYMBOLIC)
string(REPLACE "/srv/velkor" "${WORK_DIR}" moved "${unit}")
file(WRITE "${WORK_DIR}/velkor.service" "${moved}")

execute_process(COMMAND "${ANALYZE}" verify "${WORK_DIR}/velkor.service"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(STRIP "${out}${err}" said)
if(NOT result EQUAL 0 OR NOT said STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (exit ${result}) on ${unit_file}, "
    "moved to ${WORK_DIR}:\n${said}\n\nThe unit as verified:\n${moved}")
endif()
message(STATUS "${unit_file} verifies")
