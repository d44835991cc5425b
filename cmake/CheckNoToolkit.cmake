# cmake -DREADELF=<readelf> -DPROGRAM=<file> [-DTEST_PROGRAM=<file>] -P CheckNoToolkit.cmake
# Fails when a program file asks the dynamic loader for a library of the desktop toolkit
# (GTK, GDK, WebKitGTK, JavaScriptCore, libsoup, the application indicator): those come with the
# desktop shell's library alone, opened only when a desktop window is asked for.
if(NOT READELF)
  set(READELF readelf)
endif()
foreach(file IN ITEMS ${PROGRAM} ${TEST_PROGRAM})
  execute_process(COMMAND ${READELF} -d ${file}
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "readelf -d ${file} failed: ${error}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed "${dynamic}")
  if(NOT needed)
    message(FATAL_ERROR "${file}: no NEEDED entries read:\n${dynamic}")
  endif()
  foreach(entry IN LISTS needed)
    if(entry MATCHES "\\[(lib(gtk|gdk|webkit|javascriptcore|soup|ayatana|appindicator)[^]]*)\\]")
      message(FATAL_ERROR "${file} links ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(LENGTH needed count)
  message(STATUS "${file}: ${count} libraries, none of the toolkit")
endforeach()
