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
#include <QTest>

#include "app/support/app_fixture.hpp"
#include "korvel/app/main_window.hpp"

namespace {

using korvel::app::MainWindow;
using namespace korvel::testing::app;

std::vector<bool> checked(const MainWindow& w) {
  std::vector<bool> out;
  for (const QPushButton* b : w.nav_buttons) out.push_back(b->isChecked());
  return out;
}

class Frame : public WindowFixture {};

TEST_F(Frame, TitleSizesSidebarAndVersion) {
  make_window();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Korvel 1.6.7 · 科研图片查重"));
  EXPECT_EQ(window->size(), QSize(1320, 820));
  EXPECT_EQ(window->minimumSize(), QSize(1050, 680));
  EXPECT_EQ(window->preview_version_label->text(), QStringLiteral("版本 1.6.7"));
  EXPECT_FALSE(window->windowIcon().isNull());
  auto* sidebar = window->findChild<QFrame*>(QStringLiteral("sidebar"));
  ASSERT_NE(sidebar, nullptr);
  window->show();
  window->resize(1800, 1000);
  QApplication::processEvents();
  EXPECT_EQ(sidebar->width(), 230);
  window->resize(400, 300);
  QApplication::processEvents();
  EXPECT_EQ(window->size(), QSize(1050, 680));
  EXPECT_EQ(sidebar->width(), 230);
}

TEST_F(Frame, NavigationChecksOnlyTheShownPage) {
  make_window();
  ASSERT_EQ(window->nav_buttons.size(), 3u);
  EXPECT_EQ(window->nav_buttons[0]->text(), QStringLiteral("◈  开始查重"));
  EXPECT_EQ(window->nav_buttons[1]->text(), QStringLiteral("▦  结果与报告"));
  EXPECT_EQ(window->nav_buttons[2]->text(), QStringLiteral("⌾  隐私与设置"));
  EXPECT_EQ(window->pages->count(), 3);
  EXPECT_EQ(window->pages->currentIndex(), 0);
  EXPECT_EQ(checked(*window), (std::vector<bool>{true, false, false}));
  window->nav_buttons[1]->click();
  EXPECT_EQ(window->pages->currentIndex(), 1);
  EXPECT_EQ(checked(*window), (std::vector<bool>{false, true, false}));
  window->nav_buttons[1]->click();  // Qt unchecks first; the page switch checks it again
  EXPECT_EQ(window->pages->currentIndex(), 1);
  EXPECT_EQ(checked(*window), (std::vector<bool>{false, true, false}));
  window->_show_page(2);
  EXPECT_EQ(checked(*window), (std::vector<bool>{false, false, true}));
  window->_show_page(0);
  EXPECT_EQ(checked(*window), (std::vector<bool>{true, false, false}));
}

TEST_F(Frame, SavedThemeChoosesTheSheet) {
  const struct {
    QVariant stored;
    bool dark;
  } cases[] = {{QVariant(true), true}, {QVariant(QStringLiteral("yes")), true}, {QVariant(false), false},
               {QVariant(QStringLiteral("maybe")), false}, {QVariant(), false}};
  for (const auto& c : cases) {
    fresh_native_store();
    if (c.stored.isValid()) {
      QSettings(QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_ORGANIZATION),
                QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_APPLICATION))
          .setValue(QStringLiteral("dark"), c.stored);
    }
    MainWindow w;
    EXPECT_EQ(w.dark, c.dark) << c.stored.toString().toStdString();
    EXPECT_EQ(w.styleSheet(), QString::fromUtf8(c.dark ? MainWindow::DARK : MainWindow::LIGHT));
    EXPECT_EQ(w.settings_theme->currentText(), c.dark ? QStringLiteral("暗色") : QStringLiteral("亮色（推荐）"));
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
  EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
  // The picture is large enough for the mark's rectangle.
  const QPixmap brand(korvel::app::brand_assets() + QStringLiteral("/brand.png"));
  EXPECT_GE(brand.width(), 777);
  EXPECT_GE(brand.height(), 791);
  EXPECT_TRUE(korvel::app::main_window::brand_mark_pixmap(files.filePath(QStringLiteral("none.png"))).isNull());
}

class ScanPage : public WindowFixture {};

TEST_F(ScanPage, DefaultsWithoutSavedPreferences) {
  make_window();
  EXPECT_EQ(window->mode->currentText(), QStringLiteral("准确优先（默认，严格确认）"));
  EXPECT_EQ(window->mode_help->text(),
            QStringLiteral("准确优先：默认采用严格多证据确认，优先避免将文字、标尺或普通相似图误判为重复。"));
  EXPECT_EQ(window->threshold->value(), 72);
  EXPECT_EQ(window->threshold_label->text(), QStringLiteral("72%"));
  EXPECT_TRUE(window->precision->isChecked());
  EXPECT_TRUE(window->internal_check->isChecked());
  EXPECT_TRUE(window->cross_check->isChecked());
  EXPECT_TRUE(window->progress->isHidden());
  EXPECT_EQ(window->input_summary->text(), QStringLiteral("尚未选择文件"));
  EXPECT_EQ(window->status->text(), QStringLiteral("等待导入文件"));
  EXPECT_EQ(window->scan_button->text(), QStringLiteral("开始本地查重"));
  EXPECT_EQ(window->scan_button->objectName(), QStringLiteral("primary"));
  EXPECT_TRUE(window->scan_button->isEnabled());
  EXPECT_EQ(window->clear_button->objectName(), QStringLiteral("danger"));
  EXPECT_EQ(window->files_button->objectName(), QStringLiteral("primary"));
}

TEST_F(ScanPage, SavedChoicesOpenTheirOwnWay) {
  QSettings native(QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_ORGANIZATION),
                   QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_APPLICATION));
  native.setValue(QStringLiteral("mode"), QStringLiteral("balanced"));
  native.setValue(QStringLiteral("threshold"), QStringLiteral("90"));
  native.setValue(QStringLiteral("high_precision"), QStringLiteral("false"));
  native.sync();
  make_window();
  EXPECT_EQ(window->mode->currentIndex(), 1);
  EXPECT_EQ(window->mode_help->text(),
            QStringLiteral("平衡复核：扩大待复查候选，适合人工进一步检查；该模式的候选不应直接视为自动确认结论。"));
  EXPECT_EQ(window->threshold_label->text(), QStringLiteral("90%"));
  EXPECT_FALSE(window->precision->isChecked());
  EXPECT_EQ(window->settings_mode->currentIndex(), 1);
  EXPECT_EQ(window->settings_threshold->value(), 90);
  EXPECT_EQ(window->settings_threshold_label->text(), QStringLiteral("90%"));
}

TEST_F(ScanPage, StrategyHelpAndThresholdLabelFollowTheControls) {
  make_window();
  const QString tooltip = window->mode->toolTip();
  window->mode->setCurrentIndex(1);
  EXPECT_TRUE(window->mode_help->text().startsWith(QStringLiteral("平衡复核：")));
  EXPECT_EQ(window->mode->toolTip(), tooltip);
  window->mode->addItem(QStringLiteral("x"), QStringLiteral("other"));
  window->mode->setCurrentIndex(2);
  EXPECT_TRUE(window->mode_help->text().isEmpty());
  for (int value : {10, 55, 92, 200}) window->threshold->setValue(value);
  EXPECT_EQ(window->threshold_label->text(), QStringLiteral("92%"));
  window->threshold->setValue(10);
  EXPECT_EQ(window->threshold_label->text(), QStringLiteral("55%"));
}

class SettingsPage : public WindowFixture {};

TEST_F(SettingsPage, BuiltFromTheStore) {
  make_window();
  EXPECT_EQ(window->settings_theme->count(), 2);
  EXPECT_EQ(window->settings_theme->itemData(0).typeId(), QMetaType::Bool);
  EXPECT_FALSE(window->settings_theme->itemData(0).toBool());
  EXPECT_TRUE(window->settings_theme->itemData(1).toBool());
  EXPECT_EQ(window->settings_mode->itemData(1).toString(), QStringLiteral("balanced"));
  EXPECT_TRUE(window->settings_precision->isChecked());
  EXPECT_TRUE(window->settings_privacy->isChecked());
  EXPECT_EQ(window->settings_max_results->value(), 200);
  EXPECT_EQ(window->settings_status->text(), QStringLiteral("设置尚未修改"));
  window->settings_threshold->setValue(55);
  EXPECT_EQ(window->settings_threshold_label->text(), QStringLiteral("55%"));

  window->show();
  window->_show_page(2);
  window->resize(1050, 680);
  QApplication::processEvents();
  EXPECT_FALSE(window->settings_max_results->isVisible());
  EXPECT_FALSE(window->settings_max_results->isWindow());
  auto* scroll = window->pages->widget(2)->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_GE(scroll->width(), 360);
}

TEST_F(SettingsPage, UnknownStoredModeSelectsAccuracy) {
  QSettings(QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_ORGANIZATION),
            QString::fromLatin1(MainWindow::PREVIEW_SETTINGS_APPLICATION))
      .setValue(QStringLiteral("mode"), QStringLiteral("local"));
  make_window();
  EXPECT_EQ(window->settings_mode->currentText(), QStringLiteral("准确优先（默认，严格确认）"));
  EXPECT_EQ(window->mode->currentIndex(), 0);
}

// The two looks, seen on the rendered window.
QColor pixel_at(QWidget* widget, QPoint where) {
  const QImage image = widget->grab().toImage();
  return image.pixelColor(where * image.devicePixelRatio());
}

TEST_F(Frame, LooksOfTheTwoSheets) {
  make_window();
  window->show();
  QApplication::processEvents();
  // Light: the primary button is filled with its own blue.
  auto* button = window->files_button;
  EXPECT_EQ(pixel_at(button, QPoint(button->width() / 2, 3)), QColor(0x21, 0x76, 0xd2));
  // Light: a checked navigation button has no left border of its own.
  QPushButton* nav = window->nav_buttons[0];
  EXPECT_EQ(pixel_at(nav, QPoint(1, nav->height() / 2)), QColor(0xd9, 0xe8, 0xfa));
  window->_toggle_theme();
  QApplication::processEvents();
  EXPECT_EQ(pixel_at(nav, QPoint(1, nav->height() / 2)), QColor(0x40, 0x96, 0xff));
  EXPECT_EQ(pixel_at(nav, QPoint(nav->width() / 2, nav->height() / 2)), QColor(0x17, 0x36, 0x5e));
  auto* sidebar = window->findChild<QFrame*>(QStringLiteral("sidebar"));
  EXPECT_EQ(pixel_at(sidebar, QPoint(100, sidebar->height() - 200)), QColor(0x0b, 0x17, 0x29));
}

// A disabled button must not look like one that takes clicks: the main
// action during a scan, an ordinary button and a destructive one, in both looks.
TEST_F(Frame, DisabledButtonsLookDisabledInBothThemes) {
  make_window();
  window->show();
  QApplication::processEvents();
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
    if (window->dark != dark) window->_toggle_theme();
    QApplication::processEvents();
    for (QPushButton* button : {window->scan_button, window->folder_button, window->clear_button}) {
      SCOPED_TRACE(button->text().toStdString());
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
      EXPECT_GE(distance, 24) << "background " << enabled.name().toStdString() << " vs " << disabled.name().toStdString();
      if (button == window->clear_button && reddish(enabled_image) > 0) {
        EXPECT_EQ(reddish(disabled_image), 0) << "the warning colour goes with the enabled state";
      }
    }
  }
}

}  // namespace
