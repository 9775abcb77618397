#include "korvel/wording.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::wording;

namespace {

MatchPtr with_risk(const std::string& risk, const std::string& method = "feature-geometry") {
  auto a = std::make_shared<const ImageItem>("a", "/x/a.png", "a");
  Evidence e(0, 0, 0, 0, 0, 0, 0, 0);
  e.verification_method = method;
  return std::make_shared<const Match>(Match{a, a, 0.5, risk, "平移", e, "说明"});
}

}  // namespace

// Every code reads back from its own word, and no two codes share a word.
TEST(Wording, EveryCodeReadsBackFromItsWord) {
  for (RiskGrade g : {RiskGrade::kHigh, RiskGrade::kMedium, RiskGrade::kLow, RiskGrade::kReview,
                      RiskGrade::kFieldReview}) {
    EXPECT_EQ(risk_grade(risk_text(g)), g) << risk_text(g);
  }
  for (Method m : {Method::kFeatureGeometry, Method::kInsetGeometry, Method::kMicroPixel, Method::kSparseChannel,
                   Method::kChannelTexture, Method::kFieldReview, Method::kLocalTranslationReview}) {
    EXPECT_EQ(method_of(method_code(m)), m) << method_code(m);
  }
  for (Reason r : {Reason::kAccuracyConfirmed, Reason::kBalancedReview, Reason::kMicroPixelConfirmed,
                   Reason::kSparseChannelConfirmed, Reason::kChannelTextureConfirmed, Reason::kSameFieldDirectReview,
                   Reason::kScoreBelowThreshold}) {
    EXPECT_EQ(reason_of(reason_code(r)), r) << reason_code(r);
  }
  for (FieldStrength s : {FieldStrength::kStrong, FieldStrength::kMedium, FieldStrength::kWeak,
                          FieldStrength::kFailed}) {
    EXPECT_EQ(field_strength(strength_text(s)), s) << strength_text(s);
  }
}

// The words files and users have always seen, and texts that name no code.
TEST(Wording, WordsStayTheStoredTextsAndOtherTextsNameNoCode) {
  EXPECT_EQ(risk_text(RiskGrade::kHigh), "高");
  EXPECT_EQ(risk_text(RiskGrade::kMedium), "中");
  EXPECT_EQ(risk_text(RiskGrade::kLow), "低");
  EXPECT_EQ(risk_text(RiskGrade::kReview), "待复核");
  EXPECT_EQ(risk_text(RiskGrade::kFieldReview), "同视野核验");
  EXPECT_EQ(risk_text(RiskGrade::kOther), "");
  EXPECT_EQ(method_code(Method::kFeatureGeometry), Evidence(0, 0, 0, 0, 0, 0, 0, 0).verification_method);
  EXPECT_EQ(method_code(Method::kFieldReview), "field-review");
  EXPECT_EQ(reason_code(Reason::kSameFieldDirectReview), "same-field-direct-review");
  EXPECT_EQ(strength_text(FieldStrength::kFailed), "未通过");

  // Exact words only: no letter case, blanks or longer texts.
  for (const char* text : {"", "高风险", " 高", "engine-risk"}) EXPECT_EQ(risk_grade(text), RiskGrade::kOther) << text;
  for (const char* text : {"", "Field-Review", "field-review "}) EXPECT_EQ(method_of(text), Method::kOther) << text;
  EXPECT_EQ(reason_of("Accuracy-confirmed"), Reason::kOther);
  EXPECT_EQ(field_strength("很强"), FieldStrength::kFailed);
}

TEST(Wording, RiskPriorityLabelAndTally) {
  EXPECT_EQ(risk_priority(RiskGrade::kLow), 0);
  EXPECT_EQ(risk_priority(RiskGrade::kReview), 1);
  EXPECT_EQ(risk_priority(RiskGrade::kMedium), 2);
  EXPECT_EQ(risk_priority(RiskGrade::kHigh), 3);
  // Grades that are no copy grade rank with 待复核.
  EXPECT_EQ(risk_priority(risk_grade("同视野核验")), 1);
  EXPECT_EQ(risk_priority(risk_grade("")), 1);

  EXPECT_EQ(risk_label("待复核"), "待复核");
  EXPECT_EQ(risk_label("中"), "中风险");
  EXPECT_EQ(risk_label("未知"), "未知风险");

  const std::vector<MatchPtr> matches = {with_risk("高"), with_risk("低"), with_risk("高"), with_risk("待复核"),
                                         with_risk("同视野核验", "field-review"), with_risk("中"), with_risk("x")};
  const RiskCounts counts = count_risks(matches);
  EXPECT_EQ(counts, (RiskCounts{2, 1, 1, 1}));
  EXPECT_EQ(counts.total(), 5);
  EXPECT_EQ(count_risks({}), RiskCounts{});
}

TEST(Wording, FieldStrengthsRankAndLink) {
  EXPECT_GT(strength_rank(FieldStrength::kStrong), strength_rank(FieldStrength::kMedium));
  EXPECT_GT(strength_rank(FieldStrength::kMedium), strength_rank(FieldStrength::kWeak));
  EXPECT_GT(strength_rank(FieldStrength::kWeak), strength_rank(FieldStrength::kFailed));
  EXPECT_TRUE(links_panels(FieldStrength::kStrong));
  EXPECT_TRUE(links_panels(FieldStrength::kMedium));
  EXPECT_FALSE(links_panels(FieldStrength::kWeak));
  EXPECT_FALSE(links_panels(FieldStrength::kFailed));
}

TEST(Wording, TransformationTextsAndWhatTheySay) {
  EXPECT_EQ(geometry_transformation_text("affine", false, false), "affine 几何复用");
  EXPECT_EQ(geometry_transformation_text("homography", true, false), "单图内部 homography 几何复用");
  EXPECT_EQ(geometry_transformation_text("affine", true, true), "镜像 · 单图内部 affine 几何复用");
  EXPECT_EQ(field_review_transformation("强"), "同视野／跨通道对应 · 证据强");
  EXPECT_EQ(transformation_text(RelationKind::kRegistration), "跨通道共注册（需核对图注）");
  EXPECT_EQ(transformation_text(RelationKind::kInset), "局部区域与放大插图对应");

  struct Case {
    std::string text;
    bool cross_channel, registration, same_view;
  };
  const std::vector<Case> cases = {
      {transformation_text(RelationKind::kRegistration), true, true, false},
      {field_review_transformation("弱"), true, true, false},
      // 跨色通道 names colour channels, not a cross-channel registration.
      {transformation_text(RelationKind::kChannelTexture), false, false, false},
      {transformation_text(RelationKind::kSparseChannel), false, false, false},
      {geometry_transformation_text("affine", true, true), false, false, false},
      {"通道共注册", false, true, false},
      {"可能为同一视野 · 平移", false, false, true},
  };
  for (const Case& c : cases) {
    const TransformationMarks marks = read_transformation(c.text);
    EXPECT_EQ(marks.cross_channel, c.cross_channel) << c.text;
    EXPECT_EQ(marks.registration(), c.registration) << c.text;
    EXPECT_EQ(marks.same_view, c.same_view) << c.text;
  }
  const TransformationMarks legacy = read_transformation("复合图单通道 · 复合图密集同色通道 · 单通道与 Merge");
  EXPECT_TRUE(legacy.channel_panel && legacy.dense_channel_panel && legacy.channel_in_merge);
  EXPECT_FALSE(read_transformation("单通道与 merge").channel_in_merge);
}

TEST(Wording, SignatureAndDisplayOfTransformations) {
  EXPECT_EQ(transform_signature(geometry_transformation_text("affine", true, true)), "affine");
  EXPECT_EQ(transform_signature(geometry_transformation_text("homography", false, false)), "homography");
  EXPECT_EQ(transform_signature("  局部区域\u2003与放大插图对应 "), "局部区域 与放大插图对应");

  EXPECT_EQ(display_transformation("单图内部 affine 几何复用"), "单图内部 仿射变换 几何复用");
  EXPECT_EQ(display_transformation("镜像 · homography 几何复用"), "镜像 · 透视变换 几何复用");
  EXPECT_EQ(display_transformation("affineaffine"), "仿射变换仿射变换");
  EXPECT_EQ(display_transformation("平移"), "平移");
}

// Mode words read exactly; the requested mode maps to the verification mode,
// and a word outside the five is refused or taken as accuracy as the caller
// asks.
TEST(Wording, ModesReadExactlyAndCanonicaliseAsTheCallerChooses) {
  for (const Mode mode : {Mode::kAccuracy, Mode::kBalanced}) {
    EXPECT_TRUE(mode_of(mode_word(mode)) == mode);
    EXPECT_TRUE(known_mode(mode));
  }
  EXPECT_FALSE(known_mode(static_cast<Mode>(2)));
  EXPECT_EQ(mode_word(static_cast<Mode>(2)), "");
  for (const char* word : {"Accuracy", "", "x", "balanced ", "local"}) EXPECT_FALSE(mode_of(word)) << word;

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
    EXPECT_EQ(canonical_mode(c.word, c.high_precision, UnknownMode::kRefuse), c.expected) << c.word;
    EXPECT_EQ(canonical_mode(c.word, c.high_precision, UnknownMode::kAccuracy), c.expected) << c.word;
  }
  for (const char* word : {"Local", "article ", "", "fast"}) {
    EXPECT_FALSE(requested_mode_of(word)) << word;
    EXPECT_EQ(canonical_mode(word, false, UnknownMode::kAccuracy), Mode::kAccuracy) << word;
    try {
      (void)canonical_mode(word, false, UnknownMode::kRefuse);
      ADD_FAILURE() << word;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "mode must be accuracy, balanced, article, cross or local");
    }
  }
}
