// The results page as built and wired once: filter row, results table, A/B
// previews, the evidence tabs (location, overview, detail) and the evidence
// text; its small interface. The evidence views are in results_evidence.cpp.
#include "korvel/app/results_page.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "korvel/app/image_preview.hpp"
#include "korvel/app/page_frame.hpp"
#include "korvel/app/picture_loader.hpp"
#include "korvel/app/results_table.hpp"

namespace korvel::app {

namespace {

// Labels that show names, paths, explanations or error texts: never markup.
QLabel* plain_label(const QString& text, const char* object_name) {
  auto* label = new QLabel(text);
  // A null name leaves the label without an object name; every other caller passes a string
  // literal, which fromLatin1 copies into a QString.
  if (object_name) label->setObjectName(QString::fromLatin1(object_name));
  // QLabel guesses the format by default, so a file named like a bold tag would be rendered as
  // markup and its name shown wrongly. Plain text shows each character as written.
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A title over an evidence picture: a long name wraps onto further lines
// instead of widening the card.
QLabel* title_label(const QString& text) {
  QLabel* label = plain_label(text, "previewTitle");
  label->setWordWrap(true);
  return label;
}

}  // namespace

// Every widget pointer is null until its line below has run, while the handlers connected here
// lead to methods that may reach widgets built further down. So the order keeps signals from
// firing during construction: initial values are set before the connect, or set in a way that
// emits nothing. Widgets made without a parent get one when their layout, splitter, tab or scroll
// area takes them in, and are freed with the page.
ResultsPage::ResultsPage(QWidget* parent) : QWidget(parent), loader_(std::make_unique<PictureLoader>(3, 3)) {
  QVBoxLayout* layout = page_frame(this, 
      QStringLiteral("结果与证据报告"),
      QStringLiteral("通过几何或通道像素配准复核的候选；正常通道合并及结构相似不直接等同于学术不端。"));

  // Two rows that fit the window down to its minimum width: the task's summary
  // with navigation and reports, then the counts with both filters. The summary
  // wraps rather than being cut when it runs long.
  auto* top = new QHBoxLayout;
  result_summary_ = plain_label(QStringLiteral("尚未执行任务"), "metric");
  result_summary_->setWordWrap(true);
  // Stretch 1 gives the summary all spare width, which keeps the buttons at the right edge and
  // lets the text wrap only when the row is really full.
  top->addWidget(result_summary_, 1);
  result_filter_ = new QComboBox;
  // Each entry carries the filter it stands for.
  using results::RiskFilter;
  // Adding the first entry to an empty combo box moves its index from -1 to 0 and emits
  // currentIndexChanged. This must therefore come before the connect below, or the filter would be
  // applied while the filter model is still null.
  result_filter_->addItem(QStringLiteral("全部候选"), QVariant::fromValue(RiskFilter::all));
  result_filter_->addItem(QStringLiteral("仅高风险"), QVariant::fromValue(RiskFilter::high));
  result_filter_->addItem(QStringLiteral("仅中风险"), QVariant::fromValue(RiskFilter::medium));
  result_filter_->addItem(QStringLiteral("仅低风险"), QVariant::fromValue(RiskFilter::low));
  connect(result_filter_, &QComboBox::currentIndexChanged, this, [this] { apply_filter(); });
  previous_button_ = new QPushButton(QStringLiteral("上一组"));
  connect(previous_button_, &QPushButton::clicked, this, [this] { move_selection(-1); });
  next_button_ = new QPushButton(QStringLiteral("下一组"));
  connect(next_button_, &QPushButton::clicked, this, [this] { move_selection(1); });
  top->addWidget(previous_button_);
  top->addWidget(next_button_);
  export_button_ = new QPushButton(QStringLiteral("生成报告"));
  export_button_->setObjectName(QStringLiteral("primary"));
  export_button_->setEnabled(false);
  connect(export_button_, &QPushButton::clicked, this, &ResultsPage::export_requested);
  top->addWidget(export_button_);
  open_html_button_ = new QPushButton(QStringLiteral("HTML 报告 ▾"));
  open_html_button_->setEnabled(false);
  // The kind string is the same one set_open_enabled compares against, so a change to "html" here
  // has to be made there too.
  connect(open_html_button_, &QPushButton::clicked, this, [this] { emit preview_requested(QStringLiteral("html")); });
  top->addWidget(open_html_button_);
  open_pdf_button_ = new QPushButton(QStringLiteral("PDF 报告 ▾"));
  open_pdf_button_->setEnabled(false);
  connect(open_pdf_button_, &QPushButton::clicked, this, [this] { emit preview_requested(QStringLiteral("pdf")); });
  top->addWidget(open_pdf_button_);
  layout->addLayout(top);

  auto* filter_row = new QHBoxLayout;
  risk_summary_ = plain_label(QStringLiteral("高 0  ·  中 0  ·  低 0"), "metric");
  filter_row->addWidget(risk_summary_);
  filter_row->addStretch();
  filter_row->addWidget(new QLabel(QStringLiteral("风险筛选")));
  filter_row->addWidget(result_filter_);
  filter_row->addWidget(new QLabel(QStringLiteral("显示综合分不低于")));
  result_threshold_ = new QSlider(Qt::Horizontal);
  result_threshold_->setRange(0, 100);
  result_threshold_->setValue(0);
  // 180 px wide where there is room, narrower in the smallest window.
  result_threshold_->setMinimumWidth(110);
  result_threshold_->setMaximumWidth(180);
  result_threshold_->setSizePolicy(QSizePolicy::Expanding, result_threshold_->sizePolicy().verticalPolicy());
  result_threshold_label_ = new QLabel(QStringLiteral("0%"));
  // Room for "100%", so the row does not shift while the slider moves.
  result_threshold_label_->setMinimumWidth(result_threshold_label_->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
  // Runs only when the value really changes, whether by dragging or through set_score_floor. The
  // label is written first, so it already shows the new percentage when the filter is applied.
  connect(result_threshold_, &QSlider::valueChanged, this, [this](int value) {
    result_threshold_label_->setText(QString::number(value) + QStringLiteral("%"));
    apply_filter();
  });
  filter_row->addWidget(result_threshold_);
  filter_row->addWidget(result_threshold_label_);
  layout->addLayout(filter_row);

  // Inputs the scan never examined are named here, so a short result is not
  // mistaken for a complete one.
  skipped_ = plain_label(QString(), "detail");
  skipped_->setWordWrap(true);
  skipped_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  skipped_->hide();
  layout->addWidget(skipped_);

  auto* split = new QSplitter(Qt::Vertical);
  // The handler is already connected here, but appending to a box whose index is 0 leaves the
  // index alone and emits nothing. Inserting this entry at the front would shift the index and
  // call apply_filter before the filter model below exists.
  result_filter_->addItem(QStringLiteral("同视野核验（全部强弱）"), QVariant::fromValue(RiskFilter::field_review));
  result_threshold_->setToolTip(
      QStringLiteral("仅筛选复制候选；同视野核验保留所有强弱结果，避免遗漏未通过的配对。"));

  model_ = new ResultsTableModel(this);
  filter_model_ = new ResultsFilterModel(this);
  filter_model_->set_results(model_);
  table_ = new QTableView;
  // setModel gives the view a new selection model and the header its sections. The column modes
  // and the selectionChanged connection below depend on both, so they have to follow it; a later
  // setModel would leave that connection on the old selection model.
  table_->setModel(filter_model_);
  table_->setAlternatingRowColors(true);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->setVisible(false);
  // The code, grade, score and transformation always show in full; the two
  // descriptions share the rest of the width and elide (full text in their
  // tooltips), so the table_ never scrolls sideways.
  QHeaderView* header = table_->horizontalHeader();
  header->setStretchLastSection(false);
  // The column numbers follow the cell order of results::row_cells: 0 number, 1 and 2 the images,
  // 3 risk, 4 score, 5 transformation. Reordering the cells means changing both lists here.
  for (const int column : {0, 3, 4, 5}) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  for (const int column : {1, 2}) header->setSectionResizeMode(column, QHeaderView::Stretch);
  table_->setTextElideMode(Qt::ElideRight);
  table_->setWordWrap(false);
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    // While a filter change removes rows, the selection can pass through several rows; showing the
    // evidence for each would start drawings that are outdated at once. Code that sets filtering_
    // has to show the evidence itself when it is done.
    if (!filtering_) show_evidence();
  });
  split->addWidget(table_);

  auto* comparison = new QFrame;
  comparison->setObjectName(QStringLiteral("card"));
  auto* compare_layout = new QVBoxLayout(comparison);
  compare_layout->setContentsMargins(12, 12, 12, 12);
  auto* preview_row = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  preview_title_a_ = title_label(QString::fromUtf8(results_page::kTitleA));
  preview_a_ = new ImagePreview(QStringLiteral("选择候选后显示 A 图预览"));
  connect(preview_a_, &ImagePreview::zoom_requested, this,
          [this] { open_evidence_zoom(preview_a_, QStringLiteral("候选 A")); });
  left->addWidget(preview_title_a_);
  left->addWidget(preview_a_, 1);
  auto* right = new QVBoxLayout;
  preview_title_b_ = title_label(QString::fromUtf8(results_page::kTitleB));
  preview_b_ = new ImagePreview(QStringLiteral("选择候选后显示 B 图预览"));
  connect(preview_b_, &ImagePreview::zoom_requested, this,
          [this] { open_evidence_zoom(preview_b_, QStringLiteral("候选 B")); });
  right->addWidget(preview_title_b_);
  right->addWidget(preview_b_, 1);
  preview_row->addLayout(left, 1);
  preview_row->addLayout(right, 1);
  // The stretches 3, 2 and 1 share the card's height between previews, tabs and text: of 600 px to
  // divide, about 300, 200 and 100, as far as the minimum heights allow.
  compare_layout->addLayout(preview_row, 3);

  evidence_tabs_ = new QTabWidget;
  auto* location_page = new QWidget;
  auto* location_layout = new QVBoxLayout(location_page);
  location_title_ = title_label(QString::fromUtf8(results_page::kLocationTitle));
  location_preview_ = new ImagePreview(QStringLiteral("同一原图内的全部重复关系会在此集中标注"));
  location_preview_->setMinimumHeight(230);
  location_layout->addWidget(location_title_);
  location_layout->addWidget(location_preview_, 1);
  // The title is read when the zoom is requested, not when the handler is connected, so the dialog
  // gets the name of the relation then on show. The overview handler reads its selector in the
  // same way.
  connect(location_preview_, &ImagePreview::zoom_requested, this,
          [this] { open_evidence_zoom(location_preview_, location_title_->text()); });
  location_preview_->setToolTip(QStringLiteral("双击放大整图证据（保留标框与连线）"));
  evidence_tabs_->addTab(location_page, QStringLiteral("整体定位"));

  auto* overview_page = new QWidget;
  auto* overview_layout = new QVBoxLayout(overview_page);
  overview_selector_ = new QComboBox;
  // The selector is still empty, so nothing fires before overview_preview_ exists. Emptying it
  // later emits index -1, which show_overview therefore has to accept.
  connect(overview_selector_, &QComboBox::currentIndexChanged, this, [this](int index) { show_overview(index); });
  overview_layout->addWidget(overview_selector_);
  overview_preview_ = new ImagePreview(QStringLiteral("完成查重后显示全部重复候选关系；同视野核验单列"));
  overview_preview_->setMinimumHeight(230);
  connect(overview_preview_, &ImagePreview::zoom_requested, this,
          [this] { open_evidence_zoom(overview_preview_, overview_selector_->currentText()); });
  overview_layout->addWidget(overview_preview_, 1);
  evidence_tabs_->addTab(overview_page, QStringLiteral("全部关系总图"));

  auto* detail_page = new QWidget;
  auto* detail_layout = new QVBoxLayout(detail_page);
  auto* detail_controls = new QHBoxLayout;
  detail_lines_ = new QCheckBox(QStringLiteral("细节连线"));
  detail_gray_ = new QCheckBox(QStringLiteral("灰度对照"));
  detail_boxes_ = new QCheckBox(QStringLiteral("区域边框"));
  // Both boxes are ticked before their toggled signal is connected below. The other way round,
  // show_details would run while the detail title and picture are still null. These starting
  // values match the defaults of DetailPlan.
  detail_lines_->setChecked(true);
  detail_boxes_->setChecked(true);
  for (QCheckBox* box : {detail_lines_, detail_gray_, detail_boxes_}) {
    box->setEnabled(false);
    connect(box, &QCheckBox::toggled, this, [this] { show_details(); });
    detail_controls->addWidget(box);
  }
  detail_controls->addStretch();
  detail_layout->addLayout(detail_controls);
  detail_title_ = title_label(QStringLiteral("细节 · 选择候选后查看真实匹配点"));
  detail_layout->addWidget(detail_title_);
  detail_preview_ = new ImagePreview(QStringLiteral("选择候选后显示区域细节"));
  detail_preview_->setMinimumHeight(210);
  detail_preview_->setToolTip(QStringLiteral("双击放大细节；连线仅来自经几何验证的真实匹配点"));
  connect(detail_preview_, &ImagePreview::zoom_requested, this,
          [this] { open_evidence_zoom(detail_preview_, QStringLiteral("细节对照")); });
  detail_layout->addWidget(detail_preview_, 1);
  evidence_tabs_->addTab(detail_page, QStringLiteral("细节"));
  compare_layout->addWidget(evidence_tabs_, 2);

  evidence_ = plain_label(QStringLiteral("选择一组候选查看高清 A/B 图、pHash、局部内点率、有效覆盖率和自然语言解释。"
                                        "滚轮可缩放预览，双击图片打开独立放大视图。"),
                         "detail");
  evidence_->setWordWrap(true);
  evidence_->setMinimumHeight(110);
  compare_layout->addWidget(evidence_, 1);

  auto* evidence_scroll = new QScrollArea;
  // The card follows the width of the pane but is not squeezed below its minimum height, which the
  // fixed minimums of the pictures and the text add up to; beyond that the pane scrolls.
  evidence_scroll->setWidgetResizable(true);
  evidence_scroll->setWidget(comparison);
  split->addWidget(evidence_scroll);
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 5);
  // At first the table_ gets room for several rows; the card scrolls inside its pane.
  split->setSizes({240, 600});
  layout->addWidget(split, 1);
}

// Resetting the loader in the body ends the drawing while all other members and the child widgets
// still exist; left to member destruction, it would go only after the members declared below it.
// The destructor also has to be defined here, where PictureLoader is a complete type, as the
// header only declares it.
ResultsPage::~ResultsPage() { loader_.reset(); }

bool ResultsPage::loading() const { return loader_->pending(); }

// The flags and the matches are paired by index, so both must describe the same task: flag r
// belongs to matches[r].
std::vector<MatchPtr> ResultsPage::visible_matches() const { return results::visible_matches(*matches_, hidden_rows()); }

// Looks the entry up by the value it carries, so the order of the box's entries can change freely.
// Each RiskFilter value needs an entry, since a failed lookup gives -1 and would leave the box
// blank. A changed index applies the filter through the box's own signal; choosing the current
// filter again does nothing.
void ResultsPage::set_risk_filter(results::RiskFilter filter) {
  result_filter_->setCurrentIndex(result_filter_->findData(QVariant::fromValue(filter)));
}

// The slider clamps to its range, so 130 becomes 100 and -5 becomes 0. Label and filter follow
// through valueChanged, which stays silent when the value is the same.
void ResultsPage::set_score_floor(int percent) { result_threshold_->setValue(percent); }

// Asks the filter model rather than the combo box, so the answer is the filter the table's rows
// are subject to.
results::RiskFilter ResultsPage::risk_filter() const { return filter_model_->risk_filter(); }

QStringList ResultsPage::risk_filter_texts() const {
  QStringList out;
  for (int index = 0; index < result_filter_->count(); ++index) out.append(result_filter_->itemText(index));
  return out;
}

QString ResultsPage::score_floor_text() const { return result_threshold_label_->text(); }

// Qt keeps the selection apart from the current index, so this is not the same question as whether
// current_row() is -1.
bool ResultsPage::has_selection() const { return table_->selectionModel()->hasSelection(); }

bool ResultsPage::navigation_enabled() const { return previous_button_->isEnabled() && next_button_->isEnabled(); }

// The notice names the first 5 inputs and the tooltip up to 40. With 50 skipped, the notice ends
// by counting 45 more and the tooltip by counting 10 more.
void ResultsPage::show_skipped(const std::vector<input::SkippedInput>& skipped) {
  skipped_->setText(results::skipped_notice_text(skipped));
  // The tooltip keeps the lines as written; names are escaped, as they may
  // hold markup characters.
  const QString all = results::skipped_notice_text(skipped, 40);
  // An empty tooltip string keeps Qt from showing a tooltip at all, so the wrapping paragraph is
  // added only when there is text to put in it.
  skipped_->setToolTip(all.isEmpty() ? QString() : QStringLiteral("<p style='white-space:pre'>") + all.toHtmlEscaped() +
                                                        QStringLiteral("</p>"));
  skipped_->setVisible(!skipped.empty());
}

// isHidden tells whether the label itself was hidden. isVisible would also be false while the page
// or its window is not on screen, and the notice would then read as empty.
QString ResultsPage::skipped_notice() const { return skipped_->isHidden() ? QString() : skipped_->text(); }

// Returns the tooltip as set, with its paragraph wrapper and escaped characters; an ampersand in a
// path comes back as an entity.
QString ResultsPage::skipped_tooltip() const { return skipped_->toolTip(); }

ImagePreview& ResultsPage::picture(Picture which) {
  // Reuses the const overload so that the choice of picture is written once. Casting the const
  // away is allowed because this overload is called on a non-const page, whose previews are not
  // const either.
  return const_cast<ImagePreview&>(static_cast<const ResultsPage&>(*this).picture(which));
}

const ImagePreview& ResultsPage::picture(Picture which) const {
  switch (which) {
    case Picture::a:
      return *preview_a_;
    case Picture::b:
      return *preview_b_;
    case Picture::location:
      return *location_preview_;
    case Picture::overview:
      return *overview_preview_;
    // The last enumerator leaves the switch and is answered below it, so every path returns a
    // value. Without a default label, compilers can warn when a new Picture is added but not
    // handled; the other switches here do the same.
    case Picture::detail:
      break;
  }
  return *detail_preview_;
}

QString ResultsPage::title(Picture which) const {
  switch (which) {
    case Picture::a:
      return preview_title_a_->text();
    case Picture::b:
      return preview_title_b_->text();
    case Picture::location:
      return location_title_->text();
    case Picture::overview:
      return overview_selector_->currentText();
    case Picture::detail:
      break;
  }
  return detail_title_->text();
}

QString ResultsPage::evidence_text() const { return evidence_->text(); }
QString ResultsPage::result_summary() const { return result_summary_->text(); }
QString ResultsPage::risk_summary() const { return risk_summary_->text(); }

namespace {

// A free function cannot reach the page's private boxes, so callers pass all three, in the order
// lines, gray, boxes. They share one type, so swapped arguments would compile and pick the wrong
// box.
QCheckBox* switch_box(ResultsPage::DetailSwitch which, QCheckBox* lines, QCheckBox* gray, QCheckBox* boxes) {
  switch (which) {
    case ResultsPage::DetailSwitch::lines:
      return lines;
    case ResultsPage::DetailSwitch::gray:
      return gray;
    case ResultsPage::DetailSwitch::boxes:
      break;
  }
  return boxes;
}

}  // namespace

bool ResultsPage::switch_enabled(DetailSwitch which) const {
  return switch_box(which, detail_lines_, detail_gray_, detail_boxes_)->isEnabled();
}

bool ResultsPage::switch_checked(DetailSwitch which) const {
  return switch_box(which, detail_lines_, detail_gray_, detail_boxes_)->isChecked();
}

void ResultsPage::set_switch(DetailSwitch which, bool on) {
  // Works on a greyed-out box as well, since disabling only blocks the user. A real change emits
  // toggled and so redraws the detail view; setting the present state does not.
  switch_box(which, detail_lines_, detail_gray_, detail_boxes_)->setChecked(on);
}

QStringList ResultsPage::overview_titles() const {
  QStringList out;
  for (int index = 0; index < overview_selector_->count(); ++index) out.append(overview_selector_->itemText(index));
  return out;
}

// Tabs count in the order they were added: 0 location, 1 overview, 2 detail. An index outside that
// range leaves the current tab as it is.
void ResultsPage::show_evidence_tab(int index) { evidence_tabs_->setCurrentIndex(index); }

// Opens the same picture under the same label as the zoom_requested handlers in the constructor,
// so a label changed in one place has to be changed in the other.
void ResultsPage::open_zoom(Picture which) {
  switch (which) {
    case Picture::a:
      return open_evidence_zoom(preview_a_, QStringLiteral("候选 A"));
    case Picture::b:
      return open_evidence_zoom(preview_b_, QStringLiteral("候选 B"));
    case Picture::location:
      return open_evidence_zoom(location_preview_, location_title_->text());
    case Picture::overview:
      return open_evidence_zoom(overview_preview_, overview_selector_->currentText());
    case Picture::detail:
      break;
  }
  open_evidence_zoom(detail_preview_, QStringLiteral("细节对照"));
}

void ResultsPage::enable_reports(bool enabled) {
  for (QPushButton* button : {export_button_, open_html_button_, open_pdf_button_}) button->setEnabled(enabled);
}

// Leaves the export button alone, unlike enable_reports, so reports can be made openable or not
// without touching an export in progress.
void ResultsPage::set_report_open_enabled(bool enabled) {
  open_html_button_->setEnabled(enabled);
  open_pdf_button_->setEnabled(enabled);
}

// Any kind other than "html" addresses the PDF button, including a misspelt one.
void ResultsPage::set_open_enabled(const QString& kind, bool enabled) {
  (kind == u"html" ? open_html_button_ : open_pdf_button_)->setEnabled(enabled);
}

void ResultsPage::set_export_busy(bool busy) {
  // Ending the busy state enables the export button whatever it was before; a caller that wants it
  // off has to call enable_reports(false) afterwards. The two open buttons are not affected.
  export_button_->setEnabled(!busy);
  export_button_->setText(busy ? QStringLiteral("正在生成报告…") : QStringLiteral("导出 HTML + PDF"));
}

ResultsPage::ReportButtons ResultsPage::report_buttons() const {
  // The values are matched to the fields of ReportButtons by position, and the two last are both
  // bool, so reordering the fields would swap them without an error.
  return {export_button_->isEnabled(), export_button_->text(), open_html_button_->isEnabled(),
          open_pdf_button_->isEnabled()};
}

}  // namespace korvel::app
