/*
 * Keeps the window tests away from the user's own preferences and from dialogs that would wait for
 * a click. set_private_root has to be called first, since store folders are made below that root
 * and an empty root would put them in the working directory. A test then redirects the store,
 * builds the window and gives it the scripted prompts, whose records it reads afterwards. The root
 * and the current store folder are shared by the whole process, so tests that use them cannot run
 * side by side in it.
 */
#include "app/support/app_fixture.hpp"

#include <QPushButton>
#include <QSettings>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace korvel::testing::app {

namespace {
std::filesystem::path g_root;
std::atomic<int> g_store_counter{0};
std::filesystem::path g_store_folder;
}  // namespace

void set_private_root(const std::filesystem::path& root) { g_root = root; }
const std::filesystem::path& private_root() { return g_root; }

QString qpath(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }
std::filesystem::path fspath(const QString& text) { return std::filesystem::path(text.toStdU16String()); }

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path fresh_native_store() {
  g_store_folder = g_root / ("store-" + std::to_string(g_store_counter++));
  std::filesystem::create_directories(g_store_folder);
  // Qt applies the new path only to QSettings objects created later, so this has to happen before
  // a window is built.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, qpath(g_store_folder));
  return g_store_folder;
}

void unwritable_native_store() {
  const std::filesystem::path blocker = g_root / ("blocker-" + std::to_string(g_store_counter++));
  write_file(blocker);
  g_store_folder = blocker / "store";
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, qpath(g_store_folder));
}

// QSettings forms this path from the organization and application names; it must match the names
// the window uses.
std::filesystem::path native_store_file() { return g_store_folder / "Korvel" / "AccuracyPreview-1.1.conf"; }

QPushButton* button_named(const QWidget* root, const QString& text) {
  for (QPushButton* button : root->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

std::vector<QPushButton*> nav_buttons(const QWidget* window) {
  std::vector<QPushButton*> out;
  for (QPushButton* button : window->findChildren<QPushButton*>(QStringLiteral("nav"))) out.push_back(button);
  return out;
}

void edit_settings(korvel::app::SettingsPage& page,
                   const std::function<void(korvel::app::SettingsPage::Preferences&)>& edit) {
  korvel::app::SettingsPage::Preferences chosen = page.chosen();
  edit(chosen);
  page.choose(chosen);
}

void ScriptedPrompts::information(QWidget*, const QString& title, const QString& text) {
  boxes.push_back({"information", title, text});
}
void ScriptedPrompts::warning(QWidget*, const QString& title, const QString& text) {
  boxes.push_back({"warning", title, text});
}
void ScriptedPrompts::critical(QWidget*, const QString& title, const QString& text) {
  boxes.push_back({"critical", title, text});
}
bool ScriptedPrompts::question(QWidget*, const QString& title, const QString& text) {
  boxes.push_back({"question", title, text});
  return on_question ? on_question() : true;
}
// The dialog is never shown: `on_dialog` can inspect or operate it and returns the result code,
// and 0 is QDialog::Rejected.
int ScriptedPrompts::exec_dialog(QDialog& dialog) {
  ++dialogs;
  return on_dialog ? on_dialog(dialog) : 0;
}

QString ScriptedPrompts::save_file_name(QWidget*, const QString& caption, const QString& suggested,
                                        const QString& filter) {
  save_requests.push_back({caption, suggested, filter});
  return on_save ? on_save() : QString();
}

void WindowFixture::SetUp() {
  ASSERT_TRUE(files.isValid());
  store_folder = fresh_native_store();
}

// Members are destroyed in reverse order, so without this the `files` folder would be removed
// while the window still exists.
void WindowFixture::TearDown() { window.reset(); }

void WindowFixture::make_window() {
  window = std::make_unique<korvel::app::MainWindow>();
  prompts = std::make_shared<ScriptedPrompts>();
  // The prompts arrive after construction, so a box raised by the constructor would not be
  // recorded.
  window->prompts = prompts;
}

}  // namespace korvel::testing::app
