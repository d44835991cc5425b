# Runs a copy of scripts/bootstrap as a user who is not root, with every Debian package missing,
# against stand-ins for the commands it calls: `id` answers a user's uid, `sudo` resets the
# environment as the real one does (env_reset), `dpkg-query` knows no package and `apt-get`
# records the DEBIAN_FRONTEND it was given. Every apt-get call must get the non-interactive
# front end through sudo, or debconf tries its interactive ones.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P cmake/CheckBootstrapSudo.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable SOURCE_DIR WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "CheckBootstrapSudo.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
set(tree "${WORK_DIR}/tree")
set(bin "${WORK_DIR}/bin")
set(record "${WORK_DIR}/apt-get.calls")
file(MAKE_DIRECTORY "${tree}/scripts" "${bin}")
file(COPY "${SOURCE_DIR}/scripts/bootstrap" DESTINATION "${tree}/scripts")
# The npm folders' lock files match what was installed last, so no `npm ci` runs.
foreach(folder frontend testing/browser)
  file(WRITE "${tree}/${folder}/package-lock.json" "{}\n")
  file(WRITE "${tree}/${folder}/node_modules/.installed-package-lock.json" "{}\n")
endforeach()

function(stand_in name body)
  file(WRITE "${bin}/${name}" "#!/bin/sh\n${body}\n")
  file(CHMOD "${bin}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()
stand_in(id "if [ \"$1\" = -u ]; then echo 1000; else exec /usr/bin/id \"$@\"; fi")
stand_in(sudo "exec /usr/bin/env -i PATH=\"$PATH\" \"$@\"")
stand_in(dpkg-query "exit 1")
stand_in(apt-get "echo \"DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-<unset>} $1\" >> '${record}'")
stand_in(node "exit 0")
stand_in(npm "exit 0")

execute_process(
  COMMAND /usr/bin/env "PATH=${bin}:/usr/bin:/bin" bash "${tree}/scripts/bootstrap" test
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "scripts/bootstrap exited with ${result}:\n${out}${err}")
endif()
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "scripts/bootstrap called no apt-get although every package was missing:\n${out}${err}")
endif()
file(STRINGS "${record}" calls)
list(LENGTH calls count)
if(count LESS 2)
  message(FATAL_ERROR "apt-get was called ${count} time(s), not for update and install: ${calls}")
endif()
foreach(call IN LISTS calls)
  if(NOT call MATCHES "^DEBIAN_FRONTEND=noninteractive ")
    message(FATAL_ERROR "apt-get ran without the non-interactive front end through sudo:\n${calls}")
  endif()
endforeach()
