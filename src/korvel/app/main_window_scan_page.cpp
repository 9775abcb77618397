// The scan page: the input card (drop zone, input buttons, input list) and
// the choices card (strategy, threshold, high precision, scope, start button),
// with the window's progress bar and status line below.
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

#include "korvel/app/drop_zone.hpp"
#include "korvel/app/main_window.hpp"

namespace korvel::app {

namespace {

QString strategy_tooltip() {
  return QStringLiteral("准确优先：仅输出通过严格多证据确认的候选。\n平衡复核：扩大可复查候选范围，结果仅供人工复核，不代表自动结论。");
}

QString percent_text(int value) { return QString::number(value) + QStringLiteral("%"); }

}  // namespace

// Builds the page top down and stores in members the widgets that other methods read or change.
// Values are set before the matching signals are connected, so no handler runs while the page is
// half built; texts that depend on a value are therefore filled in by hand once.
QWidget* MainWindow::_scan_page() {
  auto [layout, page] =
      _page_header(QStringLiteral("开始查重"),
                   QStringLiteral("导入论文或科研图片。PDF 优先提取内嵌原图，DOCX 直接读取媒体文件；无法提取时才进行高清逐页渲染。"));
  auto* split = new QSplitter(Qt::Horizontal);

  auto* left = new QFrame;
  left->setObjectName(QStringLiteral("card"));
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(18, 18, 18, 18);
  left_layout->setSpacing(12);

  drop = new DropZone;
  // Dropped paths go straight to add_paths(), while a click on the zone opens the same file choice
  // as the upload button.
  connect(drop, &DropZone::paths_dropped, this, [this](const QStringList& dropped) { add_paths(dropped); });
  connect(drop, &DropZone::clicked, this, [this] { choose_files(); });
  left_layout->addWidget(drop);

  auto* buttons = new QHBoxLayout;
  files_button = new QPushButton(QStringLiteral("本地上传文件 / 图片"));
  files_button->setObjectName(QStringLiteral("primary"));
  files_button->setToolTip(QStringLiteral("从本机选择一个或多个 PDF、DOCX 或图片，不会上传到网络"));
  connect(files_button, &QPushButton::clicked, this, [this] { choose_files(); });
  folder_button = new QPushButton(QStringLiteral("导入文件夹"));
  connect(folder_button, &QPushButton::clicked, this, [this] { choose_folder(); });
  remove_button = new QPushButton(QStringLiteral("移除选中"));
  connect(remove_button, &QPushButton::clicked, this, [this] { remove_selected_paths(); });
  clear_button = new QPushButton(QStringLiteral("全部清空"));
  clear_button->setObjectName(QStringLiteral("danger"));
  connect(clear_button, &QPushButton::clicked, this, [this] { clear_paths(); });
  // The order of this list is the order of the buttons from left to right.
  for (QPushButton* button : {files_button, folder_button, remove_button, clear_button}) buttons->addWidget(button);
  left_layout->addLayout(buttons);

  input_list = new QListWidget;
  input_list->setAlternatingRowColors(true);
  // The stretch gives the list the card's spare height, while the drop zone, buttons and summary
  // keep their own.
  left_layout->addWidget(input_list, 1);
  input_summary = new QLabel(QStringLiteral("尚未选择文件"));
  input_summary->setObjectName(QStringLiteral("muted"));
  // Whatever is set here later appears literally, angle brackets included.
  input_summary->setTextFormat(Qt::PlainText);
  left_layout->addWidget(input_summary);

  auto* right = new QFrame;
  right->setObjectName(QStringLiteral("card"));
  right->setMinimumWidth(320);
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(20, 20, 20, 20);
  right_layout->setSpacing(14);

  right_layout->addWidget(new QLabel(QStringLiteral("检测策略")));
  mode = new QComboBox;
  // The key in the second argument, not the visible text, is what findData() and
  // update_mode_help() compare.
  mode->addItem(QStringLiteral("准确优先（默认，严格确认）"), QStringLiteral("accuracy"));
  mode->addItem(QStringLiteral("平衡复核（扩大候选，人工复查）"), QStringLiteral("balanced"));
  mode->setToolTip(strategy_tooltip());
  // An entry that isn't found gives -1, and the maximum selects accuracy instead of leaving the
  // box empty.
  mode->setCurrentIndex(std::max(0, mode->findData(_saved_preview_mode())));
  // Connected after the selection above, so that choice triggers no call; the explicit
  // update_mode_help() further down writes the first help text.
  connect(mode, &QComboBox::currentIndexChanged, this, [this] { update_mode_help(); });
  right_layout->addWidget(mode);

  mode_help = new QLabel;
  mode_help->setObjectName(QStringLiteral("muted"));
  mode_help->setWordWrap(true);
  right_layout->addWidget(mode_help);
  // Needs both the combo box with its selection and the label, so it can't move above either of
  // them.
  update_mode_help();

  auto* threshold_row = new QHBoxLayout;
  threshold_row->addWidget(new QLabel(QStringLiteral("相似度门槛")));
  threshold_label = new QLabel;
  threshold_label->setObjectName(QStringLiteral("metric"));
  threshold_row->addStretch();
  threshold_row->addWidget(threshold_label);
  right_layout->addLayout(threshold_row);

  threshold = new QSlider(Qt::Horizontal);
  // The same 55 to 92 that _saved_threshold() clamps to; a different range here would let the
  // slider alter the stored value.
  threshold->setRange(55, 92);
  threshold->setValue(_saved_threshold());
  // Read back from the slider, so the label shows what the slider really holds. The signal
  // connected next covers later moves only.
  threshold_label->setText(percent_text(threshold->value()));
  connect(threshold, &QSlider::valueChanged, this, [this](int value) { threshold_label->setText(percent_text(value)); });
  right_layout->addWidget(threshold);

  precision = new QCheckBox(QStringLiteral("高精度模式（更严格的误报抑制）"));
  // Starts ticked when nothing usable is stored.
  precision->setChecked(_saved_bool(QStringLiteral("high_precision"), true));
  right_layout->addWidget(precision);

  right_layout->addWidget(new QLabel(QStringLiteral("检测范围")));
  internal_check = new QCheckBox(QStringLiteral("单张图片内部局部复制查重"));
  // Both scope boxes start ticked each time the page is built; unlike the controls above, they are
  // not read from the store.
  internal_check->setChecked(true);
  internal_check->setToolTip(QStringLiteral("检测同一图片内部空间分离的重复区域，并输出 A/B 裁剪证据"));
  cross_check = new QCheckBox(QStringLiteral("图片 / 文章之间交叉查重"));
  cross_check->setChecked(true);
  cross_check->setToolTip(QStringLiteral("比较不同图片、PDF 页面和 DOCX 媒体之间的重复"));
  right_layout->addWidget(internal_check);
  right_layout->addWidget(cross_check);

  auto* privacy = new QLabel(QStringLiteral("隐私保护\n✓ 图片、特征和报告全部留在本机\n✓ 单个坏文件不会中断整批任务"));
  privacy->setObjectName(QStringLiteral("detail"));
  privacy->setWordWrap(true);
  right_layout->addWidget(privacy);
  right_layout->addStretch();

  scan_button = new QPushButton(QStringLiteral("开始本地查重"));
  scan_button->setObjectName(QStringLiteral("primary"));
  scan_button->setMinimumHeight(45);
  connect(scan_button, &QPushButton::clicked, this, [this] { start_scan(); });
  right_layout->addWidget(scan_button);

  split->addWidget(left);
  split->addWidget(right);
  // Widening the window favours the input card, whose file names need the room. The choices card
  // can't be squeezed below its minimum width of 320.
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 1);
  // Only the splitter stretches, so the progress bar and status line below keep their natural
  // height.
  layout->addWidget(split, 1);

  progress = new QProgressBar;
  progress->setMinimumHeight(26);
  progress->setAlignment(Qt::AlignCenter);
  // An explicitly hidden widget stays hidden when its page is shown, so the bar appears only once
  // something shows it.
  progress->hide();
  layout->addWidget(progress);

  status = new QLabel(QStringLiteral("等待导入文件"));
  status->setObjectName(QStringLiteral("muted"));
  // Messages carry file names and error texts: never read them as markup.
  status->setTextFormat(Qt::PlainText);
  layout->addWidget(status);
  return page;
}

void MainWindow::update_mode_help() {
  // Covers a call before the label exists. The combo box is created before the label, so past this
  // check `mode` can be read.
  if (!mode_help) return;
  // With no entry selected the data is invalid and its text empty, which ends in the last branch
  // and clears the help.
  const QString key = mode->currentData().toString();
  if (key == u"accuracy") {
    mode_help->setText(QStringLiteral("准确优先：默认采用严格多证据确认，优先避免将文字、标尺或普通相似图误判为重复。"));
  } else if (key == u"balanced") {
    mode_help->setText(QStringLiteral("平衡复核：扩大待复查候选，适合人工进一步检查；该模式的候选不应直接视为自动确认结论。"));
  } else {
    mode_help->setText(QString());
  }
}

}  // namespace korvel::app
