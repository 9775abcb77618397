// Start-up: the single-instance lock, the unattended start-up check with its
// exit codes, and runs of the built program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTranslator>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "app/support/app_fixture.hpp"
#include "korvel/app/main_window.hpp"
#include "korvel/app/platform.hpp"
#include "korvel/app/startup.hpp"

namespace {

using namespace korvel::app;
using namespace korvel::testing::app;

// Each test locks a temporary folder of its own, so a Korvel that is really running on the machine
// cannot affect the result.
class Lock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QTemporaryDir dir;
};

TEST_F(Lock, TakenHeldOrUnavailable) {
  {
    // The inner block ends the holder's life: leaving it releases the lock, and the check after it
    // expects the lock file to be gone.
    InstanceLock first = take_instance_lock(dir.path());
    EXPECT_EQ(first.state, LockState::taken);
    EXPECT_EQ(first.path, QDir(dir.path()).filePath(QStringLiteral("korvel-offline.lock")));
    EXPECT_TRUE(QFile::exists(first.path));
    // A second attempt is refused even within the same process, so these tests can play both
    // instances themselves.
    EXPECT_EQ(take_instance_lock(dir.path()).state, LockState::held_elsewhere);
    EXPECT_TRUE(first.file->isLocked());  // the refused attempt does not disturb the holder
  }
  EXPECT_FALSE(QFile::exists(QDir(dir.path()).filePath(QStringLiteral("korvel-offline.lock"))));
  write_file(fspath(dir.path()) / "file");
  // A path below a regular file can never become a folder. The result has to be told apart from
  // held_elsewhere, because run() shows a different message for each.
  EXPECT_EQ(take_instance_lock(dir.filePath(QStringLiteral("file/below"))).state, LockState::unavailable);
  EXPECT_EQ(take_instance_lock(QString()).state, LockState::unavailable);
}

// The list of top-level widgets includes hidden ones, so a window that was built but never shown
// is found too.
bool any_main_window() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (qobject_cast<MainWindow*>(widget)) return true;
  }
  return false;
}

TEST_F(Lock, HeldLockEndsTheRunWithTwoAndSaysAnotherInstanceRuns) {
  InstanceLock holder = take_instance_lock(dir.path());
  ASSERT_EQ(holder.state, LockState::taken);
  ScriptedPrompts prompts;
  // The start-up runs inside the test process on the existing application. The scripted prompts
  // record the message box, where a real one would wait for a click.
  EXPECT_EQ(run(*qApp, prompts, dir.path()), 2);
  ASSERT_EQ(prompts.boxes.size(), 1u);
  EXPECT_EQ(prompts.boxes[0].kind, "information");
  EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Korvel 已在运行"));
  EXPECT_EQ(prompts.boxes[0].text, QStringLiteral("Korvel 已在运行，不能同时打开多个实例。"));
  EXPECT_FALSE(any_main_window());
  EXPECT_TRUE(holder.file->isLocked());
}

// A lock that cannot be created is not another instance: the user is told
// what really failed (still exit code 2, no window).
TEST_F(Lock, UncreatableLockIsReportedAsSuch) {
  write_file(fspath(dir.path()) / "file");
  const QString folder = dir.filePath(QStringLiteral("file/below"));
  ScriptedPrompts prompts;
  EXPECT_EQ(run(*qApp, prompts, folder), 2);
  ASSERT_EQ(prompts.boxes.size(), 1u);
  EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Korvel 无法启动"));
  EXPECT_EQ(prompts.boxes[0].text, QStringLiteral("无法在临时文件夹创建单实例锁文件：") +
                                       QDir::toNativeSeparators(folder + QStringLiteral("/korvel-offline.lock")));
  EXPECT_FALSE(any_main_window());
}

// Qt's own buttons and dialogs speak the program's Chinese when the
// distribution's Qt translations are there, and stay English without a word
// when they are not.
TEST(QtTranslations, LoadedFromQtsFolderOrQuietlyAbsent) {
  // A new button box is made on each call, so its texts are looked up with whatever translator is
  // installed at that moment.
  const auto button_texts = [] {
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    return QStringList{box.button(QDialogButtonBox::Ok)->text(), box.button(QDialogButtonBox::Cancel)->text()};
  };
  const QStringList english = button_texts();
  QTemporaryDir empty;
  // A folder without translations must give null and leave the buttons as they were.
  EXPECT_EQ(platform::install_qt_translations(empty.path()), nullptr);
  EXPECT_EQ(button_texts(), english);

  QTranslator* chinese = platform::install_qt_translations();
  ASSERT_NE(chinese, nullptr) << "the install script installs qt6-translations-l10n";
  EXPECT_EQ(button_texts(), (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
  QFileDialog dialog;
  // Only Qt's own dialog has its labels as child widgets that can be searched; a native one would
  // show nothing to findChildren.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  bool chinese_label = false;
  for (const QLabel* label : dialog.findChildren<QLabel*>()) chinese_label |= label->text().contains(QStringLiteral("文件"));
  EXPECT_TRUE(chinese_label) << "the file dialog's own labels";
  // An installed translator affects the whole application, so it is taken out again before later
  // tests compare texts.
  QCoreApplication::removeTranslator(chinese);
  delete chinese;
  EXPECT_EQ(button_texts(), english);
}

class StartupCheck : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    make_window();
    // Showing the window lays out its widgets, which gives the brand header the size that the
    // saved picture is compared with.
    window->show();
  }
  QString preview_file() const { return QDir(files.path()).filePath(QStringLiteral("korvel-brand-preview.png")); }
};

TEST_F(StartupCheck, PassesAndWritesTheBrandHeaderOverAnOlderPicture) {
  EXPECT_EQ(startup_check(*window, false, files.path()), 0);
  EXPECT_FALSE(QFile::exists(preview_file()));
  // The three bytes "old" are not a readable image, so the null check below fails if the older
  // file survives.
  write_file(fspath(preview_file()), "old");
  EXPECT_EQ(startup_check(*window, true, files.path()), 0);
  const QImage written(preview_file());
  ASSERT_FALSE(written.isNull());
  const auto* header = window->findChild<QWidget*>(QStringLiteral("brandHeader"));
  // The picture is measured in device pixels: a header of 300 x 80 at a ratio of 2 must give 600 x
  // 160.
  EXPECT_EQ(written.size(), header->size() * header->devicePixelRatio());
}

TEST_F(StartupCheck, MissingMarkPictureIsThreeAndWritesNothing) {
  // The picture is asked for here, yet the missing mark is reported first and no file appears.
  window->findChild<QLabel*>(QStringLiteral("brandMark"))->setPixmap(QPixmap());
  EXPECT_EQ(startup_check(*window, true, files.path()), 3);
  EXPECT_FALSE(QFile::exists(preview_file()));
}

TEST_F(StartupCheck, UnsavablePreviewIsFour) {
  EXPECT_EQ(startup_check(*window, true, files.filePath(QStringLiteral("missing"))), 4);
  EXPECT_EQ(startup_check(*window, true, QString()), 4);
}

// --- the built program ---

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    runtime = dir.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    // The XDG rules want the runtime folder to be open to its owner alone (mode 0700).
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(dir.filePath(QStringLiteral("temp")));
  }
  // Runs after a failed assertion as well. The programs must be gone before the fixture is
  // destroyed, because that removes the folder they work in.
  void TearDown() override {
    for (QProcess* p : started) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
      delete p;
    }
  }
  // Starts the built program with settings, lock and temporary folders below `dir`. Each entry of
  // `switches` must have the form NAME=value; an empty `temp` selects the folder made in SetUp.
  QProcess* start(const QStringList& switches, const QString& temp = QString()) {
    auto* process = new QProcess;
    // Registered before it is started, so TearDown also cleans up a process that fails to start.
    started.push_back(process);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("HOME"), dir.path());
    env.insert(QStringLiteral("TEMP"), temp.isEmpty() ? dir.filePath(QStringLiteral("temp")) : temp);
    // Switches inherited from the caller's environment would change the run, so they are removed
    // before the test's own are added.
    env.remove(QStringLiteral("KORVEL_SMOKE_TEST"));
    env.remove(QStringLiteral("KORVEL_BRAND_PREVIEW"));
    for (const QString& assignment : switches) {
      // Split at the first equals sign with nothing trimmed: "KORVEL_SMOKE_TEST=1 " yields the
      // value "1 " with its space, which SwitchesCountOnlyWithTheExactValueOne depends on.
      const qsizetype eq = assignment.indexOf(u'=');
      env.insert(assignment.left(eq), assignment.mid(eq + 1));
    }
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QString::fromUtf8(KORVEL_DESKTOP_EXE), {});
    EXPECT_TRUE(process->waitForStarted(10000));
    return process;
  }
  // Follows the current value of `runtime`, so it changes when a test picks another folder.
  QString lock_file() const { return QDir(runtime).filePath(QStringLiteral("korvel-offline.lock")); }
  QString preview_file() const { return dir.filePath(QStringLiteral("temp/korvel-brand-preview.png")); }
  bool wait_for(const std::function<bool()>& condition, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return condition();
  }

  QTemporaryDir dir;
  QString runtime;
  std::vector<QProcess*> started;
};

TEST_F(Program, SmokeTestQuitsByItselfWithZeroAndReleasesTheLock) {
  QProcess* p = start({QStringLiteral("KORVEL_SMOKE_TEST=1")});
  ASSERT_TRUE(p->waitForFinished(30000));
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0);
  EXPECT_FALSE(QFile::exists(lock_file()));
  EXPECT_FALSE(QFile::exists(preview_file()));
}

TEST_F(Program, BrandPreviewWritesThePictureOrFailsWithFour) {
  QProcess* ok = start({QStringLiteral("KORVEL_SMOKE_TEST=1"), QStringLiteral("KORVEL_BRAND_PREVIEW=1")});
  ASSERT_TRUE(ok->waitForFinished(30000));
  EXPECT_EQ(ok->exitCode(), 0);
  EXPECT_FALSE(QImage(preview_file()).isNull());

  // The lock folder can be shared with the first run because that one has already ended. Only the
  // temporary folder differs, and it does not exist.
  QProcess* bad = start({QStringLiteral("KORVEL_SMOKE_TEST=1"), QStringLiteral("KORVEL_BRAND_PREVIEW=1")},
                        dir.filePath(QStringLiteral("no/such/folder")));
  ASSERT_TRUE(bad->waitForFinished(30000));
  EXPECT_EQ(bad->exitCode(), 4);
}

TEST_F(Program, SwitchesCountOnlyWithTheExactValueOne) {
  // Each of these is an ordinary interactive run: still up after the 700 ms
  // a start-up check would take.
  std::vector<QProcess*> runs;
  int n = 0;
  for (const QStringList& switches :
       {QStringList{QStringLiteral("KORVEL_SMOKE_TEST=true")}, QStringList{QStringLiteral("KORVEL_SMOKE_TEST=1 ")},
        QStringList{QStringLiteral("KORVEL_BRAND_PREVIEW=1")}}) {
    // The three programs run at the same time; with a shared folder the later ones would be
    // refused with exit code 2.
    runtime = dir.filePath(QStringLiteral("runtime-%1").arg(n++));  // a lock folder of its own for each run
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    runs.push_back(start(switches));
  }
  // Each run is watched for an end until 2.5 s after the starts.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  for (QProcess* p : runs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // All runs share one deadline: the first wait uses up about 2500 ms and the others get what is
    // left. The lower limit of 1 ms matters because QProcess takes a negative time as "wait
    // without end".
    EXPECT_FALSE(p->waitForFinished(static_cast<int>(std::max<std::int64_t>(left.count(), 1))));
    // waitForFinished also returns false for a process that had already ended, so the state is
    // needed to show that it is still up.
    EXPECT_EQ(p->state(), QProcess::Running);
  }
  EXPECT_FALSE(QFile::exists(preview_file()));
}

// A second start while one instance runs: that start ends with 2 and the
// running instance keeps its lock.
TEST_F(Program, SecondInstanceIsRefusedWhileTheFirstRuns) {
  QProcess* first = start({});
  // A started process has not necessarily taken its lock yet, so the test waits for the file
  // before it plays the second instance.
  ASSERT_TRUE(wait_for([&] { return QFile::exists(lock_file()); }, 20000));
  ScriptedPrompts prompts;
  EXPECT_EQ(run(*qApp, prompts, runtime), 2);
  ASSERT_EQ(prompts.boxes.size(), 1u);
  EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Korvel 已在运行"));
  EXPECT_EQ(first->state(), QProcess::Running);
  EXPECT_TRUE(QFile::exists(lock_file()));
}

}  // namespace
