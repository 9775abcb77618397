// The candidate policy of the modes "accuracy" and "balanced" on constructed matches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "korvel/dedup_engine_internal.hpp"

using korvel::apply_candidate_policy;
using korvel::CandidatePolicy;
using korvel::describe_match;
using korvel::Evidence;
using korvel::grade_risk;
using korvel::ImageItem;
using korvel::Match;
namespace de = korvel::dedup_engine;

namespace {

// Fed to the grades, gates and sorting below. A comparison with NaN is false, so NaN shows which
// way a bound is written, while infinity can slip past a test that has only a lower limit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The constructor takes eight bare doubles, so their order matters: the fifth is the inlier ratio
// and the sixth the coverage. The defaults 0.3 and 0.8 lie above the 0.25 and 0.7 at which the
// accuracy preset grades 高.
Evidence evidence(double coverage = 0.3, double inlier_ratio = 0.8) {
  return Evidence(0.9, 0.9, 0.9, 0.9, inlier_ratio, coverage, 0.9, 0.9);
}

// Geometry evidence that passes every gate of both presets.
using korvel::wording::Method;
using korvel::wording::Reason;
using korvel::wording::RiskGrade;
using korvel::wording::Transformation;

// Each number clears its gate with room to spare: 40 inliers against a minimum of 12, cycle error
// 1.0 where 3.5 still passes, effective coverage 0.2 where 0.079 fails. A test that spoils one
// field can therefore tie the rejection code to that field alone.
Evidence geometry(Reason reason = Reason::kAccuracyConfirmed) {
  Evidence e = evidence();
  e.inlier_count = 40;
  e.dispersion = 6.0;
  e.cycle_error = 1.0;
  e.effective_coverage = 0.2;
  e.set_reason(reason);
  return e;
}

// Wraps evidence in a match whose other parts are fixed markers. The risk starts as kOther and the
// explanation as "engine text.", so a different grade or a longer text afterwards must come from
// the policy. The ids become name-a and name-b, which the ordering test uses to tell results
// apart.
Match match_of(Evidence e, double score = 0.8, std::string name = "m") {
  auto a = std::make_shared<const ImageItem>(name + "-a", "/nowhere/a.png", name + "-a");
  auto b = std::make_shared<const ImageItem>(name + "-b", "/nowhere/b.png", name + "-b");
  return Match{a, b, score, RiskGrade::kOther, Transformation::geometry("affine", false, false), std::move(e),
               "engine text."};
}

using korvel::wording::Mode;
// The case tables keep pointers to these two presets, so they must outlive the tests. A test that
// needs other limits changes a copy.
const CandidatePolicy kAccuracy = CandidatePolicy::for_mode(Mode::kAccuracy);
const CandidatePolicy kBalanced = CandidatePolicy::for_mode(Mode::kBalanced);

// The single rejection code of one match, or "" when it was accepted.
std::string verdict(const Match& m, const CandidatePolicy& policy) {
  std::vector<Evidence> audit;
  const auto accepted = apply_candidate_policy({m}, policy, &audit);
  // One match goes in, so it must come out exactly once: a sum of 0 means it vanished without a
  // code, and 2 means it was both accepted and rejected.
  EXPECT_EQ(accepted.size() + audit.size(), 1u);
  return audit.empty() ? "" : audit.front().decision_reason();
}

}  // namespace

TEST(CandidatePolicy, PresetsAndTheLegacyDefault) {
  // A default policy has no mode and no cap, and its limits sit at the open end: minimums of zero
  // and an infinite cycle error. Zero and infinity are exact values, so plain equality is enough.
  const CandidatePolicy legacy;
  EXPECT_FALSE(legacy.mode);
  EXPECT_FALSE(legacy.max_candidates);
  EXPECT_EQ(legacy.minimum_inlier_count, 0);
  EXPECT_EQ(legacy.minimum_dispersion, 0.0);
  EXPECT_EQ(legacy.maximum_cycle_error, kInf);
  EXPECT_EQ(legacy.minimum_effective_coverage, 0.0);

  EXPECT_TRUE(kAccuracy.mode == Mode::kAccuracy);
  EXPECT_EQ(kAccuracy.minimum_inlier_count, 12);
  EXPECT_EQ(kAccuracy.minimum_coverage, 0.06);
  EXPECT_TRUE(kBalanced.mode == Mode::kBalanced);
  // With the high bound at 1.0, only full coverage can earn 高 in balanced mode; the next test
  // shows 0.99 falling to 中.
  EXPECT_EQ(kBalanced.high_coverage, 1.0);
  EXPECT_EQ(kBalanced.minimum_effective_coverage, 0.035);
  EXPECT_FALSE(kBalanced.max_candidates);

  // Numbers cast to Mode that match neither preset must throw instead of falling back to one of
  // them. ADD_FAILURE is reached only when the call returns, and the number it prints tells which
  // value got through.
  for (const Mode bad : {static_cast<Mode>(2), static_cast<Mode>(255)}) {
    try {
      CandidatePolicy::for_mode(bad);
      ADD_FAILURE() << static_cast<int>(bad);
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "mode must be 'accuracy' or 'balanced'");
    }
  }
}

// Both coverage and inlier ratio must reach a grade's bound, and the weaker of the two decides. In
// accuracy mode 0.25 with 0.7 is 高, but 0.25 with 0.69 is 中; coverage 0.08 with 0.5 is still 中,
// while 0.0799 is 低 even with a perfect ratio. NaN in either value ends in 低, so a broken
// measurement cannot raise the grade.
TEST(CandidatePolicy, RiskGradesAtTheirInclusiveBounds) {
  struct Case {
    const CandidatePolicy* policy;
    double coverage, ratio;
    const char* expected;
  } cases[] = {
      {&kAccuracy, 0.25, 0.7, "高"},  {&kAccuracy, 0.25, 0.69, "中"}, {&kAccuracy, 0.9, 0.45, "低"},
      {&kAccuracy, 0.0799, 1.0, "低"}, {&kAccuracy, 0.08, 0.5, "中"},  {&kBalanced, 1.0, 1.0, "高"},
      {&kBalanced, 0.99, 1.0, "中"},   {&kBalanced, 0.035, 0.42, "中"}, {&kAccuracy, kNaN, 0.9, "低"},
      {&kAccuracy, 0.9, kNaN, "低"},
  };
  for (const Case& c : cases) {
    // Calls grade_risk directly, without the gates, so evidence that the policy would reject can
    // be graded here as well.
    EXPECT_EQ(korvel::wording::risk_text(grade_risk(match_of(evidence(c.coverage, c.ratio)), *c.policy)), c.expected)
        << (c.policy->mode ? korvel::wording::mode_word(*c.policy->mode) : "legacy") << " " << c.coverage << " " << c.ratio;
  }
}

TEST(CandidatePolicy, DescribeMatchWordsPercentagesRoundedFromTheDouble) {
  // Only the three values that appear in the text are set: pHash 0.92, inlier ratio 0.83 and
  // coverage 0.415. With the second argument true, the affine match is worded as a cross-channel
  // one.
  Evidence e(0.92, 0, 0, 0, 0.83, 0.415, 0, 0);
  EXPECT_EQ(describe_match(match_of(e), true),
            "复用类型：疑似跨通道共注册；几何一致性（RANSAC 内点 83%）；有效覆盖 41.5%，pHash 92.0%。"
            "建议操作：优先核对原始数据与图注。");
  // 0.0625 is exact in binary, so 6.25 is a true tie and rounds to the even digit, giving 6.2 and
  // not 6.3. The value 0.999 prints as 100% without decimals but as 99.9% with one, so the two
  // fields differ for the same number.
  Match plain = match_of(Evidence(0.0625, 0, 0, 0, 0.999, 0.999, 0, 0));
  plain.set_transformation(Transformation::of(korvel::wording::RelationKind::kInset));
  EXPECT_EQ(describe_match(plain),
            "复用类型：局部区域与放大插图对应；几何一致性（RANSAC 内点 100%）；有效覆盖 99.9%，pHash 6.2%。"
            "建议操作：建议结合图注、样本编号和原始数据人工复核。");
  // 12.5 is another exact tie and becomes 12. A NaN coverage is printed as nan; describing a match
  // must not fail on it.
  EXPECT_NE(describe_match(match_of(Evidence(0.5, 0, 0, 0, 0.125, kNaN, 0, 0))).find("内点 12%）；有效覆盖 nan%"),
            std::string::npos);
}

// Fixes the number format of the sentence that is appended to accepted geometry matches: two
// decimals for the cycle error (1.234 gives 1.23) and one for the effective coverage (0.0832 gives
// 8.3%). The leading space separates it from the engine's text.
TEST(CandidatePolicy, DecisionBasisSentence) {
  Evidence e = geometry();
  e.inlier_count = 37;
  e.dispersion = 6;
  e.cycle_error = 1.234;
  e.effective_coverage = 0.0832;
  EXPECT_EQ(de::_decision_basis(e),
            " 决策依据：accuracy-confirmed；双向几何内点 37，分散度 6，循环误差 1.23px，密集有效覆盖 8.3%。");
  // Dispersion is printed with up to six significant digits and no trailing zeros: 6 stays "6",
  // 0.00001 switches to 1e-05, and 1234567 is cut to 1.23457e+06.
  e.dispersion = 1e-5;
  EXPECT_NE(de::_decision_basis(e).find("分散度 1e-05，"), std::string::npos);
  e.dispersion = 1234567;
  EXPECT_NE(de::_decision_basis(e).find("分散度 1.23457e+06，"), std::string::npos);
}

// The verification method picks the set of checks. Micro, texture and sparse matches each have
// their own set, which answers with a single code for whatever fails, while the remaining methods
// tried here go through the geometry gates, where each gate has its own code.
TEST(CandidatePolicyApplication, RoutesByVerificationMethod) {
  // Coverage must lie strictly between 0 and 1, and the registration must be practically exact,
  // since 0.999 is already refused. The inlier count, dispersion and cycle error are left unset
  // because this route does not need them.
  auto micro = [](double coverage, double registration) {
    Evidence e = evidence(coverage);
    e.set_method(Method::kMicroPixel);
    e.set_reason(Reason::kMicroPixelConfirmed);
    e.registration_correlation = registration;
    e.gradient_correlation = 1.0;
    return match_of(e);
  };
  // Six validated tiles are enough and five are not. The margin is a parameter so that an infinite
  // one can be tried: it lies above any lower bound, and only a test for finite values can refuse
  // it.
  auto texture = [](int tiles, double coverage, double margin = 0.07) {
    Evidence e = evidence(coverage);
    e.set_method(Method::kChannelTexture);
    e.set_reason(Reason::kChannelTextureConfirmed);
    e.registration_correlation = 0.91;
    e.gradient_correlation = 0.8;
    e.registration_peak_margin = margin;
    e.validated_tiles = tiles;
    return match_of(e);
  };
  // Coverage 0.04 is below the accuracy preset's minimum of 0.06, so the accepted case also shows
  // that sparse matches skip the geometry coverage gate. Fewer objects need stronger agreement:
  // four pass with 0.88 and 0.45, but three fail at 0.96 and pass at 0.97.
  auto sparse = [](int objects, double min_corr, double iou) {
    Evidence e = evidence(0.04);
    e.set_method(Method::kSparseChannel);
    e.set_reason(Reason::kSparseChannelConfirmed);
    e.validated_objects = objects;
    e.registration_correlation = 0.93;
    e.minimum_object_correlation = min_corr;
    e.signal_iou = iou;
    return match_of(e);
  };
  // Starts from evidence that passes and lets the caller spoil it through a callback, so each row
  // in the table names just the field it is about.
  auto geo = [](auto change, Reason reason = Reason::kAccuracyConfirmed) {
    Evidence e = geometry(reason);
    change(e);
    return match_of(e);
  };
  // The unchanged case, used when only the reason or the preset varies.
  const auto same = [](Evidence&) {};

  // Most geometry rows sit on or just beside a bound: 12 inliers pass and 11 fail, and a cycle
  // error of 3.5 passes. The reason rows keep the numbers good and vary only the decision reason;
  // accuracy insists on its own, while balanced accepts both accuracy-confirmed and
  // balanced-review.
  struct Case {
    const char* label;
    Match m;
    const CandidatePolicy* policy;
    const char* code;
  } cases[] = {
      {"micro accepted", micro(0.5, 1.0), &kAccuracy, ""},
      {"micro full coverage", micro(1.0, 1.0), &kAccuracy, "micro-not-confirmed"},
      {"micro zero coverage", micro(0.0, 1.0), &kBalanced, "micro-not-confirmed"},
      {"micro NaN coverage", micro(kNaN, 1.0), &kAccuracy, "micro-not-confirmed"},
      {"micro registration 0.999", micro(0.5, 0.999), &kAccuracy, "micro-not-confirmed"},
      {"texture at its bounds", texture(6, 0.1), &kAccuracy, ""},
      {"texture five tiles", texture(5, 0.1), &kAccuracy, "texture-not-confirmed"},
      {"texture infinite margin", texture(6, 0.1, kInf), &kAccuracy, "texture-not-confirmed"},
      {"sparse four objects", sparse(4, 0.88, 0.45), &kAccuracy, ""},
      {"sparse three objects, weak", sparse(3, 0.96, 0.95), &kAccuracy, "sparse-not-confirmed"},
      {"sparse three objects, strong", sparse(3, 0.97, 0.9), &kBalanced, ""},
      {"geometry accepted", geo(same), &kAccuracy, ""},
      {"inliers", geo([](Evidence& e) { e.inlier_count = 11; }), &kAccuracy, "low-inliers"},
      {"inliers at bound", geo([](Evidence& e) { e.inlier_count = 12; }), &kAccuracy, ""},
      {"dispersion", geo([](Evidence& e) { e.dispersion = 3.99; }), &kAccuracy, "low-dispersion"},
      {"cycle at bound", geo([](Evidence& e) { e.cycle_error = 3.5; }), &kAccuracy, ""},
      {"cycle default", geo([](Evidence& e) { e.cycle_error = 999.0; }), &kBalanced, "high-cycle-error"},
      {"coverage", geo([](Evidence& e) { e.coverage = 0.059; }), &kAccuracy, "low-coverage"},
      {"ratio", geo([](Evidence& e) { e.inlier_ratio = 0.41; }), &kBalanced, "low-inlier-ratio"},
      {"effective", geo([](Evidence& e) { e.effective_coverage = 0.079; }), &kAccuracy, "low-effective-coverage"},
      {"accuracy wants its own reason", geo(same, Reason::kBalancedReview), &kAccuracy, "accuracy-not-confirmed"},
      {"balanced takes accuracy-confirmed", geo(same, Reason::kAccuracyConfirmed), &kBalanced, ""},
      {"balanced takes balanced-review", geo(same, Reason::kBalancedReview), &kBalanced, ""},
      {"balanced refuses others", geo(same, Reason::kScoreBelowThreshold), &kBalanced, "balanced-not-reviewable"},
      {"field-review is geometry", geo([](Evidence& e) { e.set_method(Method::kFieldReview); }), &kAccuracy, ""},
      {"unknown method is geometry",
       geo([](Evidence& e) { e.set_method(Method::kLocalTranslationReview); e.inlier_count = 0; }),
       &kAccuracy, "low-inliers"},
      // Non-finite geometry is never graded: each gate rejects it with its own code.
      {"NaN dispersion", geo([](Evidence& e) { e.dispersion = kNaN; }), &kAccuracy, "low-dispersion"},
      {"NaN cycle", geo([](Evidence& e) { e.cycle_error = kNaN; }), &kAccuracy, "high-cycle-error"},
      {"NaN coverage", geo([](Evidence& e) { e.coverage = kNaN; }), &kAccuracy, "low-coverage"},
      {"infinite coverage", geo([](Evidence& e) { e.coverage = kInf; }), &kBalanced, "low-coverage"},
      {"NaN ratio", geo([](Evidence& e) { e.inlier_ratio = kNaN; }), &kAccuracy, "low-inlier-ratio"},
      {"NaN effective", geo([](Evidence& e) { e.effective_coverage = kNaN; }), &kBalanced, "low-effective-coverage"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.m, *c.policy), c.code) << c.label;

  // Even an unbounded cycle limit does not let a non-finite cycle error through.
  CandidatePolicy open = kAccuracy;
  // Infinity is not greater than infinity, so a plain comparison with this limit would let the
  // match pass. The rejection has to come from a separate test for finite values.
  open.maximum_cycle_error = kInf;
  EXPECT_EQ(verdict(geo([](Evidence& e) { e.cycle_error = kInf; }), open), "high-cycle-error");
}

TEST(CandidatePolicyApplication, RiskAndExplanationOfAcceptedMatches) {
  // Coverage 0.9 and ratio 0.95 would earn 高 if this match were graded, so the 待复核 expected below
  // can only mean that inset matches skip grading.
  Evidence inset = geometry();
  inset.set_method(Method::kInsetGeometry);
  inset.coverage = 0.9;
  inset.inlier_ratio = 0.95;
  Evidence micro = evidence(0.5);
  micro.set_method(Method::kMicroPixel);
  micro.set_reason(Reason::kMicroPixelConfirmed);
  micro.registration_correlation = micro.gradient_correlation = 1.0;

  const auto accuracy = apply_candidate_policy({match_of(geometry()), match_of(inset), match_of(micro)}, kAccuracy);
  ASSERT_EQ(accuracy.size(), 3u);
  EXPECT_EQ(accuracy[0].risk(), "高");  // coverage 0.3, ratio 0.8
  // The policy appends its sentence to the engine's text instead of replacing it. The expected
  // sentence is built by the same function from equal evidence, so only the joining is tested
  // here; the wording has its own test.
  EXPECT_EQ(accuracy[0].explanation, "engine text." + de::_decision_basis(geometry()));
  EXPECT_EQ(accuracy[0].transformation(), "affine 几何复用");
  EXPECT_EQ(accuracy[1].risk(), "待复核");  // inset: never graded
  EXPECT_EQ(accuracy[1].evidence.verification_method(), "inset-geometry");
  EXPECT_EQ(accuracy[2].risk(), "待复核");
  EXPECT_EQ(accuracy[2].explanation, "engine text.");  // no decision basis for micro copies

  // The same evidence that earned 高 above comes out as 待复核. Balanced mode does not put a grade on
  // the match, although grade_risk can work one out for that preset.
  const auto balanced = apply_candidate_policy({match_of(geometry())}, kBalanced);
  ASSERT_EQ(balanced.size(), 1u);
  EXPECT_EQ(balanced[0].risk(), "待复核");
}

TEST(CandidatePolicyApplication, AuditCopiesLeaveTheCandidateUntouched) {
  // The numbers pass the gates, but the reason is balanced-review, which accuracy mode refuses.
  // The rejection therefore depends on the reason alone.
  Evidence weak = geometry(Reason::kBalancedReview);
  std::vector<Evidence> audit;
  std::vector<Match> input{match_of(weak)};
  const Match before = input[0];
  EXPECT_TRUE(apply_candidate_policy(input, kAccuracy, &audit).empty());
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].decision_reason(), "accuracy-not-confirmed");
  // Comparing the whole object proves that the audit entry keeps the measured values and differs
  // from the input only by the rejection code.
  Evidence expected = weak;
  expected.set_rejection("accuracy-not-confirmed");
  EXPECT_EQ(audit[0], expected);
  EXPECT_EQ(input[0], before);  // the caller's copy is not changed

  // Without an audit list the result is the same; empty input leaves the list alone.
  EXPECT_TRUE(apply_candidate_policy({match_of(weak)}, kAccuracy).empty());
  // The list still holds the entry from the first call, so the size stays at 1: the function does
  // not clear the caller's list.
  EXPECT_TRUE(apply_candidate_policy({}, kAccuracy, &audit).empty());
  EXPECT_EQ(audit.size(), 1u);
}

// Accepted matches are sorted first and capped afterwards, so a cap keeps the best ones. The grade
// comes first, then inliers, effective coverage and score help to separate matches within it.
TEST(CandidatePolicyApplication, OrderAndCap) {
  auto graded = [](double coverage, double ratio, std::int64_t inliers, double effective, double score,
                   const std::string& name) {
    Evidence e = geometry();
    e.coverage = coverage;
    e.inlier_ratio = ratio;
    e.inlier_count = inliers;
    e.effective_coverage = effective;
    return match_of(e, score, name);
  };
  // 1000 inliers put this ungraded match just ahead of the 低 match with 900, which shows that the
  // two share one rank. If 待复核 ranked below 低, the order would flip.
  Evidence micro = evidence(0.5);
  micro.set_method(Method::kMicroPixel);
  micro.set_reason(Reason::kMicroPixelConfirmed);
  micro.registration_correlation = micro.gradient_correlation = 1.0;
  micro.inlier_count = 1000;

  CandidatePolicy open = kAccuracy;  // grades as "accuracy", lets every fixture through
  // Needed for mid-5, whose 5 inliers would otherwise fail the minimum of 12 and never reach the
  // sort.
  open.minimum_inlier_count = 0;
  open.minimum_coverage = 0.0;
  open.minimum_effective_coverage = 0.0;

  // The names give the expected grade under the accuracy bounds: coverage 0.1 with ratio 0.6 is 中,
  // 0.07 is 低 despite ratio 0.9, and 0.3 with 0.8 is 高. Among the 高 matches, high-d has the lowest
  // score but the largest effective coverage, so it must come first.
  const std::vector<Match> input = {
      graded(0.1, 0.6, 500, 0.3, 0.9, "mid-500"),  graded(0.1, 0.6, 5000, 0.3, 0.9, "mid-5000"),
      graded(0.1, 0.6, 5, 0.3, 0.9, "mid-5"),      graded(0.07, 0.9, 900, 0.3, 0.9, "low-900"),
      graded(0.3, 0.8, 20, 0.3, 0.5, "high-a"),    graded(0.3, 0.8, 20, 0.3, 0.7, "high-b"),
      graded(0.3, 0.8, 20, 0.3, 0.7, "high-c"),    graded(0.3, 0.8, 20, 0.5, 0.1, "high-d"),
      match_of(micro, 0.99, "micro"),
  };
  std::vector<std::string> names;
  for (const Match& m : apply_candidate_policy(input, open)) names.push_back(m.a->id() + ":" + m.risk());
  // 高 first, then 中 (5 inliers still above a 低 with 900), then 低 and 待复核 together by
  // inliers; equal keys (high-b, high-c) keep their order.
  EXPECT_EQ(names, (std::vector<std::string>{"high-d-a:高", "high-b-a:高", "high-c-a:高", "high-a-a:高",
                                             "mid-5000-a:中", "mid-500-a:中", "mid-5-a:中", "micro-a:待复核",
                                             "low-900-a:低"}));

  // NaN scores keep the order well defined: they sort after every number.
  const auto with_nan =
      apply_candidate_policy({graded(0.3, 0.8, 20, 0.3, kNaN, "nan"), graded(0.3, 0.8, 20, 0.3, 0.1, "one")}, open);
  // The NaN match is passed in first. A sort that took NaN as equal to 0.1 would leave it there,
  // so finding "one" in front proves that it was moved.
  ASSERT_EQ(with_nan.size(), 2u);
  EXPECT_EQ(with_nan[0].a->id(), "one-a");

  // Runs the same nine matches under different caps. Only the number of results is compared, as
  // the order is settled above.
  auto capped = [&](std::optional<std::int64_t> cap) {
    CandidatePolicy p = open;
    p.max_candidates = cap;
    return apply_candidate_policy(input, p).size();
  };
  EXPECT_EQ(capped(std::nullopt), 9u);
  EXPECT_EQ(capped(3), 3u);
  // Zero is a real cap that leaves nothing, unlike an absent one, which leaves all nine.
  EXPECT_EQ(capped(0), 0u);
  // A negative cap drops that many matches from the end, as a Python slice does: 9 - 1 = 8. With
  // -20 the result stops at zero instead of wrapping round to a huge size.
  EXPECT_EQ(capped(-1), 8u);
  EXPECT_EQ(capped(-20), 0u);
  EXPECT_EQ(capped(100), 9u);
}
