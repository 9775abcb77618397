// Settings actions that act across pages: save and apply, restore defaults,
// the sidebar's theme switch and the clearing of the session.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

#include "korvel/app/main_window.hpp"
#include "korvel/app/results_table.hpp"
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
  dark = settings_theme->currentData().toBool();
  const QString strategy = settings_mode->currentData().toString();
  const int chosen_threshold = settings_threshold->value();
  const bool high_precision = settings_precision->isChecked();
  renew_after_failure(settings);
  settings->setValue(QStringLiteral("dark"), dark);
  settings->setValue(QStringLiteral("mode"), strategy);
  settings->setValue(QStringLiteral("threshold"), chosen_threshold);
  settings->setValue(QStringLiteral("high_precision"), high_precision);
  settings->setValue(QStringLiteral("privacy_mode"), settings_privacy->isChecked());
  settings->setValue(QStringLiteral("max_results"), settings_max_results->value());
  settings->sync();
  settings_writable = settings->status() == QSettings::NoError;
  if (!settings_writable) settings_storage_error = QString::fromUtf8(main_window::kStorageError);

  setStyleSheet(QString::fromUtf8(dark ? DARK : LIGHT));
  mode->setCurrentIndex(std::max(0, mode->findData(strategy)));
  threshold->setValue(chosen_threshold);
  precision->setChecked(high_precision);
  settings_status->setText(settings_writable ? QStringLiteral("设置已保存并立即应用，下次启动仍然有效。")
                                             : settings_storage_error);
}

void MainWindow::reset_settings() {
  settings_theme->setCurrentIndex(0);
  settings_mode->setCurrentIndex(0);
  settings_threshold->setValue(72);
  settings_precision->setChecked(true);
  settings_privacy->setChecked(true);
  settings_max_results->setValue(200);
  apply_settings();
  settings_status->setText(settings_writable ? QStringLiteral("已恢复并保存默认设置。")
                                             : QStringLiteral("已恢复本窗口默认值但未保存。"));
}

void MainWindow::_toggle_theme() {
  dark = !dark;
  setStyleSheet(QString::fromUtf8(dark ? DARK : LIGHT));
  settings->setValue(QStringLiteral("dark"), dark);
  settings->sync();
  settings_theme->setCurrentIndex(dark ? 1 : 0);
}

void MainWindow::clear_session_data() {
  // Every cache derived from the images belongs to the scan's engine and was
  // freed with it; what the window held goes here.
  paths.clear();
  items = empty_items();
  matches = empty_matches();
  last_reports.reset();
  // A scan still running belongs to the task cleared here: its results are
  // dropped when it ends (see TaskSession).
  task_session.clear();
  _refresh_inputs();
  // The results widgets exist once the results page holds them.
  if (table_model) table_model->clear();
  if (result_summary) result_summary->setText(QStringLiteral("当前会话已清除"));
  _clear_previews(QStringLiteral("会话数据已清除"));
  _show_details();
  if (evidence) evidence->setText(QStringLiteral("内存中的输入路径、候选和预览已释放；原始文件与已导出的报告未被删除。"));
  for (QPushButton* button : {export_button, open_html_button, open_pdf_button}) {
    if (button) button->setEnabled(false);
  }
  settings_status->setText(QStringLiteral("当前会话敏感数据已清除。"));
  refresh_overview();
  // What was freed goes back to the system rather than staying with the process.
  util::return_free_memory();
}

}  // namespace korvel::app
