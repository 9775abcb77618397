#pragma once
// Opening a written report in headless Chromium for the report tests: finding
// the browser (Debian: chromium-headless-shell), running it on one page with a
// fresh profile, the page's console lines, and a probe that counts what
// rendered and drives the zoom viewer. Tests skip when no browser is on PATH.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

namespace korvel::testing {

inline QString browser() {
  for (const char* name : {"chromium-headless-shell", "chromium", "chrome-headless-shell"}) {
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty()) return found;
  }
  return {};
}

struct BrowserRun {
  std::string dom;
  std::string log;
};

// Loads `page` and dumps its DOM after every script and picture has run and
// loaded; with a `screenshot` path, takes a picture of the window instead.
inline BrowserRun open_in_browser(const QString& program, const std::filesystem::path& page,
                                  const std::filesystem::path& profile, const std::filesystem::path& screenshot = {},
                                  const QString& window_size = "1280,900") {
  QStringList args = {"--headless",
                      "--disable-gpu",
                      "--no-first-run",
                      "--disable-background-networking",
                      "--disable-component-update",
                      "--disable-sync",
                      QString::fromStdString("--user-data-dir=" + profile.string()),
                      "--enable-logging=stderr",
                      "--v=0",
                      "--virtual-time-budget=10000",
                      "--window-size=" + window_size};
  if (screenshot.empty())
    args << "--dump-dom";
  else
    args << "--hide-scrollbars" << QString::fromStdString("--screenshot=" + screenshot.string());
  args << QUrl::fromLocalFile(QString::fromStdString(page.string())).toString();
  // The sandbox cannot start as root; elsewhere it stays on.
  if (geteuid() == 0) args.insert(0, "--no-sandbox");
  QProcess process;
  process.start(program, args);
  if (!process.waitForStarted(30000)) throw std::runtime_error("the browser did not start");
  if (!process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished(5000);
    throw std::runtime_error("the browser did not finish");
  }
  return {process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

// Console lines of the page (Chromium logs them as "...:CONSOLE...] "text"").
inline std::string console_lines(const std::string& log) {
  std::istringstream in(log);
  std::string line, found;
  while (std::getline(in, line))
    if (line.find(":CONSOLE") != std::string::npos) found += line + "\n";
  return found;
}

// Runs after every picture has loaded: counts what rendered, then drives the
// zoom viewer by click, Escape, backdrop click and close button. The result is
// stored as JSON in the body's data-probe attribute.
inline constexpr const char* kProbe = R"(<script>
window.addEventListener('load', function () {
  var r = {errors: window.__pageErrors};
  var modal = document.getElementById('korvel-zoom-modal');
  var picture = modal.querySelector('img');
  var closeButton = modal.querySelector('.zoom-close');
  var cards = document.querySelectorAll('main > article .candidate-head');
  r.cards = cards.length;
  r.cardHeight = cards.length ? cards[0].parentNode.getBoundingClientRect().height : 0;
  r.cardTitles = [];
  for (var c = 0; c < cards.length; c++) r.cardTitles.push(cards[c].textContent);
  var images = document.querySelectorAll('main img');
  r.images = images.length;
  r.decoded = 0;
  for (var i = 0; i < images.length; i++)
    if (images[i].complete && images[i].naturalWidth > 0) r.decoded++;
  function state() {
    return getComputedStyle(modal).display + '/' + modal.hidden + '/' + picture.hasAttribute('src');
  }
  r.initial = state();
  var trigger = document.querySelectorAll('[data-korvel-zoom]')[1];
  trigger.click();
  r.opened = state();
  r.sameSource = picture.getAttribute('src') === trigger.getAttribute('data-full');
  r.focused = document.activeElement === closeButton;
  document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));
  r.afterEscape = state();
  trigger.click();
  modal.querySelector('.zoom-modal__frame').click();
  r.frameClickKeepsOpen = state();
  modal.click();
  r.afterBackdrop = state();
  trigger.click();
  closeButton.click();
  r.afterClose = state();
  document.body.setAttribute('data-probe', JSON.stringify(r));
});
</script>)";

// Records uncaught script errors from the very start of the page.
inline constexpr const char* kErrorTrap =
    "<script>window.__pageErrors=[];window.addEventListener('error',function(e){window.__pageErrors.push(String(e.message))});</script>";

// A copy of `report` beside it with the error trap first in head and the probe
// after the page's own script; returns the copy's path.
inline std::filesystem::path probed_copy(const std::filesystem::path& report, const std::filesystem::path& copy) {
  std::stringstream text;
  text << std::ifstream(report, std::ios::binary).rdbuf();
  std::string probed = text.str();
  const std::size_t head = probed.find("<head>"), body_end = probed.rfind("</body>");
  if (head == std::string::npos || body_end == std::string::npos) throw std::runtime_error("no <head> or </body>");
  probed.insert(body_end, kProbe);
  probed.insert(head + 6, kErrorTrap);
  std::ofstream(copy, std::ios::binary) << probed;
  return copy;
}

}  // namespace korvel::testing
