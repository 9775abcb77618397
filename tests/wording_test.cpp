/*
 * Pins down the program's vocabulary: the words for grades, methods, reasons, strengths and modes,
 * the texts built from a transformation, and the rules that rank, tally and compare them. Expected
 * words are written out as literals, so a changed text fails here even when the code still agrees
 * with itself. Most tests call the wording functions directly on codes, words or Transformation
 * values; the tally alone needs whole matches, which with_risk builds. The tests share no state
 * and may run in any order.
 */
#include "korvel/wording.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "korvel/models.hpp"

using namespace korvel;
using namespace korvel::wording;

namespace {

// Builds the least match that carries a grade. One item serves as both sides, and the score,
// transformation and text are fixed, so two results differ only by grade and, for field review, by
// method.
MatchPtr with_risk(RiskGrade risk) {
  auto a = std::make_shared<const ImageItem>("a", "/x/a.png", "a");
  Evidence e(0, 0, 0, 0, 0, 0, 0, 0);
  // Evidence made from eight zeros reports the feature-geometry method, as WordsStayTheStoredTexts
  // checks, so a field-review match needs its method set to agree with its grade.
  if (risk == RiskGrade::kFieldReview) e.set_method(Method::kFieldReview);
  return std::make_shared<const Match>(
      Match{a, a, 0.5, risk, Transformation::geometry("affine", false, false), e, "说明"});
}

}  // namespace

// Every code has a word of its own: no two codes of a kind share one, and only
// kOther has none.
TEST(Wording, EveryCodeHasAWordOfItsOwn) {
  // Takes the words by value because it sorts them: adjacent_find sees only neighbouring repeats,
  // so {b, a, b} has to become {a, b, b} before the repeat shows. An empty word is reported by its
  // own expectation, apart from the returned result.
  const auto distinct = [](std::vector<std::string> words) {
    for (const std::string& word : words) EXPECT_FALSE(word.empty());
    std::sort(words.begin(), words.end());
    return std::adjacent_find(words.begin(), words.end()) == words.end();
  };
  EXPECT_TRUE(distinct({risk_text(RiskGrade::kHigh), risk_text(RiskGrade::kMedium), risk_text(RiskGrade::kLow),
                        risk_text(RiskGrade::kReview), risk_text(RiskGrade::kFieldReview)}));
  EXPECT_TRUE(distinct({method_code(Method::kFeatureGeometry), method_code(Method::kInsetGeometry),
                        method_code(Method::kMicroPixel), method_code(Method::kSparseChannel),
                        method_code(Method::kChannelTexture), method_code(Method::kFieldReview),
                        method_code(Method::kLocalTranslationReview)}));
  EXPECT_TRUE(distinct({reason_code(Reason::kAccuracyConfirmed), reason_code(Reason::kBalancedReview),
                        reason_code(Reason::kMicroPixelConfirmed), reason_code(Reason::kSparseChannelConfirmed),
                        reason_code(Reason::kChannelTextureConfirmed), reason_code(Reason::kSameFieldDirectReview),
                        reason_code(Reason::kScoreBelowThreshold)}));
  EXPECT_TRUE(distinct({strength_text(FieldStrength::kStrong), strength_text(FieldStrength::kMedium),
                        strength_text(FieldStrength::kWeak), strength_text(FieldStrength::kFailed)}));
  // kOther is kept out of the lists above because its empty word would fail the check in distinct.
  EXPECT_EQ(method_code(Method::kOther), "");
  EXPECT_EQ(reason_code(Reason::kOther), "");
}

// The words files and users have always seen.
TEST(Wording, WordsStayTheStoredTexts) {
  EXPECT_EQ(risk_text(RiskGrade::kHigh), "高");
  EXPECT_EQ(risk_text(RiskGrade::kMedium), "中");
  EXPECT_EQ(risk_text(RiskGrade::kLow), "低");
  EXPECT_EQ(risk_text(RiskGrade::kReview), "待复核");
  EXPECT_EQ(risk_text(RiskGrade::kFieldReview), "同视野核验");
  EXPECT_EQ(risk_text(RiskGrade::kOther), "");
  // The expected value comes from a fresh Evidence instead of a literal, which ties the code's
  // word to the model's default method: changing one without the other fails here.
  EXPECT_EQ(method_code(Method::kFeatureGeometry), Evidence(0, 0, 0, 0, 0, 0, 0, 0).verification_method());
  EXPECT_EQ(method_code(Method::kFieldReview), "field-review");
  EXPECT_EQ(reason_code(Reason::kSameFieldDirectReview), "same-field-direct-review");
  EXPECT_EQ(strength_text(FieldStrength::kFailed), "未通过");
}

TEST(Wording, RiskPriorityLabelAndTally) {
  EXPECT_EQ(risk_priority(RiskGrade::kLow), 0);
  EXPECT_EQ(risk_priority(RiskGrade::kReview), 1);
  EXPECT_EQ(risk_priority(RiskGrade::kMedium), 2);
  EXPECT_EQ(risk_priority(RiskGrade::kHigh), 3);
  // Grades that are no copy grade rank with 待复核.
  EXPECT_EQ(risk_priority(RiskGrade::kFieldReview), 1);
  EXPECT_EQ(risk_priority(RiskGrade::kOther), 1);

  // The label is not the bare grade word: 中 and 高 gain 风险, while 待复核 stays as it is.
  EXPECT_EQ(risk_label(RiskGrade::kReview), "待复核");
  EXPECT_EQ(risk_label(RiskGrade::kMedium), "中风险");
  EXPECT_EQ(risk_label(RiskGrade::kHigh), "高风险");

  const std::vector<MatchPtr> matches = {with_risk(RiskGrade::kHigh),   with_risk(RiskGrade::kLow),
                                         with_risk(RiskGrade::kHigh),   with_risk(RiskGrade::kReview),
                                         with_risk(RiskGrade::kFieldReview), with_risk(RiskGrade::kMedium),
                                         with_risk(RiskGrade::kOther)};
  const RiskCounts counts = count_risks(matches);
  // Seven matches give counts that add up to five, the 2 being the pair of kHigh. Sharing a
  // priority with 待复核 does not put kFieldReview and kOther into its count, which would then be 3.
  EXPECT_EQ(counts, (RiskCounts{2, 1, 1, 1}));
}

// Each kind is written as the engine has always written it; the marks a
// caller adds follow, and the cross-channel and registration labels come from
// the kind or the marks, never from the words.
TEST(Wording, TransformationTextsAndLabels) {
  // Works on a copy and returns it, so the shared affine value stays unmarked and calls can be
  // nested to set two marks, as the last case does. The pointer to member lets one helper set
  // whichever mark is named.
  const auto marked = [](Transformation t, bool TransformationMarks::*mark) {
    t.marks.*mark = true;
    return t;
  };
  const Transformation affine = Transformation::geometry("affine", false, false);
  struct Case {
    Transformation t;
    std::string text;
    bool cross_channel, registration;
  };
  // The two labels are expected apart from each other. A co_registration mark gives registration
  // alone, a cross_channel mark gives both, and same_view and channel_in_merge add words to the
  // text but neither label.
  const std::vector<Case> cases = {
      {Transformation::of(RelationKind::kRegistration), "跨通道共注册（需核对图注）", true, true},
      {Transformation::field_review(FieldStrength::kWeak), "同视野／跨通道对应 · 证据弱", true, true},
      {Transformation::of(RelationKind::kInset), "局部区域与放大插图对应", false, false},
      // 跨色通道 names colour channels, not a cross-channel registration.
      {Transformation::of(RelationKind::kChannelTexture), "跨色通道局部纹理（需核对）", false, false},
      {Transformation::of(RelationKind::kSparseChannel), "同色通道局部配准", false, false},
      {Transformation::of(RelationKind::kMicroPixel), "小区域像素一致（需核对）", false, false},
      {Transformation::geometry("affine", true, true), "镜像 · 单图内部 affine 几何复用", false, false},
      {Transformation::geometry("homography", false, false), "homography 几何复用", false, false},
      {marked(affine, &TransformationMarks::co_registration), "affine 几何复用 · 共注册", false, true},
      {marked(affine, &TransformationMarks::cross_channel), "affine 几何复用 · 跨通道", true, true},
      {marked(marked(affine, &TransformationMarks::same_view), &TransformationMarks::channel_in_merge),
       "affine 几何复用 · 单通道与 Merge · 可能为同一视野", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transformation_text(c.t), c.text);
    EXPECT_EQ(c.t.cross_channel(), c.cross_channel) << c.text;
    EXPECT_EQ(c.t.registration(), c.registration) << c.text;
  }
}

// Consolidation's model comparison: geometric copies by their model alone,
// other relations by kind, strength and marks.
TEST(Wording, SameModelAndDisplayOfTransformations) {
  const Transformation affine = Transformation::geometry("affine", false, false);
  // Both flags differ between the two values, so neither a copy inside one figure nor a mirrored
  // one counts as another model.
  EXPECT_TRUE(same_model(affine, Transformation::geometry("affine", true, true)));
  EXPECT_FALSE(same_model(affine, Transformation::geometry("homography", false, false)));
  EXPECT_FALSE(same_model(affine, Transformation::of(RelationKind::kInset)));
  EXPECT_TRUE(same_model(Transformation::of(RelationKind::kInset), Transformation::of(RelationKind::kInset)));
  EXPECT_FALSE(same_model(Transformation::of(RelationKind::kSparseChannel),
                          Transformation::of(RelationKind::kChannelTexture)));
  EXPECT_TRUE(same_model(Transformation::field_review(FieldStrength::kWeak),
                         Transformation::field_review(FieldStrength::kWeak)));
  EXPECT_FALSE(same_model(Transformation::field_review(FieldStrength::kWeak),
                          Transformation::field_review(FieldStrength::kStrong)));
  // One mark tried on two kinds shows both halves of the rule: same_view alone makes two kInset
  // relations differ, yet leaves an affine copy equal to its unmarked self.
  Transformation marked_inset = Transformation::of(RelationKind::kInset);
  marked_inset.marks.same_view = true;
  EXPECT_FALSE(same_model(marked_inset, Transformation::of(RelationKind::kInset)));
  Transformation marked_affine = affine;
  marked_affine.marks.same_view = true;
  EXPECT_TRUE(same_model(marked_affine, affine));

  // The next two lines tell the flags of geometry apart: the second argument yields 单图内部, the
  // third 镜像. Display also translates the model word, affine to 仿射变换 and homography to 透视变换, while
  // a relation without a model word keeps its stored text.
  EXPECT_EQ(display_transformation(Transformation::geometry("affine", true, false)), "单图内部 仿射变换 几何复用");
  EXPECT_EQ(display_transformation(Transformation::geometry("homography", false, true)), "镜像 · 透视变换 几何复用");
  EXPECT_EQ(display_transformation(Transformation::of(RelationKind::kMicroPixel)), "小区域像素一致（需核对）");
}

// Mode words read exactly; the requested mode maps to the verification mode,
// and a word outside the five is refused or taken as accuracy as the caller
// asks.
TEST(Wording, ModesReadExactlyAndCanonicaliseAsTheCallerChooses) {
  for (const Mode mode : {Mode::kAccuracy, Mode::kBalanced}) {
    EXPECT_TRUE(mode_of(mode_word(mode)) == mode);
    EXPECT_TRUE(known_mode(mode));
  }
  // The cast makes a value that is neither mode. It must be reported as unknown and get an empty
  // word, not borrow the word of a real mode.
  EXPECT_FALSE(known_mode(static_cast<Mode>(2)));
  EXPECT_EQ(mode_word(static_cast<Mode>(2)), "");
  // Case and trailing spaces matter. "local" is refused here although it can be requested, because
  // it names no verification mode until canonical_mode resolves it.
  for (const char* word : {"Accuracy", "", "x", "balanced ", "local"}) EXPECT_FALSE(mode_of(word)) << word;

  // The flag decides the outcome for "local": accuracy with high precision, balanced without.
  // "accuracy" gives the same mode either way, and "balanced" stays balanced even with the flag
  // set.
  const struct {
    const char* word;
    bool high_precision;
    Mode expected;
  } table[] = {
      {"accuracy", true, Mode::kAccuracy}, {"accuracy", false, Mode::kAccuracy}, {"article", false, Mode::kAccuracy},
      {"cross", false, Mode::kAccuracy},   {"balanced", true, Mode::kBalanced},  {"local", true, Mode::kAccuracy},
      {"local", false, Mode::kBalanced},
  };
  for (const auto& c : table) {
    const std::optional<RequestedMode> requested = requested_mode_of(c.word);
    ASSERT_TRUE(requested) << c.word;
    EXPECT_EQ(requested_mode_word(*requested), c.word);
    EXPECT_EQ(canonical_mode(*requested, c.high_precision), c.expected) << c.word;
    // For a known word the policy for unknown ones must have no effect, so both policies have to
    // agree with the overload that takes the parsed mode.
    EXPECT_EQ(canonical_mode(c.word, c.high_precision, UnknownMode::kRefuse), c.expected) << c.word;
    EXPECT_EQ(canonical_mode(c.word, c.high_precision, UnknownMode::kAccuracy), c.expected) << c.word;
  }
  for (const char* word : {"Local", "article ", "", "fast"}) {
    EXPECT_FALSE(requested_mode_of(word)) << word;
    // "Local" proves that the fallback decides: read without regard to case it would be "local",
    // which gives kBalanced when the flag is false.
    EXPECT_EQ(canonical_mode(word, false, UnknownMode::kAccuracy), Mode::kAccuracy) << word;
    // A try block is used because the message is checked as well as the type. ADD_FAILURE is
    // reached only if nothing was thrown.
    try {
      (void)canonical_mode(word, false, UnknownMode::kRefuse);
      ADD_FAILURE() << word;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "mode must be accuracy, balanced, article, cross or local");
    }
  }
}
