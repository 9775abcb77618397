// Saving, applying and resetting the settings, the theme switch and the
// clearing of the session.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QSlider>
#include <QSpinBox>

#include <opencv2/core.hpp>

#include "app/support/app_fixture.hpp"
#include "korvel/app/main_window.hpp"
#include "korvel/matching/session_caches.hpp"

namespace {

using korvel::app::MainWindow;
using namespace korvel::testing::app;

const QString kSaved = QStringLiteral("设置已保存并立即应用，下次启动仍然有效。");
const QString kStorageError = QStringLiteral("预览设置无法写入持久位置；本次修改仅在当前窗口有效。");

class SettingsActions : public WindowFixture {
 protected:
  // The base SetUp points the preference store at a new empty folder, so the window has to be
  // built after it; built earlier, it would work on the store of the previous test.
  void SetUp() override {
    WindowFixture::SetUp();
    make_window();
  }
  // Makes the window's store unwritable (its folder becomes a file) or
  // writable again.
  void block_store(bool blocked) {
    // Only the application's own folder inside the store is replaced. With a regular file in its
    // place no settings file can be created below it, whatever rights the test user has. Anything
    // saved before is deleted too, so an unblocked store starts empty.
    const auto folder = native_store_file().parent_path();
    std::filesystem::remove_all(folder);
    if (blocked) {
      write_file(folder);
    } else {
      std::filesystem::create_directories(folder);
    }
  }
  // Changes only what the settings page shows; the scan page and the store keep their old values
  // until apply_settings runs. Privacy and the result limit are not parameters, so they keep what
  // the page had.
  void choose(bool dark, const char* strategy, int percent, bool high_precision) {
    edit_settings(window->settings_page(), [&](auto& p) {
      p.dark = dark;
      p.scan.mode = korvel::app::strategy_mode(QString::fromLatin1(strategy));
      p.scan.threshold = korvel::app::threshold_fraction(percent);
      p.scan.high_precision = high_precision;
    });
  }
};

TEST_F(SettingsActions, ApplySavesSixTypedKeysAndAppliesThemAtOnce) {
  // Five of the six preferences are moved off the defaults (light, accuracy, 72, high precision
  // on, privacy on), so a check cannot pass just because nothing was applied. The result limit
  // stays at its default to show that an unchanged value is written as well.
  choose(true, "balanced", 64, false);
  edit_settings(window->settings_page(), [](auto& p) { p.privacy = false; });
  window->apply_settings();
  EXPECT_TRUE(window->settings_writable);
  EXPECT_EQ(window->settings_page().status(), kSaved);
  EXPECT_EQ(window->styleSheet(), QString::fromUtf8(MainWindow::DARK));
  EXPECT_EQ(korvel::app::strategy_key(window->scan_page().choices().mode), QStringLiteral("balanced"));
  EXPECT_TRUE(window->scan_page().mode_help().startsWith(QStringLiteral("平衡复核")));
  EXPECT_EQ(korvel::app::threshold_percent(window->scan_page().choices().threshold), 64);
  EXPECT_EQ(window->scan_page().threshold_text(), QStringLiteral("64%"));
  EXPECT_FALSE(window->scan_page().choices().high_precision);

  // Opening the file by its path leaves out the fallback locations QSettings searches for an
  // organization and application, so the count of six covers this file alone. The values are
  // compared as text, which pins their spelling: "true" and not "1", "64" and not a fraction.
  QSettings reread(qpath(native_store_file()), QSettings::IniFormat);
  EXPECT_EQ(reread.allKeys().size(), 6);
  EXPECT_EQ(reread.value(QStringLiteral("dark")).toString(), QStringLiteral("true"));
  EXPECT_EQ(reread.value(QStringLiteral("mode")).toString(), QStringLiteral("balanced"));
  EXPECT_EQ(reread.value(QStringLiteral("threshold")).toString(), QStringLiteral("64"));
  EXPECT_EQ(reread.value(QStringLiteral("high_precision")).toString(), QStringLiteral("false"));
  EXPECT_EQ(reread.value(QStringLiteral("privacy_mode")).toString(), QStringLiteral("false"));
  EXPECT_EQ(reread.value(QStringLiteral("max_results")).toString(), QStringLiteral("200"));
}

TEST_F(SettingsActions, UnwritableStoreStillAppliesAndSaysSoUntilItWorksAgain) {
  // The store is blocked after the window was built, so the failure is first met in
  // apply_settings.
  block_store(true);
  choose(true, "balanced", 80, false);
  window->apply_settings();
  EXPECT_FALSE(window->settings_writable);
  EXPECT_EQ(window->settings_page().status(), kStorageError);
  EXPECT_EQ(window->settings_storage_error, kStorageError);
  EXPECT_EQ(window->styleSheet(), QString::fromUtf8(MainWindow::DARK));
  EXPECT_EQ(korvel::app::threshold_percent(window->scan_page().choices().threshold), 80);
  EXPECT_EQ(korvel::app::strategy_key(window->scan_page().choices().mode), QStringLiteral("balanced"));

  // With the store still blocked, a reset changes the window back to the light theme but must not
  // claim to have saved; its message differs from the one in ResetRestoresDefaultsEverywhere.
  window->reset_settings();
  EXPECT_EQ(window->settings_page().status(), QStringLiteral("已恢复本窗口默认值但未保存。"));
  EXPECT_EQ(window->styleSheet(), QString::fromUtf8(MainWindow::LIGHT));

  block_store(false);
  // Applying tries the store again instead of relying on the earlier failure, so settings_writable
  // can go back to true in the same window.
  window->apply_settings();
  EXPECT_TRUE(window->settings_writable);
  EXPECT_EQ(window->settings_page().status(), kSaved);
  // A text in settings_storage_error therefore does not mean that the store fails now;
  // settings_writable tells that.
  EXPECT_EQ(window->settings_storage_error, kStorageError);  // kept, not shown
}

TEST_F(SettingsActions, ResetRestoresDefaultsEverywhere) {
  choose(true, "balanced", 90, false);
  // This second edit starts from what choose() left on the page, so all six preferences are off
  // their defaults before they are applied.
  edit_settings(window->settings_page(), [](auto& p) {
    p.privacy = false;
    p.scan.max_results = 7;
  });
  window->apply_settings();
  window->reset_settings();
  EXPECT_EQ(window->settings_page().status(), QStringLiteral("已恢复并保存默认设置。"));
  // The defaults are checked on the settings page, on the scan page and in the window itself,
  // because a reset that misses one of them would leave the parts disagreeing.
  EXPECT_EQ(int(window->settings_page().chosen().dark), 0);
  EXPECT_EQ(window->settings_page().threshold_text(), QStringLiteral("72%"));
  EXPECT_EQ(korvel::app::threshold_percent(window->scan_page().choices().threshold), 72);
  EXPECT_EQ(korvel::app::strategy_key(window->scan_page().choices().mode), QStringLiteral("accuracy"));
  EXPECT_TRUE(window->scan_page().choices().high_precision);
  EXPECT_TRUE(window->settings_page().chosen().privacy);
  EXPECT_EQ(window->settings_page().chosen().scan.max_results, 200);
  EXPECT_EQ(window->_saved_max_results(), 200);
  EXPECT_FALSE(window->dark);
}

TEST_F(SettingsActions, StrategyWithoutAnItemMovesTheScanPageToItsFirst) {
  // The scan page is first moved away from accuracy; otherwise the final check would also hold if
  // applying had left the page alone.
  window->scan_page().set_mode(QStringLiteral("balanced"));
  // The strategy box is found by position, as the second combo box in the settings page's tree; a
  // combo box added before it shifts the index. Item 2 is the new entry as long as the page brings
  // two strategies of its own.
  auto* strategy = window->settings_page().findChildren<QComboBox*>()[1];
  strategy->addItem(QStringLiteral("其他"), QStringLiteral("other"));
  strategy->setCurrentIndex(2);
  window->apply_settings();
  EXPECT_EQ(korvel::app::strategy_key(window->scan_page().choices().mode), QStringLiteral("accuracy"));
}

TEST_F(SettingsActions, ThemeToggleStoresOnlyTheThemeAndLeavesTheStatus) {
  edit_settings(window->settings_page(), [](auto& p) { p.scan.threshold = korvel::app::threshold_fraction(60); });  // not applied by the toggle
  window->toggle_theme();
  EXPECT_TRUE(window->dark);
  EXPECT_EQ(window->styleSheet(), QString::fromUtf8(MainWindow::DARK));
  EXPECT_EQ(int(window->settings_page().chosen().dark), 1);
  EXPECT_EQ(QSettings(qpath(native_store_file()), QSettings::IniFormat).value(QStringLiteral("dark")).toString(),
            QStringLiteral("true"));
  window->toggle_theme();
  EXPECT_FALSE(window->dark);
  EXPECT_EQ(window->styleSheet(), QString::fromUtf8(MainWindow::LIGHT));
  EXPECT_EQ(int(window->settings_page().chosen().dark), 0);
  EXPECT_EQ(window->settings_page().status(), QStringLiteral("设置尚未修改"));
  // The settings page shows 60 by now, but the scan page keeps 72: a theme switch must not carry
  // over edits that were not applied.
  EXPECT_EQ(korvel::app::threshold_percent(window->scan_page().choices().threshold), 72);
  QSettings reread(qpath(native_store_file()), QSettings::IniFormat);
  // One key in the file shows that neither building the window nor toggling stores the other
  // preferences. Saving all of them here would make the pending 60 permanent.
  EXPECT_EQ(reread.allKeys(), QStringList{QStringLiteral("dark")});
  EXPECT_EQ(reread.value(QStringLiteral("dark")).toString(), QStringLiteral("false"));
}

TEST_F(SettingsActions, ClearingDropsTheTaskAndEveryImageCache) {
  const auto folder = fspath(files.path()) / "figures";
  std::filesystem::create_directories(folder);
  window->add_paths({qpath(folder)});
  ASSERT_EQ(window->paths.size(), 1);
  // Keeping the old list alive also keeps its address in use, so the pointer comparison below
  // cannot be fooled by a new list placed at the same address.
  const korvel::app::MatchList before = window->matches;
  edit_settings(window->settings_page(), [](auto& p) { p.scan.threshold = korvel::app::threshold_fraction(60); });

  window->clear_session_data();
  // No scan session holds anything derived from images (see the real scan's check).
  EXPECT_EQ(korvel::matching::SessionCaches::live_entries(), 0u);
  EXPECT_TRUE(window->paths.isEmpty());
  EXPECT_EQ(window->scan_page().listed_inputs().size(), 0);
  EXPECT_EQ(window->scan_page().input_summary(), QStringLiteral("尚未选择文件"));
  EXPECT_TRUE(window->items->empty());
  EXPECT_TRUE(window->matches->empty());
  EXPECT_NE(window->matches.get(), before.get());  // a new list, the old one untouched
  EXPECT_EQ(window->last_reports, nullptr);
  EXPECT_EQ(window->settings_page().status(), QStringLiteral("当前会话敏感数据已清除。"));
  // Choices and preferences stay.
  EXPECT_EQ(korvel::app::threshold_percent(window->settings_page().chosen().scan.threshold), 60);
  // Clearing forgets the path in the window; the user's folder on disk must stay.
  EXPECT_TRUE(std::filesystem::exists(folder));

  window->clear_session_data();  // nothing loaded: every step runs again
  EXPECT_EQ(window->settings_page().status(), QStringLiteral("当前会话敏感数据已清除。"));
}

// A scan that was running when the session was cleared must not bring the
// cleared inputs' results back when it ends.
TEST_F(SettingsActions, ClearingDuringAScanDiscardsThatScansResults) {
  // The test drives the session directly and plays the scan's part itself, so the clearing falls
  // between begin and end without any timing.
  auto& session = window->task_session;
  const auto cleared_scan = session.begin_scan();
  EXPECT_TRUE(session.owns(cleared_scan));
  window->clear_session_data();
  // Clearing does not stop the scan. It counts as running until end_scan is called with its own
  // token, even though that token no longer owns any results.
  EXPECT_TRUE(session.scan_running());
  EXPECT_TRUE(session.running_scan_discarded());
  EXPECT_FALSE(session.owns(cleared_scan));
  // A second clearing must not hand the results back, as a flag that is flipped would.
  window->clear_session_data();
  EXPECT_FALSE(session.owns(cleared_scan));
  session.end_scan(cleared_scan);
  EXPECT_FALSE(session.scan_running());

  // A scan started after the clearing owns its results; a later one does too.
  const auto next = session.begin_scan();
  EXPECT_TRUE(session.owns(next));
  EXPECT_FALSE(session.running_scan_discarded());
  session.end_scan(next);
  EXPECT_TRUE(session.owns(session.begin_scan()));
}

}  // namespace
