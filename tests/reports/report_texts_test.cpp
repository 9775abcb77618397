/*
 * Checks the small text functions of the report: risk counts and conclusion, badges and headings,
 * relation numbers, UTF-8 repair, HTML escaping and the lookup of report paths. Matches are built
 * by hand with only grade, method, strength and score varied, and no image file is opened. The
 * expected texts are compared in full, so a change of wording in the report has to be made here as
 * well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/wording.hpp"
#include "reports/report_fixtures.hpp"

namespace korvel {
namespace {

using namespace report_generator;
using testing::make_match;
using testing::named_item;

using wording::FieldStrength;
using wording::RiskGrade;

// A copy candidate with the fixture's default method; only its grade and score matter to these
// tests.
MatchPtr with_risk(RiskGrade risk, double score = 0.8) {
  return make_match(named_item("a", "/x/a.png"), named_item("b", "/x/b.png"), score, risk);
}
// A field review. Its score of 0.5 must not show up in the badge, which names the strength
// instead.
MatchPtr review(std::optional<FieldStrength> strength = FieldStrength::kStrong) {
  return make_match(named_item("a", "/x/a.png"), named_item("b", "/x/b.png"), 0.5, RiskGrade::kFieldReview,
                    wording::Method::kFieldReview, strength);
}

// One conclusion is chosen for the whole list. High wins over medium and field reviews, medium
// over low, and kReview over a field review; low or unknown grades alone fall back to the text for
// an empty list.
TEST(ReportTexts, CountsAndConclusionFollowTheFirstGradeThatApplies) {
  struct Case {
    std::vector<MatchPtr> matches;
    // In the order high, medium, low, review. Field reviews are counted in none of them, so a list
    // of reviews alone gives four zeros.
    wording::RiskCounts counts;
    std::string conclusion;
  };
  const std::vector<Case> cases = {
      {{}, {0, 0, 0, 0}, "未发现达到高/中风险门槛的候选；低风险结果仍需结合科研语境判断。"},
      {{with_risk(RiskGrade::kLow), with_risk(RiskGrade::kLow)}, {0, 0, 2, 0}, "未发现达到高/中风险门槛的候选；低风险结果仍需结合科研语境判断。"},
      {{with_risk(RiskGrade::kHigh), with_risk(RiskGrade::kMedium), with_risk(RiskGrade::kHigh), with_risk(RiskGrade::kMedium), with_risk(RiskGrade::kMedium), review()},
       {2, 3, 0, 0},
       "发现 2 组高风险候选，建议优先核对原始数据与实验分组。"},
      {{with_risk(RiskGrade::kLow), with_risk(RiskGrade::kMedium)}, {0, 1, 1, 0}, "发现 1 组中风险候选，建议结合图注和原始数据复核。"},
      {{with_risk(RiskGrade::kReview), review()},
       {0, 0, 0, 1},
       "发现 1 组待复核候选，不作自动定性，请结合图注及原始数据人工核对。"},
      {{review(), review(FieldStrength::kWeak)},
       {0, 0, 0, 0},
       "本次包含同视野／跨通道形态核验，证据强弱不等同于复制风险；弱证据和未通过的组合不能认定对应。"},
      // A risk outside the four grades counts under none.
      {{with_risk(RiskGrade::kOther)}, {0, 0, 0, 0}, "未发现达到高/中风险门槛的候选；低风险结果仍需结合科研语境判断。"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wording::count_risks(cases[i].matches), cases[i].counts);
    EXPECT_EQ(_conclusion(cases[i].matches), cases[i].conclusion);
  }
}

TEST(ReportTexts, BadgeLabelAndHeading) {
  // The score is a share and is shown as a percentage with one decimal: 0.876 becomes 87.6%.
  EXPECT_EQ(_match_badge(*with_risk(RiskGrade::kHigh, 0.876)), "高风险 · 87.6%");
  EXPECT_EQ(_match_badge(*with_risk(RiskGrade::kReview, 0.72)), "待复核 · 72.0%");
  EXPECT_EQ(_match_badge(*with_risk(RiskGrade::kMedium, 1.0)), "中风险 · 100.0%");
  // 6.25 lies exactly between two one-decimal texts: ties go to the even digit.
  EXPECT_EQ(_match_badge(*with_risk(RiskGrade::kLow, 0.0625)), "低风险 · 6.2%");
  EXPECT_EQ(_match_badge(*review(FieldStrength::kStrong)), "同视野核验 · 证据强");
  // Without a strength the label stops after the word for evidence; the score does not take its
  // place.
  EXPECT_EQ(_match_badge(*review(std::nullopt)), "同视野核验 · 证据");
  EXPECT_EQ(_region_heading(*review()), "核验面板（非复制范围）");
  EXPECT_EQ(_region_heading(*with_risk(RiskGrade::kHigh)), "重复区域");

  // Another method is not a review, whatever strength it carries.
  const MatchPtr other_case = make_match(named_item("a", "/x/a.png"), named_item("b", "/x/b.png"), 0.9,
                                         RiskGrade::kHigh, wording::Method::kOther, FieldStrength::kStrong);
  // The method alone decides this. Taking a set strength as the sign of a review would give this
  // copy candidate the wrong badge and heading.
  EXPECT_FALSE(is_field_review(*other_case));
  EXPECT_EQ(_match_badge(*other_case), "高风险 · 90.0%");
  EXPECT_EQ(_region_heading(*other_case), "重复区域");
}

// Three digits are the least width, not a limit: 12 is padded to R012, and 12345 stays whole.
TEST(ReportTexts, RelationTextKeepsEveryDigit) {
  EXPECT_EQ(_relation_text(1), "R001");
  EXPECT_EQ(_relation_text(12), "R012");
  EXPECT_EQ(_relation_text(1000), "R1000");
  EXPECT_EQ(_relation_text(12345), "R12345");
}

TEST(ReportTexts, InvalidUtf8BecomesReplacementCharacters) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // One replacement stands for the longest start of a valid sequence, or else for a single byte.
  // E2 82 could still have become a character and gives one; ED cannot be followed by A0, so ED A0
  // 80 gives three. Literals are split after a hex escape because a following "b" would be read as
  // another hex digit, and the NUL case passes its length of 8 because a C string would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"plain 图片 ✓ 😀", "plain 图片 ✓ 😀"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},                   // overlong '/': two invalid bytes
      {"\xE2\x82", fffd},                          // truncated at the end: one maximal subpart
      {"\xE2\x82" "x", fffd + "x"},                // truncated before ASCII
      {"\xED\xA0\x80", fffd + fffd + fffd},        // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(_valid_utf8(c.in), c.out);
  }
}

TEST(ReportTexts, EscapingCoversTheFiveCharactersAndRepairsUtf8) {
  // The & of an inserted entity must not be escaped again: "<" becomes "&lt;", not "&amp;lt;".
  EXPECT_EQ(_html_escape("a<b>&\"'.png"), "a&lt;b&gt;&amp;&quot;&#x27;.png");
  // Text that already looks escaped is escaped once more, so a caller must apply this exactly
  // once.
  EXPECT_EQ(_html_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(_html_escape("bad\xFE<"), "bad\xEF\xBF\xBD&lt;");
}

TEST(ReportPaths, IsAValueFoundByKind) {
  const ReportPaths paths("out/r.html", "out/r.pdf");
  EXPECT_EQ(paths, ReportPaths("out/r.html", "out/r.pdf"));
  // The html paths agree here, so equality has to look at the pdf path too.
  EXPECT_NE(paths, ReportPaths("out/r.html", "out/s.pdf"));
  EXPECT_EQ(paths.path("html"), std::filesystem::path("out/r.html"));
  EXPECT_EQ(paths.path("pdf"), std::filesystem::path("out/r.pdf"));
  // An unknown kind throws instead of returning an empty path.
  EXPECT_THROW(paths.path("json"), std::out_of_range);
}

}  // namespace
}  // namespace korvel
