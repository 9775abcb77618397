#pragma once
// The main window: a frame of a fixed sidebar (brand, navigation, theme
// switch) beside a stack of three pages (0 scan, 1 results, 2 settings; each a
// widget of its own with a small interface: app/scan_page, app/results_page,
// app/settings_page), and what the pages act on: the preference store, the
// input list, the current task, the scan run and the reports. It is built
// completely by its constructor. The scan run is defined in results_scan.cpp,
// the reports in results_reports.cpp, the input list, preferences and settings
// actions in the main_window_*.cpp files.
//
// Threads: every member runs on the GUI thread. A scan worker reaches the
// window only through queued signals.
// Scans: one worker at a time; a worker is released only after its thread has
// ended, and destroying the window interrupts a running scan and waits for it.
// Every slot reports its own errors (status line or box); none lets an
// exception reach Qt's event loop.
#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/app/prompts.hpp"
#include "korvel/app/report_actions.hpp"
#include "korvel/app/scan_runner.hpp"
#include "korvel/app/task_lists.hpp"
#include "korvel/app/task_session.hpp"
#include "korvel/reports/report_generator.hpp"

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QPushButton;
class QStackedWidget;

namespace korvel::app {

class ResultsPage;
class ScanPage;
class ScanWorker;
class SettingsPage;

// The opened preference store: the object in use, whether it accepted a test
// write, and the message to show when it did not.
struct PreviewSettingsState {
  std::unique_ptr<QSettings> settings;
  bool writable = false;
  QString error;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr const char* PREVIEW_SETTINGS_ORGANIZATION = "Korvel";
  static constexpr const char* PREVIEW_SETTINGS_APPLICATION = "AccuracyPreview-1.1";
  static const char* const DARK;
  static const char* const LIGHT;

  MainWindow();
  // Interrupts a running scan and waits for its thread.
  ~MainWindow() override;

  // --- preference store ---
  static std::unique_ptr<QSettings> _open_preview_settings();
  static PreviewSettingsState _open_preview_settings_with_state();
  static QString _safe_preview_mode(const QVariant& value);
  QString _saved_preview_mode() const;
  bool _saved_bool(const QString& key, bool default_value) const;
  int _saved_int(const QString& key, int default_value, int minimum, int maximum) const;
  int _saved_threshold() const;
  int _saved_max_results() const;
  // The stored strategy, threshold, high precision and max_results; the other
  // fields at the record's defaults.
  ScanOptions _saved_scan_options() const;

  // --- frame and pages ---
  ScanPage& scan_page() { return *scan_page_; }
  ResultsPage& results_page() { return *results_page_; }
  SettingsPage& settings_page() { return *settings_page_; }
  // Shows page `index` and checks its navigation button alone.
  void show_page(int index);
  int current_page() const;
  void toggle_theme();

  // --- input list ---
  void choose_files();
  void choose_folder();
  void add_paths(const QStringList& paths);
  void clear_paths();
  void remove_selected_paths();
  void apply_settings();
  void reset_settings();
  void clear_session_data();

  // --- scan run, results and reports ---
  void start_scan();
  void update_scan_progress(const QString& phase, qint64 done, qint64 total);
  void scan_finished(ItemList items, MatchList matches, SkippedList skipped = empty_skipped());
  void scan_failed(const QString& message);
  void export_report();
  void open_last_report(const QString& kind);
  void preview_report(const QString& kind);
  void download_report(const QString& kind);

  // --- preferences and task state ---
  std::unique_ptr<QSettings> settings;
  bool settings_writable = false;
  QString settings_storage_error;
  QStringList paths;
  ItemList items = empty_items();
  MatchList matches = empty_matches();
  // The task's inputs its scan did not examine (shown with the results, listed in the reports).
  SkippedList skipped_inputs = empty_skipped();
  std::shared_ptr<const ReportPaths> last_reports;  // null: none
  bool dark = false;
  // Owner of the scan results: a clearing during a scan makes that scan's
  // results stale (see TaskSession).
  TaskSession task_session;
  // The modal prompts (message boxes and dialogs); tests replace it.
  std::shared_ptr<Prompts> prompts = std::make_shared<Prompts>();
  // Discovery and scan pipeline of the next scans; tests replace it.
  std::shared_ptr<ScanBackend> scan_backend = std::make_shared<ScanBackend>();
  // Hands report files to the desktop's viewer; tests replace it.
  std::shared_ptr<reports::SystemOpener> opener = std::make_shared<reports::SystemOpener>();
  // Writes the report set of an export or a preview; tests replace it.
  using ReportWriter =
      std::function<ReportPaths(const std::vector<MatchPtr>&, const std::filesystem::path&, std::int64_t,
                                const korvel::EvidenceIndex*, const std::vector<input::SkippedInput>*)>;
  ReportWriter report_writer = [](const std::vector<MatchPtr>& rows, const std::filesystem::path& base,
                                  std::int64_t total, const korvel::EvidenceIndex* context,
                                  const std::vector<input::SkippedInput>* skipped) {
    return generate_all_reports(rows, base, total, context, skipped);
  };

  QPointer<ScanWorker> worker;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // A scan still running is asked to stop (it ends at its next progress report).
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_ui();
  QWidget* sidebar();
  QStringList select_files_dialog();
  QString select_folder_dialog();
  QString select_report_base();
  void refresh_inputs();
  // True (and said in the status line) while a scan runs: the input list
  // cannot change then.
  bool inputs_locked();
  void set_status(const QString& text);
  // The scan ended (either way): controls idle, the worker released after its thread.
  void end_scan_controls();
  // Stops a running scan and waits for its thread to end.
  void stop_worker();

  QStackedWidget* pages_ = nullptr;
  std::vector<QPushButton*> nav_buttons_;
  ScanPage* scan_page_ = nullptr;
  ResultsPage* results_page_ = nullptr;
  SettingsPage* settings_page_ = nullptr;
};

// The assets folder (window icon "korvel.ico", brand picture "brand.png"); the
// pictures are compiled into the program as Qt resources.
QString brand_assets();

namespace main_window {

inline constexpr const char* kStorageError = "预览设置无法写入持久位置；本次修改仅在当前窗口有效。";
inline constexpr const char* kProbeKey = "_korvel_preview_write_probe";

// Opens the store: `native` when it passes the write probe, else the INI file
// "KorvelPreviewSettings/accuracy-preview-1.1.ini" under the first candidate
// folder that passes it (empty and "." candidates, and folders already tried,
// are skipped), else `native` with writable false and the storage error.
PreviewSettingsState open_store(std::unique_ptr<QSettings> native, const QStringList& candidates);
// The fall-back folders in order: LOCALAPPDATA, Qt's application configuration
// folder, the executable's folder.
QStringList store_candidates();
// The sidebar's brand mark cut from the brand picture at `path`: the mark's
// rectangle scaled to 76 pixels high at device pixel ratio 2; null when the
// picture cannot be read.
QPixmap brand_mark_pixmap(const QString& path);
// The lower-cased suffixes an input file may have.
bool supported_suffix(const QString& file_name);

}  // namespace main_window

}  // namespace korvel::app
