// The window frame, the sidebar, the scan page and the settings page as built.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include "app/support/app_fixture.hpp"
#include "korvel/app/main_window.hpp"

namespace {

using korvel::app::MainWindow;
using namespace korvel::testing::app;

// Gives the checked state of each navigation button in sidebar order. Tests compare the whole
// vector, so two buttons checked at once fail just as none checked does.
std::vector<bool> checked(const MainWindow& w) {
  std::vector<bool> out;
  for (const QPushButton* b : nav_buttons(&w)) out.push_back(b->isChecked());
  return out;
}

// The label of `root`'s tree showing `text`; null when there is none.
QLabel* label_showing(const QWidget* root, const QString& text) {
  // findChildren() searches the whole tree below `root`, but not `root` itself. The text must
  // match exactly, and the first label found wins.
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

class Frame : public WindowFixture {};

TEST_F(Frame, TitleSizesSidebarAndVersion) {
  make_window();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Korvel 1.6.7 · 科研图片查重"));
  // Both sizes are read before show(), so they are the ones the window was built with and not ones
  // a window manager picked.
  EXPECT_EQ(window->size(), QSize(1320, 820));
  EXPECT_EQ(window->minimumSize(), QSize(1050, 680));
  EXPECT_NE(label_showing(window.get(), QStringLiteral("版本 1.6.7")), nullptr);
  EXPECT_FALSE(window->windowIcon().isNull());
  auto* sidebar = window->findChild<QFrame*>(QStringLiteral("sidebar"));
  ASSERT_NE(sidebar, nullptr);
  window->show();
  window->resize(1800, 1000);
  // Layouts run from the event loop. Without this the sidebar could still report its width from
  // before the resize.
  QApplication::processEvents();
  EXPECT_EQ(sidebar->width(), 230);
  // QWidget::resize() is bounded by the minimum size, so 400 x 300 ends as 1050 x 680. The sidebar
  // keeps 230 pixels at both extremes, which leaves the rest of the frame to take up the
  // difference.
  window->resize(400, 300);
  QApplication::processEvents();
  EXPECT_EQ(window->size(), QSize(1050, 680));
  EXPECT_EQ(sidebar->width(), 230);
}

TEST_F(Frame, NavigationChecksOnlyTheShownPage) {
  make_window();
  const std::vector<QPushButton*> nav = nav_buttons(window.get());
  // Fatal on purpose: the lines below index the vector, and a shorter one would be read past its
  // end.
  ASSERT_EQ(nav.size(), 3u);
  EXPECT_EQ(nav[0]->text(), QStringLiteral("◈  开始查重"));
  EXPECT_EQ(nav[1]->text(), QStringLiteral("▦  结果与报告"));
  EXPECT_EQ(nav[2]->text(), QStringLiteral("⌾  隐私与设置"));
  EXPECT_EQ(window->findChild<QStackedWidget*>()->count(), 3);
  EXPECT_EQ(window->current_page(), 0);
  EXPECT_EQ(checked(*window), (std::vector<bool>{true, false, false}));
  nav[1]->click();
  EXPECT_EQ(window->current_page(), 1);
  EXPECT_EQ(checked(*window), (std::vector<bool>{false, true, false}));
  nav[1]->click();  // Qt unchecks first; the page switch checks it again
  EXPECT_EQ(window->current_page(), 1);
  EXPECT_EQ(checked(*window), (std::vector<bool>{false, true, false}));
  // The page is switched without a click here, so the checked button has to follow the page itself
  // and not just the mouse.
  window->show_page(2);
  EXPECT_EQ(checked(*window), (std::vector<bool>{false, false, true}));
  window->show_page(0);
  EXPECT_EQ(checked(*window), (std::vector<bool>{true, false, false}));
}

TEST_F(Frame, SavedThemeChoosesTheSheet) {
  // `stored` is the value found under the key. Text such as "yes" is understood, an unknown word
  // counts as light, and the invalid variant stands for a key that was not written at all.
  const struct {
    QVariant stored;
    bool dark;
  } cases[] = {{QVariant(true), true}, {QVariant(QStringLiteral("yes")), true}, {QVariant(false), false},
               {QVariant(QStringLiteral("maybe")), false}, {QVariant(), false}};
  for (const auto& c : cases) {
    // Each case needs its own store. Otherwise the last case, which writes nothing, would read the
    // value left by the case before it.
    fresh_native_store();
    if (c.stored.isValid()) {
      // The temporary is destroyed at the end of this statement, and QSettings writes pending
      // changes out when destroyed. The value is therefore in place before the window below opens
      // its store.
      QSettings(QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_ORGANIZATION),
                QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_APPLICATION))
          .setValue(QStringLiteral("dark"), c.stored);
    }
    MainWindow w;
    EXPECT_EQ(w.dark, c.dark) << c.stored.toString().toStdString();
    EXPECT_EQ(w.styleSheet(), QString::fromUtf8(c.dark ? MainWindow::DARK : MainWindow::LIGHT));
    // findChild() returns the first combo box of the page, which is the theme box; the strategy
    // box comes second.
    EXPECT_EQ(w.settings_page().findChild<QComboBox*>()->currentText(),
              c.dark ? QStringLiteral("暗色") : QStringLiteral("亮色（推荐）"));
  }
}

TEST_F(Frame, BrandMarkIsCutFromTheBrandPicture) {
  make_window();
  auto* mark = window->findChild<QLabel*>(QStringLiteral("brandMark"));
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->size(), QSize(52, 52));
  EXPECT_EQ(mark->accessibleName(), QStringLiteral("Korvel 科研图片查重"));
  const QPixmap pixmap = mark->pixmap();
  ASSERT_FALSE(pixmap.isNull());
  EXPECT_EQ(pixmap.size(), QSize(72, 76));  // 568 x 596 at 76 pixels high
  // At a ratio of 2 the 72 x 76 pixels cover 36 x 38 logical pixels, which fits inside the 52 x 52
  // label.
  EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
  // The picture is large enough for the mark's rectangle.
  const QPixmap brand(korvel::app::brand_assets() + QStringLiteral("/brand.png"));
  EXPECT_GE(brand.width(), 777);
  EXPECT_GE(brand.height(), 791);
  // A picture that does not exist gives a null pixmap, so the caller can test isNull() instead of
  // handling an error.
  EXPECT_TRUE(korvel::app::main_window::brand_mark_pixmap(files.filePath(QStringLiteral("none.png"))).isNull());
}

class ScanPage : public WindowFixture {};

TEST_F(ScanPage, DefaultsWithoutSavedPreferences) {
  make_window();
  EXPECT_EQ(window->scan_page().findChild<QComboBox*>()->currentText(), QStringLiteral("准确优先（默认，严格确认）"));
  EXPECT_EQ(korvel::app::strategy_key(window->scan_page().choices().mode), QStringLiteral("accuracy"));
  EXPECT_EQ(window->scan_page().mode_help(),
            QStringLiteral("准确优先：默认采用严格多证据确认，优先避免将文字、标尺或普通相似图误判为重复。"));
  // Choices hold the threshold as a fraction. threshold_percent() turns it back into the whole
  // percentage the label shows, which allows an exact comparison here.
  EXPECT_EQ(korvel::app::threshold_percent(window->scan_page().choices().threshold), 72);
  EXPECT_EQ(window->scan_page().threshold_text(), QStringLiteral("72%"));
  EXPECT_TRUE(window->scan_page().choices().high_precision);
  EXPECT_TRUE(window->scan_page().choices().internal);
  EXPECT_TRUE(window->scan_page().choices().cross);
  EXPECT_TRUE(!window->scan_page().progress().shown);
  EXPECT_EQ(window->scan_page().input_summary(), QStringLiteral("尚未选择文件"));
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("等待导入文件"));
  const QWidget* page = &window->scan_page();
  ASSERT_NE(button_named(page, QStringLiteral("开始本地查重")), nullptr);
  EXPECT_EQ(button_named(page, QStringLiteral("开始本地查重"))->objectName(), QStringLiteral("primary"));
  // Scanning is enabled although no file is chosen yet; the button does not depend on the
  // selection.
  EXPECT_TRUE(window->scan_page().scan_enabled());
  EXPECT_EQ(button_named(page, QStringLiteral("全部清空"))->objectName(), QStringLiteral("danger"));
  EXPECT_EQ(button_named(page, QStringLiteral("本地上传文件 / 图片"))->objectName(), QStringLiteral("primary"));
}

TEST_F(ScanPage, SavedChoicesOpenTheirOwnWay) {
  // The values are written before make_window(), because the pages take their opening state from
  // the store while they are built.
  QSettings native(QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_ORGANIZATION),
                   QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_APPLICATION));
  native.setValue(QStringLiteral("mode"), QStringLiteral("balanced"));
  // The threshold and the flag are stored as text, the form an INI file gives them back in after a
  // restart, so the page has to convert them.
  native.setValue(QStringLiteral("threshold"), QStringLiteral("90"));
  native.setValue(QStringLiteral("high_precision"), QStringLiteral("false"));
  native.sync();
  make_window();
  EXPECT_EQ(korvel::app::strategy_key(window->scan_page().choices().mode), QStringLiteral("balanced"));
  EXPECT_EQ(window->scan_page().mode_help(),
            QStringLiteral("平衡复核：扩大待复查候选，适合人工进一步检查；该模式的候选不应直接视为自动确认结论。"));
  EXPECT_EQ(window->scan_page().threshold_text(), QStringLiteral("90%"));
  EXPECT_FALSE(window->scan_page().choices().high_precision);
  // The settings page must open with the same choices as the scan page, since both start from one
  // store.
  EXPECT_EQ(korvel::app::strategy_key(window->settings_page().chosen().scan.mode), QStringLiteral("balanced"));
  EXPECT_EQ(korvel::app::threshold_percent(window->settings_page().chosen().scan.threshold), 90);
  EXPECT_EQ(window->settings_page().threshold_text(), QStringLiteral("90%"));
}

TEST_F(ScanPage, StrategyHelpAndThresholdLabelFollowTheControls) {
  make_window();
  auto* mode = window->scan_page().findChild<QComboBox*>();
  // Kept from before the change: the tooltip of the box stays the same for every strategy tried
  // here, and just the help text below it changes.
  const QString tooltip = mode->toolTip();
  window->scan_page().set_mode(QStringLiteral("balanced"));
  EXPECT_TRUE(window->scan_page().mode_help().startsWith(QStringLiteral("平衡复核：")));
  EXPECT_EQ(mode->toolTip(), tooltip);
  // A strategy without a help text of its own shows none.
  mode->addItem(QStringLiteral("x"), QStringLiteral("other"));
  // addItem() appends, so index 2 is the new entry after accuracy and balanced. Its key "other"
  // has no help text, and the help must go empty rather than keep the previous strategy's words.
  mode->setCurrentIndex(2);
  EXPECT_TRUE(window->scan_page().mode_help().isEmpty());
  // Values outside 55 to 92 are clamped. The last one, 200, ends at 92, and that is what the label
  // shows after the loop; the 10 set below ends at 55.
  for (int value : {10, 55, 92, 200}) window->scan_page().set_threshold(value);
  EXPECT_EQ(window->scan_page().threshold_text(), QStringLiteral("92%"));
  window->scan_page().set_threshold(10);
  EXPECT_EQ(window->scan_page().threshold_text(), QStringLiteral("55%"));
}

class SettingsPage : public WindowFixture {};

TEST_F(SettingsPage, BuiltFromTheStore) {
  make_window();
  // The order matters: the theme box comes first and the strategy box second. The checks below,
  // and the test for an unknown mode, pick them by index.
  const QList<QComboBox*> boxes = window->settings_page().findChildren<QComboBox*>();
  ASSERT_EQ(boxes.size(), 2);
  QComboBox* theme = boxes[0];
  EXPECT_EQ(theme->count(), 2);
  // The type is checked on its own because toBool() also converts text: an entry holding the
  // string "false" would pass the value checks below.
  EXPECT_EQ(theme->itemData(0).typeId(), QMetaType::Bool);
  EXPECT_FALSE(theme->itemData(0).toBool());
  EXPECT_TRUE(theme->itemData(1).toBool());
  EXPECT_EQ(boxes[1]->itemData(1).toString(), QStringLiteral("balanced"));
  EXPECT_TRUE(window->settings_page().chosen().scan.high_precision);
  EXPECT_TRUE(window->settings_page().chosen().privacy);
  EXPECT_EQ(window->settings_page().chosen().scan.max_results, 200);
  EXPECT_EQ(window->settings_page().status(), QStringLiteral("设置尚未修改"));
  edit_settings(window->settings_page(), [](auto& p) { p.scan.threshold = korvel::app::threshold_fraction(55); });
  EXPECT_EQ(window->settings_page().threshold_text(), QStringLiteral("55%"));

  // isVisible() is false for every widget of a window that is not shown. The window and its
  // settings page must be up first, or the check that the spin box is hidden would prove nothing.
  window->show();
  window->show_page(2);
  window->resize(1050, 680);
  QApplication::processEvents();
  auto* max_results = window->settings_page().findChild<QSpinBox*>();
  ASSERT_NE(max_results, nullptr);
  EXPECT_FALSE(max_results->isVisible());
  // A widget without a parent is a window of its own. The hidden spin box must belong to the page,
  // or showing it would open a separate window.
  EXPECT_FALSE(max_results->isWindow());
  auto* scroll = window->settings_page().findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_GE(scroll->width(), 360);
}

TEST_F(SettingsPage, UnknownStoredModeSelectsAccuracy) {
  // "local" is a mode the window does not offer. Both pages must settle on accuracy instead of
  // showing an empty selection.
  QSettings(QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_ORGANIZATION),
            QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_APPLICATION))
      .setValue(QStringLiteral("mode"), QStringLiteral("local"));
  make_window();
  EXPECT_EQ(window->settings_page().findChildren<QComboBox*>()[1]->currentText(), QStringLiteral("准确优先（默认，严格确认）"));
  EXPECT_EQ(korvel::app::strategy_key(window->settings_page().chosen().scan.mode), QStringLiteral("accuracy"));
  EXPECT_EQ(korvel::app::strategy_key(window->scan_page().choices().mode), QStringLiteral("accuracy"));
}

// The two looks, seen on the rendered window.
QColor pixel_at(QWidget* widget, QPoint where) {
  // grab() draws at the screen's device pixel ratio while `where` is in logical pixels. At a ratio
  // of 2 the point (100, 3) is read at (200, 6).
  const QImage image = widget->grab().toImage();
  return image.pixelColor(where * image.devicePixelRatio());
}

TEST_F(Frame, LooksOfTheTwoSheets) {
  make_window();
  window->show();
  QApplication::processEvents();
  // Light: the primary button is filled with its own blue.
  auto* button = button_named(&window->scan_page(), QStringLiteral("本地上传文件 / 图片"));
  // Three pixels below the top edge is inside the fill but above the centred label, so no letter
  // can change the colour that is read.
  EXPECT_EQ(pixel_at(button, QPoint(button->width() / 2, 3)), QColor(0x21, 0x76, 0xd2));
  // Light: a checked navigation button has no left border of its own.
  QPushButton* nav = nav_buttons(window.get())[0];
  EXPECT_EQ(pixel_at(nav, QPoint(1, nav->height() / 2)), QColor(0xd9, 0xe8, 0xfa));
  window->toggle_theme();
  QApplication::processEvents();
  // The same point at x = 1 now has a different colour from the button's middle: the dark sheet
  // draws a left border on the checked button, where the light one shows plain background.
  EXPECT_EQ(pixel_at(nav, QPoint(1, nav->height() / 2)), QColor(0x40, 0x96, 0xff));
  EXPECT_EQ(pixel_at(nav, QPoint(nav->width() / 2, nav->height() / 2)), QColor(0x17, 0x36, 0x5e));
  auto* sidebar = window->findChild<QFrame*>(QStringLiteral("sidebar"));
  EXPECT_EQ(pixel_at(sidebar, QPoint(100, sidebar->height() - 200)), QColor(0x0b, 0x17, 0x29));
}

// A check box must show its box whether ticked or not, in both looks: the
// unticked box stands out from the page, and ticking it changes it visibly.
TEST_F(Frame, CheckBoxesShowTheirBoxInBothThemes) {
  make_window();
  window->show();
  QApplication::processEvents();
  QCheckBox* box = nullptr;
  for (QCheckBox* candidate : window->scan_page().findChildren<QCheckBox*>()) {
    if (candidate->text() == QStringLiteral("单张图片内部局部复制查重")) box = candidate;
  }
  ASSERT_NE(box, nullptr);
  // Sum of the three channel differences, from 0 for equal colours to 765 for black against white.
  const auto distance = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  };
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // toggle_theme() flips whatever is active, so it is called just when the look differs from the
    // wanted one.
    if (window->dark != dark) window->toggle_theme();
    QApplication::processEvents();
    QStyleOptionButton option;
    // initFrom() copies the box's rectangle, state and palette. The style needs them to place the
    // indicator as it is drawn under the sheet now in force, so this is redone for each look.
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    ASSERT_FALSE(indicator.isEmpty());
    const auto look = [&](bool ticked) {
      box->setChecked(ticked);
      QApplication::processEvents();
      // One fixed format for both drawings, so that their pixels can be compared directly.
      return box->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    const QImage unticked = look(false);
    const QImage ticked = look(true);
    box->setChecked(true);
    const qreal ratio = unticked.devicePixelRatio();
    // The page colour is read two pixels from the right edge at mid-height, away from the
    // indicator on the left, and from the unticked drawing.
    const QColor page = unticked.pixelColor(int((box->width() - 2) * ratio), int(box->height() / 2 * ratio));
    int strongest = 0, changed = 0;
    // The bounds are inclusive because QRect::bottom() and right() name the last row and column
    // inside the rectangle.
    for (int y = int(indicator.top() * ratio); y <= int(indicator.bottom() * ratio); ++y) {
      for (int x = int(indicator.left() * ratio); x <= int(indicator.right() * ratio); ++x) {
        strongest = std::max(strongest, distance(unticked.pixelColor(x, y), page));
        // The comparison adds 1 for each pixel that changed by more than 90 in all. Differences of
        // 40, 30 and 25 make 95 and count; 30 in each channel makes 90 and does not.
        changed += distance(unticked.pixelColor(x, y), ticked.pixelColor(x, y)) > 90;
      }
    }
    // One pixel that stands out is enough here, so a thin border passes, while the tick has to
    // change at least 12 pixels.
    EXPECT_GE(strongest, 150) << "the unticked box's edge against " << page.name().toStdString();
    EXPECT_GE(changed, 12) << "ticking shows";
  }
}

// A disabled button must not look like one that takes clicks: the main
// action during a scan, an ordinary button and a destructive one, in both looks.
TEST_F(Frame, DisabledButtonsLookDisabledInBothThemes) {
  make_window();
  window->show();
  QApplication::processEvents();
  // Counts the pixels whose red exceeds both green and blue by more than 60. (200, 60, 50) counts;
  // (200, 150, 50) does not, as 200 is not above 210.
  const auto reddish = [](const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        count += c.red() > c.green() + 60 && c.red() > c.blue() + 60;
      }
    return count;
  };
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    if (window->dark != dark) window->toggle_theme();
    QApplication::processEvents();
    for (QPushButton* button : {button_named(&window->scan_page(), QStringLiteral("开始本地查重")),
                                button_named(&window->scan_page(), QStringLiteral("导入文件夹")),
                                button_named(&window->scan_page(), QStringLiteral("全部清空"))}) {
      SCOPED_TRACE(button->text().toStdString());
      // Scan state may have left the button either way, so the enabled drawing is taken from a
      // state set here.
      button->setEnabled(true);
      const QPoint inside(button->width() / 2, 3);
      const QColor enabled = pixel_at(button, inside);
      const QImage enabled_image = button->grab().toImage();
      button->setEnabled(false);
      const QColor disabled = pixel_at(button, inside);
      const QImage disabled_image = button->grab().toImage();
      button->setEnabled(true);
      const int distance = std::abs(enabled.red() - disabled.red()) + std::abs(enabled.green() - disabled.green()) +
                           std::abs(enabled.blue() - disabled.blue());
      // The distance is the sum over three channels, so a shift of 8 in each is just enough.
      EXPECT_GE(distance, 24) << "background " << enabled.name().toStdString() << " vs " << disabled.name().toStdString();
      // A drawing that has no reddish pixels when enabled says nothing about losing them, so the
      // check applies just where the enabled button shows some.
      if (button->text() == QStringLiteral("全部清空") && reddish(enabled_image) > 0) {
        EXPECT_EQ(reddish(disabled_image), 0) << "the warning colour goes with the enabled state";
      }
    }
  }
}

}  // namespace
