/*
 * Covers what happens to a report file around an export: working out its names, copying it,
 * turning its PDF pages into a self-contained HTML preview and opening it on the desktop. The PNG
 * list from pdf_page_pngs is the input of preview_html. Off Windows, shell_open starts a process
 * that outlives the call and reports through Qt signals, so an event loop must run for late
 * failures and clean-up. The counter watched_openers follows each such process until it is
 * destroyed.
 */
#include "korvel/app/report_actions.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "korvel/pdf/document.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace korvel::app::reports {

namespace fs = std::filesystem;

QString report_base(const QString& chosen) {
  const QFileInfo info(chosen);
  const QString name = info.fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // Covers no dot (-1), a leading dot such as ".html" and a trailing dot such as "a.", which all
  // leave the name whole.
  if (dot <= 0 || dot == name.size() - 1) return chosen;
  const QString suffix = name.mid(dot).toLower();
  if (suffix != u".html" && suffix != u".pdf") return chosen;
  // The cut is counted from the end of the full path, so the folder part stays: "/d/a.html" has 9
  // characters, the suffix 5, and the first 4 give "/d/a".
  return chosen.left(chosen.size() - (name.size() - dot));
}

QStringList report_set_files(const QString& base) {
  return {base + QStringLiteral(".html"), base + QStringLiteral(".pdf"), base + QStringLiteral(".json")};
}

bool same_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A target that does not exist yet is simply another file, and so is one that cannot be
  // examined: any error gives false, and the copy itself then meets the problem.
  return fs::exists(to, ec) && fs::equivalent(from, to, ec) && !ec;
}

void copy_report(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (same_file(from, to)) throw std::runtime_error(kCopyOntoItself);
  // The process id separates running programs and the atomic counter separates threads and calls
  // within one, so two copies do not share a temporary name.
  static std::atomic<unsigned> counter{0};
  // The temporary file sits beside the target because a rename cannot cross file systems. A bare
  // file name has an empty parent, which stands for the current folder.
  const fs::path folder = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  fs::path aside;
  for (;;) {
    aside = folder / (".korvel-copy-" + std::to_string(QCoreApplication::applicationPid()) + "-" + std::to_string(counter++) + ".part");
    if (!fs::exists(aside, ec)) break;
  }
  try {
    fs::copy_file(from, aside, fs::copy_options::none);
    // The time is set before the rename, so the target appears under its final name already
    // complete and correctly dated.
    fs::last_write_time(aside, fs::last_write_time(from));
    fs::rename(aside, to);
  } catch (...) {
    // The error code overload keeps a failed clean-up from replacing the exception that is
    // rethrown below.
    fs::remove(aside, ec);
    throw;
  }
}

std::vector<QByteArray> pdf_page_pngs(const fs::path& pdf) {
  pdf::Document document(pdf);
  const int pages = document.page_count();
  std::vector<QByteArray> out;
  // Clamped before the cast, since a negative count would turn into a huge unsigned size.
  out.reserve(std::size_t(std::max(0, pages)));
  for (int page = 0; page < pages; ++page) {
    const pdf::RgbPixels pixels = document.render(page, 1.25);
    const std::vector<std::uint8_t> png = document.encode_png(pixels);
    out.emplace_back(reinterpret_cast<const char*>(png.data()), qsizetype(png.size()));
  }
  return out;
}

QString preview_html(const std::vector<QByteArray>& pngs) {
  QString html = QStringLiteral("<body style=\"background:#dde5ef\">");
  for (const QByteArray& png : pngs) {
    html += QStringLiteral("<img style=\"max-width:100%;display:block;margin:12px auto\" src=\"data:image/png;base64,");
    // Base64 output is pure ASCII, so the Latin-1 conversion is exact and needs no HTML escaping.
    html += QString::fromLatin1(png.toBase64());
    html += QStringLiteral("\">");
  }
  html += QStringLiteral("</body>");
  return html;
}

namespace {
// Watched openers started and not yet released (GUI thread only).
int watched_openers = 0;
}  // namespace

int SystemOpener::watching() { return watched_openers; }

bool SystemOpener::open_url(const QUrl& url) {
#if defined(_WIN32) || defined(__APPLE__)
  return QDesktopServices::openUrl(url);
#else
  (void)url;
  return false;
#endif
}

#ifndef _WIN32
namespace {

// Why a watched xdg-open did not open the file, or nothing when it did.
QString opener_failure(QProcess::ExitStatus status, int code) {
  // Tested first because the exit code means nothing after a crash.
  if (status == QProcess::CrashExit) return QStringLiteral("系统的文件打开程序（xdg-open）意外终止。");
  if (code == 0) return {};
  // xdg-open's own exit codes.
  switch (code) {
    case 2: return QStringLiteral("系统的文件打开程序（xdg-open）找不到该文件。");
    case 3: return QStringLiteral("系统中没有能打开此类文件的程序（xdg-open 未找到所需工具）。");
    case 4: return QStringLiteral("系统的文件打开程序（xdg-open）未能打开文件。");
    default: break;
  }
  return QStringLiteral("系统的文件打开程序（xdg-open）未能打开文件（退出码 %1）。").arg(code);
}

}  // namespace
#endif

void SystemOpener::shell_open(const QString& native_path, LateFailure late_failure) {
#ifdef _WIN32
  (void)late_failure;
  const std::wstring file = native_path.toStdWString();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // Makes the call finish the hand-over before it returns, rather than leave it to a background
  // thread. The string behind lpFile must live until then, which the local above ensures.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    throw std::runtime_error(std::system_category().message(int(GetLastError())));
  }
#else
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) throw std::runtime_error("系统中没有可用的文件打开程序（xdg-open）。");
  // The path is the program's one argument: no shell reads it. The process
  // has no parent, so closing the window never ends a viewer it started; it
  // deletes itself once it has ended and been heard.
  auto* process = new QProcess;
  process->setProgram(opener);
  process->setArguments({native_path});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  // Shared by the copies of tell in both handlers, so the caller hears at most one reason.
  auto told = std::make_shared<bool>(false);
  const auto tell = [told, late_failure](const QString& reason) {
    if (*told || reason.isEmpty()) return;
    *told = true;
    if (late_failure) late_failure(reason);
  };
  // A clean exit gives an empty reason, which tell ignores, so success is silent. Either way the
  // process object is released here.
  QObject::connect(process, &QProcess::finished, process,
                   [process, tell](int code, QProcess::ExitStatus status) {
                     tell(opener_failure(status, code));
                     process->deleteLater();
                   });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, tell](QProcess::ProcessError error) {
    // A process that never started emits no finished signal, so this branch has to release the
    // object itself.
    if (error != QProcess::FailedToStart) return;  // an end is reported by finished
    tell(QStringLiteral("无法启动系统的文件打开程序（xdg-open）。"));
    process->deleteLater();
  });
  ++watched_openers;
  // Counted down on destruction rather than on finished, because deleteLater frees the object only
  // in a later turn of the event loop.
  QObject::connect(process, &QObject::destroyed, [] { --watched_openers; });
  process->start();
#endif
}

}  // namespace korvel::app::reports
