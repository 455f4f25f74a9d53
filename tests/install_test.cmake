# cmake --install puts a game folder together: checked file by file.
execute_process(COMMAND ${CMAKE_COMMAND} -E rm -rf ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
foreach(f kilnar-cli Data/Kilnar/Kilnar.png Data/Kilnar/btn.gif Data/Kilnar/btn_done.gif Data/Kilnar/locale/en.mo
          share/applications/thaldris-kilnar.desktop share/icons/hicolor/48x48/apps/thaldris-kilnar.png)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "missing from the game folder: ${f}")
  endif()
endforeach()
# A game folder put together by hand is its own game folder: only the
# package marks its launcher as one that keeps the game in the player's folder.
if(EXISTS ${PREFIX}/kilnar-package)
  message(FATAL_ERROR "the package's marker is in a game folder installed by hand")
endif()
file(READ ${PREFIX}/share/applications/thaldris-kilnar.desktop entry)
if(NOT entry MATCHES "Exec=${PREFIX}/Kilnar\n")
  message(FATAL_ERROR "the desktop entry does not start ${PREFIX}/Kilnar:\n${entry}")
endif()
message(STATUS "1 passed, 0 failed")
