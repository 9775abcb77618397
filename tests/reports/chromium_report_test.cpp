// Opens a written report in headless Chromium: the cards and pictures render,
// the zoom viewer opens and closes, and the console stays free of errors.
// Skipped when no headless Chromium is on PATH (Debian: chromium-headless-shell).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "korvel/report_generator.hpp"
#include "korvel/visualization/evidence_index.hpp"
#include "reports/html_dom.hpp"
#include "reports/report_scene.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

QString browser() {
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

BrowserRun open_in_browser(const QString& program, const fs::path& page, const fs::path& profile) {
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
                      "--window-size=1280,900",
                      "--dump-dom",
                      QUrl::fromLocalFile(QString::fromStdString(page.string())).toString()};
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
std::string console_lines(const std::string& log) {
  std::istringstream in(log);
  std::string line, found;
  while (std::getline(in, line))
    if (line.find(":CONSOLE") != std::string::npos) found += line + "\n";
  return found;
}

// Runs after every picture has loaded: counts what rendered, then drives the
// zoom viewer by click, Escape, backdrop click and close button.
constexpr const char* kProbe = R"(<script>
window.addEventListener('load', function () {
  var r = {errors: window.__pageErrors};
  var modal = document.getElementById('korvel-zoom-modal');
  var picture = modal.querySelector('img');
  var closeButton = modal.querySelector('.zoom-close');
  var cards = document.querySelectorAll('main > article .candidate-head');
  r.cards = cards.length;
  r.cardHeight = cards.length ? cards[0].parentNode.getBoundingClientRect().height : 0;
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

constexpr const char* kErrorTrap =
    "<script>window.__pageErrors=[];window.addEventListener('error',function(e){window.__pageErrors.push(String(e.message))});</script>";

TEST(ChromiumReport, CardsAndZoomViewerWorkWithoutScriptErrors) {
  const QString program = browser();
  if (program.isEmpty()) GTEST_SKIP() << "no headless Chromium on PATH (install chromium-headless-shell)";
  testing::TempDir dir;
  const testing::ReportScene scene = testing::make_report_scene(dir.path());
  const visualization::EvidenceIndex index(scene.items, scene.matches);
  const fs::path report = generate_html(scene.matches, dir.path() / "report.html", 4, &index);

  // The report exactly as written: no console output at all.
  const BrowserRun plain = open_in_browser(program, report, dir.path() / "profile-plain");
  EXPECT_EQ(console_lines(plain.log), "");
  testing::HtmlDom plain_dom(plain.dom);
  EXPECT_NE(plain_dom.by_id("korvel-zoom-modal"), nullptr);

  // A copy with a probe: an error trap first in head, the probe after the page's script.
  std::stringstream text;
  text << std::ifstream(report, std::ios::binary).rdbuf();
  std::string probed = text.str();
  probed.insert(probed.find("<head>") + 6, kErrorTrap);
  probed.insert(probed.rfind("</body>"), kProbe);
  const fs::path probe_page = dir.path() / "probe.html";
  std::ofstream(probe_page, std::ios::binary) << probed;
  const BrowserRun run = open_in_browser(program, probe_page, dir.path() / "profile-probe");
  EXPECT_EQ(console_lines(run.log), "");

  testing::HtmlDom dom(run.dom);
  const char* probe = testing::HtmlDom::attr(dom.by_tag("body").at(0), "data-probe");
  ASSERT_NE(probe, nullptr) << "the probe did not run\n" << run.log;
  const auto r = nlohmann::json::parse(probe);
  EXPECT_EQ(r["errors"], nlohmann::json::array());
  EXPECT_EQ(r["cards"], 3);
  EXPECT_GT(r["cardHeight"].get<double>(), 600.0) << "a card holds its pictures";
  EXPECT_GE(r["images"].get<int>(), 14);
  EXPECT_EQ(r["decoded"], r["images"]) << "every inline picture decodes";
  EXPECT_EQ(r["initial"], "none/true/false");
  EXPECT_EQ(r["opened"], "flex/false/true");
  EXPECT_EQ(r["sameSource"], true);
  EXPECT_EQ(r["focused"], true);
  EXPECT_EQ(r["afterEscape"], "none/true/false");
  EXPECT_EQ(r["frameClickKeepsOpen"], "flex/false/true");
  EXPECT_EQ(r["afterBackdrop"], "none/true/false");
  EXPECT_EQ(r["afterClose"], "none/true/false");
}

}  // namespace
}  // namespace korvel
