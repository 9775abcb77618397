/*
 * Builds the preferences form and the local-data card side by side in a splitter, and moves values
 * between those controls and a Preferences record. The constructor fills the controls from the
 * saved record, choose() overwrites them later and chosen() reads them back, so the widgets
 * themselves are the page's state. Theme and strategy travel as item data, not as the visible
 * text. Button clicks are passed on as signals, and nothing here stores or applies a choice.
 */
#include "korvel/app/settings_page.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>

#include "korvel/app/page_frame.hpp"
#include "korvel/app/scan_page.hpp"

namespace korvel::app {

namespace {

// A stored count as the hidden box takes it (its range is narrower than int's).
int spin_value(std::int64_t value) { return int(std::clamp<std::int64_t>(value, 0, 1000)); }

}  // namespace

// Widgets created without a parent gain one when a layout, the scroll area or the splitter takes
// them, so Qt's object tree frees them with the page. The other methods use the member pointers
// unchecked and rely on this having set them.
SettingsPage::SettingsPage(const Preferences& saved, const QString& status, QWidget* parent) : QWidget(parent) {
  QVBoxLayout* layout = page_frame(this, QStringLiteral("隐私与设置"), QStringLiteral("图片处理全部在本机完成。"));
  auto* split = new QSplitter(Qt::Horizontal);

  auto* settings_card = new QFrame;
  settings_card->setObjectName(QStringLiteral("card"));
  auto* form = new QVBoxLayout(settings_card);
  form->setContentsMargins(22, 22, 22, 22);
  form->setSpacing(12);
  auto* heading = new QLabel(QStringLiteral("应用首选项"));
  heading->setObjectName(QStringLiteral("dropTitle"));
  form->addWidget(heading);

  form->addWidget(new QLabel(QStringLiteral("默认主题")));
  theme_ = new QComboBox;
  // Light must stay at index 0 and dark at 1: choose_theme() selects by position, while chosen()
  // reads the bool stored with the entry.
  theme_->addItem(QStringLiteral("亮色（推荐）"), false);
  theme_->addItem(QStringLiteral("暗色"), true);
  theme_->setCurrentIndex(saved.dark ? 1 : 0);
  form->addWidget(theme_);

  form->addWidget(new QLabel(QStringLiteral("默认检测策略")));
  mode_ = new QComboBox;
  mode_->addItem(QStringLiteral("准确优先（默认，严格确认）"), mode_key(wording::Mode::kAccuracy));
  mode_->addItem(QStringLiteral("平衡复核（扩大候选，人工复查）"), mode_key(wording::Mode::kBalanced));
  mode_->setToolTip(
      QStringLiteral("准确优先：仅输出通过严格多证据确认的候选。\n平衡复核：扩大可复查候选范围，结果仅供人工复核，不代表自动结论。"));
  // findData() gives -1 for a key that neither entry carries, and max(0, -1) then selects the
  // first. Index -1 would leave the box blank, and chosen() would pass an empty string to
  // strategy_mode().
  mode_->setCurrentIndex(std::max(0, mode_->findData(strategy_key(saved.scan.mode))));
  form->addWidget(mode_);

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("默认相似度门槛")));
  row->addStretch();
  threshold_label_ = new QLabel(QString::number(threshold_percent(saved.scan.threshold)) + QStringLiteral("%"));
  threshold_label_->setObjectName(QStringLiteral("metric"));
  row->addWidget(threshold_label_);
  form->addLayout(row);

  threshold_ = new QSlider(Qt::Horizontal);
  threshold_->setRange(55, 92);
  threshold_->setValue(threshold_percent(saved.scan.threshold));
  // Connected after the first setValue(), which is why the label was given its text directly. From
  // here it follows both the user's drag and choose(): a move to 80 makes it "80%".
  connect(threshold_, &QSlider::valueChanged, this,
          [this](int value) { threshold_label_->setText(QString::number(value) + QStringLiteral("%")); });
  form->addWidget(threshold_);

  precision_ = new QCheckBox(QStringLiteral("默认启用高精度误报抑制"));
  precision_->setChecked(saved.scan.high_precision);
  form->addWidget(precision_);
  privacy_ = new QCheckBox(QStringLiteral("隐私模式：禁止创建磁盘缩略图缓存"));
  privacy_->setChecked(saved.privacy);
  privacy_->setToolTip(QStringLiteral("当前版本预览只保存在内存；启用后继续强制禁止未来磁盘缩略图缓存"));
  form->addWidget(privacy_);

  auto* max_row = new QHBoxLayout;
  max_row->addWidget(new QLabel(QStringLiteral("检测与输出：不限制结果数量（大批量耗时较长）")));
  form->addLayout(max_row);
  // Stored and carried along, never shown: parented to the page so it lives
  // with the window and never appears as a window of its own.
  max_results_ = new QSpinBox(this);
  // The range has to precede the value: a new spin box accepts 0 to 99, so a stored 500 set first
  // would be cut to 99.
  max_results_->setRange(0, 1000);
  max_results_->setValue(spin_value(saved.scan.max_results));
  max_results_->hide();
  form->addStretch();

  auto* actions = new QHBoxLayout;
  auto* apply_button = new QPushButton(QStringLiteral("保存并立即应用"));
  apply_button->setObjectName(QStringLiteral("primary"));
  connect(apply_button, &QPushButton::clicked, this, &SettingsPage::apply_requested);
  auto* reset_button = new QPushButton(QStringLiteral("恢复默认设置"));
  connect(reset_button, &QPushButton::clicked, this, &SettingsPage::reset_requested);
  actions->addWidget(apply_button);
  actions->addWidget(reset_button);
  form->addLayout(actions);

  auto* privacy_card = new QFrame;
  privacy_card->setObjectName(QStringLiteral("card"));
  auto* right = new QVBoxLayout(privacy_card);
  right->setContentsMargins(22, 22, 22, 22);
  right->setSpacing(14);
  auto* title = new QLabel(QStringLiteral("本地数据控制"));
  title->setObjectName(QStringLiteral("dropTitle"));
  right->addWidget(title);
  auto* text = new QLabel(QStringLiteral(
      "图片解码、文章提取、特征计算、几何匹配和报告生成全部在本机完成。程序不会自动上传图片、特征、标注或报告。\n\n"
      "清除当前会话只释放程序内存中的输入路径、候选和预览，不会删除你的原始文件或已主动导出的报告。"));
  text->setObjectName(QStringLiteral("detail"));
  text->setWordWrap(true);
  right->addWidget(text);
  auto* clear_session = new QPushButton(QStringLiteral("清除当前会话敏感数据"));
  clear_session->setObjectName(QStringLiteral("danger"));
  connect(clear_session, &QPushButton::clicked, this, &SettingsPage::clear_session_requested);
  right->addWidget(clear_session);
  status_ = new QLabel(status);
  status_->setObjectName(QStringLiteral("muted"));
  // With the default automatic format, a status that looks like markup would be rendered as rich
  // text instead of shown literally.
  status_->setTextFormat(Qt::PlainText);
  right->addWidget(status_);
  right->addStretch();

  // Runs after the last label is added, because findChildren() sees just those already in the
  // card, the status line included. Ignoring the width hint lets a long unbroken text, such as a
  // path, give way instead of forcing the card wider.
  for (QLabel* label : privacy_card->findChildren<QLabel*>()) {
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setWordWrap(true);
  }
  privacy_card->setMinimumWidth(0);

  auto* scroll = new QScrollArea;
  // Lets the card follow the viewport's width, so that its wrapped labels reflow when the splitter
  // moves.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(privacy_card);
  scroll->setMinimumWidth(360);

  split->addWidget(settings_card);
  split->addWidget(scroll);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  layout->addWidget(split, 1);
}

// Starts from a default record, so members of `scan` without a control here keep their ScanOptions
// defaults, not the values last passed to choose().
SettingsPage::Preferences SettingsPage::chosen() const {
  Preferences chosen;
  chosen.dark = theme_->currentData().toBool();
  chosen.scan.mode = strategy_mode(mode_->currentData().toString());
  chosen.scan.threshold = threshold_fraction(threshold_->value());
  chosen.scan.high_precision = precision_->isChecked();
  chosen.scan.max_results = max_results_->value();
  chosen.privacy = privacy_->isChecked();
  return chosen;
}

// Changing the slider also refreshes the percentage label through valueChanged. No apply_requested
// is emitted, so filling the controls does not by itself ask for a save.
void SettingsPage::choose(const Preferences& preferences) {
  choose_theme(preferences.dark);
  mode_->setCurrentIndex(std::max(0, mode_->findData(strategy_key(preferences.scan.mode))));
  threshold_->setValue(threshold_percent(preferences.scan.threshold));
  precision_->setChecked(preferences.scan.high_precision);
  privacy_->setChecked(preferences.privacy);
  max_results_->setValue(spin_value(preferences.scan.max_results));
}

void SettingsPage::choose_theme(bool dark) { theme_->setCurrentIndex(dark ? 1 : 0); }

QString SettingsPage::threshold_text() const { return threshold_label_->text(); }

void SettingsPage::set_status(const QString& text) { status_->setText(text); }
QString SettingsPage::status() const { return status_->text(); }

}  // namespace korvel::app
