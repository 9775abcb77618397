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
set(KORVEL_CORE_SOURCES
  ${KORVEL_SRC}/korvel/models.cpp ${KORVEL_SRC}/korvel/evidence_index.cpp
  ${KORVEL_SRC}/korvel/wording.cpp ${KORVEL_SRC}/korvel/dedup_engine.cpp
  ${KORVEL_SRC}/korvel/scan_options.cpp)
foreach(dir IN LISTS KORVEL_CORE_DIRS)
  file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${KORVEL_SRC}/korvel/${dir}/*.cpp)
  list(APPEND KORVEL_CORE_SOURCES ${dir_sources})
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
file(GLOB_RECURSE KORVEL_REPORT_SOURCES CONFIGURE_DEPENDS
  ${KORVEL_SRC}/korvel/visualization/*.cpp ${KORVEL_SRC}/korvel/reports/*.cpp)
if(KORVEL_REPORT_SOURCES)
  add_library(korvel_report STATIC ${KORVEL_REPORT_SOURCES})
  target_link_libraries(korvel_report PUBLIC korvel_core Qt6::Gui)
endif()
