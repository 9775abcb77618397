#pragma once
// The main window: a fixed sidebar (brand, navigation, theme switch) beside a
// stack of three pages (0 scan, 1 results, 2 settings), the preference store,
// the input list and the current task. It is built completely by its
// constructor; the results and report half (scan run, results table, evidence
// views, reports) is declared here and defined in the results_*.cpp,
// scan_*.cpp and report_*.cpp files of this folder.
//
// Threads: every member runs on the GUI thread. A scan worker reaches the
// window only through queued signals.
// Ownership: widget fields point into Qt's parent-child tree and live as long as
// the window; fields of the results half that its page does not create stay
// null until the operation that sets them runs.
// Scans: one worker at a time; a worker is released only after its thread has
// ended, and destroying the window interrupts a running scan and waits for it.
// Every slot of the results half reports its own errors (status line or box);
// none lets an exception reach Qt's event loop.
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
#include "korvel/report_generator.hpp"
#include "korvel/visualization/overview.hpp"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QDialog;
class QDragEnterEvent;
class QDropEvent;
class QFrame;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTableView;
class QVBoxLayout;

namespace korvel::app {

class DropZone;
class ImagePreview;
class ResultsFilterModel;
class ResultsTableModel;
class ScanWorker;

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
  static constexpr std::array<std::string_view, 2> PREVIEW_MODES{"accuracy", "balanced"};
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

  // --- frame and pages ---
  void _build_ui();
  QWidget* _sidebar();
  std::pair<QVBoxLayout*, QWidget*> _page_header(const QString& title, const QString& subtitle);
  QWidget* _scan_page();
  QWidget* _results_page();
  QWidget* _privacy_page();
  void _show_page(int index);
  void _toggle_theme();

  // --- input list ---
  void choose_files();
  void choose_folder();
  QStringList _select_files_dialog();
  QString _select_folder_dialog();
  void add_paths(const QStringList& paths);
  void clear_paths();
  void remove_selected_paths();
  void update_mode_help();
  void apply_settings();
  void reset_settings();
  void clear_session_data();
  void _refresh_inputs();

  // --- scan run, results and reports ---
  void start_scan();
  void update_scan_progress(const QString& phase, qint64 done, qint64 total);
  void scan_finished(ItemList items, MatchList matches);
  void scan_failed(const QString& message);
  void show_evidence();
  void _show_details();  // connected to signals whose values it ignores
  // clear_image(text) on preview_a, preview_b and location_preview, in this order.
  void _clear_previews(const QString& text);
  void open_evidence_zoom(ImagePreview* preview, const QString& label);
  const visualization::EvidenceIndex& _report_context();
  QString _image_name(const ItemPtr& item);
  void refresh_overview();
  void show_overview(int position);
  void _show_location(const MatchPtr& match);
  void apply_result_filter();
  // Every task row's hidden flag, in row order.
  std::vector<bool> _hidden_rows() const;
  // The task row of the table's current row; -1 when there is none.
  int _current_row() const;
  // Makes task row `row` (shown under the filter) the selected one.
  void _select_row(int row);
  void move_selection(int direction);
  void export_report();
  QString _select_report_base();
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
  using ReportWriter = std::function<ReportPaths(const std::vector<MatchPtr>&, const std::filesystem::path&,
                                                 std::int64_t, const visualization::EvidenceIndex*)>;
  ReportWriter report_writer = [](const std::vector<MatchPtr>& rows, const std::filesystem::path& base,
                                  std::int64_t total, const visualization::EvidenceIndex* context) {
    return generate_all_reports(rows, base, total, context);
  };

  // --- frame ---
  QStackedWidget* pages = nullptr;
  std::vector<QPushButton*> nav_buttons;
  QLabel* preview_version_label = nullptr;

  // --- scan page ---
  DropZone* drop = nullptr;
  QPushButton* files_button = nullptr;
  QPushButton* folder_button = nullptr;
  QPushButton* remove_button = nullptr;
  QPushButton* clear_button = nullptr;
  QListWidget* input_list = nullptr;
  QLabel* input_summary = nullptr;
  QComboBox* mode = nullptr;
  QLabel* mode_help = nullptr;
  QLabel* threshold_label = nullptr;
  QSlider* threshold = nullptr;
  QCheckBox* precision = nullptr;
  QCheckBox* internal_check = nullptr;
  QCheckBox* cross_check = nullptr;
  QPushButton* scan_button = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* status = nullptr;

  // --- settings page ---
  QLabel* settings_status = nullptr;
  QComboBox* settings_mode = nullptr;
  QComboBox* settings_theme = nullptr;
  QSlider* settings_threshold = nullptr;
  QLabel* settings_threshold_label = nullptr;
  QSpinBox* settings_max_results = nullptr;
  QCheckBox* settings_precision = nullptr;
  QCheckBox* settings_privacy = nullptr;

  // --- results page ---
  QComboBox* result_filter = nullptr;
  QSlider* result_threshold = nullptr;
  QLabel* result_threshold_label = nullptr;
  QLabel* risk_summary = nullptr;
  QLabel* result_summary = nullptr;
  QTableView* table = nullptr;
  ResultsTableModel* table_model = nullptr;
  ResultsFilterModel* table_filter = nullptr;
  QPushButton* previous_button = nullptr;
  QPushButton* next_button = nullptr;
  QLabel* preview_title_a = nullptr;
  QLabel* preview_title_b = nullptr;
  ImagePreview* preview_a = nullptr;
  ImagePreview* preview_b = nullptr;
  QTabWidget* evidence_tabs = nullptr;
  QLabel* location_title = nullptr;
  ImagePreview* location_preview = nullptr;
  QComboBox* overview_selector = nullptr;
  ImagePreview* overview_preview = nullptr;
  QLabel* detail_title = nullptr;
  ImagePreview* detail_preview = nullptr;
  QCheckBox* detail_lines = nullptr;
  QCheckBox* detail_gray = nullptr;
  QCheckBox* detail_boxes = nullptr;
  QLabel* evidence = nullptr;
  QScrollArea* evidence_scroll = nullptr;
  QPushButton* export_button = nullptr;
  QPushButton* open_html_button = nullptr;
  QPushButton* open_pdf_button = nullptr;
  QPointer<ScanWorker> worker;
  QPointer<QDialog> _zoom_dialog;

  // --- task numbering and overview (built from the lists they name) ---
  ItemList _numbering_items;
  MatchList _numbering_matches;
  std::shared_ptr<const visualization::EvidenceIndex> _numbering_context;
  std::optional<std::vector<visualization::OverviewSpec>> _overview_specs;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // A scan still running is asked to stop (it ends at its next progress report).
  void closeEvent(QCloseEvent* event) override;

 private:
  // Set while the filter changes: the rows it removes move the selection
  // step by step, and only where the filter leaves it counts.
  bool _filtering = false;
  // The scan ended (either way): controls idle, the worker released after its thread.
  void _end_scan_controls();
  // Stops a running scan and waits for its thread to end.
  void _stop_worker();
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
