// Pictures of the window in both themes, taken from a real X server (run by
// ctest under Xvfb; skipped on other platforms). They are kept in the folder
// named by KORVEL_SCREENSHOT_DIR for people to look at; the checks below make
// sure they show the window in the intended theme.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "app/support/app_fixture.hpp"
#include "app/support/settled_grab.hpp"
#include "korvel/app/main_window.hpp"

namespace {

using namespace korvel::testing::app;

class OnXServer : public WindowFixture {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server";
    WindowFixture::SetUp();
    out = qEnvironmentVariable("KORVEL_SCREENSHOT_DIR", files.path());
    QDir().mkpath(out);
  }
  QImage shoot(const QString& name) {
    QApplication::processEvents();
    QImage image = settled_grab([&] { return window->screen()->grabWindow(window->winId()).toImage(); });
    EXPECT_TRUE(image.save(QDir(out).filePath(name)));
    return image;
  }
  QString out;
};

TEST_F(OnXServer, WindowInBothThemes) {
  make_window();
  const auto root = fspath(files.path());
  for (const char* name : {"figure-1.png", "supplement.pdf", "blots.tif"}) write_file(root / name);
  std::filesystem::create_directories(root / "raw-images");
  window->add_paths({qpath(root / "figure-1.png"), qpath(root / "supplement.pdf"), qpath(root / "blots.tif"),
                     qpath(root / "raw-images")});
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

  struct Look {
    bool dark;
    QColor page, sidebar;
  };
  for (const Look& look : {Look{false, QColor(0xf4, 0xf7, 0xfb), QColor(0xea, 0xf0, 0xf8)},
                           Look{true, QColor(0x08, 0x11, 0x1f), QColor(0x0b, 0x17, 0x29)}}) {
    if (window->dark != look.dark) window->toggle_theme();
    const QString theme = look.dark ? QStringLiteral("dark") : QStringLiteral("light");
    window->show_page(0);
    const QImage scan = shoot(QStringLiteral("window-scan-%1.png").arg(theme));
    ASSERT_EQ(scan.size(), window->size() * window->devicePixelRatio());
    EXPECT_EQ(scan.pixelColor(100, scan.height() - 230), look.sidebar) << theme.toStdString();
    EXPECT_EQ(scan.pixelColor(240, scan.height() - 8), look.page) << theme.toStdString();
    window->show_page(2);
    const QImage settings = shoot(QStringLiteral("window-settings-%1.png").arg(theme));
    EXPECT_EQ(settings.pixelColor(100, settings.height() - 230), look.sidebar) << theme.toStdString();
  }
}

}  // namespace
