# Installs the build into a scratch prefix and starts the installed program's
# start-up check there: the program, its desktop entry and its icon must be in
# place and the program must run from the prefix.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
foreach(file bin/korvel-desktop share/applications/korvel-desktop.desktop
             share/icons/hicolor/256x256/apps/korvel-desktop.png)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ "${PREFIX}/share/applications/korvel-desktop.desktop" entry)
foreach(line "Type=Application" "Exec=korvel-desktop" "Icon=korvel-desktop")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "desktop entry lacks ${line}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${PREFIX}/run" "${PREFIX}/config")
file(CHMOD "${PREFIX}/run" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env QT_QPA_PLATFORM=offscreen "XDG_RUNTIME_DIR=${PREFIX}/run"
                        "XDG_CONFIG_HOME=${PREFIX}/config" KORVEL_SMOKE_TEST=1 "${PREFIX}/bin/korvel-desktop"
                RESULT_VARIABLE code TIMEOUT 60)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "installed program's start-up check ended with ${code}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
