// The results page: filter row, results table, A/B previews, the evidence tabs
// (location, overview, detail) and the evidence text, built and wired once.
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
#include "korvel/app/main_window.hpp"
#include "korvel/app/results_table.hpp"

namespace korvel::app {

namespace {

// Labels that show names, paths, explanations or error texts: never markup.
QLabel* plain_label(const QString& text, const char* object_name) {
  auto* label = new QLabel(text);
  if (object_name) label->setObjectName(QString::fromLatin1(object_name));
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

QWidget* MainWindow::_results_page() {
  auto [layout, page] = _page_header(
      QStringLiteral("结果与证据报告"),
      QStringLiteral("通过几何或通道像素配准复核的候选；正常通道合并及结构相似不直接等同于学术不端。"));

  // Two rows that fit the window down to its minimum width: the task's summary
  // with navigation and reports, then the counts with both filters. The summary
  // wraps rather than being cut when it runs long.
  auto* top = new QHBoxLayout;
  result_summary = plain_label(QStringLiteral("尚未执行任务"), "metric");
  result_summary->setWordWrap(true);
  top->addWidget(result_summary, 1);
  result_filter = new QComboBox;
  // Each entry carries the filter it stands for.
  using results::RiskFilter;
  result_filter->addItem(QStringLiteral("全部候选"), QVariant::fromValue(RiskFilter::all));
  result_filter->addItem(QStringLiteral("仅高风险"), QVariant::fromValue(RiskFilter::high));
  result_filter->addItem(QStringLiteral("仅中风险"), QVariant::fromValue(RiskFilter::medium));
  result_filter->addItem(QStringLiteral("仅低风险"), QVariant::fromValue(RiskFilter::low));
  connect(result_filter, &QComboBox::currentIndexChanged, this, [this] { apply_result_filter(); });
  previous_button = new QPushButton(QStringLiteral("上一组"));
  connect(previous_button, &QPushButton::clicked, this, [this] { move_selection(-1); });
  next_button = new QPushButton(QStringLiteral("下一组"));
  connect(next_button, &QPushButton::clicked, this, [this] { move_selection(1); });
  top->addWidget(previous_button);
  top->addWidget(next_button);
  export_button = new QPushButton(QStringLiteral("生成报告"));
  export_button->setObjectName(QStringLiteral("primary"));
  export_button->setEnabled(false);
  connect(export_button, &QPushButton::clicked, this, [this] { export_report(); });
  top->addWidget(export_button);
  open_html_button = new QPushButton(QStringLiteral("HTML 报告 ▾"));
  open_html_button->setEnabled(false);
  connect(open_html_button, &QPushButton::clicked, this, [this] { preview_report(QStringLiteral("html")); });
  top->addWidget(open_html_button);
  open_pdf_button = new QPushButton(QStringLiteral("PDF 报告 ▾"));
  open_pdf_button->setEnabled(false);
  connect(open_pdf_button, &QPushButton::clicked, this, [this] { preview_report(QStringLiteral("pdf")); });
  top->addWidget(open_pdf_button);
  layout->addLayout(top);

  auto* filter_row = new QHBoxLayout;
  risk_summary = plain_label(QStringLiteral("高 0  ·  中 0  ·  低 0"), "metric");
  filter_row->addWidget(risk_summary);
  filter_row->addStretch();
  filter_row->addWidget(new QLabel(QStringLiteral("风险筛选")));
  filter_row->addWidget(result_filter);
  filter_row->addWidget(new QLabel(QStringLiteral("显示综合分不低于")));
  result_threshold = new QSlider(Qt::Horizontal);
  result_threshold->setRange(0, 100);
  result_threshold->setValue(0);
  // 180 px wide where there is room, narrower in the smallest window.
  result_threshold->setMinimumWidth(110);
  result_threshold->setMaximumWidth(180);
  result_threshold->setSizePolicy(QSizePolicy::Expanding, result_threshold->sizePolicy().verticalPolicy());
  result_threshold_label = new QLabel(QStringLiteral("0%"));
  // Room for "100%", so the row does not shift while the slider moves.
  result_threshold_label->setMinimumWidth(result_threshold_label->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
  connect(result_threshold, &QSlider::valueChanged, this, [this](int value) {
    result_threshold_label->setText(QString::number(value) + QStringLiteral("%"));
    apply_result_filter();
  });
  filter_row->addWidget(result_threshold);
  filter_row->addWidget(result_threshold_label);
  layout->addLayout(filter_row);

  auto* split = new QSplitter(Qt::Vertical);
  result_filter->addItem(QStringLiteral("同视野核验（全部强弱）"), QVariant::fromValue(RiskFilter::field_review));
  result_threshold->setToolTip(
      QStringLiteral("仅筛选复制候选；同视野核验保留所有强弱结果，避免遗漏未通过的配对。"));

  table_model = new ResultsTableModel(this);
  table_filter = new ResultsFilterModel(this);
  table_filter->set_results(table_model);
  table = new QTableView;
  table->setModel(table_filter);
  table->setAlternatingRowColors(true);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->verticalHeader()->setVisible(false);
  // The code, grade, score and transformation always show in full; the two
  // descriptions share the rest of the width and elide (full text in their
  // tooltips), so the table never scrolls sideways.
  QHeaderView* header = table->horizontalHeader();
  header->setStretchLastSection(false);
  for (const int column : {0, 3, 4, 5}) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  for (const int column : {1, 2}) header->setSectionResizeMode(column, QHeaderView::Stretch);
  table->setTextElideMode(Qt::ElideRight);
  table->setWordWrap(false);
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!_filtering) show_evidence();
  });
  split->addWidget(table);

  auto* comparison = new QFrame;
  comparison->setObjectName(QStringLiteral("card"));
  auto* compare_layout = new QVBoxLayout(comparison);
  compare_layout->setContentsMargins(12, 12, 12, 12);
  auto* preview_row = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  preview_title_a = title_label(QStringLiteral("候选 A"));
  preview_a = new ImagePreview(QStringLiteral("选择候选后显示 A 图预览"));
  connect(preview_a, &ImagePreview::zoom_requested, this,
          [this] { open_evidence_zoom(preview_a, QStringLiteral("候选 A")); });
  left->addWidget(preview_title_a);
  left->addWidget(preview_a, 1);
  auto* right = new QVBoxLayout;
  preview_title_b = title_label(QStringLiteral("候选 B"));
  preview_b = new ImagePreview(QStringLiteral("选择候选后显示 B 图预览"));
  connect(preview_b, &ImagePreview::zoom_requested, this,
          [this] { open_evidence_zoom(preview_b, QStringLiteral("候选 B")); });
  right->addWidget(preview_title_b);
  right->addWidget(preview_b, 1);
  preview_row->addLayout(left, 1);
  preview_row->addLayout(right, 1);
  compare_layout->addLayout(preview_row, 3);

  evidence_tabs = new QTabWidget;
  auto* location_page = new QWidget;
  auto* location_layout = new QVBoxLayout(location_page);
  location_title = title_label(QStringLiteral("整图关系总览 · 同组同色框 / 编号 / 箭头连线"));
  location_preview = new ImagePreview(QStringLiteral("同一原图内的全部重复关系会在此集中标注"));
  location_preview->setMinimumHeight(230);
  location_layout->addWidget(location_title);
  location_layout->addWidget(location_preview, 1);
  connect(location_preview, &ImagePreview::zoom_requested, this,
          [this] { open_evidence_zoom(location_preview, location_title->text()); });
  location_preview->setToolTip(QStringLiteral("双击放大整图证据（保留标框与连线）"));
  evidence_tabs->addTab(location_page, QStringLiteral("整体定位"));

  auto* overview_page = new QWidget;
  auto* overview_layout = new QVBoxLayout(overview_page);
  overview_selector = new QComboBox;
  connect(overview_selector, &QComboBox::currentIndexChanged, this, [this](int index) { show_overview(index); });
  overview_layout->addWidget(overview_selector);
  overview_preview = new ImagePreview(QStringLiteral("完成查重后显示全部重复候选关系；同视野核验单列"));
  overview_preview->setMinimumHeight(230);
  connect(overview_preview, &ImagePreview::zoom_requested, this,
          [this] { open_evidence_zoom(overview_preview, overview_selector->currentText()); });
  overview_layout->addWidget(overview_preview, 1);
  evidence_tabs->addTab(overview_page, QStringLiteral("全部关系总图"));

  auto* detail_page = new QWidget;
  auto* detail_layout = new QVBoxLayout(detail_page);
  auto* detail_controls = new QHBoxLayout;
  detail_lines = new QCheckBox(QStringLiteral("细节连线"));
  detail_gray = new QCheckBox(QStringLiteral("灰度对照"));
  detail_boxes = new QCheckBox(QStringLiteral("区域边框"));
  detail_lines->setChecked(true);
  detail_boxes->setChecked(true);
  for (QCheckBox* box : {detail_lines, detail_gray, detail_boxes}) {
    box->setEnabled(false);
    connect(box, &QCheckBox::toggled, this, [this] { _show_details(); });
    detail_controls->addWidget(box);
  }
  detail_controls->addStretch();
  detail_layout->addLayout(detail_controls);
  detail_title = title_label(QStringLiteral("细节 · 选择候选后查看真实匹配点"));
  detail_layout->addWidget(detail_title);
  detail_preview = new ImagePreview(QStringLiteral("选择候选后显示区域细节"));
  detail_preview->setMinimumHeight(210);
  detail_preview->setToolTip(QStringLiteral("双击放大细节；连线仅来自经几何验证的真实匹配点"));
  connect(detail_preview, &ImagePreview::zoom_requested, this,
          [this] { open_evidence_zoom(detail_preview, QStringLiteral("细节对照")); });
  detail_layout->addWidget(detail_preview, 1);
  evidence_tabs->addTab(detail_page, QStringLiteral("细节"));
  compare_layout->addWidget(evidence_tabs, 2);

  evidence = plain_label(QStringLiteral("选择一组候选查看高清 A/B 图、pHash、局部内点率、有效覆盖率和自然语言解释。"
                                        "滚轮可缩放预览，双击图片打开独立放大视图。"),
                         "detail");
  evidence->setWordWrap(true);
  evidence->setMinimumHeight(110);
  compare_layout->addWidget(evidence, 1);

  evidence_scroll = new QScrollArea;
  evidence_scroll->setWidgetResizable(true);
  evidence_scroll->setWidget(comparison);
  split->addWidget(evidence_scroll);
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 5);
  // At first the table gets room for several rows; the card scrolls inside its pane.
  split->setSizes({240, 600});
  layout->addWidget(split, 1);
  return page;
}

}  // namespace korvel::app
