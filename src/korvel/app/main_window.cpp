/*
 * Assembles the main window: the constructor loads the stored preferences, empties the task's
 * lists, builds the sidebar and the three pages, and applies the theme last. The pages ask for
 * work through signals, which lambdas pass on to the window's methods, while status texts, the
 * results page's included, end up in the scan page's status line. Page numbers tie together the
 * order of the addWidget calls on the stack, the order of the sidebar buttons and the index given
 * to show_page, so these must change together.
 */
#include "korvel/app/main_window.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "korvel/app/drop_zone.hpp"
#include "korvel/app/results_page.hpp"
#include "korvel/app/scan_page.hpp"
#include "korvel/app/scan_worker.hpp"
#include "korvel/app/settings_page.hpp"
#include "korvel/version.hpp"

// Resources of a static library are registered only when something asks for
// them by name; the asset pictures are asked for here, once.
static void korvel_init_assets_resource() { Q_INIT_RESOURCE(assets); }

namespace korvel::app {

QString brand_assets() {
  // The static runs the registration on the first call only, so paths built from this function's
  // result find their pictures. The helper stands outside the namespace because Q_INIT_RESOURCE
  // declares a function that would otherwise be looked up inside it.
  static const bool registered = (korvel_init_assets_resource(), true);
  (void)registered;
  return QStringLiteral(":/korvel/assets");
}

namespace main_window {

QPixmap brand_mark_pixmap(const QString& path) {
  const QPixmap picture(path);
  if (picture.isNull()) return {};
  // The rectangle is in pixels of the brand picture, so a picture with another size or layout
  // needs new numbers. Scaling 568 x 596 to a height of 76 gives a width of about 72, which at
  // ratio 2 covers about 36 x 38 units and fits the sidebar's 52 x 52 label.
  QPixmap mark = picture.copy(209, 195, 568, 596).scaledToHeight(76, Qt::SmoothTransformation);
  mark.setDevicePixelRatio(2);
  return mark;
}

}  // namespace main_window

MainWindow::MainWindow() : QMainWindow(nullptr) {
  setWindowTitle(QStringLiteral("Korvel ") + QString::fromLatin1(kVersion) + QStringLiteral(" · 科研图片查重"));
  setWindowIcon(QIcon(brand_assets() + QStringLiteral("/korvel.ico")));
  resize(1320, 820);
  setMinimumSize(1050, 680);
  setAcceptDrops(true);
  // build_ui reads settings_writable, settings_storage_error and dark, so the store must be opened
  // and these members filled before it runs.
  PreviewSettingsState store = _open_preview_settings_with_state();
  settings = std::move(store.settings);
  settings_writable = store.writable;
  settings_storage_error = store.error;
  paths.clear();
  items = empty_items();
  matches = empty_matches();
  last_reports.reset();
  dark = _saved_bool(QStringLiteral("dark"), false);
  build_ui();
  setStyleSheet(QString::fromUtf8(dark ? DARK : LIGHT));
}

MainWindow::~MainWindow() {
  // A running scan's thread must end before anything it reports to is gone.
  stop_worker();
  // The QPointer is null if the worker has already been deleted, and deleting null does nothing.
  delete worker.data();
}

void MainWindow::build_ui() {
  // Has no parent until setCentralWidget at the end hands it, with everything in its layout, to
  // the window.
  auto* shell = new QWidget;
  auto* row = new QHBoxLayout(shell);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(sidebar());
  pages_ = new QStackedWidget;

  scan_page_ = new ScanPage(_saved_scan_options());
  // Giving this as the context object ends the connection when the window is destroyed, so the
  // lambda cannot run on a dead window.
  connect(scan_page_, &ScanPage::paths_dropped, this, [this](const QStringList& dropped) { add_paths(dropped); });
  connect(scan_page_, &ScanPage::files_requested, this, [this] { choose_files(); });
  connect(scan_page_, &ScanPage::folder_requested, this, [this] { choose_folder(); });
  connect(scan_page_, &ScanPage::remove_requested, this, [this] { remove_selected_paths(); });
  connect(scan_page_, &ScanPage::clear_requested, this, [this] { clear_paths(); });
  connect(scan_page_, &ScanPage::scan_requested, this, [this] { start_scan(); });
  pages_->addWidget(scan_page_);

  results_page_ = new ResultsPage;
  // Connects one page directly to the other, so the scan page must be created before this point.
  connect(results_page_, &ResultsPage::status_message, scan_page_, &ScanPage::set_status);
  connect(results_page_, &ResultsPage::export_requested, this, [this] { export_report(); });
  connect(results_page_, &ResultsPage::preview_requested, this, [this](const QString& kind) { preview_report(kind); });
  pages_->addWidget(results_page_);

  SettingsPage::Preferences saved;
  saved.dark = dark;
  saved.scan = _saved_scan_options();
  saved.privacy = _saved_bool(QStringLiteral("privacy_mode"), true);
  // When the store cannot be written, the page opens with the storage error in place of the note
  // that nothing has been changed.
  settings_page_ = new SettingsPage(saved, settings_writable ? QStringLiteral("设置尚未修改") : settings_storage_error);
  connect(settings_page_, &SettingsPage::apply_requested, this, [this] { apply_settings(); });
  connect(settings_page_, &SettingsPage::reset_requested, this, [this] { reset_settings(); });
  connect(settings_page_, &SettingsPage::clear_session_requested, this, [this] { clear_session_data(); });
  pages_->addWidget(settings_page_);

  row->addWidget(pages_, 1);
  setCentralWidget(shell);
}

QWidget* MainWindow::sidebar() {
  auto* side = new QFrame;
  side->setObjectName(QStringLiteral("sidebar"));
  side->setFixedWidth(230);
  auto* layout = new QVBoxLayout(side);
  layout->setContentsMargins(18, 24, 18, 18);
  layout->setSpacing(7);

  auto* header = new QFrame;
  header->setObjectName(QStringLiteral("brandHeader"));
  // A widget's own sheet takes precedence over the window's, so the header stays transparent in
  // both themes.
  header->setStyleSheet(QStringLiteral("#brandHeader {background:transparent} #brandHeader QLabel {background:transparent}"));
  auto* brand_row = new QHBoxLayout(header);
  brand_row->setContentsMargins(0, 0, 0, 0);
  brand_row->setSpacing(12);

  auto* mark = new QLabel;
  mark->setObjectName(QStringLiteral("brandMark"));
  mark->setAccessibleName(QStringLiteral("Korvel 科研图片查重"));
  mark->setFixedSize(52, 52);
  mark->setAlignment(Qt::AlignCenter);
  mark->setStyleSheet(QStringLiteral("QLabel#brandMark {background:#f8fbff;border-radius:11px}"));
  const QPixmap picture = main_window::brand_mark_pixmap(brand_assets() + QStringLiteral("/brand.png"));
  // If the picture cannot be read, the label stays as an empty tile and keeps its accessible name.
  if (!picture.isNull()) mark->setPixmap(picture);
  brand_row->addWidget(mark);

  auto* words = new QVBoxLayout;
  words->setSpacing(0);
  auto* name = new QLabel(QStringLiteral("Korvel"));
  name->setObjectName(QStringLiteral("brand"));
  auto* sub = new QLabel(QStringLiteral("科研图片查重"));
  sub->setObjectName(QStringLiteral("brandSub"));
  words->addWidget(name);
  words->addWidget(sub);
  brand_row->addLayout(words);
  brand_row->addStretch();
  layout->addWidget(header);
  layout->addSpacing(16);

  nav_buttons_.clear();
  const QString labels[] = {QStringLiteral("◈  开始查重"), QStringLiteral("▦  结果与报告"),
                            QStringLiteral("⌾  隐私与设置")};
  for (int index = 0; index < 3; ++index) {
    auto* button = new QPushButton(labels[index]);
    button->setObjectName(QStringLiteral("nav"));
    button->setCheckable(true);
    // index is captured by value, so each button keeps its own page number after the loop has
    // moved on.
    connect(button, &QPushButton::clicked, this, [this, index] { show_page(index); });
    layout->addWidget(button);
    nav_buttons_.push_back(button);
  }
  // Set directly because show_page needs pages_, which build_ui creates only after the sidebar. It
  // matches the stack, which starts on the first page added.
  nav_buttons_.front()->setChecked(true);
  layout->addStretch();

  auto* ready = new QLabel(QStringLiteral("●  本地引擎就绪"));
  ready->setObjectName(QStringLiteral("statusGood"));
  layout->addWidget(ready);
  auto* tagline = new QLabel(QStringLiteral("本地图像分析 · 科研隐私保护"));
  tagline->setObjectName(QStringLiteral("brandSub"));
  tagline->setWordWrap(true);
  layout->addWidget(tagline);
  auto* version = new QLabel(QStringLiteral("版本 ") + QString::fromLatin1(kVersion));
  version->setObjectName(QStringLiteral("brandSub"));
  layout->addWidget(version);
  auto* theme = new QPushButton(QStringLiteral("切换亮色 / 暗色"));
  connect(theme, &QPushButton::clicked, this, [this] { toggle_theme(); });
  layout->addWidget(theme);
  return side;
}

void MainWindow::show_page(int index) {
  pages_->setCurrentIndex(index);
  // Each button is set, not just the old and the new one: a click toggles a checkable button, so
  // clicking the current page's button has just unchecked it, and this checks it again.
  for (std::size_t i = 0; i < nav_buttons_.size(); ++i) nav_buttons_[i]->setChecked(int(i) == index);
}

int MainWindow::current_page() const { return pages_->currentIndex(); }

void MainWindow::set_status(const QString& text) { scan_page_->set_status(text); }

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

// Takes drops that land outside the scan page's drop zone. add_paths does the filtering, and turns
// the paths down with a status message while a scan runs.
void MainWindow::dropEvent(QDropEvent* event) {
  const QStringList dropped = local_paths(event->mimeData()->urls());
  if (dropped.isEmpty()) return;
  add_paths(dropped);
  event->acceptProposedAction();
}

}  // namespace korvel::app
