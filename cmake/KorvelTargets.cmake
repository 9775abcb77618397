# korvel_pdf: everything that touches MuPDF, in one shared library so that the
#             static MuPDF archives are linked once.
# korvel_core: intake and analysis (OpenCV, codecs, libzip, OpenSSL; no Qt).
set(KORVEL_SRC ${PROJECT_SOURCE_DIR}/src)

file(GLOB_RECURSE KORVEL_PDF_SOURCES CONFIGURE_DEPENDS ${KORVEL_SRC}/korvel/pdf/*.cpp)
if(KORVEL_PDF_SOURCES)
  add_library(korvel_pdf SHARED ${KORVEL_PDF_SOURCES})
  target_include_directories(korvel_pdf PUBLIC ${KORVEL_SRC})
  target_link_libraries(korvel_pdf PRIVATE korvel_mupdf)
  target_link_options(korvel_pdf PRIVATE -Wl,--exclude-libs,ALL)
endif()

# Qt-dependent parts (drawing, reports, the window, the command line) are
# separate targets and are not compiled into the core.
set(KORVEL_CORE_DIRS util imageio input features matching segmentation)
set(KORVEL_CORE_SOURCES)
file(GLOB KORVEL_TOP_SOURCES CONFIGURE_DEPENDS
  ${KORVEL_SRC}/korvel/models.cpp ${KORVEL_SRC}/korvel/wording.cpp ${KORVEL_SRC}/korvel/dedup_engine.cpp)
# The Qt-free parts of the visualisation package (pair normalisation, the
# evidence numbering) are needed by the engine, so the core compiles them.
set(KORVEL_QT_FREE_VISUALIZATION
  ${KORVEL_SRC}/korvel/visualization/pairs.cpp
  ${KORVEL_SRC}/korvel/visualization/evidence_index.cpp)
file(GLOB KORVEL_VISUALIZATION_CORE_SOURCES CONFIGURE_DEPENDS ${KORVEL_QT_FREE_VISUALIZATION})
list(APPEND KORVEL_TOP_SOURCES ${KORVEL_VISUALIZATION_CORE_SOURCES})
list(APPEND KORVEL_CORE_SOURCES ${KORVEL_TOP_SOURCES})
foreach(dir IN LISTS KORVEL_CORE_DIRS)
  file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${KORVEL_SRC}/korvel/${dir}/*.cpp)
  list(APPEND KORVEL_CORE_SOURCES ${dir_sources})
endforeach()
# The Qt-free pieces of the visualisation that the analysis itself calls.
foreach(file IN ITEMS pairs.cpp evidence_index.cpp)
  if(EXISTS ${KORVEL_SRC}/korvel/visualization/${file})
    list(APPEND KORVEL_CORE_SOURCES ${KORVEL_SRC}/korvel/visualization/${file})
  endif()
endforeach()

add_library(korvel_core STATIC ${KORVEL_CORE_SOURCES})
target_include_directories(korvel_core PUBLIC ${KORVEL_SRC})
target_include_directories(korvel_core SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
target_link_libraries(korvel_core
  PUBLIC ${OpenCV_LIBS} nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE OpenSSL::Crypto ZLIB::ZLIB PkgConfig::LIBZIP PkgConfig::LIBPNG PkgConfig::LIBJPEG
          PkgConfig::LIBTIFF PkgConfig::LIBWEBP korvel_gif)
if(TARGET korvel_pdf)
  target_link_libraries(korvel_core PUBLIC korvel_pdf)
endif()

# korvel_report: drawings and report files (Qt Gui: QPainter on QImage, no
# Widgets). Text needs a QGuiApplication, which its callers create.
file(GLOB KORVEL_REPORT_SOURCES CONFIGURE_DEPENDS
  ${KORVEL_SRC}/korvel/visualization/*.cpp
  ${KORVEL_SRC}/korvel/report_generator*.cpp)
file(GLOB_RECURSE KORVEL_REPORTS_PACKAGE_SOURCES CONFIGURE_DEPENDS ${KORVEL_SRC}/korvel/reports/*.cpp)
list(APPEND KORVEL_REPORT_SOURCES ${KORVEL_REPORTS_PACKAGE_SOURCES})
list(REMOVE_ITEM KORVEL_REPORT_SOURCES ${KORVEL_QT_FREE_VISUALIZATION})
if(KORVEL_REPORT_SOURCES)
  add_library(korvel_report STATIC ${KORVEL_REPORT_SOURCES})
  target_link_libraries(korvel_report PUBLIC korvel_core Qt6::Gui)
endif()
