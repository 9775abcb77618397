// Settings actions that act across pages: save and apply, restore defaults,
// the sidebar's theme switch and the clearing of the session.

#include "korvel/app/main_window.hpp"
#include "korvel/app/results_page.hpp"
#include "korvel/app/scan_page.hpp"
#include "korvel/app/settings_page.hpp"
#include "korvel/util/memory.hpp"

namespace korvel::app {

namespace {

// QSettings keeps reporting the first error it ever met, so a store that failed
// once would look unwritable for good; a fresh object on the same store (same
// file or registry key, same format) reports the outcome of this save alone.
void renew_after_failure(std::unique_ptr<QSettings>& store) {
  if (store->status() == QSettings::NoError) return;
  store = std::make_unique<QSettings>(store->fileName(), store->format());
}

}  // namespace

void MainWindow::apply_settings() {
  const SettingsPage::Preferences chosen = settings_page_->chosen();
  dark = chosen.dark;
  renew_after_failure(settings);
  settings->setValue(QStringLiteral("dark"), dark);
  settings->setValue(QStringLiteral("mode"), strategy_key(chosen.scan.mode));
  settings->setValue(QStringLiteral("threshold"), threshold_percent(chosen.scan.threshold));
  settings->setValue(QStringLiteral("high_precision"), chosen.scan.high_precision);
  settings->setValue(QStringLiteral("privacy_mode"), chosen.privacy);
  settings->setValue(QStringLiteral("max_results"), int(chosen.scan.max_results));
  settings->sync();
  settings_writable = settings->status() == QSettings::NoError;
  if (!settings_writable) settings_storage_error = QString::fromUtf8(main_window::kStorageError);

  setStyleSheet(QString::fromUtf8(dark ? DARK : LIGHT));
  scan_page_->show_saved(chosen.scan);
  settings_page_->set_status(settings_writable ? QStringLiteral("设置已保存并立即应用，下次启动仍然有效。")
                                               : settings_storage_error);
}

void MainWindow::reset_settings() {
  settings_page_->choose(SettingsPage::Preferences{});
  apply_settings();
  settings_page_->set_status(settings_writable ? QStringLiteral("已恢复并保存默认设置。")
                                               : QStringLiteral("已恢复本窗口默认值但未保存。"));
}

void MainWindow::toggle_theme() {
  dark = !dark;
  setStyleSheet(QString::fromUtf8(dark ? DARK : LIGHT));
  settings->setValue(QStringLiteral("dark"), dark);
  settings->sync();
  settings_page_->choose_theme(dark);
}

void MainWindow::clear_session_data() {
  // Every cache derived from the images belongs to the scan's engine and was
  // freed with it; what the window held goes here.
  paths.clear();
  items = empty_items();
  matches = empty_matches();
  skipped_inputs = empty_skipped();
  last_reports.reset();
  // A scan still running belongs to the task cleared here: its results are
  // dropped when it ends (see TaskSession).
  task_session.clear();
  refresh_inputs();
  results_page_->clear_session(items, matches);
  // The scan page's line spoke of the cleared task. A scan still running keeps
  // its stage line there and ends with the notice that its results were dropped.
  if (!task_session.scan_running()) scan_page_->set_status(QStringLiteral("等待导入文件"));
  settings_page_->set_status(QStringLiteral("当前会话敏感数据已清除。"));
  // What was freed goes back to the system rather than staying with the process.
  util::return_free_memory();
}

}  // namespace korvel::app
