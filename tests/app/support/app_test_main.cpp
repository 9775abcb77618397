// Test main of the window tests: one Qt application for the process, on the
// offscreen platform unless the caller chose one, and private user folders so
// that no test touches the real preferences, lock or temporary files and
// parallel test programs never share them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

#include "app/support/app_fixture.hpp"
#include "korvel/app/platform.hpp"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_QPA_OFFSCREEN_NO_GLX", "1", 1);
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-app-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  for (const char* sub : {"home", "config", "data", "runtime", "temp"}) std::filesystem::create_directories(root / sub);
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("TEMP", (root / "temp").c_str(), 1);
  unsetenv("LOCALAPPDATA");
  unsetenv("KORVEL_SMOKE_TEST");
  unsetenv("KORVEL_BRAND_PREVIEW");
  korvel::testing::app::set_private_root(root);

  int code = 0;
  {
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    korvel::app::platform::install_ui_fonts();
    ::testing::InitGoogleTest(&argc, argv);
    code = RUN_ALL_TESTS();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return code;
}
