// The legacy candidate policy and its layout, content and channel checks.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "korvel/dedup_engine_internal.hpp"
#include "korvel/imageio/imageio.hpp"
#include "support/textures.hpp"

using korvel::apply_candidate_policy;
using korvel::Box;
using korvel::CandidatePolicy;
using korvel::describe_match;
using korvel::Evidence;
using korvel::ImageItem;
using korvel::ImageItemFields;
using korvel::is_cross_channel_registration;
using korvel::ItemPtr;
using korvel::Match;
namespace de = korvel::dedup_engine;

namespace {

// The tests fill this aggregate by position, as in `{{}, box, "fig"}`, so reordering or inserting
// fields changes what those braces mean, sometimes without a compile error. Later fields have
// defaults so a case names just the values it depends on.
struct Unit {
  cv::Mat rgb;  // empty: the unit cannot be opened
  std::optional<Box> region;
  std::optional<std::string> parent = std::nullopt;
  std::string name = "panel";
  std::string source = "/nowhere/figure.png";
};

// The name serves as both id and display name, so two units with default names give two items with
// the same id.
ItemPtr make(const Unit& u) {
  ImageItemFields f;
  f.id = u.name;
  f.source = u.source;
  f.display_name = u.name;
  // An empty image leaves the bytes unset and the default source path does not exist, which is how
  // a unit becomes unreadable. PNG is lossless, so the pixel values a test paints are the ones the
  // checks decode.
  if (!u.rgb.empty()) f.image_bytes = std::make_shared<const korvel::Bytes>(korvel::imageio::encode_png(u.rgb));
  f.parent_id = u.parent;
  f.region = u.region;
  return std::make_shared<const ImageItem>(std::move(f));
}

using korvel::wording::Transformation;
using korvel::wording::TransformationMarks;

// An affine copy with the marks a caller gave it.
Transformation marked(std::initializer_list<bool TransformationMarks::*> marks = {}) {
  Transformation t = Transformation::geometry("affine", false, false);
  for (auto mark : marks) t.marks.*mark = true;
  return t;
}

// Pointers to members let a test list marks by name in `marked({...})`, which sets each one to
// true on a fresh transformation.
constexpr auto kCrossChannel = &TransformationMarks::cross_channel;
constexpr auto kCoRegistration = &TransformationMarks::co_registration;
constexpr auto kChannelPanel = &TransformationMarks::channel_panel;
constexpr auto kChannelInMerge = &TransformationMarks::channel_in_merge;
constexpr auto kSameView = &TransformationMarks::same_view;

// The defaults pass the whole legacy policy when both units carry the same readable texture and no
// region, so a test can move one number and attribute the outcome to it.
Match pair(const Unit& a, const Unit& b, double coverage = 0.5, double ratio = 0.8,
           Transformation transformation = marked(), double local_confidence = 0.5) {
  // The evidence constructor takes local confidence, then inlier ratio, then coverage, the reverse
  // of this function's parameter order. All are doubles, so a swap would compile and quietly test
  // the wrong bound.
  Evidence e(0.9, 0.9, 0.9, local_confidence, ratio, coverage, 0.9, 0.9);
  return Match{make(a), make(b), 0.8, korvel::wording::RiskGrade::kOther, std::move(transformation), e, "engine text."};
}

cv::Mat solid(cv::Size size, cv::Scalar rgb) { return cv::Mat(size, CV_8UC3, rgb); }

// Bright blobs of one colour on black, filling well over 1 % of the central crop.
cv::Mat blobs(cv::Vec3b colour) {
  // Centres run from (50, 60) to (150, 135) with radius 12, about 450 pixels per disc and 2,700 in
  // total, near 7 % of the canvas. Keeping them away from the border means a crop of the margins
  // still leaves plenty of colour.
  cv::Mat m(200, 200, CV_8UC3, cv::Scalar::all(0));
  for (int k = 0; k < 6; ++k) cv::circle(m, {50 + 20 * k, 60 + 15 * k}, 12, cv::Scalar(colour[0], colour[1], colour[2]), cv::FILLED);
  return m;
}

}  // namespace

// The shared vertical span is measured against box height: 0..100 and 35..135 share 65 of 100, and
// that bound is inclusive. Both boxes are equally tall in these cases, so they don't show which
// height is the divisor.
TEST(LayoutChecks, SameRow) {
  auto row = [](int y1, int y2, int v1, int v2) {
    return de::_same_row(*make({{}, Box{0, y1, 10, y2}}), *make({{}, Box{20, v1, 30, v2}}));
  };
  EXPECT_TRUE(row(0, 100, 35, 135));   // 65 of 100
  EXPECT_FALSE(row(0, 100, 36, 136));  // 64 of 100
  EXPECT_FALSE(row(0, 100, 100, 200)); // touching
  EXPECT_FALSE(row(50, 50, 0, 100));   // zero height
  // Without a region there is no row to compare, so the answer is false rather than a pass.
  EXPECT_FALSE(de::_same_row(*make({{}, std::nullopt}), *make({{}, Box{0, 0, 10, 10}})));
}

TEST(LayoutChecks, RepeatedAreaAndTwoDimensionalSupport) {
  auto area = [](Box a, Box b, double coverage) {
    return de::_minimum_repeated_area(pair({{}, a}, {{}, b}, coverage));
  };
  // 90 by 90 at coverage 0.18 sits on both lower bounds at once. The next case drops one side to
  // 89 and fails in spite of coverage 0.9, and the 500-pixel case fails on coverage alone.
  EXPECT_TRUE(area({0, 0, 90, 90}, {100, 0, 190, 90}, 0.18));
  EXPECT_FALSE(area({0, 0, 89, 90}, {100, 0, 190, 90}, 0.9));
  EXPECT_TRUE(area({0, 0, 100, 357}, {100, 0, 200, 357}, 0.5));   // ratio 0.2801
  EXPECT_FALSE(area({0, 0, 100, 358}, {100, 0, 200, 358}, 0.5));  // ratio 0.2793
  EXPECT_FALSE(area({0, 0, 500, 500}, {0, 0, 400, 400}, 0.179));
  // One missing region is enough to waive the check, even with a 5-pixel box on the other side and
  // zero coverage.
  EXPECT_TRUE(de::_minimum_repeated_area(pair({{}, std::nullopt}, {{}, Box{0, 0, 5, 5}}, 0.0)));

  auto support = [](double coverage, double ratio, const Transformation& transformation) {
    return de::_two_dimensional_support(pair({{}, Box{0, 0, 100, 100}}, {{}, Box{100, 0, 200, 100}}, coverage, ratio,
                                             transformation));
  };
  // Registrations and plain copies have different bounds. A registration, by mark or by relation
  // kind, passes with coverage 0.34 and ratio 0.5, where a plain copy fails. A plain copy passes
  // with 0.22 and 0.55, where a cross-channel match fails.
  EXPECT_TRUE(support(0.34, 0.5, marked({kCoRegistration})));
  EXPECT_TRUE(support(0.34, 0.5, Transformation::of(korvel::wording::RelationKind::kRegistration)));
  EXPECT_FALSE(support(0.34, 0.5, marked()));
  EXPECT_TRUE(support(0.22, 0.55, marked()));
  EXPECT_FALSE(support(0.22, 0.55, marked({kCrossChannel})));
  EXPECT_TRUE(de::_two_dimensional_support(pair({{}, Box{0, 0, 100, 100}}, {{}, std::nullopt}, 0.0, 0.0)));
}

TEST(ContentQuality, SizeShapeStructureAndAgreement) {
  const cv::Mat texture = korvel::testing::make_texture({200, 160}, 11);
  const cv::Mat other = korvel::testing::make_texture({200, 160}, 12);
  auto quality = [](const cv::Mat& a, const cv::Mat& b, const Transformation& transformation = marked()) {
    return de::_scientific_content_quality(pair({a, std::nullopt}, {b, std::nullopt}, 0.5, 0.8, transformation));
  };
  using R = std::pair<bool, std::string>;
  EXPECT_EQ(quality(texture, texture), (R{true, ""}));
  // Each texture is acceptable by itself, as the other seed just changes the pattern, so this
  // reaches the comparison between the two sides.
  EXPECT_EQ(quality(texture, other), (R{false, "配准后主体结构不一致"}));
  EXPECT_EQ(quality(korvel::testing::make_texture({300, 89}, 1), texture), (R{false, "区域尺寸过小，易受文字或标尺干扰"}));
  // 289 / 90 is 3.21 and counts as elongated, while 288 / 90 is exactly 3.2 and does not.
  EXPECT_EQ(quality(korvel::testing::make_texture({289, 90}, 1), texture), (R{false, "细长文字/比例尺区域"}));
  EXPECT_NE(quality(korvel::testing::make_texture({288, 90}, 1), texture).second, "细长文字/比例尺区域");
  // The limits are not symmetric: 300 / 93 is 3.23, past the 3.2 used for the other orientation,
  // yet this shape is not called elongated. Only the reason is compared, because a texture with
  // another seed may still be refused for a different one.
  EXPECT_NE(quality(korvel::testing::make_texture({93, 300}, 1), texture).second, "细长文字/比例尺区域");

  cv::Mat page = solid({200, 200}, cv::Scalar::all(255));
  for (int y : {60, 140}) cv::line(page, {20, y}, {180, y}, cv::Scalar::all(0), 1);
  EXPECT_EQ(quality(page, texture), (R{false, "文字、标尺或页面留白主导"}));

  // The clone is needed because `rowRange` returns a view and `setTo` writes through it; a plain
  // copy of the header would paint the bands into `texture` as well. Fifteen bands of three rows
  // are drawn, so good structure alone does not save an image.
  cv::Mat banded = texture.clone();  // rich structure crossed by thin bright bands
  for (int y = 20; y < 140; y += 8) banded.rowRange(y, y + 3).setTo(cv::Scalar::all(240));
  EXPECT_EQ(quality(banded, texture), (R{false, "文字、标尺或页面留白主导"}));

  EXPECT_EQ(quality(solid({200, 200}, cv::Scalar::all(5)), texture), (R{false, "有效图像结构不足"}));

  // Any failure to read is a failed review; a failing side a means side b is never opened.
  EXPECT_EQ(quality(texture, cv::Mat()), (R{false, "内容复核失败"}));
  // Side a's own reason is returned although side b is unreadable, which pins the order of
  // evaluation.
  EXPECT_EQ(quality(solid({200, 200}, cv::Scalar::all(5)), cv::Mat()), (R{false, "有效图像结构不足"}));
}

TEST(ChannelChecks, NameHints) {
  EXPECT_TRUE(de::_channel_hint(*make({{}, {}, {}, "Figure 2 DAPI", "/x/a.png"})));
  EXPECT_TRUE(de::_channel_hint(*make({{}, {}, {}, "panel 1", "/x/fig2_Merge.tif"})));
  EXPECT_TRUE(de::_channel_hint(*make({{}, {}, {}, "colored cells", "/x/a.png"})));  // substring "red"
  EXPECT_TRUE(de::_channel_hint(*make({{}, {}, {}, "图2 细胞核", "/x/a.png"})));
  // The control for the cases above: neither "panel 1" nor "fig2.tif" holds a hint, so the second
  // case passes because of "Merge" in the source path.
  EXPECT_FALSE(de::_channel_hint(*make({{}, {}, {}, "panel 1", "/x/fig2.tif"})));
}

TEST(ChannelChecks, CompatibleFluorescenceChannels) {
  const cv::Mat gray = korvel::testing::make_gray_texture({200, 200}, 3);
  cv::Mat gray_rgb;
  cv::cvtColor(gray, gray_rgb, cv::COLOR_GRAY2RGB);
  const cv::Mat red = blobs({220, 0, 0}), green = blobs({0, 220, 0});
  auto compatible = [](const cv::Mat& a, const cv::Mat& b) {
    return de::_compatible_fluorescence_channels(pair({a, std::nullopt}, {b, std::nullopt}));
  };
  // Only two differing single colours conflict. Equal channels make the gray image colourless, so
  // it goes with itself and with red.
  EXPECT_TRUE(compatible(gray_rgb, gray_rgb));
  EXPECT_FALSE(compatible(red, green));
  EXPECT_TRUE(compatible(red, red));
  EXPECT_TRUE(compatible(red, gray_rgb));
  EXPECT_TRUE(compatible(solid({1, 1}, cv::Scalar(255, 0, 0)), green));  // empty crop: not single-colour
  EXPECT_FALSE(compatible(red, cv::Mat()));                               // unreadable
}

TEST(ChannelChecks, CrossChannelRegistration) {
  auto reg = [](Box a, Box b, std::optional<std::string> pa = "fig", std::optional<std::string> pb = "fig",
                std::string name = "panel", Transformation transformation = marked()) {
    return is_cross_channel_registration(pair({{}, a, pa, name}, {{}, b, pb, "panel"}, 0.5, 0.8, transformation));
  };
  // Two unnamed 100-pixel panels in one row: centres 245 apart pass, 246 do not.
  EXPECT_TRUE(reg({0, 0, 100, 100}, {245, 0, 345, 100}));
  EXPECT_FALSE(reg({0, 0, 100, 100}, {246, 0, 346, 100}));
  EXPECT_TRUE(reg({0, 0, 65, 100}, {100, 0, 200, 100}));   // width ratio exactly 0.65
  EXPECT_FALSE(reg({0, 0, 64, 100}, {100, 0, 200, 100}));  // 0.64
  // A zero-width b divides by 1: ratio 100, but a name hint is enough.
  EXPECT_FALSE(reg({0, 0, 100, 100}, {150, 0, 150, 100}));
  EXPECT_TRUE(reg({0, 0, 100, 100}, {150, 0, 150, 100}, "fig", "fig", "DAPI"));
  // The mark replaces both layout conditions: these centres are 875 apart and the width ratio is
  // 0.5, either of which would fail an unnamed pair.
  EXPECT_TRUE(reg({0, 0, 100, 100}, {900, 0, 950, 100}, "fig", "fig", "panel", marked({kCrossChannel})));
  // Gates: parents, distinct regions, one row.
  EXPECT_FALSE(reg({0, 0, 100, 100}, {120, 0, 220, 100}, std::nullopt, std::nullopt, "DAPI"));
  // The "DAPI" hint stays on in the gate cases so that the gate under test is what turns the
  // result false. Two missing parents do not count as a shared parent.
  EXPECT_FALSE(reg({0, 0, 100, 100}, {120, 0, 220, 100}, "fig", "other", "DAPI"));
  EXPECT_FALSE(reg({0, 0, 100, 100}, {0, 0, 100, 100}, "fig", "fig", "DAPI"));
  EXPECT_FALSE(reg({0, 0, 100, 100}, {0, 200, 100, 300}, "fig", "fig", "DAPI"));
}

TEST(LegacyPolicy, StepsInOrderWithoutReadingPixelsOfEarlyRejects) {
  const cv::Mat texture = korvel::testing::make_texture({200, 160}, 21);
  std::vector<Evidence> audit;
  // Returns the first audited rejection reason, or an empty string for an accepted match. "?"
  // marks a match that vanished without an audit entry, so a silent drop cannot pass for
  // acceptance. The audit is cleared first because the vector is shared between calls.
  auto code = [&](const Match& m, std::optional<CandidatePolicy> policy = std::nullopt) {
    audit.clear();
    const auto accepted = apply_candidate_policy({m}, policy, &audit);
    return audit.empty() ? std::string(accepted.empty() ? "?" : "") : audit[0].decision_reason();
  };
  // With no region, the area and support steps are waived, so the first step that needs pixels
  // decides. A reason from an earlier step therefore shows that nothing was decoded.
  const Unit unreadable{cv::Mat(), std::nullopt};
  const Unit small_region{cv::Mat(), Box{0, 0, 50, 50}, "fig"};
  const Unit whole{texture, std::nullopt};

  EXPECT_EQ(code(pair(small_region, small_region)), "insufficient-repeat-area");  // no pixels read
  // Coverage 0.21 clears the 0.18 area bound but misses the 0.22 support bound, and a ratio of 0.9
  // does not make up for it.
  EXPECT_EQ(code(pair({cv::Mat(), Box{0, 0, 100, 100}, "fig"}, {cv::Mat(), Box{100, 0, 200, 100}, "fig"}, 0.21, 0.9)),
            "insufficient-2d-support");
  EXPECT_EQ(code(pair(unreadable, unreadable)), "incompatible-fluorescence-channels");
  // A layout confirmation skips both pixel tests: 0.15 exactly confirms, 0.149 does not.
  EXPECT_EQ(code(pair(unreadable, unreadable, 0.5, 0.8, marked({kChannelPanel}), 0.15)), "");
  EXPECT_EQ(code(pair(unreadable, unreadable, 0.5, 0.8, marked({kChannelPanel}), 0.149)),
            "incompatible-fluorescence-channels");
  // This mark is confirmed by coverage of at least 0.72, so a local confidence of zero does no
  // harm.
  EXPECT_EQ(code(pair(unreadable, unreadable, 0.72, 0.8, marked({kChannelInMerge}), 0.0)), "");
  EXPECT_EQ(code(pair(unreadable, unreadable, 0.7199, 0.8, marked({kChannelInMerge}), 0.0)),
            "incompatible-fluorescence-channels");
  // A cross-channel mark needs both local confidence 0.55 and coverage 0.65.
  EXPECT_EQ(code(pair(unreadable, unreadable, 0.64, 0.8, marked({kCrossChannel}), 0.55)),
            "incompatible-fluorescence-channels");
  EXPECT_EQ(code(pair(unreadable, unreadable, 0.65, 0.8, marked({kCrossChannel}), 0.55)), "");
  EXPECT_EQ(code(pair(unreadable, unreadable, 0.65, 0.8, marked({kCrossChannel}), 0.5499)),
            "incompatible-fluorescence-channels");

  EXPECT_EQ(code(pair(whole, whole, 0.149, 0.8)), "low-coverage");
  EXPECT_EQ(code(pair(whole, whole, 0.5, 0.49)), "low-inlier-ratio");
  Match low_phash = pair(whole, whole);
  low_phash.evidence.phash_similarity = 0.49;
  EXPECT_EQ(code(low_phash), "low-phash-similarity");
  // The channel-in-merge mark at 0.72 bypasses the pixel tests, leaving the same-view ratio bound
  // of 0.7 as the deciding step for these unreadable units.
  EXPECT_EQ(code(pair(unreadable, unreadable, 0.72, 0.69, marked({kChannelInMerge, kSameView}))), "weak-view-consensus");
  EXPECT_EQ(code(pair(unreadable, unreadable, 0.72, 0.7, marked({kChannelInMerge, kSameView}))), "");
  EXPECT_EQ(code(pair(whole, {korvel::testing::make_texture({200, 160}, 22), std::nullopt})), "low-content-quality");
  EXPECT_EQ(code(pair(whole, whole)), "");
  // The accuracy-only bounds and the method play no part here.
  Match micro = pair(whole, whole);
  micro.evidence.set_method(korvel::wording::Method::kMicroPixel);
  micro.evidence.cycle_error = 999.0;
  EXPECT_EQ(code(micro, CandidatePolicy{}), "");
  // Non-finite coverage is rejected, not graded.
  EXPECT_EQ(code(pair(unreadable, unreadable, std::numeric_limits<double>::quiet_NaN(), 0.8, marked({kChannelInMerge}))),
            "incompatible-fluorescence-channels");
  // A plain `coverage < bound` is false for NaN and would let this through; the coverage step has
  // to be written so that NaN lands on the rejecting side.
  EXPECT_EQ(code(pair(whole, whole, std::numeric_limits<double>::quiet_NaN(), 0.8)), "low-coverage");
}

TEST(LegacyPolicy, AcceptedMatchesAreRelabelledRewordedAndOrdered) {
  const cv::Mat texture = korvel::testing::make_texture({200, 160}, 31);
  // Neither side has pixels. The registration is accepted because its mark is confirmed at exactly
  // 0.55 local confidence and 0.65 coverage.
  const Unit left{cv::Mat(), Box{0, 0, 100, 100}, "fig"}, right{cv::Mat(), Box{120, 0, 220, 100}, "fig"};
  const Match registration = pair(left, right, 0.65, 0.8, marked({kCrossChannel}), 0.55);
  const Match copy = pair({texture, std::nullopt, std::nullopt, "a"}, {texture, std::nullopt, std::nullopt, "b"}, 0.6,
                          0.75, marked());
  Match weaker = copy;
  weaker.evidence.coverage = 0.55;
  Match same_but_lower_score = copy;
  same_but_lower_score.score = 0.1;
  Match graded_low = copy;
  graded_low.evidence.coverage = 0.2;

  // The input is deliberately out of order, so returning it unsorted would fail. `weaker` has the
  // higher score but lands behind `same_but_lower_score`, since coverage 0.55 against 0.6 is
  // compared before score.
  const auto accepted = apply_candidate_policy({graded_low, weaker, same_but_lower_score, registration, copy});
  ASSERT_EQ(accepted.size(), 5u);
  // 高 by coverage, inlier ratio, score; then 低.
  EXPECT_EQ(accepted[0].transformation(), "跨通道共注册（需核对图注）");
  EXPECT_EQ(accepted[0].transform(), Transformation::of(korvel::wording::RelationKind::kRegistration));
  EXPECT_EQ(accepted[0].risk(), "高");
  // The expected text is built from the input match, before relabelling, with the registration
  // flag set.
  EXPECT_EQ(accepted[0].explanation, describe_match(registration, true));
  EXPECT_EQ(accepted[1].score, 0.8);
  EXPECT_EQ(accepted[1].evidence.coverage, 0.6);
  EXPECT_EQ(accepted[2].score, 0.1);
  EXPECT_EQ(accepted[3].evidence.coverage, 0.55);
  EXPECT_EQ(accepted[4].risk(), "低");
  // A match that is no registration keeps the engine's transformation; the
  // explanation is replaced, not extended.
  EXPECT_EQ(accepted[1].transformation(), "affine 几何复用");
  EXPECT_EQ(accepted[1].transform(), marked());
  EXPECT_EQ(accepted[1].explanation, describe_match(copy));
}
