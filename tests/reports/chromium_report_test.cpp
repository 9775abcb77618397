// Opens a written report in headless Chromium: the cards and pictures render,
// the zoom viewer opens and closes, and the console stays free of errors.
// Skipped when no headless Chromium is on PATH (Debian: chromium-headless-shell).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "korvel/evidence_index.hpp"
#include "korvel/reports/report_generator.hpp"
#include "reports/browser.hpp"
#include "reports/html_dom.hpp"
#include "reports/report_scene.hpp"
#include "support/ci.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

using testing::browser;
using testing::console_lines;
using testing::open_in_browser;

TEST(ChromiumReport, CardsAndZoomViewerWorkWithoutScriptErrors) {
  const QString program = browser();
  if (program.isEmpty()) KORVEL_SKIP_OR_FAIL_IN_CI("no headless Chromium on PATH (install chromium-headless-shell)");
  testing::TempDir dir;
  const testing::ReportScene scene = testing::make_report_scene(dir.path());
  const korvel::EvidenceIndex index(scene.items, scene.matches);
  const fs::path report = generate_html(scene.matches, dir.path() / "report.html", 4, &index);

  // The report exactly as written: no console output at all.
  const testing::BrowserRun plain = open_in_browser(program, report, dir.path() / "profile-plain");
  EXPECT_EQ(console_lines(plain.log), "");
  testing::HtmlDom plain_dom(plain.dom);
  EXPECT_NE(plain_dom.by_id("korvel-zoom-modal"), nullptr);

  // A copy with a probe: an error trap first in head, the probe after the page's script.
  const fs::path probe_page = testing::probed_copy(report, dir.path() / "probe.html");
  const testing::BrowserRun run = open_in_browser(program, probe_page, dir.path() / "profile-probe");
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
