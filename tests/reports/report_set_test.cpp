/*
 * Checks the file names of a report set and the JSON sidecar that goes with it. One output name
 * becomes three sibling paths; the sidecar is built from a match list, an image total, an evidence
 * index and a moment in time. The tests build the index from the same matches they hand to
 * _sidecar, so the labels in the image catalogue and those on each match refer to the same images.
 * Key order and number format are part of what is checked, so many expectations look at key lists
 * or at the written text rather than at values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "korvel/evidence_index.hpp"
#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/util/json_writer.hpp"
#include "reports/report_fixtures.hpp"

namespace korvel {
namespace {

using namespace report_generator;
using testing::make_match;
using testing::named_item;
namespace fs = std::filesystem;

// The html, pdf and json paths share one base, found by taking a report suffix off the output name
// in any letter case: out/Report.PDF gives out/Report.html, out/Report.pdf and out/Report.json.
// Where nothing is taken off, the new suffix is added to the full name, so out/report.bak gives
// out/report.bak.html.
TEST(ReportSetPaths, BaseNameRule) {
  struct Case {
    std::string output;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"out/Report.PDF", "out/Report"},
      {"out/Report.Html", "out/Report"},
      {"out/report", "out/report"},
      // Only .html and .pdf are taken off; any other suffix stays in the name,
      // so no file of the set replaces one the user did not name.
      {"out/report.bak", "out/report.bak"},
      {"out/report.bak.html", "out/report.bak"},
      {"Study.final.html", "Study.final"},
      {"out/report.", "out/report."},   // a last dot is no suffix
      {"out/.html", "out/.html"},       // nor a first dot
      {"out/", "out"},
      {"out/./r.pdf", "out/r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const ReportSetPaths paths = _report_set_paths(c.output);
    // Paths compare element by element, and a "." counts as an element. The case out/./r.pdf
    // therefore passes only if the path is normalised first.
    EXPECT_EQ(paths.html, fs::path(c.base + ".html"));
    EXPECT_EQ(paths.pdf, fs::path(c.base + ".pdf"));
    EXPECT_EQ(paths.json, fs::path(c.base + ".json"));
  }
  // None of these has a file name left to build on; out/.. names a folder once it is resolved.
  // They must be refused, since adding a suffix would yield names such as ".html".
  for (const char* nameless : {"", ".", "/", "out/..", ".."}) {
    SCOPED_TRACE(nameless);
    EXPECT_THROW(_report_set_paths(nameless), std::invalid_argument);
  }
}

TEST(ReportSetSidecar, CreatedAtInUtcWithMicroseconds) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  EXPECT_EQ(_created_at(base + microseconds{123456}), "2025-03-04T05:06:07.123456+00:00");
  // The fraction is padded to six digits, so 42 microseconds read .000042 and not .42.
  EXPECT_EQ(_created_at(base + microseconds{42}), "2025-03-04T05:06:07.000042+00:00");
  // On a whole second the fraction is left out altogether, point included.
  EXPECT_EQ(_created_at(base), "2025-03-04T05:06:07+00:00");
  // Below a microsecond is cut, never rounded up into the next second.
  EXPECT_EQ(_created_at(base + nanoseconds{999}), "2025-03-04T05:06:07+00:00");
}

// Returns the keys in the order the object holds them. The lists expected below are not
// alphabetical, so they also show that objects keep their order of insertion.
std::vector<std::string> keys_of(const util::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ReportSetSidecar, MembersOrderAndNumbers) {
  const auto a = named_item("A", "/data/fig1.png", std::nullopt, PixelSize{800, 600});
  const auto b = named_item("B", "/data/paper.pdf", Box{-10, -10, 50, 50}, PixelSize{100, 100}, 3, "P");
  // In no match; it reaches the catalogue only through the item list given to the index.
  const auto extra = named_item("C", "/data/unused.png", std::nullopt, PixelSize{10, 10});
  const MatchPtr first = make_match(a, b, 0.72, korvel::wording::RiskGrade::kHigh);
  const MatchPtr second = make_match(b, a, 1.0, korvel::wording::RiskGrade::kFieldReview, korvel::wording::Method::kFieldReview, korvel::wording::FieldStrength::kStrong);
  // A record listed twice takes its two numbers.
  const std::vector<MatchPtr> matches = {first, second, first};
  // Listed items are numbered before those met in matches: C becomes 图001, then A 图002 and B 图003.
  // A and B occur in all three matches but get one entry each.
  const korvel::EvidenceIndex index(std::vector<ItemPtr>{extra}, matches);

  const auto moment = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2};
  // The total of 12 is written as passed; it is not counted from the three catalogue entries.
  const util::Json sidecar = _sidecar(matches, 12, index, moment);
  const std::string text = util::write_json(sidecar, util::JsonLayout::Indented);

  EXPECT_EQ(keys_of(sidecar), (std::vector<std::string>{"schema_version", "client_version", "created_at", "total_images",
                                                        "area_definition", "image_catalog", "matches"}));
  // rfind with position 0 can match only at the start, so this pins the first lines of the text.
  // The client version is spelled out, so a new version has to be entered here too.
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"client_version\": \"1.6.7\",\n  \"created_at\": ", 0), 0u);
  EXPECT_NE(text.find("\n  \"created_at\": \"2025-01-02T00:00:00+00:00\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"total_images\": 12,\n"), std::string::npos);
  EXPECT_NE(text.find("\"area_definition\": \"定位框面积/原图面积；非逐像素重复率\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  const util::Json& catalog = sidecar["image_catalog"];
  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(keys_of(catalog[0]), (std::vector<std::string>{"image_id", "name", "source", "page"}));
  EXPECT_EQ(catalog[0]["image_id"], "图001");
  EXPECT_EQ(catalog[0]["source"], "/data/unused.png");
  EXPECT_TRUE(catalog[1]["page"].is_null());
  EXPECT_EQ(catalog[2]["page"], 3);

  const util::Json& list = sidecar["matches"];
  ASSERT_EQ(list.size(), 3u);
  // The first seven keys stand in the order of Match's own members; the relation number, the two
  // catalogue labels and the localization follow them.
  EXPECT_EQ(keys_of(list[0]),
            (std::vector<std::string>{"a", "b", "score", "risk", "transformation", "evidence", "explanation",
                                      "relation_id", "image_a", "image_b", "localization"}));
  EXPECT_EQ(list[0]["relation_id"], "R001");
  EXPECT_EQ(list[1]["relation_id"], "R002");
  EXPECT_EQ(list[2]["relation_id"], "R003");
  EXPECT_EQ(list[0]["image_a"], "图002");
  EXPECT_EQ(list[0]["image_b"], "图003");
  EXPECT_FALSE(list[0]["a"].contains("image_bytes"));
  // The two occurrences differ only in their number.
  util::Json without_number_0 = list[0], without_number_2 = list[2];
  without_number_0.erase("relation_id");
  without_number_2.erase("relation_id");
  EXPECT_EQ(without_number_0, without_number_2);

  // A has no region, so its box is the whole picture at 100.0. B's box is written unclamped, while
  // its share counts only the 50 x 50 pixels inside the picture.
  EXPECT_EQ(util::write_json(list[0]["localization"], util::JsonLayout::OneLine),
            "{\"a\": {\"box\": [0, 0, 800, 600], \"source_size\": [800, 600], \"box_percent\": 100.0}, "
            "\"b\": {\"box\": [-10, -10, 50, 50], \"source_size\": [100, 100], \"box_percent\": 25.0}}");
  // Reals keep a point, integers do not.
  EXPECT_NE(text.find("\"score\": 0.72,"), std::string::npos);
  // The comma closes the search text, so a value with further digits would not be found.
  EXPECT_NE(text.find("\"score\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"cycle_error\": 999.0,"), std::string::npos);
  EXPECT_NE(text.find("\"keypoints_a\": 0,"), std::string::npos);
  EXPECT_NE(text.find("\"detail_pairs\": [],"), std::string::npos);
}

TEST(ReportSetSidecar, EmptyTaskAndRelationThousand) {
  const korvel::EvidenceIndex empty(std::vector<ItemPtr>{}, std::vector<MatchPtr>{});
  const std::string text =
      util::write_json(_sidecar({}, 5, empty, std::chrono::system_clock::now()), util::JsonLayout::Indented);
  // Both lists are written even when empty. The brace without indent closes the outer object, so
  // matches is its last member.
  EXPECT_NE(text.find("\"image_catalog\": [],\n  \"matches\": []\n}"), std::string::npos);

  const auto a = named_item("A", "/d/a.png", std::nullopt, PixelSize{4, 4});
  std::vector<MatchPtr> many;
  // The relation number comes from the place in the list: these records hold the same pair, yet
  // each takes a number of its own.
  for (int i = 0; i < 1000; ++i) many.push_back(make_match(a, a, 0.9, korvel::wording::RiskGrade::kLow));
  const korvel::EvidenceIndex index(std::vector<ItemPtr>{}, many);
  const util::Json sidecar = _sidecar(many, 1, index, std::chrono::system_clock::now());
  // Position 999 holds the thousandth relation; its number grows to four digits and is not cut to
  // three.
  EXPECT_EQ(sidecar["matches"][999]["relation_id"], "R1000");
}

}  // namespace
}  // namespace korvel
