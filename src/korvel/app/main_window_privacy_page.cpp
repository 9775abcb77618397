// The settings page: the stored preferences with the save and reset actions,
// and the local-data card with the clearing of the session.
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

#include "korvel/app/main_window.hpp"

namespace korvel::app {

// Builds the controls from the stored preferences and keeps those needed later as members. The
// handlers connected here write nothing to the store themselves: moving a control changes at most
// a label, until a button calls apply_settings() or reset_settings().
QWidget* MainWindow::_privacy_page() {
  auto [layout, page] = _page_header(QStringLiteral("隐私与设置"), QStringLiteral("图片处理全部在本机完成。"));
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
  settings_theme = new QComboBox;
  settings_theme->addItem(QStringLiteral("亮色（推荐）"), false);
  settings_theme->addItem(QStringLiteral("暗色"), true);
  // The index relies on the order of insertion above: 0 is the light entry, 1 the dark one. The
  // state comes from the window's `dark` member, not from the store.
  settings_theme->setCurrentIndex(dark ? 1 : 0);
  form->addWidget(settings_theme);

  form->addWidget(new QLabel(QStringLiteral("默认检测策略")));
  settings_mode = new QComboBox;
  // The second argument is the key that findData() looks up below. The visible text can change
  // freely, but the key has to match what _saved_preview_mode() returns.
  settings_mode->addItem(QStringLiteral("准确优先（默认，严格确认）"), QStringLiteral("accuracy"));
  settings_mode->addItem(QStringLiteral("平衡复核（扩大候选，人工复查）"), QStringLiteral("balanced"));
  settings_mode->setToolTip(
      QStringLiteral("准确优先：仅输出通过严格多证据确认的候选。\n平衡复核：扩大可复查候选范围，结果仅供人工复核，不代表自动结论。"));
  // findData() returns -1 for a key without an entry, which would leave the box with nothing
  // selected; the maximum turns that into entry 0, accuracy.
  settings_mode->setCurrentIndex(std::max(0, settings_mode->findData(_saved_preview_mode())));
  form->addWidget(settings_mode);

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("默认相似度门槛")));
  row->addStretch();
  // Filled in directly, because the slider gets its value before its signal is connected and so
  // would not set this first text.
  settings_threshold_label = new QLabel(QString::number(_saved_threshold()) + QStringLiteral("%"));
  settings_threshold_label->setObjectName(QStringLiteral("metric"));
  row->addWidget(settings_threshold_label);
  form->addLayout(row);

  settings_threshold = new QSlider(Qt::Horizontal);
  // Same bounds as the clamp in _saved_threshold(), so the slider takes the stored value unchanged
  // and its label agrees with it.
  settings_threshold->setRange(55, 92);
  settings_threshold->setValue(_saved_threshold());
  connect(settings_threshold, &QSlider::valueChanged, this,
          [this](int value) { settings_threshold_label->setText(QString::number(value) + QStringLiteral("%")); });
  form->addWidget(settings_threshold);

  settings_precision = new QCheckBox(QStringLiteral("默认启用高精度误报抑制"));
  // The default applies when nothing is stored or the stored value can't be read as a yes or no; a
  // stored text "false" clears the box.
  settings_precision->setChecked(_saved_bool(QStringLiteral("high_precision"), true));
  form->addWidget(settings_precision);
  settings_privacy = new QCheckBox(QStringLiteral("隐私模式：禁止创建磁盘缩略图缓存"));
  settings_privacy->setChecked(_saved_bool(QStringLiteral("privacy_mode"), true));
  settings_privacy->setToolTip(QStringLiteral("当前版本预览只保存在内存；启用后继续强制禁止未来磁盘缩略图缓存"));
  form->addWidget(settings_privacy);

  auto* max_row = new QHBoxLayout;
  max_row->addWidget(new QLabel(QStringLiteral("检测与输出：不限制结果数量（大批量耗时较长）")));
  form->addLayout(max_row);
  // Stored and carried along, never shown: parented to the page so it lives
  // with the window and never appears as a window of its own.
  settings_max_results = new QSpinBox(page);
  // The range has to come before the value: a new spin box ends at 99 and would cut a stored 500
  // down to that.
  settings_max_results->setRange(0, 1000);
  settings_max_results->setValue(_saved_max_results());
  settings_max_results->hide();
  form->addStretch();

  auto* actions = new QHBoxLayout;
  auto* apply_button = new QPushButton(QStringLiteral("保存并立即应用"));
  apply_button->setObjectName(QStringLiteral("primary"));
  connect(apply_button, &QPushButton::clicked, this, [this] { apply_settings(); });
  auto* reset_button = new QPushButton(QStringLiteral("恢复默认设置"));
  connect(reset_button, &QPushButton::clicked, this, [this] { reset_settings(); });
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
  connect(clear_session, &QPushButton::clicked, this, [this] { clear_session_data(); });
  right->addWidget(clear_session);
  // A store found unwritable is reported as soon as the page is built, before the user tries to
  // save.
  settings_status = new QLabel(settings_writable ? QStringLiteral("设置尚未修改") : settings_storage_error);
  settings_status->setObjectName(QStringLiteral("muted"));
  // The storage error is shown literally, even if it holds characters that look like markup.
  settings_status->setTextFormat(Qt::PlainText);
  right->addWidget(settings_status);
  right->addStretch();

  // Has to run after the last label is added, since it finds only labels already parented to the
  // card. The ignored width policy stops a long text from dictating the card's width, so the text
  // wraps instead.
  for (QLabel* label : privacy_card->findChildren<QLabel*>()) {
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setWordWrap(true);
  }
  privacy_card->setMinimumWidth(0);

  auto* scroll = new QScrollArea;
  // The card follows the width of the viewport, which lets its labels wrap; when it grows too
  // tall, it scrolls rather than forcing the window higher.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(privacy_card);
  scroll->setMinimumWidth(360);

  split->addWidget(settings_card);
  split->addWidget(scroll);
  // These are weights, not a fixed ratio: Qt scales them by each side's initial size when it
  // shares out the width.
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  // The splitter takes the height left over below the page's title.
  layout->addWidget(split, 1);
  return page;
}

}  // namespace korvel::app
