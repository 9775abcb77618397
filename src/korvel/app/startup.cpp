/*
 * Brings the program up in a fixed order: main() creates the application and does the process-wide
 * set-up, then run() takes the instance lock before the main window exists, shows the window,
 * checks it if asked and enters the event loop. A failed lock or check returns its exit code
 * without reaching the loop.
 */
#include "korvel/app/startup.hpp"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QSaveFile>
#include <QTimer>

#include "korvel/app/main_window.hpp"
#include "korvel/app/platform.hpp"
#include "korvel/app/prompts.hpp"
#include "korvel/imageio/imageio.hpp"
#include "korvel/util/opencv_loops.hpp"

namespace korvel::app {

InstanceLock take_instance_lock(const QString& folder) {
  InstanceLock lock;
  // The state is still `unavailable` and the path empty; run() tells from the empty path that
  // there was no folder to name.
  if (folder.isEmpty()) return lock;
  lock.path = QDir(folder).filePath(QStringLiteral("korvel-offline.lock"));
  lock.file = std::make_unique<QLockFile>(lock.path);
  // Age never makes the lock stale; a lock left by a dead process is still
  // taken over, since QLockFile checks whether its owner lives.
  lock.file->setStaleLockTime(0);
  if (lock.file->tryLock(100)) {
    lock.state = LockState::taken;
  } else {
    // LockFailedError means another process holds the lock; other errors, such as missing
    // permission, mean the file could not be made.
    lock.state = lock.file->error() == QLockFile::LockFailedError ? LockState::held_elsewhere : LockState::unavailable;
  }
  return lock;
}

bool switch_on(const char* name) { return qgetenv(name) == "1"; }

int startup_check(MainWindow& window, bool brand_preview, const QString& preview_folder) {
  // Delivers the events pending from show(), so the window is laid out before its header is
  // grabbed.
  QCoreApplication::processEvents();
  const auto* mark = window.findChild<QLabel*>(QStringLiteral("brandMark"));
  if (!mark || mark->pixmap().isNull()) return 3;
  if (brand_preview) {
    auto* header = window.findChild<QFrame*>(QStringLiteral("brandHeader"));
    if (!header || preview_folder.isEmpty()) return 4;
    // Written aside and renamed over the old picture, so a planted link at the
    // fixed name is replaced rather than written through.
    QSaveFile file(QDir(preview_folder).filePath(QStringLiteral("korvel-brand-preview.png")));
    // The target stays untouched until commit(): after a failed open or save, QSaveFile discards
    // what it wrote aside.
    if (!file.open(QIODevice::WriteOnly) || !header->grab().save(&file, "PNG") || !file.commit()) return 4;
  }
  return 0;
}

int run(QApplication& app, Prompts& prompts, const QString& lock_folder) {
  // Declared before the window and so destroyed after it, which holds the lock through the whole
  // event loop.
  const InstanceLock lock = take_instance_lock(lock_folder);
  if (lock.state == LockState::held_elsewhere) {
    prompts.information(nullptr, QStringLiteral("Korvel 已在运行"), QStringLiteral("Korvel 已在运行，不能同时打开多个实例。"));
    return 2;
  }
  if (lock.state == LockState::unavailable) {
    const QString where = lock.path.isEmpty() ? QStringLiteral("（没有可用的临时文件夹）") : QDir::toNativeSeparators(lock.path);
    prompts.information(nullptr, QStringLiteral("Korvel 无法启动"),
                        QStringLiteral("无法在临时文件夹创建单实例锁文件：") + where);
    return 2;
  }
  MainWindow window;
  window.show();
  if (switch_on("KORVEL_SMOKE_TEST")) {
    const int code = startup_check(window, switch_on("KORVEL_BRAND_PREVIEW"), platform::temp_variable_folder());
    if (code != 0) return code;
    // A timer is needed because quit() has no effect before exec() is running.
    QTimer::singleShot(700, &app, &QCoreApplication::quit);
  }
  return app.exec();
}

// QApplication keeps the reference to argc, so the caller's variable must outlive it.
int main(int& argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle(QStringLiteral("Fusion"));
  imageio::prepare_opencv_codecs();
  util::install_opencv_loop_pool();  // before any other thread uses OpenCV
  platform::install_ui_fonts();
  platform::install_qt_translations();
  Prompts prompts;
  return run(app, prompts, platform::user_temp_folder());
}

}  // namespace korvel::app
