#pragma once
// Helpers of the window tests: the process's private folders, a fresh empty
// preference store per test, scripted answers to the window's prompts, and
// small files.
#include <gtest/gtest.h>

#include <QString>

#include <ostream>
#include <QStringList>
#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/app/main_window.hpp"
#include "korvel/app/prompts.hpp"
#include "korvel/app/results_page.hpp"
#include "korvel/app/scan_page.hpp"
#include "korvel/app/settings_page.hpp"

class QPushButton;

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace korvel::testing::app {

void set_private_root(const std::filesystem::path& root);
const std::filesystem::path& private_root();

QString qpath(const std::filesystem::path& path);
std::filesystem::path fspath(const QString& text);
// Writes `bytes` to `path` (parent folders created).
void write_file(const std::filesystem::path& path, const std::string& bytes = "x");

// Points the native preference store at a new empty folder for the rest of
// the test; returns that folder.
std::filesystem::path fresh_native_store();
// Points the native store below a regular file, where nothing can be written.
void unwritable_native_store();
// The native store's file in the current store folder.
std::filesystem::path native_store_file();

// The push button of `root`'s tree labelled `text`; null when there is none.
QPushButton* button_named(const QWidget* root, const QString& text);
// The sidebar's navigation buttons, in order.
std::vector<QPushButton*> nav_buttons(const QWidget* window);
// Edits the settings page's choices as a user would, one field at a time.
void edit_settings(korvel::app::SettingsPage& page,
                   const std::function<void(korvel::app::SettingsPage::Preferences&)>& edit);

struct Prompt {
  std::string kind;  // "information", "warning", "critical", "question"
  QString title;
  QString text;
};

// Records every box; dialogs are answered by `on_dialog` (default: rejected).
class ScriptedPrompts : public korvel::app::Prompts {
 public:
  void information(QWidget*, const QString& title, const QString& text) override;
  void warning(QWidget*, const QString& title, const QString& text) override;
  void critical(QWidget*, const QString& title, const QString& text) override;
  int exec_dialog(QDialog& dialog) override;
  // Recorded as a box of kind "question"; answered by `on_question` (default: yes).
  bool question(QWidget*, const QString& title, const QString& text) override;
  QString save_file_name(QWidget*, const QString& caption, const QString& suggested, const QString& filter) override;

  std::vector<Prompt> boxes;
  std::function<int(QDialog&)> on_dialog;
  std::function<bool()> on_question;
  int dialogs = 0;
  // Answers of the save dialog (default: cancelled) and what it was asked.
  std::function<QString()> on_save;
  std::vector<QStringList> save_requests;  // caption, suggested name, filter
};

// A window built on a fresh empty store, with scripted prompts.
struct WindowFixture : ::testing::Test {
  void SetUp() override;
  void TearDown() override;
  void make_window();

  std::filesystem::path store_folder;
  std::unique_ptr<korvel::app::MainWindow> window;
  std::shared_ptr<ScriptedPrompts> prompts;
  QTemporaryDir files;
};

}  // namespace korvel::testing::app
