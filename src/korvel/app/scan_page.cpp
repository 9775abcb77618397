/*
 * Builds the scan page's widgets and carries choices, inputs and scan state between them and the
 * window. Clicks and drops are passed on as the page's own signals, so the input list changes only
 * when show_inputs() is called in answer. The controls themselves hold the choices: choices()
 * reads them back, while the setters write to them and let the widgets' change signals refresh the
 * help text and the percent label. A scan is framed by set_scanning(true) and set_scanning(false),
 * with show_progress() calls in between.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QVBoxLayout>

#include "korvel/app/scan_page.hpp"

#include <QFileInfo>

#include "korvel/app/drop_zone.hpp"
#include "korvel/app/page_frame.hpp"

namespace korvel::app {

namespace {

QString strategy_tooltip() {
  return QStringLiteral("准确优先：仅输出通过严格多证据确认的候选。\n平衡复核：扩大可复查候选范围，结果仅供人工复核，不代表自动结论。");
}

QString percent_text(int value) { return QString::number(value) + QStringLiteral("%"); }

}  // namespace

// Widgets are created without a parent and get one when a layout or the splitter takes them in.
// Qt's parent tree then deletes them, so the member pointers are borrowed and must not be deleted
// here.
ScanPage::ScanPage(const ScanOptions& saved, QWidget* parent) : QWidget(parent) {
  QVBoxLayout* layout =
      page_frame(this, QStringLiteral("开始查重"),
                 QStringLiteral("导入论文或科研图片。PDF 优先提取内嵌原图，DOCX 直接读取媒体文件；无法提取时才进行高清逐页渲染。"));
  auto* split = new QSplitter(Qt::Horizontal);

  auto* left = new QFrame;
  left->setObjectName(QStringLiteral("card"));
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(18, 18, 18, 18);
  left_layout->setSpacing(12);

  drop_ = new DropZone;
  // Signal is connected to signal: the page adds no handling of its own, and a click on the drop
  // zone asks for the same file choice as the upload button below.
  connect(drop_, &DropZone::paths_dropped, this, &ScanPage::paths_dropped);
  connect(drop_, &DropZone::clicked, this, &ScanPage::files_requested);
  left_layout->addWidget(drop_);

  auto* buttons = new QHBoxLayout;
  auto* files_button = new QPushButton(QStringLiteral("本地上传文件 / 图片"));
  files_button->setObjectName(QStringLiteral("primary"));
  files_button->setToolTip(QStringLiteral("从本机选择一个或多个 PDF、DOCX 或图片，不会上传到网络"));
  connect(files_button, &QPushButton::clicked, this, &ScanPage::files_requested);
  auto* folder_button = new QPushButton(QStringLiteral("导入文件夹"));
  connect(folder_button, &QPushButton::clicked, this, &ScanPage::folder_requested);
  auto* remove_button = new QPushButton(QStringLiteral("移除选中"));
  // The signal carries no rows; a receiver learns which entries are meant from selected_inputs().
  connect(remove_button, &QPushButton::clicked, this, &ScanPage::remove_requested);
  auto* clear_button = new QPushButton(QStringLiteral("全部清空"));
  clear_button->setObjectName(QStringLiteral("danger"));
  connect(clear_button, &QPushButton::clicked, this, &ScanPage::clear_requested);
  // This list is what set_scanning() disables and inputs_enabled() checks, so a button that
  // changes the inputs belongs in it, not just in the layout.
  input_buttons_ = {files_button, folder_button, remove_button, clear_button};
  for (QPushButton* button : input_buttons_) buttons->addWidget(button);
  left_layout->addLayout(buttons);

  input_list_ = new QListWidget;
  input_list_->setAlternatingRowColors(true);
  left_layout->addWidget(input_list_, 1);
  input_summary_ = new QLabel(QStringLiteral("尚未选择文件"));
  input_summary_->setObjectName(QStringLiteral("muted"));
  input_summary_->setTextFormat(Qt::PlainText);
  left_layout->addWidget(input_summary_);

  auto* right = new QFrame;
  right->setObjectName(QStringLiteral("card"));
  right->setMinimumWidth(320);
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(20, 20, 20, 20);
  right_layout->setSpacing(14);

  right_layout->addWidget(new QLabel(QStringLiteral("检测策略")));
  mode_ = new QComboBox;
  // The key stored as item data, not the visible label, identifies a strategy. findData() matches
  // it against strategy_key(), so both key functions must yield the same word for the same mode,
  // while labels can be reworded freely.
  mode_->addItem(QStringLiteral("准确优先（默认，严格确认）"), mode_key(wording::Mode::kAccuracy));
  mode_->addItem(QStringLiteral("平衡复核（扩大候选，人工复查）"), mode_key(wording::Mode::kBalanced));
  mode_->setToolTip(strategy_tooltip());
  // findData() gives -1 for a key that is not listed, and max() turns that into row 0, so the box
  // is never left without a selection.
  mode_->setCurrentIndex(std::max(0, mode_->findData(strategy_key(saved.mode))));
  connect(mode_, &QComboBox::currentIndexChanged, this, [this] { update_mode_help(); });
  right_layout->addWidget(mode_);

  mode_help_ = new QLabel;
  mode_help_->setObjectName(QStringLiteral("muted"));
  mode_help_->setWordWrap(true);
  right_layout->addWidget(mode_help_);
  // The saved strategy was selected before the change signal was connected, so the first help text
  // has to be set by hand.
  update_mode_help();

  auto* threshold_row = new QHBoxLayout;
  threshold_row->addWidget(new QLabel(QStringLiteral("相似度门槛")));
  threshold_label_ = new QLabel;
  threshold_label_->setObjectName(QStringLiteral("metric"));
  threshold_row->addStretch();
  threshold_row->addWidget(threshold_label_);
  right_layout->addLayout(threshold_row);

  threshold_ = new QSlider(Qt::Horizontal);
  threshold_->setRange(55, 92);
  // The slider clamps to its range: a saved 0.40 becomes 40 and then 55. The label is therefore
  // filled from the slider's value rather than from the saved one, and by hand, as valueChanged is
  // connected only afterwards.
  threshold_->setValue(threshold_percent(saved.threshold));
  threshold_label_->setText(percent_text(threshold_->value()));
  connect(threshold_, &QSlider::valueChanged, this, [this](int value) { threshold_label_->setText(percent_text(value)); });
  right_layout->addWidget(threshold_);

  precision_ = new QCheckBox(QStringLiteral("高精度模式（更严格的误报抑制）"));
  precision_->setChecked(saved.high_precision);
  right_layout->addWidget(precision_);

  right_layout->addWidget(new QLabel(QStringLiteral("检测范围")));
  internal_check_ = new QCheckBox(QStringLiteral("单张图片内部局部复制查重"));
  internal_check_->setChecked(saved.internal);
  internal_check_->setToolTip(QStringLiteral("检测同一图片内部空间分离的重复区域，并输出 A/B 裁剪证据"));
  cross_check_ = new QCheckBox(QStringLiteral("图片 / 文章之间交叉查重"));
  cross_check_->setChecked(saved.cross);
  cross_check_->setToolTip(QStringLiteral("比较不同图片、PDF 页面和 DOCX 媒体之间的重复"));
  right_layout->addWidget(internal_check_);
  right_layout->addWidget(cross_check_);

  auto* privacy = new QLabel(QStringLiteral("隐私保护\n✓ 图片、特征和报告全部留在本机\n✓ 单个坏文件不会中断整批任务"));
  privacy->setObjectName(QStringLiteral("detail"));
  privacy->setWordWrap(true);
  right_layout->addWidget(privacy);
  right_layout->addStretch();

  scan_button_ = new QPushButton(QStringLiteral("开始本地查重"));
  scan_button_->setObjectName(QStringLiteral("primary"));
  scan_button_->setMinimumHeight(45);
  connect(scan_button_, &QPushButton::clicked, this, &ScanPage::scan_requested);
  right_layout->addWidget(scan_button_);

  split->addWidget(left);
  split->addWidget(right);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 1);
  layout->addWidget(split, 1);

  progress_ = new QProgressBar;
  progress_->setMinimumHeight(26);
  progress_->setAlignment(Qt::AlignCenter);
  progress_->hide();
  layout->addWidget(progress_);

  status_ = new QLabel(QStringLiteral("等待导入文件"));
  status_->setObjectName(QStringLiteral("muted"));
  // Messages carry file names and error texts: never read them as markup.
  status_->setTextFormat(Qt::PlainText);
  layout->addWidget(status_);
}

void ScanPage::update_mode_help() {
  // The combo box is connected before the label is created; a change arriving in between would
  // find a null pointer.
  if (!mode_help_) return;
  const std::optional<wording::Mode> mode = wording::mode_of(mode_->currentData().toString().toStdString());
  if (mode == wording::Mode::kAccuracy) {
    mode_help_->setText(QStringLiteral("准确优先：默认采用严格多证据确认，优先避免将文字、标尺或普通相似图误判为重复。"));
  } else if (mode == wording::Mode::kBalanced) {
    mode_help_->setText(QStringLiteral("平衡复核：扩大待复查候选，适合人工进一步检查；该模式的候选不应直接视为自动确认结论。"));
  } else {
    mode_help_->setText(QString());
  }
}

// The threshold comes back in whole percent: a saved 0.724 sits on the slider as 72 and is
// returned as 0.72.
ScanOptions ScanPage::choices() const {
  ScanOptions chosen;
  chosen.mode = strategy_mode(mode_->currentData().toString());
  chosen.threshold = threshold_fraction(threshold_->value());
  chosen.high_precision = precision_->isChecked();
  chosen.internal = internal_check_->isChecked();
  chosen.cross = cross_check_->isChecked();
  return chosen;
}

// The setters trigger the widgets' change signals, so the help text and percent label follow
// without a further call here.
void ScanPage::show_saved(const ScanOptions& saved) {
  set_mode(strategy_key(saved.mode));
  set_threshold(threshold_percent(saved.threshold));
  set_high_precision(saved.high_precision);
}

void ScanPage::set_mode(const QString& mode) { mode_->setCurrentIndex(std::max(0, mode_->findData(mode))); }
void ScanPage::set_threshold(int percent) { threshold_->setValue(percent); }
void ScanPage::set_high_precision(bool on) { precision_->setChecked(on); }

void ScanPage::set_scope(bool internal, bool cross) {
  internal_check_->setChecked(internal);
  cross_check_->setChecked(cross);
}

QString ScanPage::mode_help() const { return mode_help_->text(); }
QString ScanPage::threshold_text() const { return threshold_label_->text(); }

void ScanPage::show_inputs(const QStringList& paths) {
  // Clearing also drops the selection, so selected_inputs() has to be read before the list is
  // refilled.
  input_list_->clear();
  for (const QString& entry : paths) input_list_->addItem(entry);
  qsizetype files = 0;
  for (const QString& entry : paths) {
    // Looks at the disk on each call. With two files and one folder the summary counts 2 files and
    // 3 - 2 = 1 folder.
    if (QFileInfo(entry).isFile()) ++files;
  }
  if (paths.isEmpty()) {
    input_summary_->setText(QStringLiteral("尚未选择文件"));
  } else {
    input_summary_->setText(QStringLiteral("已选择 %1 个文件、%2 个文件夹").arg(files).arg(paths.size() - files));
  }
}

QStringList ScanPage::listed_inputs() const {
  QStringList out;
  for (int row = 0; row < input_list_->count(); ++row) out.append(input_list_->item(row)->text());
  return out;
}

QStringList ScanPage::selected_inputs() const {
  QStringList out;
  for (const QListWidgetItem* item : input_list_->selectedItems()) out.append(item->text());
  return out;
}

void ScanPage::select_inputs(const std::vector<int>& rows) {
  for (const int row : rows) {
    // Rows outside the list are skipped: with three entries, rows {1, 5} select just the second
    // one. The Select flag adds to the selection instead of replacing it.
    if (row >= 0 && row < input_list_->count())
      input_list_->selectionModel()->select(input_list_->model()->index(row, 0), QItemSelectionModel::Select);
  }
}

QString ScanPage::input_summary() const { return input_summary_->text(); }

void ScanPage::set_status(const QString& text) { status_->setText(text); }
QString ScanPage::status() const { return status_->text(); }

void ScanPage::set_scanning(bool running) {
  scan_button_->setEnabled(!running);
  for (QPushButton* button : input_buttons_) button->setEnabled(!running);
  drop_->setEnabled(!running);
  if (running) {
    progress_->setVisible(true);
    // An empty range, 0 to 0, makes QProgressBar show its busy animation instead of a percentage.
    progress_->setRange(0, 0);
  } else {
    progress_->hide();
  }
}

bool ScanPage::scan_enabled() const { return scan_button_->isEnabled(); }

bool ScanPage::inputs_enabled() const {
  for (const QPushButton* button : input_buttons_) {
    if (!button->isEnabled()) return false;
  }
  return drop_->isEnabled();
}

// Shows the bar whatever its state, so a report handled after set_scanning(false) would bring it
// back; the idle call has to come last.
void ScanPage::show_progress(const results::ProgressView& view) {
  progress_->setVisible(true);
  if (view.busy) {
    progress_->setRange(0, 0);
    progress_->setFormat(QStringLiteral("处理中"));
  } else {
    progress_->setRange(0, 100);
    progress_->setValue(view.percent);
    // The bar replaces %p with its own percentage, which on a 0 to 100 range equals the value: 40
    // reads "当前阶段 40%".
    progress_->setFormat(QStringLiteral("当前阶段 %p%"));
  }
  status_->setText(view.status);
}

ScanPage::Progress ScanPage::progress() const {
  // isHidden() tells whether the bar itself was hidden; isVisible() would also be false while the
  // window is not on screen.
  return {!progress_->isHidden(), progress_->maximum(), progress_->value(), progress_->format()};
}

}  // namespace korvel::app
