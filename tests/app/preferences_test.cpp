// The preference store: where it opens, and what the typed readers make of
// every form a stored value can take (typed within one run, text after a
// restart).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QCheckBox>

#include <filesystem>

#include "app/support/app_fixture.hpp"
#include "korvel/app/main_window.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvel::app::MainWindow;
using korvel::app::SettingsPage;
using namespace korvel::testing::app;
namespace mw = korvel::app::main_window;

// Builds one window per test and lets the cases change its store underneath it. The readers are
// then called directly, so no second window is needed to see a new value.
class PreferenceReaders : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    make_window();
  }
  // Writes through the window's own store object, so a value keeps its type: a bool stays a bool
  // and a list stays a list, as within one run.
  void store(const char* key, const QVariant& value) { window->settings->setValue(QString::fromLatin1(key), value); }
};

TEST_F(PreferenceReaders, BooleansAcceptTextFormsAndRejectOtherTypes) {
  // In the rows with a recognised value the fallback is the opposite of the expected result, so
  // returning the fallback cannot pass for reading the value. "maybe" is tried with both fallbacks
  // and must return whichever was given.
  const struct {
    QVariant stored;
    bool fallback;
    bool expected;
  } cases[] = {
      {QVariant(true), false, true},
      {QVariant(QStringLiteral(" Yes ")), false, true},
      {QVariant(QStringLiteral("ON")), false, true},
      {QVariant(QStringLiteral("1")), false, true},
      {QVariant(QStringLiteral("true")), false, true},
      {QVariant(QStringLiteral("")), true, false},
      {QVariant(QStringLiteral("off")), true, false},
      {QVariant(QStringLiteral("False")), true, false},
      {QVariant(QStringLiteral("0")), true, false},
      {QVariant(QStringLiteral("maybe")), true, true},
      {QVariant(QStringLiteral("maybe")), false, false},
      {QVariant(1), false, false},  // a number is not a boolean
      {QVariant(QStringList{QStringLiteral("true")}), false, false},
  };
  for (const auto& c : cases) {
    store("dark", c.stored);
    EXPECT_EQ(window->_saved_bool(QStringLiteral("dark"), c.fallback), c.expected) << c.stored.toString().toStdString();
  }
  window->settings->remove(QStringLiteral("dark"));
  // With the key removed there is nothing to read, and the fallback comes back unchanged.
  EXPECT_TRUE(window->_saved_bool(QStringLiteral("dark"), true));
}

TEST_F(PreferenceReaders, IntegersConvertClampOrFallBack) {
  // The range is 55 to 92 and the default 72. Text must be a whole number, so "60.0" gives 72,
  // while the number 60.7 is cut to 60. true counts as 1 and is raised to 55. Values too large for
  // an int, such as 2 to the power 63 or the long digit string, must end at 92 and not wrap to a
  // negative number, which would give 55.
  const struct {
    QVariant stored;
    int threshold;
  } thresholds[] = {
      {QVariant(QStringLiteral("95")), 92},   {QVariant(QStringLiteral("40")), 55},
      {QVariant(QStringLiteral(" +60 ")), 60}, {QVariant(QStringLiteral("abc")), 72},
      {QVariant(QStringLiteral("")), 72},     {QVariant(QStringLiteral("60.0")), 72},
      {QVariant(60.7), 60},                   {QVariant(-60.7), 55},
      {QVariant(80), 80},                     {QVariant(true), 55},
      {QVariant(qulonglong(1) << 63), 92},    {QVariant(QStringLiteral("99999999999999999999999")), 92},
      {QVariant(std::numeric_limits<double>::quiet_NaN()), 72},
      {QVariant(QStringList{QStringLiteral("60")}), 72},
  };
  for (const auto& c : thresholds) {
    store("threshold", c.stored);
    EXPECT_EQ(window->_saved_threshold(), c.threshold) << c.stored.toString().toStdString();
  }
  // This key has its own range, 0 to 1000: -5 is raised to 0 and 5000 lowered to 1000.
  store("max_results", QStringLiteral("-5"));
  EXPECT_EQ(window->_saved_max_results(), 0);
  store("max_results", QStringLiteral("5000"));
  EXPECT_EQ(window->_saved_max_results(), 1000);
  // A failed conversion returns the default as given, even outside the bounds.
  store("threshold", QStringLiteral("abc"));
  EXPECT_EQ(window->_saved_int(QStringLiteral("threshold"), 7, 55, 92), 7);
}

TEST_F(PreferenceReaders, ModesAreExactTexts) {
  EXPECT_EQ(window->_saved_preview_mode(), QStringLiteral("accuracy"));  // absent
  // Unlike the booleans, modes are neither trimmed nor compared without case: " balanced" and
  // "Balanced" both give accuracy, as does a number.
  const struct {
    QVariant stored;
    const char* expected;
  } cases[] = {
      {QVariant(QStringLiteral("balanced")), "balanced"}, {QVariant(QStringLiteral("Balanced")), "accuracy"},
      {QVariant(QStringLiteral(" balanced")), "accuracy"}, {QVariant(QStringLiteral("cross")), "accuracy"},
      {QVariant(QStringLiteral("")), "accuracy"},          {QVariant(42), "accuracy"},
  };
  for (const auto& c : cases) {
    store("mode", c.stored);
    EXPECT_EQ(window->_saved_preview_mode(), QString::fromLatin1(c.expected)) << c.stored.toString().toStdString();
  }
  // The static check takes a bare variant, and an invalid one, as an absent key yields, must give
  // accuracy too.
  EXPECT_EQ(MainWindow::_safe_preview_mode(QVariant()), QStringLiteral("accuracy"));
  EXPECT_EQ(MainWindow::_safe_preview_mode(QStringLiteral("balanced")), QStringLiteral("balanced"));
}

// --- opening the store ---

std::unique_ptr<QSettings> ini_at(const std::filesystem::path& file) {
  // Constructing the object writes nothing to disk, so the path may lie where no file can be
  // created. The failure shows once open_store() tries to write.
  return std::make_unique<QSettings>(qpath(file), QSettings::IniFormat);
}

class StoreOpening : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  std::filesystem::path root() const { return fspath(dir.path()); }
  std::filesystem::path blocked() const {
    // A regular file sits where a folder would be needed, so nothing can be created below it. This
    // also holds when the tests run as root, whom permission bits would not stop.
    write_file(root() / "blocker");
    return root() / "blocker" / "below";
  }
  QTemporaryDir dir;
};

TEST_F(StoreOpening, WritableNativeStoreIsKeptWithoutProbeOrFallBackFolder) {
  const auto native_file = root() / "native.ini";
  auto state = mw::open_store(ini_at(native_file), {qpath(root() / "local")});
  ASSERT_TRUE(state.writable);
  EXPECT_TRUE(state.error.isEmpty());
  EXPECT_EQ(fspath(state.settings->fileName()), native_file);
  // Whatever was written to try the store must be gone again, both from the object handed back
  // and, below, for a second reader of the same file.
  EXPECT_FALSE(state.settings->contains(QString::fromLatin1(mw::kProbeKey)));
  // The candidate folder must not even be created when the native store can be used.
  EXPECT_FALSE(std::filesystem::exists(root() / "local"));
  EXPECT_FALSE(QSettings(qpath(native_file), QSettings::IniFormat).contains(QString::fromLatin1(mw::kProbeKey)));
}

TEST_F(StoreOpening, FallsBackToTheFirstWritableCandidateSkippingEmptyDotAndRepeats) {
  const auto good = root() / "config";
  // The order is the point of this list: two entries that name no real folder, one that cannot be
  // written, the one that should be taken, and one after it that must stay untouched.
  auto state = mw::open_store(ini_at(blocked() / "native.ini"),
                              {QString(), QStringLiteral("."), qpath(blocked()), qpath(good), qpath(root() / "later")});
  ASSERT_TRUE(state.writable);
  const auto ini = good / "KorvelPreviewSettings" / "accuracy-preview-1.1.ini";
  EXPECT_EQ(fspath(state.settings->fileName()), ini);
  EXPECT_TRUE(std::filesystem::exists(ini));
  EXPECT_FALSE(state.settings->contains(QString::fromLatin1(mw::kProbeKey)));
  EXPECT_FALSE(std::filesystem::exists(root() / "later"));
  // An empty name or "." would resolve to the current directory, so a folder appearing there would
  // show that one of them had been used.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "KorvelPreviewSettings"));
}

TEST_F(StoreOpening, RespelledFoldersDoNotStopTheSearch) {
  // A link and a detour name the first folder again; after it fails, the
  // search goes on to the next different folder.
  std::filesystem::create_directories(root() / "a");
  std::filesystem::create_symlink(root() / "a", root() / "link");
  write_file(root() / "a" / "KorvelPreviewSettings");  // a file where the folder should be
  // The first three candidates are spellings of `a`. `b` is not created, so the third one leads
  // there just when its ".." is reduced as text. `c` is the one different folder left.
  auto state = mw::open_store(ini_at(blocked() / "n.ini"),
                              {qpath(root() / "a"), qpath(root() / "link"), qpath(root() / "b" / ".." / "a"),
                               qpath(root() / "c")});
  ASSERT_TRUE(state.writable);
  EXPECT_EQ(fspath(state.settings->fileName()), root() / "c" / "KorvelPreviewSettings" / "accuracy-preview-1.1.ini");
}

TEST_F(StoreOpening, NothingWritableKeepsTheNativeObjectAndSaysSo) {
  const auto native_file = blocked() / "native.ini";
  auto state = mw::open_store(ini_at(native_file), {QString(), qpath(blocked())});
  // Even without a writable place the caller gets a usable object: the native one, with `writable`
  // false and a message for the user.
  EXPECT_FALSE(state.writable);
  EXPECT_EQ(state.error, QStringLiteral("预览设置无法写入持久位置；本次修改仅在当前窗口有效。"));
  EXPECT_EQ(fspath(state.settings->fileName()), native_file);
}

TEST_F(StoreOpening, WindowUsesLocalAppDataWhenTheNativeStoreIsUnwritable) {
  unwritable_native_store();
  // Set before the window is built, because the window chooses its store while it is constructed.
  const korvel::testing::EnvironmentGuard local_app_data("LOCALAPPDATA", dir.path().toStdString());
  MainWindow window;
  EXPECT_TRUE(window.settings_writable);
  EXPECT_EQ(fspath(window.settings->fileName()), root() / "KorvelPreviewSettings" / "accuracy-preview-1.1.ini");
}

// --- a restart ---

// Values saved by one run come back with their types in the next one, although
// the store hands them back as text after a restart.
TEST(PreferenceRestart, SavedChoicesComeBackTyped) {
  fresh_native_store();
  {
    MainWindow first;
    // Each value differs from the default: light, accuracy, 72, high precision on, privacy on and
    // 200 results. A second run that fell back to defaults would therefore fail every check on
    // them.
    edit_settings(first.settings_page(), [](auto& p) {
      p.dark = true;
      p.scan.mode = korvel::app::strategy_mode(QStringLiteral("balanced"));
      p.scan.threshold = korvel::app::threshold_fraction(61);
      p.scan.high_precision = false;
      p.privacy = false;
      p.scan.max_results = 450;
    });
    first.apply_settings();
    ASSERT_TRUE(first.settings_writable);
  }
  // A new process parses the file afresh: copy it to a store folder this
  // process has never read, so nothing can come from Qt's in-memory cache.
  const auto written = native_store_file();
  ASSERT_TRUE(std::filesystem::exists(written));
  fresh_native_store();
  // copy_file() does not create folders, so the new store's folder has to exist first.
  std::filesystem::create_directories(native_store_file().parent_path());
  std::filesystem::copy_file(written, native_store_file());

  MainWindow second;
  // Text here proves that the value came through the file. A bool would mean it came from memory,
  // and the checks below would then say nothing about a restart.
  EXPECT_EQ(second.settings->value(QStringLiteral("dark")).typeId(), QMetaType::QString);  // as stored after a restart
  EXPECT_TRUE(second.dark);
  EXPECT_EQ(second.styleSheet(), QString::fromUtf8(MainWindow::DARK));
  EXPECT_EQ(second._saved_preview_mode(), QStringLiteral("balanced"));
  EXPECT_EQ(korvel::app::strategy_key(second.scan_page().choices().mode), QStringLiteral("balanced"));
  EXPECT_EQ(korvel::app::threshold_percent(second.scan_page().choices().threshold), 61);
  EXPECT_FALSE(second.scan_page().choices().high_precision);
  const SettingsPage::Preferences shown = second.settings_page().chosen();
  EXPECT_TRUE(shown.dark);
  EXPECT_EQ(korvel::app::strategy_key(shown.scan.mode), QStringLiteral("balanced"));
  EXPECT_EQ(korvel::app::threshold_percent(shown.scan.threshold), 61);
  EXPECT_FALSE(shown.scan.high_precision);
  EXPECT_FALSE(shown.privacy);
  EXPECT_EQ(shown.scan.max_results, 450);
}

}  // namespace
