# The `korvel` command line: a library of its steps (so tests can call them)
# and the console program, installed with the shared library it needs.
add_library(korvel_cli STATIC
  ${KORVEL_SRC}/korvel/cli.cpp
  ${KORVEL_SRC}/korvel/cli_report.cpp)
target_link_libraries(korvel_cli PUBLIC korvel_core korvel_report)

add_executable(korvel ${KORVEL_SRC}/korvel/cli_main.cpp)
target_link_libraries(korvel PRIVATE korvel_cli)

# Installed as bin/korvel next to lib/ with the project's shared libraries.
include(GNUInstallDirs)
set_target_properties(korvel PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS korvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET korvel_pdf)
  install(TARGETS korvel_pdf LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The example figures the README's first scan runs on (synthetic, deterministic).
add_executable(korvel-example-figures ${PROJECT_SOURCE_DIR}/tools/make_example_figures.cpp)
target_link_libraries(korvel-example-figures PRIVATE ${OpenCV_LIBS})
target_include_directories(korvel-example-figures SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})

# A generated multi-panel paper (PDF) for trying and measuring whole scans (the
# scan benchmark scans the same paper), and the PDF writer that the test and
# benchmark documents share.
add_library(korvel_example_paper STATIC ${PROJECT_SOURCE_DIR}/tools/example_paper.cpp
                                        ${PROJECT_SOURCE_DIR}/tools/pdf_objects.cpp)
target_include_directories(korvel_example_paper PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_include_directories(korvel_example_paper SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
target_link_libraries(korvel_example_paper PUBLIC ${OpenCV_LIBS} ZLIB::ZLIB)
add_executable(korvel-example-paper ${PROJECT_SOURCE_DIR}/tools/make_example_paper.cpp)
target_link_libraries(korvel-example-paper PRIVATE korvel_example_paper)

# Byte-identity check of this build's scan outputs against an earlier build's
# `korvel` (see tools/output_check.sh), run by hand:
#   KORVEL_BASELINE_CLI=/path/to/old/korvel cmake --build build/release --target korvel-output-check
add_custom_target(korvel-output-check
  COMMAND ${PROJECT_SOURCE_DIR}/tools/output_check.sh --current $<TARGET_FILE:korvel>
          --figures $<TARGET_FILE:korvel-example-figures> --paper $<TARGET_FILE:korvel-example-paper>
          --work ${CMAKE_BINARY_DIR}/output-check
  DEPENDS korvel korvel-example-figures korvel-example-paper
  USES_TERMINAL
  VERBATIM)
