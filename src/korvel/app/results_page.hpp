#pragma once
// The results page: the task's summary and counts, the risk filter and score
// floor, the results table (app/results_table) and the evidence card (A/B
// previews, the location, overview and detail tabs, the evidence text), with
// navigation, the zoom dialog and the report buttons. It shows the task the
// window publishes to it; report actions and every status message go to the
// window through its signals. GUI thread only.
//
// Rows are the task's rows (row r stands for matches[r]), whatever the filter
// hides; the table's current row is always a shown one.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/app/results_model.hpp"
#include "korvel/app/task_lists.hpp"
#include "korvel/evidence_index.hpp"
#include "korvel/visualization/overview.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QSlider;
class QTabWidget;
class QTableView;

namespace korvel::app {

class ImagePreview;
class PictureLoader;
class ResultsFilterModel;
class ResultsTableModel;

class ResultsPage : public QWidget {
  Q_OBJECT

 public:
  // The pictures of the evidence card.
  enum class Picture { a, b, location, overview, detail };
  // The detail view's switches.
  enum class DetailSwitch { lines, gray, boxes };
  // The report buttons as shown.
  struct ReportButtons {
    bool export_enabled = false;
    QString export_text;
    bool html_enabled = false;
    bool pdf_enabled = false;
  };

  explicit ResultsPage(QWidget* parent = nullptr);
  // Drops the pictures still being drawn and waits for the drawing running.
  ~ResultsPage() override;

  // --- the task ---
  // Takes the task's lists: fills the table and the overview pages and sets
  // the summary and counts. Passes on what naming a row throws. Returns the
  // task's counts.
  results::TaskCounts publish(ItemList items, MatchList matches);
  // The filter back to every candidate (the score floor stays), then applied.
  void reset_filter();
  // Row 0 selected when the filter shows it (else the filter's first shown
  // row stays); for a task without rows, the empty-task texts.
  void select_first();
  // Takes the emptied lists of a cleared session and says so in every view:
  // counts back to zero, navigation and the skipped-inputs notice gone.
  void clear_session(ItemList items, MatchList matches);
  // The notice of the task's inputs that no scan examined (hidden when there
  // are none): the first few in the notice, all of them in its tooltip.
  void show_skipped(const std::vector<input::SkippedInput>& skipped);
  // The notice as shown; empty when it is hidden.
  QString skipped_notice() const;
  QString skipped_tooltip() const;
  // The task's numbering (built once per task).
  const korvel::EvidenceIndex& report_context();
  const ResultsTableModel& table() const { return *model_; }
  // The relations of the rows the filter shows, in order.
  std::vector<MatchPtr> visible_matches() const;

  // --- filter and navigation ---
  void set_risk_filter(results::RiskFilter filter);
  void set_score_floor(int percent);
  results::RiskFilter risk_filter() const;
  QStringList risk_filter_texts() const;
  QString score_floor_text() const;
  std::vector<bool> hidden_rows() const;
  // The current task row; -1 when there is none.
  int current_row() const;
  // Selects task row `row` when the filter shows it.
  void select_row(int row);
  // The previous (-1) or next (1) shown row, without wrapping.
  void move_selection(int direction);
  // Whether 上一组 / 下一组 can be pressed (off after a clearing, until the next task).
  bool navigation_enabled() const;
  bool has_selection() const;

  // --- the evidence card ---
  ImagePreview& picture(Picture which);
  const ImagePreview& picture(Picture which) const;
  // The title over a picture (the overview's is its page's name).
  QString title(Picture which) const;
  QString evidence_text() const;
  QString result_summary() const;
  QString risk_summary() const;
  bool switch_enabled(DetailSwitch which) const;
  bool switch_checked(DetailSwitch which) const;
  void set_switch(DetailSwitch which, bool on);
  QStringList overview_titles() const;
  void show_overview(int position);
  void show_evidence_tab(int index);
  // The zoom dialog of a picture that shows one (modeless, freed when closed).
  void open_zoom(Picture which);
  QDialog* zoom_dialog() const { return zoom_dialog_; }
  // Some picture of the card is still being drawn (its placeholder shows).
  bool loading() const;

  // --- report buttons ---
  void enable_reports(bool enabled);
  void set_report_open_enabled(bool enabled);
  void set_open_enabled(const QString& kind, bool enabled);
  // While a report set is written: the export button greyed out with its busy text.
  void set_export_busy(bool busy);
  ReportButtons report_buttons() const;

 signals:
  void export_requested();
  void preview_requested(const QString& kind);
  // A message for the window's status line.
  void status_message(const QString& text);

 private:
  // What a location view is drawn from (taken on the GUI thread).
  struct LocationPlan {
    MatchPtr match;
    ItemPtr parent;  // null: the relation's own location page
    std::shared_ptr<const korvel::EvidenceIndex> context;
    std::vector<korvel::NumberedRelation> relations;
    int selected = 0;
    QString title;
  };
  struct LocationPicture {
    std::optional<QString> failure;
    cv::Mat image;
    QString title;
  };
  struct DetailPlan {
    MatchPtr match;
    bool lines = true;
    bool gray = false;
    bool boxes = true;
  };
  struct DetailPicture {
    std::optional<QString> failure;
    cv::Mat image;
    QString caption;
  };
  struct EvidencePictures {
    std::optional<QString> preview_failure;
    cv::Mat a, b;
    LocationPicture location;
    DetailPicture detail;
  };

  QString image_name(const ItemPtr& item);
  std::shared_ptr<const korvel::EvidenceIndex> shared_context();
  LocationPlan plan_location(const MatchPtr& match);
  static LocationPicture draw_location(const LocationPlan& plan);
  void show_location_picture(LocationPicture& got);
  // The detail switches follow the current row; none without one (the view
  // then says so at once).
  std::optional<DetailPlan> plan_details();
  static DetailPicture draw_details(const DetailPlan& plan);
  void show_detail_picture(DetailPicture& got);
  void apply_filter();
  void show_evidence();
  // The detail view of the current row (follows the switches).
  void show_details();
  void refresh_overview();
  void clear_previews(const QString& text);
  void open_evidence_zoom(ImagePreview* preview, const QString& label);

  ItemList items_ = empty_items();
  MatchList matches_ = empty_matches();
  ResultsTableModel* model_ = nullptr;
  ResultsFilterModel* filter_model_ = nullptr;
  // Pictures are drawn off the GUI thread, one channel per part of the card;
  // until a picture arrives its view shows a placeholder.
  static constexpr int kEvidence = 0;  // previews A and B, location (and the detail with them)
  static constexpr int kDetail = 1;
  static constexpr int kOverview = 2;
  std::unique_ptr<PictureLoader> loader_;
  // Set while the filter changes: the rows it removes move the selection
  // step by step, and only where the filter leaves it counts.
  bool filtering_ = false;

  QComboBox* result_filter_ = nullptr;
  QSlider* result_threshold_ = nullptr;
  QLabel* result_threshold_label_ = nullptr;
  QLabel* risk_summary_ = nullptr;
  QLabel* result_summary_ = nullptr;
  QLabel* skipped_ = nullptr;
  QPushButton* previous_button_ = nullptr;
  QPushButton* next_button_ = nullptr;
  QTableView* table_ = nullptr;
  QLabel* preview_title_a_ = nullptr;
  QLabel* preview_title_b_ = nullptr;
  ImagePreview* preview_a_ = nullptr;
  ImagePreview* preview_b_ = nullptr;
  QTabWidget* evidence_tabs_ = nullptr;
  QLabel* location_title_ = nullptr;
  ImagePreview* location_preview_ = nullptr;
  QComboBox* overview_selector_ = nullptr;
  ImagePreview* overview_preview_ = nullptr;
  QLabel* detail_title_ = nullptr;
  ImagePreview* detail_preview_ = nullptr;
  QCheckBox* detail_lines_ = nullptr;
  QCheckBox* detail_gray_ = nullptr;
  QCheckBox* detail_boxes_ = nullptr;
  QLabel* evidence_ = nullptr;
  QPushButton* export_button_ = nullptr;
  QPushButton* open_html_button_ = nullptr;
  QPushButton* open_pdf_button_ = nullptr;
  QPointer<QDialog> zoom_dialog_;

  // The numbering and overview, built from the lists they name.
  ItemList numbering_items_;
  MatchList numbering_matches_;
  std::shared_ptr<const korvel::EvidenceIndex> numbering_context_;
  std::optional<std::vector<visualization::OverviewSpec>> overview_specs_;
};

namespace results_page {
// The first titles of the evidence card, shown again once a clearing has
// dropped the task they named.
inline constexpr const char* kTitleA = "候选 A";
inline constexpr const char* kTitleB = "候选 B";
inline constexpr const char* kLocationTitle = "整图关系总览 · 同组同色框 / 编号 / 箭头连线";
}  // namespace results_page

}  // namespace korvel::app
