// Report export, opening, preview and download.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <stdexcept>

#include "korvel/app/main_window.hpp"
#include "korvel/app/results_model.hpp"
#include "korvel/app/results_page.hpp"
#include "korvel/app/scan_page.hpp"
#include "korvel/app/slot_guard.hpp"

namespace korvel::app {

namespace {

namespace fs = std::filesystem;

// Converts by way of UTF-16, so names outside the system's narrow encoding stay intact, and gives
// the separators the user expects in messages.
QString native(const fs::path& path) { return QDir::toNativeSeparators(QString::fromStdU16String(path.u16string())); }
// The way back, again through UTF-16: a narrow string could lose characters of a Chinese folder
// name on Windows.
fs::path fs_path(const QString& text) { return fs::path(text.toStdU16String()); }

// The report file of `kind` when it exists as a regular file.
std::optional<fs::path> existing_report(const std::shared_ptr<const ReportPaths>& reports, const QString& kind) {
  // No report set, or a kind other than exactly "html" or "pdf" in lower case, counts as no
  // report, so path() is never asked for an unknown kind.
  if (!reports || (kind != u"html" && kind != u"pdf")) return std::nullopt;
  const fs::path& path = reports->path(kind.toStdString());
  // With the error code, a path that cannot be examined reads as "no such file" instead of
  // throwing; callers need no guard around this test.
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

}  // namespace

// Returns the base path of the report set, or an empty string when the user cancels, picks nothing
// or declines to replace files. export_report takes the empty string as "stop" and changes
// nothing.
QString MainWindow::select_report_base() {
  QFileDialog dialog(this, QStringLiteral("选择报告保存位置"));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QStringLiteral("Korvel 报告 (*.html)"));
  dialog.selectFile(QStringLiteral("korvel-report.html"));
  // The dialog would ask about the one name chosen in it; the export replaces
  // three files, so the question below names every one that exists.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  if (prompts->exec_dialog(dialog) != QDialog::Accepted) return {};
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.first().isEmpty()) return {};
  // The question is about the names derived from this base, not the name typed in the dialog,
  // since those derived files are the ones the export writes.
  const QString base = QDir::toNativeSeparators(reports::report_base(chosen.first()));
  QStringList existing;
  for (const QString& file : reports::report_set_files(base)) {
    if (QFileInfo::exists(file)) existing.append(file);
  }
  if (!existing.isEmpty() &&
      !prompts->question(this, QStringLiteral("替换已有报告"),
                         QStringLiteral("以下文件已存在，导出会替换它们：\n\n") + existing.join(QLatin1Char('\n')) +
                             QStringLiteral("\n\n是否替换？"))) {
    return {};
  }
  return base;
}

// Whatever may throw while writing runs inside failure_of, so control comes back here with the
// message. The busy state then ends the same way after success and failure.
void MainWindow::export_report() {
  const QString base = select_report_base();
  if (base.isEmpty()) return;
  const std::optional<QString> failure = failure_of([&] {
    results_page_->set_export_busy(true);
    // Draws the busy button. Queued events (a finished scan, a click) may run
    // here too; the rows are collected only afterwards, so the export matches
    // what the table shows.
    QApplication::processEvents();
    const std::vector<MatchPtr> rows = results_page_->visible_matches();
    const korvel::EvidenceIndex& context = results_page_->report_context();
    // The rows are the filtered ones, while the count passed is that of all items of the task. The
    // index is only lent by address, so it must stay alive until the writer returns.
    last_reports = std::make_shared<const ReportPaths>(
        report_writer(rows, fs_path(base), std::int64_t(items->size()), &context, skipped_inputs.get()));
    // A writer that returns normally is not enough: both files must be on disk. Throwing here
    // leads to the failure branch, which drops the set assigned just above.
    if (!existing_report(last_reports, QStringLiteral("html")) || !existing_report(last_reports, QStringLiteral("pdf"))) {
      throw std::runtime_error("报告生成结束，但未找到 HTML 或 PDF 文件。");
    }
    results_page_->set_report_open_enabled(true);
    set_status(QStringLiteral("报告已保存：") + native(last_reports->html().parent_path()));
    prompts->information(this, QStringLiteral("导出完成"),
                         QStringLiteral("HTML 和 PDF 均已生成：\n\n") + native(last_reports->html()) +
                             QStringLiteral("\n") + native(last_reports->pdf()) +
                             QStringLiteral("\n\n现在可使用右侧按钮打开。"));
  });
  if (failure) {
    // Dropped even if one file was written or an earlier export had succeeded. Open and download
    // then find no report, and preview generates a new set.
    last_reports.reset();
    results_page_->set_report_open_enabled(false);
    set_status(QStringLiteral("报告导出失败：") + *failure);
    prompts->critical(this, QStringLiteral("导出失败"), QStringLiteral("无法生成报告：\n") + *failure);
  }
  results_page_->set_export_busy(false);
}

// Tries the URL opener first and falls back to the shell with a native path. A failure can arrive
// while this runs or through the callback afterwards, and both end in tell_failure.
void MainWindow::open_last_report(const QString& kind) {
  const std::optional<fs::path> path = existing_report(last_reports, kind);
  if (!path) {
    // The file is looked up at each call, because it can be deleted or moved after the export.
    // Only the button of this kind is disabled; the other format may still be there.
    results_page_->set_open_enabled(kind, false);
    prompts->information(this, QStringLiteral("报告不存在"), QStringLiteral("请先重新导出 HTML + PDF 证据报告。"));
    return;
  }
  const QString stored = native(*path);
  // Told now, or later when the system's opener gives up after it started.
  const auto tell_failure = [this, kind, stored](const QString& reason) {
    set_status(QStringLiteral("无法打开 ") + kind.toUpper() + QStringLiteral("：") + reason);
    prompts->critical(this, QStringLiteral("无法打开报告"),
                      QStringLiteral("系统未能打开文件：\n") + stored + QStringLiteral("\n\n原因：") + reason +
                          QStringLiteral("\n\n文件已正常生成，可从资源管理器手动打开。"));
  };
  const std::optional<QString> failure = failure_of([&] {
    // Called again before each attempt. canonicalFilePath() is empty for a file that no longer
    // exists, so a report that vanishes after the first check gives a clear message instead of an
    // empty path for the opener.
    const auto resolved = [&] {
      const QString canonical = QFileInfo(QString::fromStdU16String(path->u16string())).canonicalFilePath();
      if (canonical.isEmpty()) throw std::runtime_error("报告文件已无法访问。");
      return canonical;
    };
    const QString requested = QStringLiteral("已请求系统打开 ") + kind.toUpper() + QStringLiteral("：") + stored;
    if (opener->open_url(QUrl::fromLocalFile(resolved()))) {
      set_status(requested);
      return;
    }
    // Said first, so that a failure the opener reports replaces it.
    set_status(requested);
    // Becomes null when the window is destroyed; the callback then does nothing instead of using a
    // dead window.
    QPointer<MainWindow> window(this);
    opener->shell_open(QDir::toNativeSeparators(resolved()), [window, tell_failure](const QString& reason) {
      if (window) tell_failure(reason);
    });
  });
  if (failure) tell_failure(*failure);
}

// HTML goes to the system's opener, PDF is drawn as page pictures in a modal dialog. Without a
// usable report, one is generated first, so unlike opening and downloading, a preview can write
// files.
void MainWindow::preview_report(const QString& kind) {
  std::optional<fs::path> report = existing_report(last_reports, kind);
  if (!report) {
    const std::optional<QString> failure = failure_of([&] {
      // No save dialog here: with D:\work as the current directory, the base is
      // D:\work\Korvel-Reports\korvel-report.
      const fs::path base = fs_path(QDir::currentPath()) / "Korvel-Reports" / "korvel-report";
      const std::vector<MatchPtr> rows = results_page_->visible_matches();
      const korvel::EvidenceIndex& context = results_page_->report_context();
      last_reports = std::make_shared<const ReportPaths>(report_writer(rows, base, std::int64_t(items->size()), &context,
                                                                        skipped_inputs.get()));
      // Not checked here. The HTML branch looks the file up again in open_last_report, and the PDF
      // branch tests it before rendering.
      report = last_reports->path(kind.toStdString());
      set_status(QStringLiteral("已自动生成报告并打开预览"));
    });
    if (failure) {
      prompts->critical(this, QStringLiteral("无法生成报告"), *failure);
      return;
    }
  }
  if (kind == u"html") {
    open_last_report(QStringLiteral("html"));
    return;
  }
  const QString upper = kind.toUpper();
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Korvel ") + upper + QStringLiteral(" 报告预览"));
  dialog.resize(1100, 780);
  auto* layout = new QVBoxLayout(&dialog);
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  auto* download = new QPushButton(QStringLiteral("下载 ") + upper);
  download->setObjectName(QStringLiteral("primary"));
  // Runs while the preview is still open. download_report takes the file from last_reports and
  // checks it again, so a report deleted in the meantime is told there.
  connect(download, &QPushButton::clicked, this, [this, kind] { download_report(kind); });
  actions->addWidget(download);
  layout->addLayout(actions);
  auto* viewer = new QTextBrowser;
  viewer->setOpenExternalLinks(true);
  std::vector<QByteArray> pages;
  // A PDF that is missing or cannot be read or rendered is told, not shown as
  // an empty dialog.
  if (const auto failure = failure_of([&] {
        std::error_code ec;
        if (report->empty() || !fs::is_regular_file(*report, ec)) {
          throw std::runtime_error("未找到 PDF 报告文件：" + report->string());
        }
        // All pages are rendered before the dialog is shown, so an error on any page leads to the
        // message alone.
        pages = reports::pdf_page_pngs(*report);
      })) {
    prompts->critical(this, QStringLiteral("无法预览报告"), *failure);
    return;
  }
  viewer->setHtml(reports::preview_html(pages));
  layout->addWidget(viewer);
  // The browser's first show scrolls its cursor into view, which before a
  // page-tall picture means the bottom of page 1: once shown, back to the top.
  QTimer::singleShot(0, viewer, [viewer] { viewer->verticalScrollBar()->setValue(0); });
  prompts->exec_dialog(dialog);
}

void MainWindow::download_report(const QString& kind) {
  const std::optional<fs::path> report = existing_report(last_reports, kind);
  if (!report) {
    prompts->information(this, QStringLiteral("报告不存在"), QStringLiteral("请先生成报告。"));
    return;
  }
  const QString upper = kind.toUpper();
  // Suggests the report's own file name; for "pdf" the filter reads "PDF (*.pdf)".
  const QString target =
      prompts->save_file_name(this, QStringLiteral("下载 ") + upper + QStringLiteral(" 报告"),
                              QString::fromStdU16String(report->filename().u16string()),
                              upper + QStringLiteral(" (*.") + kind + QStringLiteral(")"));
  if (target.isEmpty()) return;
  // The report itself is refused before anything is asked; only another
  // existing file is worth the question.
  if (reports::same_file(*report, fs_path(target))) {
    prompts->critical(this, QStringLiteral("下载失败"), QString::fromUtf8(reports::kCopyOntoItself));
    return;
  }
  if (QFileInfo::exists(target) &&
      !prompts->question(this, QStringLiteral("替换文件"),
                         QStringLiteral("文件已存在：\n") + target + QStringLiteral("\n\n是否替换？"))) {
    return;
  }
  // The status and the message follow the copy, so a copy that throws is reported only as a
  // failure.
  const std::optional<QString> failure = failure_of([&] {
    reports::copy_report(*report, fs_path(target));
    set_status(QStringLiteral("已下载：") + target);
    prompts->information(this, QStringLiteral("下载完成"), target);
  });
  if (failure) prompts->critical(this, QStringLiteral("下载失败"), *failure);
}

}  // namespace korvel::app
