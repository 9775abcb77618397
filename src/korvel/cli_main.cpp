#include <cstdio>
#include <cstdlib>

#include <QGuiApplication>
#include <QtGlobal>

#include "korvel/cli.hpp"
#include "korvel/imageio/imageio.hpp"
#include "korvel/util/opencv_loops.hpp"

// The report's pictures are drawn with Qt's painter, which needs an application
// object; the command line never opens a window, so it runs on the offscreen
// platform unless the caller chose another. Qt gets a private argument list so
// it never takes options out of the command line korvel parses. Standard error
// carries korvel's own lines only, so Qt's notices (about the runtime folder, say)
// are dropped; its critical and fatal messages still show.
int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  });
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QGuiApplication application(qt_argc, qt_argv);
  korvel::imageio::prepare_opencv_codecs();
  korvel::util::install_opencv_loop_pool();  // before any other thread uses OpenCV
  return korvel::cli::console_main(argc, argv);
}
