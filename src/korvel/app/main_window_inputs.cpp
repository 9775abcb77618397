// The input list: the files and folders the next scan examines, added through
// the dialogs or by drag and drop, each once, as its canonical absolute path.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSet>

#include <filesystem>
#include <optional>
#include <system_error>

#include "korvel/app/main_window.hpp"
#include "korvel/app/scan_page.hpp"

namespace korvel::app {

namespace {

const QString kSupported[] = {QStringLiteral(".pdf"), QStringLiteral(".docx"), QStringLiteral(".png"),
                              QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".tif"),
                              QStringLiteral(".tiff"), QStringLiteral(".bmp"), QStringLiteral(".webp"),
                              QStringLiteral(".gif")};

// The canonical absolute form of `text` (links followed as far as the path
// exists) in the platform's native spelling; none when the file system fails.
std::optional<QString> normalised(const QString& text) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(text.toStdU16String()), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return QDir::toNativeSeparators(QString::fromStdU16String(canonical.u16string()));
}

}  // namespace

namespace main_window {

bool supported_suffix(const QString& file_name) {
  // The suffix starts at the last dot of the name; a leading dot alone is no suffix.
  const qsizetype dot = file_name.lastIndexOf(u'.');
  if (dot <= 0) return false;
  const QString suffix = file_name.mid(dot).toLower();
  for (const QString& known : kSupported) {
    if (suffix == known) return true;
  }
  return false;
}

}  // namespace main_window

bool MainWindow::inputs_locked() {
  // The list on screen must stay the one the running scan reads, so that its
  // results are seen beside their own inputs.
  if (!task_session.scan_running()) return false;
  set_status(QStringLiteral("检测进行中：输入列表在本次任务结束后才能修改。"));
  return true;
}

void MainWindow::add_paths(const QStringList& given) {
  if (inputs_locked()) return;
  const qsizetype before = paths.size();
  for (const QString& raw : given) {
    const std::optional<QString> entry = normalised(raw);
    if (!entry || paths.contains(*entry)) continue;
    const QFileInfo info(*entry);
    if (!info.exists()) continue;
    if (info.isDir() || main_window::supported_suffix(info.fileName())) paths.append(*entry);
  }
  refresh_inputs();
  const qsizetype added = paths.size() - before;
  if (added > 0) {
    set_status(QStringLiteral("已本地导入 %1 项，共 %2 项。未发生网络上传。").arg(added).arg(paths.size()));
  } else {
    set_status(QStringLiteral("没有新增文件：路径不存在、已导入或格式不受支持。"));
  }
}

void MainWindow::refresh_inputs() { scan_page_->show_inputs(paths); }

void MainWindow::remove_selected_paths() {
  if (inputs_locked()) return;
  QSet<QString> selected;
  for (const QString& entry : scan_page_->selected_inputs()) selected.insert(entry);
  if (selected.isEmpty()) return;
  QStringList kept;
  for (const QString& entry : paths) {
    if (!selected.contains(entry)) kept.append(entry);
  }
  paths = kept;
  refresh_inputs();
}

void MainWindow::clear_paths() {
  if (inputs_locked()) return;
  paths.clear();
  refresh_inputs();
}

void MainWindow::choose_files() {
  if (inputs_locked()) return;
  set_status(QStringLiteral("正在打开本地文件选择器……"));
  const QStringList chosen = select_files_dialog();
  if (!chosen.isEmpty()) {
    add_paths(chosen);
  } else {
    set_status(QStringLiteral("未选择文件；可再次点击按钮或直接拖入窗口。"));
  }
}

void MainWindow::choose_folder() {
  if (inputs_locked()) return;
  set_status(QStringLiteral("正在打开本地文件夹选择器……"));
  const QString chosen = select_folder_dialog();
  if (!chosen.isEmpty()) {
    add_paths({chosen});
  } else {
    set_status(QStringLiteral("未选择文件夹。"));
  }
}

QStringList MainWindow::select_files_dialog() {
  QFileDialog dialog(this, QStringLiteral("选择论文或科研图片"));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setNameFilters({
      QStringLiteral("支持的文件 (*.pdf *.docx *.png *.jpg *.jpeg *.tif *.tiff *.bmp *.webp *.gif)"),
      QStringLiteral("论文 (*.pdf *.docx)"),
      QStringLiteral("图片 (*.png *.jpg *.jpeg *.tif *.tiff *.bmp *.webp *.gif)"),
  });
  if (prompts->exec_dialog(dialog) != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

QString MainWindow::select_folder_dialog() {
  QFileDialog dialog(this, QStringLiteral("选择包含论文或图片的文件夹"));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  if (prompts->exec_dialog(dialog) != QDialog::Accepted) return {};
  const QStringList selected = dialog.selectedFiles();
  return selected.isEmpty() ? QString() : selected.front();
}

}  // namespace korvel::app
