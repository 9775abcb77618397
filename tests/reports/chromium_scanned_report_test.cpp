// The HTML report of a real scan opened in headless Chromium: generated
// figures are discovered and scanned by the matching engine, the report is
// written as the command line writes it, and the browser shows one card per
// relation, decodes every inline picture, opens and closes the zoom viewer and
// logs no console error. A screenshot of the top of the page is kept in the
// build's test output folder for a look by eye.
// Skipped when no headless Chromium is on PATH (Debian: chromium-headless-shell).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "korvel/evidence_index.hpp"
#include "korvel/reports/report_generator.hpp"
#include "reports/browser.hpp"
#include "reports/html_dom.hpp"
#include "support/real_scan.hpp"
#include "support/ci.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

TEST(ChromiumScannedReport, EveryRelationHasACardAndTheViewerWorks) {
  const QString program = testing::browser();
  if (program.isEmpty()) KORVEL_SKIP_OR_FAIL_IN_CI("no headless Chromium on PATH (install chromium-headless-shell)");
  testing::TempDir dir;
  const fs::path figures = dir.path() / "figures";
  fs::create_directories(figures);
  // Checks inside one image off: the scan stays quick and the report holds the
  // copy between two files (the drawings' test scans with them on).
  const testing::RealScan scan = testing::scan_generated_figures(figures, false);
  ASSERT_TRUE(std::any_of(scan.matches.begin(), scan.matches.end(), [](const MatchPtr& m) {
    const auto a = m->a->source().filename(), b = m->b->source().filename();
    return (a == "inset.png" && b == "zoom.png") || (a == "zoom.png" && b == "inset.png");
  })) << "inset.png is found where it is pasted into zoom.png";
  const korvel::EvidenceIndex index(scan.items, scan.matches);
  const fs::path report =
      generate_html(scan.matches, dir.path() / "report.html", static_cast<std::int64_t>(scan.items.size()), &index);

  const fs::path probe_page = testing::probed_copy(report, dir.path() / "probe.html");
  const testing::BrowserRun run = testing::open_in_browser(program, probe_page, dir.path() / "profile-probe");
  EXPECT_EQ(testing::console_lines(run.log), "");
  testing::HtmlDom dom(run.dom);
  const char* probe = testing::HtmlDom::attr(dom.by_tag("body").at(0), "data-probe");
  ASSERT_NE(probe, nullptr) << "the probe did not run\n" << run.log;
  const auto r = nlohmann::json::parse(probe);
  EXPECT_EQ(r["errors"], nlohmann::json::array());

  // One card per relation, in relation order, naming the images of both sides.
  const auto numbered = index.numbered(scan.matches);
  ASSERT_EQ(r["cards"].get<std::size_t>(), numbered.size());
  for (std::size_t k = 0; k < numbered.size(); ++k) {
    const auto& [number, match] = numbered[k];
    const std::string head = korvel::relation_label_text(number) + " · 核验 " + std::to_string(number) +
                             " · " + index.image_label(*match->a) + " ↔ " + index.image_label(*match->b);
    EXPECT_EQ(r["cardTitles"][k].get<std::string>().rfind(head, 0), 0u) << r["cardTitles"][k];
  }
  EXPECT_GT(r["cardHeight"].get<double>(), 300.0) << "a card holds its pictures";
  // Each card shows both sides and the detail picture.
  EXPECT_GE(r["images"].get<std::size_t>(), 3 * numbered.size());
  EXPECT_EQ(r["decoded"], r["images"]) << "every inline picture decodes";

  EXPECT_EQ(r["initial"], "none/true/false");
  EXPECT_EQ(r["opened"], "flex/false/true");
  EXPECT_EQ(r["sameSource"], true);
  EXPECT_EQ(r["focused"], true);
  EXPECT_EQ(r["afterEscape"], "none/true/false");
  EXPECT_EQ(r["frameClickKeepsOpen"], "flex/false/true");
  EXPECT_EQ(r["afterBackdrop"], "none/true/false");
  EXPECT_EQ(r["afterClose"], "none/true/false");

  // The report as written, photographed: the browser logs nothing and the picture is the window.
  const fs::path out = fs::path(KORVEL_TEST_OUTPUT_DIR) / "chromium_scanned_report";
  fs::create_directories(out);
  const fs::path shot = out / "report-top.png";
  fs::remove(shot);
  const testing::BrowserRun photo =
      testing::open_in_browser(program, report, dir.path() / "profile-shot", shot, "1280,2400");
  EXPECT_EQ(testing::console_lines(photo.log), "");
  const cv::Mat picture = cv::imread(shot.string());
  ASSERT_FALSE(picture.empty()) << "no screenshot\n" << photo.log;
  EXPECT_EQ(picture.size(), cv::Size(1280, 2400));

  // And the first card, at the top of a copy of the page without what stands before it.
  std::stringstream text;
  text << std::ifstream(report, std::ios::binary).rdbuf();
  std::string scrolled = text.str();
  scrolled.insert(scrolled.rfind("</body>"),
                  "<script>var card=document.querySelector('main > article .candidate-head').parentNode;"
                  "while(card.previousElementSibling)card.previousElementSibling.remove();</script>");
  const fs::path card_page = dir.path() / "card.html";
  std::ofstream(card_page, std::ios::binary) << scrolled;
  const fs::path card_shot = out / "report-first-card.png";
  fs::remove(card_shot);
  const testing::BrowserRun card = testing::open_in_browser(program, card_page, dir.path() / "profile-card", card_shot,
                                                             "1280,1600");
  EXPECT_EQ(testing::console_lines(card.log), "");
  EXPECT_EQ(cv::imread(card_shot.string()).size(), cv::Size(1280, 1600)) << card.log;
}

}  // namespace
}  // namespace korvel
