#pragma once
// The file work behind the report buttons, without widgets:
// - report_base: the base name of a chosen report file (".html"/".pdf" cut).
// - copy_report: a copy of a report with its timestamps, written aside and
//   renamed over the target, so a failed copy leaves the old target and
//   choosing the report itself as the target never destroys it.
// - pdf_page_pngs / preview_html: the pages of any PDF rasterised through the
//   project's MuPDF library, and the viewer text that shows them.
// - SystemOpener: hands a file to the desktop's viewer, never through a shell,
//   and tells a failure that the viewer's opener reports only later.
//
// Errors: copy_report throws std::filesystem::filesystem_error (and
// std::runtime_error with a Chinese message when source and target are one
// file); pdf_page_pngs throws pdf::MupdfError (and std::bad_alloc); the
// opener's shell_open throws std::runtime_error with a Chinese message.
// GUI thread for the opener; the rest any thread.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <vector>

namespace korvel::app::reports {

// The chosen file with a final ".html" or ".pdf" (any letter case) removed; a
// name whose only dot is its first or last character keeps it.
QString report_base(const QString& chosen);
// The three files an export to `base` (a report_base) writes and so replaces:
// base + ".html", ".pdf" and ".json", in that order.
QStringList report_set_files(const QString& base);

// The refusal to copy a report onto itself.
inline constexpr const char* kCopyOntoItself = "目标文件就是报告本身，未复制。请选择其他位置或文件名。";
// Whether `to` names the existing file `from` itself (through any other path).
bool same_file(const std::filesystem::path& from, const std::filesystem::path& to);

void copy_report(const std::filesystem::path& from, const std::filesystem::path& to);

// One PNG per page, in page order, rendered at scale 1.25 without alpha.
std::vector<QByteArray> pdf_page_pngs(const std::filesystem::path& pdf);
// "<body style=...>" + one <img> with a PNG data URL per page + "</body>".
QString preview_html(const std::vector<QByteArray>& pngs);

class SystemOpener {
 public:
  // Told on the GUI thread, after shell_open has returned, why the system's
  // opener could not open the file (a Chinese reason).
  using LateFailure = std::function<void(const QString& reason)>;

  virtual ~SystemOpener() = default;
  // QDesktopServices::openUrl where the desktop answers at once (Windows,
  // macOS): whether it accepted the request. Elsewhere false without asking:
  // there QDesktopServices starts xdg-open detached and never learns whether
  // it opened the file, so shell_open runs it instead.
  virtual bool open_url(const QUrl& url);
  // The platform's own "open" of the file (Windows: the shell's open verb;
  // elsewhere xdg-open started with the path as its one argument). A start
  // that fails throws; xdg-open runs as a watched child without blocking the
  // caller, and when it cannot start or ends with an error `late_failure` is
  // called with the reason.
  virtual void shell_open(const QString& native_path, LateFailure late_failure);
  // Test hook: watched openers that have not yet ended and been released.
  static int watching();
};

}  // namespace korvel::app::reports
