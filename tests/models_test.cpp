/*
 * Checks the value types that carry a result: image items, the evidence of a comparison, and the
 * match that joins two items with a grade and a transformation. Evidence and matches hold codes,
 * set through setters, and their display texts are derived from these codes when asked for. The
 * tests follow that path from construction and equality through the dictionary form to the
 * one-line metric text. Both helpers return fresh values, so a test can change its copy without
 * affecting another.
 */
#include "korvel/models.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <unordered_set>

#include "korvel/util/json_writer.hpp"

using namespace korvel;

namespace {
ImageItem unit(BytesPtr bytes = nullptr) {
  return ImageItem(ImageItemFields{"abc", "/data/blot.png", "blot.png", 2, std::move(bytes), std::nullopt,
                                   std::nullopt, PixelSize{640, 480}});
}
Evidence evidence() { return Evidence(0.8125, 0.5, 0.9, 0.7, 0.5, 0.25, 1.0 / 3, 0.2); }
}  // namespace

TEST(ImageItem, EqualityAndHashIgnoreBytes) {
  const ImageItem plain = unit();
  const ImageItem with_bytes = unit(std::make_shared<const Bytes>(Bytes{1, 2, 3}));
  const ImageItem other_bytes = unit(std::make_shared<const Bytes>(Bytes{9}));
  EXPECT_EQ(plain, with_bytes);
  EXPECT_EQ(with_bytes, other_bytes);
  EXPECT_EQ(std::hash<ImageItem>{}(plain), std::hash<ImageItem>{}(with_bytes));
  // The set shrinks to one element only if hash and equality both leave the bytes out; equal items
  // with different hashes could be stored twice.
  std::unordered_set<ImageItem> set = {plain, with_bytes, other_bytes};
  EXPECT_EQ(set.size(), 1u);

  // with() hands the callback a copy of the fields and builds a new item from it.
  const ImageItem moved = plain.with([](ImageItemFields& f) { f.region = Box{1, 2, 3, 4}; });
  EXPECT_NE(moved, plain);
  EXPECT_FALSE(plain.region().has_value());  // the original is untouched
  EXPECT_NE(plain, plain.with([](ImageItemFields& f) { f.page = std::nullopt; }));
  EXPECT_NE(plain, plain.with([](ImageItemFields& f) { f.source = "/data/Blot.png"; }));  // POSIX keeps case
}

TEST(ImageItem, DiagnosticTextLeavesBytesOut) {
  std::ostringstream text;
  // The item does hold bytes here, so the expected text shows that they are omitted; absent
  // optional fields print as None.
  text << unit(std::make_shared<const Bytes>(Bytes(100, 7)));
  EXPECT_EQ(text.str(),
            "ImageItem(id=abc, source=/data/blot.png, display_name=blot.png, page=2, parent_id=None, "
            "region=None, source_size=(640, 480))");
}

TEST(Evidence, DefaultsOfTheOptionalFields) {
  const Evidence e = evidence();
  // The cycle error starts at 999.0, not at zero, so an unmeasured error does not read as a
  // perfect one. The field review lines below print it as 999.00.
  EXPECT_EQ(e.cycle_error, 999.0);
  EXPECT_EQ(e.verification_method(), "feature-geometry");
  EXPECT_TRUE(e.decision_reason().empty());
  EXPECT_TRUE(e.field_strength().empty());
  EXPECT_TRUE(e.detail_pairs.empty());
  EXPECT_TRUE(e.field_regions.empty());
  // One sum covers all the counts: it is zero when each term is zero, but opposite signs could
  // cancel, and a failure does not tell which field is off.
  EXPECT_EQ(e.keypoints_a + e.keypoints_b + e.inlier_count + e.validated_objects + e.validated_tiles + e.field_rotation, 0);
  EXPECT_EQ(e.dispersion + e.gradient_correlation + e.residual_similarity + e.effective_coverage +
                e.registration_correlation + e.minimum_object_correlation + e.signal_iou + e.registration_peak_margin,
            0.0);
}

TEST(Match, AsDictIsOrderedCompleteAndIndependent) {
  auto a = std::make_shared<const ImageItem>(unit(std::make_shared<const Bytes>(Bytes{1, 2})));
  // This short constructor leaves page, region and size unset, which the null checks below rely
  // on.
  auto b = std::make_shared<const ImageItem>(ImageItem("def", "/data/x.tif", "x.tif"));
  Evidence e = evidence();
  e.detail_pairs = {{0.1, 0.2, 0.3, 0.4}};
  const auto mirrored = korvel::wording::Transformation::geometry("homography", false, true);
  Match match{a, b, 0.91, korvel::wording::RiskGrade::kHigh, mirrored, e, "说明"};

  util::Json dict = match.as_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  // Comparing whole vectors checks the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "score", "risk", "transformation", "evidence", "explanation"}));

  std::vector<std::string> unit_keys;
  for (const auto& [key, value] : dict["a"].items()) unit_keys.push_back(key);
  // There is no key for the bytes, although item `a` holds some.
  EXPECT_EQ(unit_keys, (std::vector<std::string>{"id", "source", "display_name", "page", "parent_id", "region",
                                                 "source_size"}));
  EXPECT_EQ(dict["risk"], "高");
  EXPECT_EQ(dict["transformation"], "镜像 · homography 几何复用");
  EXPECT_EQ(dict["evidence"]["verification_method"], "feature-geometry");
  EXPECT_EQ(dict["evidence"]["decision_reason"], "");
  EXPECT_EQ(dict["evidence"]["field_strength"], "");
  EXPECT_EQ(dict["a"]["source"], "/data/blot.png");
  // Absent values stay in the dictionary as null, so both items have the same keys.
  EXPECT_TRUE(dict["b"]["page"].is_null());
  EXPECT_TRUE(dict["b"]["region"].is_null());
  EXPECT_TRUE(dict["b"]["source_size"].is_null());
  // A field added to or removed from the evidence dictionary changes this count.
  EXPECT_EQ(dict["evidence"].size(), 28u);
  // Both values are zero by default, so only the JSON type tells a count (0) from a measure (0.0).
  EXPECT_EQ(dict["evidence"]["inlier_count"].type(), util::Json::value_t::number_integer);
  EXPECT_EQ(dict["evidence"]["dispersion"].type(), util::Json::value_t::number_float);
  EXPECT_EQ(util::write_json(dict["evidence"]["detail_pairs"], util::JsonLayout::OneLine), "[[0.1, 0.2, 0.3, 0.4]]");

  // Changing the dictionary must not reach back into the match. This comes after the content
  // checks because it destroys what they read.
  dict["score"] = 0.0;
  dict["evidence"]["detail_pairs"].clear();
  EXPECT_EQ(match.score, 0.91);
  EXPECT_EQ(match.evidence.detail_pairs.size(), 1u);

  // Equal parts make equal matches, distinct objects notwithstanding.
  Match twin{std::make_shared<const ImageItem>(*a), std::make_shared<const ImageItem>(*b), 0.91,
             korvel::wording::RiskGrade::kHigh, mirrored, e, "说明"};
  // The twin holds copies of the items behind new pointers, so equality has to compare the items,
  // not their addresses.
  EXPECT_EQ(match, twin);
  twin.evidence.coverage = 0.3;
  EXPECT_FALSE(match == twin);

  // The codes are the record: a new grade or model is a new text, and two
  // matches of different models are different however they are worded.
  Match regraded = match;
  // The change is made on a copy, so `match` still serves as the reference for the next
  // comparison.
  regraded.set_grade(korvel::wording::RiskGrade::kReview);
  EXPECT_EQ(regraded.risk(), "待复核");
  EXPECT_FALSE(regraded == match);
  Match remodelled = match;
  remodelled.set_transformation(korvel::wording::Transformation::geometry("affine", false, true));
  EXPECT_EQ(remodelled.transformation(), "镜像 · affine 几何复用");
  EXPECT_FALSE(remodelled == match);
}

TEST(Evidence, ReasonMethodAndStrengthAreWrittenFromTheirCodes) {
  using korvel::wording::FieldStrength;
  using korvel::wording::Method;
  using korvel::wording::Reason;
  Evidence e = evidence();
  e.set_reason(Reason::kSparseChannelConfirmed);
  e.set_method(Method::kSparseChannel);
  EXPECT_EQ(e.decision_reason(), "sparse-channel-confirmed");
  EXPECT_EQ(e.verification_method(), "sparse-channel");
  // Setting a reason and a method leaves the strength unset.
  EXPECT_FALSE(e.strength());

  // A stage's own rejection code is kept as written and is no reason code,
  // even when it is spelled like one.
  e.set_rejection("low-coverage");
  EXPECT_EQ(e.decision_reason(), "low-coverage");
  EXPECT_EQ(e.reason(), Reason::kOther);
  e.set_rejection("accuracy-confirmed");
  EXPECT_EQ(e.reason(), Reason::kOther);
  e.set_reason(Reason::kAccuracyConfirmed);
  EXPECT_EQ(e.decision_reason(), "accuracy-confirmed");
  // Both sides now give the text "accuracy-confirmed", but one holds the reason code and the other
  // kOther, so they differ. The lambda works on a copy and leaves `e` with its real reason.
  EXPECT_NE(e, [&] {
    Evidence spelled = e;
    spelled.set_rejection("accuracy-confirmed");
    return spelled;
  }());

  e.set_method(Method::kFieldReview);
  e.set_strength(FieldStrength::kFailed);
  EXPECT_EQ(e.field_strength(), "未通过");
  EXPECT_EQ(e.as_dict()["field_strength"], "未通过");
  EXPECT_EQ(e.as_dict()["verification_method"], "field-review");
}

TEST(FormatEvidenceMetrics, TemplatesByMethod) {
  struct Case {
    std::string name;
    Evidence e;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({"general", evidence(), "pHash 81.2% | RANSAC 内点 50.0% | 有效覆盖 25.0% | 边缘证据 33.3%"});
  Evidence inset = evidence();
  inset.set_method(korvel::wording::Method::kInsetGeometry);
  inset.coverage = 0.1;
  // The high effective coverage must not show: the line still prints the plain coverage, 10.0 %.
  inset.effective_coverage = 0.9;
  cases.push_back({"inset", inset, "pHash 81.2% | RANSAC 内点 50.0% | 有效覆盖 10.0% | 边缘证据 33.3%"});
  Evidence unknown = evidence();
  // A method without its own template uses the general one, and NaN is printed as text instead of
  // failing.
  unknown.set_method(korvel::wording::Method::kOther);
  unknown.phash_similarity = std::numeric_limits<double>::quiet_NaN();
  cases.push_back({"unknown", unknown, "pHash nan% | RANSAC 内点 50.0% | 有效覆盖 25.0% | 边缘证据 33.3%"});

  // Without a strength the word after 证据 is simply missing, and the rest of the line stays the
  // same. The 16 in 12/16 belongs to the template.
  const auto field_review = [&](std::optional<korvel::wording::FieldStrength> strength) {
    Evidence field = evidence();
    field.set_method(korvel::wording::Method::kFieldReview);
    if (strength) field.set_strength(*strength);
    field.registration_correlation = 0.9;
    field.gradient_correlation = 0.75;
    field.validated_tiles = 12;
    field.signal_iou = 0.5;
    field.field_rotation = 90;
    return field;
  };
  cases.push_back({"field", field_review(korvel::wording::FieldStrength::kStrong),
                   "同视野直接核验 · 证据强 | 形态相关 0.900 （非重复率） | 去趋势结构相关 0.750 | 支持分块 12/16 | "
                   "信号交并比 0.500 | 循环误差 999.00（192像素核验尺度） | 旋转初值 90°"});
  cases.push_back({"field-empty", field_review(std::nullopt),
                   "同视野直接核验 · 证据 | 形态相关 0.900 （非重复率） | 去趋势结构相关 0.750 | 支持分块 12/16 | "
                   "信号交并比 0.500 | 循环误差 999.00（192像素核验尺度） | 旋转初值 90°"});

  Evidence micro = evidence();
  micro.set_method(korvel::wording::Method::kMicroPixel);
  // The area share has two decimals here, so 0.0123 prints as 1.23%. The case stores a copy, so
  // raising the coverage afterwards does not alter it.
  micro.coverage = 0.0123;
  cases.push_back({"micro", micro, "局部 RGB 像素完全一致 | 占当前分析图面积 1.23% | 需人工核对"});
  micro.coverage = 1.0;
  cases.push_back({"micro-full", micro, "局部 RGB 像素完全一致 | 占当前分析图面积 100.00% | 需人工核对"});

  Evidence sparse = evidence();
  sparse.set_method(korvel::wording::Method::kSparseChannel);
  sparse.validated_objects = 4;
  sparse.registration_correlation = 0.9125;
  sparse.signal_iou = 0.5;
  cases.push_back({"sparse", sparse, "配准信号对象 4 | 对象像素相关 91.2% | 信号交并比 50.0% | 空间支持覆盖 25.0%"});

  Evidence texture = evidence();
  texture.set_method(korvel::wording::Method::kChannelTexture);
  // Only the 7 comes from the evidence; this template counts out of 9, where the field review
  // counts out of 16.
  texture.validated_tiles = 7;
  texture.registration_correlation = 0.8;
  texture.gradient_correlation = 0.625;
  cases.push_back({"texture", texture, "验证分块 7/9 | 像素相关 80.0% | 双方向梯度相关 62.5% | 定位覆盖 25.0%"});

  // The name in the message identifies the failing template, and the loop goes on to the remaining
  // cases.
  for (const auto& c : cases) EXPECT_EQ(format_evidence_metrics(c.e), c.line) << c.name;
}
