# Checks the PATH every test runs with (scripts/fresh-path, cmake/VelkorModule.cmake):
# - made from scripts/bootstrap, it holds the commands the tests start: those of the bootstrap's
#   packages, of the required ones (by their alternatives' names too) and the given node;
# - made from a copy of the bootstrap whose test set lacks sqlite3, it lacks the sqlite3 command,
#   which nothing else of a fresh Debian brings, and still holds the others;
# - every other test of the build runs with the fresh PATH as its whole PATH.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -DNODE=<node> -DCTEST=<ctest>
#         -DBUILD_DIR=<build tree> -DFRESH_PATH=<the build's fresh PATH>
#         -P cmake/CheckFreshPath.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable SOURCE_DIR WORK_DIR NODE CTEST BUILD_DIR FRESH_PATH)
  if(NOT ${variable})
    message(FATAL_ERROR "CheckFreshPath.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
set(failures "")

# Makes the folder with the scripts of <tree>.
function(make_fresh_path tree folder)
  execute_process(COMMAND "${tree}/scripts/fresh-path" "${folder}" "${NODE}"
    RESULT_VARIABLE result OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${tree}/scripts/fresh-path exited with ${result}:\n${said}")
  endif()
endfunction()

set(used sh bash env awk sqlite3 openssl chromium xvfb-run xauth dbus-daemon node npm)

make_fresh_path("${SOURCE_DIR}" "${WORK_DIR}/full/path")
foreach(command IN LISTS used)
  if(NOT IS_SYMLINK "${WORK_DIR}/full/path/${command}")
    string(APPEND failures "made from scripts/bootstrap, the fresh PATH lacks ${command}\n")
  endif()
endforeach()
file(READ_SYMLINK "${WORK_DIR}/full/path/node" node)
if(NOT node STREQUAL NODE)
  string(APPEND failures "the fresh PATH's node is ${node}, not ${NODE}\n")
endif()

set(tree "${WORK_DIR}/without-sqlite3")
file(COPY "${SOURCE_DIR}/scripts/bootstrap" "${SOURCE_DIR}/scripts/fresh-path"
  DESTINATION "${tree}/scripts")
file(READ "${tree}/scripts/bootstrap" bootstrap)
string(REGEX REPLACE "([ \n])sqlite3([ \n])" "\\1\\2" dropped "${bootstrap}")
if(dropped STREQUAL bootstrap)
  message(FATAL_ERROR "scripts/bootstrap names no package sqlite3 to drop")
endif()
file(WRITE "${tree}/scripts/bootstrap" "${dropped}")
make_fresh_path("${tree}" "${WORK_DIR}/without-sqlite3/path")
if(IS_SYMLINK "${WORK_DIR}/without-sqlite3/path/sqlite3")
  file(READ_SYMLINK "${WORK_DIR}/without-sqlite3/path/sqlite3" target)
  string(APPEND failures
    "made from a bootstrap without sqlite3, the fresh PATH still has it: ${target}\n")
endif()
list(REMOVE_ITEM used sqlite3)
foreach(command IN LISTS used)
  if(NOT IS_SYMLINK "${WORK_DIR}/without-sqlite3/path/${command}")
    string(APPEND failures
      "made from a bootstrap without sqlite3, the fresh PATH lacks ${command} too\n")
  endif()
endforeach()

# Every test but the one making the folder (and the stand-ins of test programs not built).
execute_process(COMMAND "${CTEST}" --test-dir "${BUILD_DIR}" --show-only=json-v1
  RESULT_VARIABLE result OUTPUT_FILE "${WORK_DIR}/tests.json" ERROR_VARIABLE said)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ctest --show-only exited with ${result}:\n${said}")
endif()
execute_process(COMMAND "${NODE}" -e "
const tests = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8')).tests;
const wanted = 'PATH=' + process.argv[2];
const off = tests
  .filter((t) => t.name !== 'tools.fresh_path' && !t.name.endsWith('_NOT_BUILT'))
  .filter((t) => {
    const p = Object.fromEntries((t.properties ?? []).map((q) => [q.name, q.value]));
    return !(p.ENVIRONMENT ?? []).includes(wanted) ||
      !(p.FIXTURES_REQUIRED ?? []).includes('fresh_path');
  })
  .map((t) => t.name);
const named = off.length ? off.join(' ') : 'none';
console.log(tests.length + ' tests, without the fresh PATH: ' + named);
process.exit(off.length ? 1 : 0);" "${WORK_DIR}/tests.json" "${FRESH_PATH}"
  RESULT_VARIABLE result OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT result EQUAL 0)
  string(APPEND failures "${said}")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message("${said}")
