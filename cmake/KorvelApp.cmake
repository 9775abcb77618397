# The desktop program: korvel_app (the window module, its pages and the runtime
# set-up) and the executable korvel-desktop, which holds only the entry.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets)

file(GLOB KORVEL_APP_SOURCES CONFIGURE_DEPENDS ${KORVEL_SRC}/korvel/app/*.cpp)
list(REMOVE_ITEM KORVEL_APP_SOURCES ${KORVEL_SRC}/korvel/app/main.cpp)
list(APPEND KORVEL_APP_SOURCES ${KORVEL_SRC}/korvel/runtime.cpp ${KORVEL_SRC}/korvel/assets/assets.qrc)

add_library(korvel_app STATIC ${KORVEL_APP_SOURCES})
set_target_properties(korvel_app PROPERTIES AUTOMOC ON AUTORCC ON)
target_include_directories(korvel_app PUBLIC ${KORVEL_SRC})
target_link_libraries(korvel_app PUBLIC korvel_core korvel_report Qt6::Core Qt6::Gui Qt6::Widgets)
# A packaged Windows build sets this so the runtime looks for its Qt folder.
option(KORVEL_PACKAGED "Build for the packaged Windows layout" OFF)
if(KORVEL_PACKAGED)
  target_compile_definitions(korvel_app PRIVATE KORVEL_PACKAGED=1)
endif()
if(MSVC)
  target_compile_options(korvel_app PRIVATE /utf-8)
endif()

# The embedded resources must survive static linking: the executable and the
# tests initialise them explicitly (Q_INIT_RESOURCE), see app/brand_assets.cpp.
add_executable(korvel-desktop WIN32 ${KORVEL_SRC}/korvel/app/main.cpp)
target_link_libraries(korvel-desktop PRIVATE korvel_app)

include(GNUInstallDirs)
install(TARGETS korvel-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The MuPDF wrapper is a shared library of ours: installed beside the program's
# lib folder and found through a relative run path.
if(TARGET korvel_pdf)
  install(TARGETS korvel_pdf LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set_target_properties(korvel-desktop PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvel-desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KORVEL_SRC}/korvel/assets/korvel.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME korvel-desktop.png)

# Regenerates src/korvel/assets (brand.png, korvel.png, korvel.ico); not installed.
add_executable(korvel-draw-assets EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/draw_brand_assets.cpp)
target_link_libraries(korvel-draw-assets PRIVATE Qt6::Gui)
