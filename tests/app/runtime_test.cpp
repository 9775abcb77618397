// The Qt program folder set-up of a packaged build, with the platform calls
// recorded: outside a complete packaged layout it changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "korvel/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the Qt folder set-up against scripted platform calls and checks its return value, the calls
// it makes and the handle it leaves behind. Each test fills a Recorder, whose callbacks answer
// from its fields and log what they are asked to do, then passes them to the function under test.
// The callbacks hold a pointer to the Recorder, so it must outlive them, and a field changed later
// alters their answers. The resulting handle lives in a process-wide variable, which the fixture
// clears before each test. The last test uses the real platform calls instead.
struct Recorder {
  bool supports = true;
  std::vector<fs::path> folders;  // folders that exist
  bool library_loads = true;
  std::vector<std::string> calls;
  int cookie = 0;

  korvel::DllOps ops() {
    return {[this] { return supports; },
            [this](const fs::path& p) { return std::find(folders.begin(), folders.end(), p) != folders.end(); },
            [this](const fs::path& p) {
              calls.push_back("add " + p.generic_string());
              return static_cast<void*>(&cookie);
            },
            [this](const fs::path& p) -> void* {
              // Logged before the throw, so a failed load still shows up in calls.
              calls.push_back("load " + p.generic_string());
              if (!library_loads) throw std::runtime_error("The specified module could not be found.");
              return &cookie;
            }};
  }
};

class QtFolderSetUp : public ::testing::Test {
 protected:
  // A successful set-up leaves the global pointing at the cookie of a Recorder that is gone once
  // its test ends; without the reset, the nullptr checks would depend on test order.
  void SetUp() override { korvel::runtime::DLL_DIRECTORY_HANDLE = nullptr; }
  const fs::path bundle = "/app";
  const fs::path qt_bin = "/app/qt-runtime/Qt6/bin";
};

TEST_F(QtFolderSetUp, NothingHappensOutsideACompletePackagedLayout) {
  Recorder r;
  r.folders = {qt_bin};
  const auto ops = r.ops();
  // Each of the five calls breaks one condition and keeps the others met: not packaged, no bundle
  // root, an empty root, a missing folder, and a platform without support.
  EXPECT_EQ(korvel::configure_bundled_qt_dll_path(false, bundle, ops), std::nullopt);
  EXPECT_EQ(korvel::configure_bundled_qt_dll_path(true, std::nullopt, ops), std::nullopt);
  EXPECT_EQ(korvel::configure_bundled_qt_dll_path(true, fs::path(), ops), std::nullopt);
  r.folders.clear();
  EXPECT_EQ(korvel::configure_bundled_qt_dll_path(true, bundle, ops), std::nullopt);
  r.folders = {qt_bin};
  r.supports = false;
  EXPECT_EQ(korvel::configure_bundled_qt_dll_path(true, bundle, ops), std::nullopt);
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(korvel::runtime::DLL_DIRECTORY_HANDLE, nullptr);
}

TEST_F(QtFolderSetUp, CompleteLayoutRegistersTheFolderThenLoadsQtCore) {
  Recorder r;
  r.folders = {qt_bin};
  EXPECT_EQ(korvel::configure_bundled_qt_dll_path(true, bundle, r.ops()), qt_bin);
  // The order matters as much as the content: the folder has to be registered before the library
  // in it is loaded.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"add /app/qt-runtime/Qt6/bin", "load /app/qt-runtime/Qt6/bin/Qt6Core.dll"}));
  EXPECT_EQ(korvel::runtime::DLL_DIRECTORY_HANDLE, &r.cookie);
}

TEST_F(QtFolderSetUp, FailedLoadKeepsTheRegistrationAndReachesTheCaller) {
  Recorder r;
  r.folders = {qt_bin};
  r.library_loads = false;
  EXPECT_THROW(korvel::configure_bundled_qt_dll_path(true, bundle, r.ops()), std::runtime_error);
  // The load callback threw before returning anything, so this pointer can only have come from the
  // add step.
  EXPECT_EQ(korvel::runtime::DLL_DIRECTORY_HANDLE, &r.cookie);
}

// This platform's own calls: an unpackaged program is untouched.
TEST_F(QtFolderSetUp, ThisBuildIsANoOp) {
  EXPECT_EQ(korvel::configure_bundled_qt_dll_path(korvel::running_packaged(), korvel::bundle_root()), std::nullopt);
  EXPECT_EQ(korvel::runtime::DLL_DIRECTORY_HANDLE, nullptr);
#ifndef _WIN32
  EXPECT_FALSE(korvel::platform_dll_ops().platform_supports());
  EXPECT_THROW(korvel::load_library("/nowhere/Qt6Core.dll"), std::runtime_error);
  // Even a packaged layout on disk is left alone where DLL folders do not exist.
  const korvel::testing::TempDir packaged;
  const fs::path& root = packaged.path();
  fs::create_directories(root / "qt-runtime" / "Qt6" / "bin");
  // Packaged flag, root and folder are all in place here, which leaves the platform's own answer
  // as the only reason for nullopt.
  EXPECT_EQ(korvel::configure_bundled_qt_dll_path(true, root), std::nullopt);
#endif
  ASSERT_TRUE(korvel::bundle_root().has_value());
  EXPECT_TRUE(fs::is_directory(*korvel::bundle_root()));
}

}  // namespace
