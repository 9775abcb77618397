#pragma once
// Start-up of the desktop program: the single-instance lock, the main window,
// the unattended start-up check and the event loop.
//
// Exit codes: 2 when the lock was not taken (another instance holds it, or it
// cannot be created; the user is told which), 3 when a start-up check finds
// no brand mark picture, 4 when the brand-preview picture cannot be saved,
// otherwise the event loop's result.
//
// Switches (on only with the exact value "1"): KORVEL_SMOKE_TEST checks the
// brand mark after the window shows and quits 700 ms later; with it,
// KORVEL_BRAND_PREVIEW also saves the brand header as
// "korvel-brand-preview.png" in the TEMP folder.
#include <QLockFile>
#include <QString>

#include <memory>

class QApplication;

namespace korvel::app {

class MainWindow;
class Prompts;

enum class LockState { taken, held_elsewhere, unavailable };

struct InstanceLock {
  std::unique_ptr<QLockFile> file;  // held until destroyed
  LockState state = LockState::unavailable;
  QString path;
};

// Tries "korvel-offline.lock" in `folder` for at most 100 ms, never treating
// the lock file as stale by its age. An empty folder is unavailable.
InstanceLock take_instance_lock(const QString& folder);

// Whether the environment switch `name` is on.
bool switch_on(const char* name);

// The start-up check of a shown window: 0 when it passed, else 3 or 4. With
// `brand_preview`, the brand header is saved into `preview_folder`.
int startup_check(MainWindow& window, bool brand_preview, const QString& preview_folder);

// Everything after the application object exists: lock (in `lock_folder`),
// window, check, event loop. Returns the exit code.
int run(QApplication& app, Prompts& prompts, const QString& lock_folder);

// The program: creates the application (style "Fusion") with the process's
// arguments and runs it.
int main(int& argc, char** argv);

}  // namespace korvel::app
