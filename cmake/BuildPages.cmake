# cmake -DNODE=<node> -DFRONTEND=<frontend folder> -P BuildPages.cmake
#   The page build: Vite writes index.html, float.html and their assets into <frontend>/dist.
#   The packages come from `npm ci` (scripts/bootstrap); this script installs nothing.
foreach(var NODE FRONTEND)
  if(NOT ${var})
    message(FATAL_ERROR "BuildPages.cmake needs -D${var}=...")
  endif()
endforeach()

set(vite "${FRONTEND}/node_modules/vite/bin/vite.js")
if(NOT EXISTS "${vite}")
  message(FATAL_ERROR
    "The console pages' packages are missing (${FRONTEND}/node_modules): run scripts/bootstrap, "
    "or `npm ci` in ${FRONTEND}.")
endif()

execute_process(
  COMMAND "${NODE}" "${vite}" build --logLevel warn
  WORKING_DIRECTORY "${FRONTEND}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The page build failed (${result}).")
endif()
foreach(page index.html float.html)
  if(NOT EXISTS "${FRONTEND}/dist/${page}")
    message(FATAL_ERROR "The page build wrote no ${page}.")
  endif()
endforeach()
