// The geometric walk of one candidate pair through scripted neighbours:
// acceptance by mode, score floor, risk, crops, texts, fluorescence planes,
// dense retry and the evidence record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "matching/engine_verify_fixtures.hpp"

namespace korvel::testing::verify {
namespace {

using matching::Mode;

using matching::engine::dense_geometry;
using matching::engine::evidence;
using matching::engine::geometry_explanation;
using matching::engine::geometry_score;
using matching::engine::is_reflected;
using matching::engine::orientation_changed;
using matching::engine::score_floor;
using matching::engine::strong_geometry;
using matching::engine::verify_geometry_candidate;

// Checks how one candidate pair is verified geometrically, from the score formula to the finished
// match. Most tests fill a Scripted state with models and dense answers, wire it and run
// verify_geometry_candidate: an accepted model comes back as a match, a refused one as a record in
// the state's rejection_audit. The remaining tests call the helpers for score, orientation,
// inversion, evidence and edge likeness directly. The Scripted object has to stay in place after
// wire, since the wired lambdas hold a reference to it.
struct Pair {
  ItemPtr a;
  ItemPtr b;
};

// The two textures need not resemble each other: the scripted verifiers answer by call number,
// whatever the pixels. At 120 x 100 both pictures hold the scripted box (4, 4, 40, 36).
Pair two_figures() {
  return {item_of(make_texture({120, 100}, 1), "fig-a"), item_of(make_texture({120, 100}, 2), "fig-b")};
}

// A dense answer whose four equal signals give exactly `target` as the score of
// `g` with coarse score `coarse`, found by stepping one ulp at a time.
DenseEvidence dense_scoring(double target, const GeometryResult& g, double coarse) {
  // Solves the score formula for the dense signal. The constants 0.25 and 0.2 assume full weight
  // for coverage and dispersion, so g needs coverage of at least 0.2 and dispersion of at least 6,
  // as affine() has. For target 0.6, coarse 0 and ratio 0.8 the geometry part is 0.4 * 0.89 =
  // 0.356, and x starts at 0.244 / 0.45, about 0.542.
  double x = (target - 0.15 * coarse - 0.4 * (0.55 * g.inlier_ratio + 0.25 + 0.2)) / 0.45;
  // Rounding can leave the solved x slightly off, so it moves to the next representable value, up
  // when the score is too low and down otherwise. The step limit ends the search if two
  // neighbouring values straddle the target.
  for (int step = 0; step < 4096; ++step) {
    const DenseEvidence d = confirmed(x);
    const double score = geometry_score(coarse, g, d);
    if (score == target) return d;
    x = std::nextafter(x, score < target ? 2.0 : -2.0);
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value still has to
  // be returned.
  ADD_FAILURE() << "no dense signal gives the score " << target;
  return confirmed(x);
}

// The score is 0.15 * coarse + 0.4 * geometry + 0.45 * dense. Geometry is 0.55 * inlier ratio +
// 0.25 * min(coverage / 0.2, 1) + 0.2 * min(dispersion / 6, 1).
TEST(GeometryScore, WeighsCoarseGeometryAndDenseStrength) {
  // 0.15 * 0.8 + 0.4 * (0.55 * 0.8 + 0.25 * 1 + 0.2 * 1) + 0.45 * 0.9 = 0.881
  EXPECT_NEAR(geometry_score(0.8, affine(), confirmed(0.9)), 0.881, 1e-12);
  // coverage 0.1 and dispersion 3 weigh half: 0.4 * (0.44 + 0.125 + 0.1)
  GeometryResult g = affine();
  g.coverage = 0.1;
  g.dispersion = 3;
  EXPECT_NEAR(geometry_score(0.0, g, confirmed(0.0)), 0.4 * 0.665, 1e-12);
  // Dispersion 9 weighs as 6; coverage above 0.2 as 0.2.
  g = affine();
  GeometryResult wide = affine();
  wide.dispersion = 9;
  wide.coverage = 0.9;
  g.dispersion = 6;
  g.coverage = 0.2;
  // Exact equality is right here: both models reach the caps, so the same factor of 1 enters both
  // sums.
  EXPECT_EQ(geometry_score(0.5, g, confirmed()), geometry_score(0.5, wide, confirmed()));
}

// The four floors fit max(0.55, threshold - 0.12): 0.72 gives 0.6, while 0.6 would give 0.48 and
// is held at 0.55.
TEST(GeometryWalk, ScoreAtTheFloorPassesAndOneUlpBelowIsAudited) {
  struct Case {
    double threshold;
    double floor;
  };
  for (const Case c : {Case{0.72, 0.6}, Case{0.67, 0.55}, Case{0.6, 0.55}, Case{0.92, 0.8}}) {
    SCOPED_TRACE(c.threshold);
    EXPECT_NEAR(score_floor(c.threshold), c.floor, 1e-15);
    // The boundary is taken from the function and not from the table, because the literal 0.6 may
    // differ from the computed floor in its last bit, and the cases below depend on that bit.
    const double floor = score_floor(c.threshold);
    const DenseEvidence at = dense_scoring(floor, affine(), 0.0);
    const DenseEvidence below = dense_scoring(std::nextafter(floor, 0.0), affine(), 0.0);

    for (const bool passes : {true, false}) {
      Scripted s = scripted("accuracy", c.threshold);
      s.models = {{affine()}};
      s.dense = {passes ? at : below};
      wire(s);
      const Pair p = two_figures();
      // The coarse score has to be the 0.0 that dense_scoring solved for; any other value would
      // shift the score off the boundary.
      const auto matches = verify_geometry_candidate(*s.state, pair_of(p.a, p.b, 0.0));
      if (passes) {
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_EQ(matches[0].score, floor);
        EXPECT_TRUE(s.state->rejection_audit.empty());
      } else {
        EXPECT_TRUE(matches.empty());
        ASSERT_EQ(s.state->rejection_audit.size(), 1u);
        EXPECT_EQ(s.state->rejection_audit[0].decision_reason(), "score-below-threshold");
        // The full evidence of the model goes to the audit.
        EXPECT_EQ(s.state->rejection_audit[0].inlier_count, 57);
      }
    }
  }
}

// One bad signal is enough to spoil the score. A bare "score < floor" test would let both kinds
// through, since NaN compares false and infinity is larger than the floor, so the refusal has to
// cover non-finite scores as well.
TEST(GeometryWalk, NonFiniteScoreIsBelowThresholdNotAMatch) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double signal : {nan, inf}) {
    Scripted s = scripted();
    s.models = {{affine()}};
    s.dense = {
        DenseEvidence{signal, 0.9, 0.9, 0.9, 0.3, true, "accuracy-confirmed", wording::Reason::kAccuracyConfirmed}};
    wire(s);
    const Pair p = two_figures();
    EXPECT_TRUE(verify_geometry_candidate(*s.state, pair_of(p.a, p.b)).empty());
    ASSERT_EQ(s.state->rejection_audit.size(), 1u);
    EXPECT_EQ(s.state->rejection_audit[0].decision_reason(), "score-below-threshold");
  }
}

// Accuracy mode needs both the boolean and the accuracy-confirmed reason; either one alone is
// refused. Balanced mode takes the balanced-review reason with the boolean false, and refuses an
// answer confirmed for accuracy.
TEST(GeometryWalk, AcceptanceFollowsTheMode) {
  struct Case {
    std::string mode;
    DenseEvidence dense;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"accuracy", confirmed(), true},
      {"accuracy", DenseEvidence{0.9, 0.9, 0.9, 0.9, 0.3, false, "accuracy-confirmed", wording::Reason::kAccuracyConfirmed}, false},
      {"accuracy", DenseEvidence{0.9, 0.9, 0.9, 0.9, 0.3, true, "balanced-review", wording::Reason::kBalancedReview}, false},
      {"accuracy", refused("structural-signals"), false},
      {"balanced", DenseEvidence{0.9, 0.9, 0.9, 0.9, 0.3, false, "balanced-review", wording::Reason::kBalancedReview}, true},
      {"balanced", confirmed(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.dense.reason);
    Scripted s = scripted(c.mode);
    s.models = {{affine()}};
    s.dense = {c.dense};
    wire(s);
    const Pair p = two_figures();
    const auto matches = verify_geometry_candidate(*s.state, pair_of(p.a, p.b));
    EXPECT_EQ(matches.size(), c.accepted ? 1u : 0u);
    if (!c.accepted) {
      ASSERT_EQ(s.state->rejection_audit.size(), 1u);
      // The audit keeps the dense reason as it came, so a refused model can carry
      // "accuracy-confirmed", as in the second and the last case.
      EXPECT_EQ(s.state->rejection_audit[0].decision_reason(), c.dense.reason);
      EXPECT_EQ(s.state->rejection_audit[0].verification_method(), "feature-geometry");
    } else if (c.mode == "balanced") {
      // The inlier ratio 0.8 and effective coverage 0.3 would grade as 高 in accuracy mode;
      // balanced mode puts the review label in place of that grade.
      EXPECT_EQ(matches[0].risk(), "待复核");
      EXPECT_TRUE(ends_with(matches[0].explanation, "均衡模式仅列为待人工复核。"));
    }
  }
}

// The high grade needs an inlier ratio of at least 0.7 and an effective coverage of at least 0.25.
// Missing either bound, by 0.69 or 0.2499, lowers the grade to 中.
TEST(GeometryWalk, RiskGradesAtTheirBounds) {
  struct Case {
    double inlier_ratio;
    double effective_coverage;
    std::string risk;
  };
  for (const Case c : {Case{0.7, 0.25, "高"}, Case{0.69, 0.25, "中"}, Case{0.7, 0.2499, "中"}, Case{0.95, 0.9, "高"}}) {
    Scripted s = scripted();
    GeometryResult g = affine();
    g.inlier_ratio = c.inlier_ratio;
    s.models = {{g}};
    // The signal 0.95 keeps the scores between about 0.88 and 0.94, well above the floor of 0.6,
    // so the cases differ in their grade and not in acceptance.
    s.dense = {confirmed(0.95, c.effective_coverage)};
    wire(s);
    const Pair p = two_figures();
    const auto matches = verify_geometry_candidate(*s.state, pair_of(p.a, p.b));
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].risk(), c.risk) << c.inlier_ratio << " " << c.effective_coverage;
  }
}

// With an empty models script the geometric verifier finds nothing, and the pair itself gets the
// audit record that a refused model would otherwise get.
TEST(GeometryWalk, NoModelLeavesOneMetricFreeAuditRecord) {
  Scripted s = scripted();
  wire(s);
  const Pair p = two_figures();
  EXPECT_TRUE(verify_geometry_candidate(*s.state, pair_of(p.a, p.b)).empty());
  ASSERT_EQ(s.state->rejection_audit.size(), 1u);
  const Evidence& e = s.state->rejection_audit[0];
  EXPECT_EQ(e.decision_reason(), "geometry-rejected");
  EXPECT_EQ(e, [] {
    // The whole record is compared, so a likeness or model number left in it would fail the test,
    // not just a wrong reason.
    Evidence zero(0, 0, 0, 0, 0, 0, 0, 0);
    zero.set_rejection("geometry-rejected");
    return zero;
  }());
}

TEST(GeometryWalk, CropsAreNumberedByModelPositionIncludingRejectedOnes) {
  Scripted s = scripted();
  s.models = {{affine(), affine(), affine()}};
  s.dense = {confirmed(), refused("low-coverage"), confirmed()};
  wire(s);
  const Pair p = two_figures();
  const auto matches = verify_geometry_candidate(*s.state, pair_of(p.a, p.b));
  ASSERT_EQ(matches.size(), 2u);
  // The model at zero-based position k names its crops 2k + 1 and 2k + 2. The refused second model
  // uses up 3 and 4, so the third gets 5 and 6 and an id still tells which model it came from.
  EXPECT_EQ(matches[0].a->id(), "fig-a-verified-1");
  EXPECT_EQ(matches[0].b->id(), "fig-b-verified-2");
  EXPECT_EQ(matches[1].a->id(), "fig-a-verified-5");
  EXPECT_EQ(matches[1].b->id(), "fig-b-verified-6");
  EXPECT_EQ(matches[0].a->region(), (Box{4, 4, 40, 36}));
  ASSERT_EQ(s.state->rejection_audit.size(), 1u);
  EXPECT_EQ(s.state->rejection_audit[0].decision_reason(), "low-coverage");
  // Point pairs go through normalisation once per accepted model.
  EXPECT_EQ(s.normalize_calls, 2);
  EXPECT_EQ(matches[0].evidence.detail_pairs.size(), 2u);
}

TEST(GeometryWalk, TurnedOrMirroredCopiesShowTheVerifiedRegions) {
  struct Case {
    GeometryResult model;
    std::string transformation;
  };
  // 10 and 15 degrees lie on either side of the angle where orientation_changed flips, yet label
  // and crops stay the same; a mirror adds a prefix to the label. The mirror maps x to 120 - x,
  // which keeps the picture's width in place.
  const std::vector<Case> cases = {
      {rotation(10.0), "affine 几何复用"},
      {rotation(15.0), "affine 几何复用"},
      {rotation(90.0), "affine 几何复用"},
      {affine(-1.0, 0.0, 120.0), "镜像 · affine 几何复用"},
  };
  for (const Case& c : cases) {
    Scripted s = scripted();
    s.models = {{c.model}};
    // No dense answers are scripted, so the wired service falls back to confirmed() and each model
    // is accepted.
    wire(s);
    const Pair p = two_figures();
    const auto matches = verify_geometry_candidate(*s.state, pair_of(p.a, p.b));
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].a->id(), "fig-a-verified-1") << c.transformation;
    EXPECT_EQ(matches[0].b->id(), "fig-b-verified-2") << c.transformation;
    EXPECT_EQ(matches[0].a->region(), (Box{4, 4, 40, 36}));
    EXPECT_EQ(matches[0].transformation(), c.transformation);
    // The model is kept for the closing stage, in the two images' pixels.
    const auto model = s.state->relation_models.find(*matches[0].a, *matches[0].b);
    // The lookup goes by the two crops of the match, not by the units that were paired.
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ((*model)[0][0], c.model.matrix_ab[0][0]);
    EXPECT_EQ((*model)[0][2], c.model.matrix_ab[0][2]);
  }
}

TEST(GeometryWalk, SameImageRelationAndTheWorkedExplanation) {
  Scripted s = scripted();
  s.models = {{affine()}};
  s.dense = {confirmed(0.9, 0.3124)};
  wire(s);
  const cv::Mat figure = make_texture({120, 100}, 3);
  // Both panels carry the same parent and source, which is what makes the pair a relation within
  // one figure.
  const ItemPtr left = region_of("fig", "fig-panel-1", Box{0, 0, 60, 100}, figure(cv::Rect(0, 0, 60, 100)).clone());
  const ItemPtr right = region_of("fig", "fig-panel-2", Box{60, 0, 120, 100}, figure(cv::Rect(60, 0, 60, 100)).clone());
  const auto matches = verify_geometry_candidate(*s.state, pair_of(left, right));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].transformation(), "单图内部 affine 几何复用");
  // The text rounds its numbers: the cycle error 0.8432 is shown as 0.84 and the coverage 0.3124
  // as 31.2%.
  EXPECT_EQ(matches[0].explanation,
            "同图内部候选依次通过有界召回、双向affine几何和密集结构复核；57 个内点，二维分散度 7，循环误差 "
            "0.84px，有效覆盖 31.2%。准确率模式自动确认。");
  // A crop of a panel keeps the figure as its parent and lies in figure pixels.
  EXPECT_EQ(matches[0].b->parent_id(), std::optional<std::string>("fig"));
  // The model's box is in panel pixels. Panel 2 starts at x = 60, so x runs from 4 + 60 = 64 to 40
  // + 60 = 100, while y is unchanged.
  EXPECT_EQ(matches[0].b->region(), (Box{64, 4, 100, 36}));

  GeometryResult g = affine();
  g.model = "homography";
  EXPECT_EQ(geometry_explanation(false, g, confirmed(0.9, 0.3124), Mode::kAccuracy),
            "跨图/跨区域候选依次通过有界召回、双向homography几何和密集结构复核；57 个内点，二维分散度 7，"
            "循环误差 0.84px，有效覆盖 31.2%。准确率模式自动确认。");
}

TEST(GeometryWalk, TwoModelsGiveTwoMatchesInModelOrder) {
  Scripted s = scripted();
  GeometryResult second = affine();
  second.inlier_count = 30;
  s.models = {{affine(), second}};
  wire(s);
  const Pair p = two_figures();
  const auto matches = verify_geometry_candidate(*s.state, pair_of(p.a, p.b));
  // Both models have the same boxes, so this stage does not merge matches that cover the same
  // regions. The inlier counts 57 and 30 tell the two apart.
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].evidence.inlier_count, 57);
  EXPECT_EQ(matches[1].evidence.inlier_count, 30);
}

// A dark picture: gray median `level`, with green blobs on 10 % of it.
cv::Mat dark_with_green(int level) {
  cv::Mat rgb = flat({100, 100}, cv::Vec3b(level, level, level));
  // The blob covers 40 x 25 = 1000 of the 10000 pixels, too few to move the median away from
  // level. Only the middle channel is raised, so red and blue stay flat.
  rgb(cv::Rect(10, 10, 40, 25)).setTo(cv::Scalar(level, level + 60, level));
  return rgb;
}

// The other picture has median 180, so the dark one alone decides whether the extra planes are
// tried. The bound is inclusive: 45 brings a second verifier call, 46 does not.
TEST(GeometryWalk, FluorescencePlanesAreTriedWhenEitherGrayMedianIsAtMost45) {
  for (const int level : {45, 46}) {
    Scripted s = scripted();
    wire(s);
    const ItemPtr dark = item_of(dark_with_green(level), "dark");
    const ItemPtr bright = item_of(dark_with_green(180), "bright");
    verify_geometry_candidate(*s.state, pair_of(dark, bright));
    if (level == 45) {
      // Gray planes, then the green plane (the only one present on both sides).
      ASSERT_EQ(s.geometry_calls.size(), 2u);
      // In the picture the blob is just 60 above its background. Values of 0 and 255 in the
      // recorded plane show that the contrast was stretched before the verifier saw it.
      double low = 0, high = 0;
      cv::minMaxLoc(s.geometry_calls[1].gray_a, &low, &high);
      EXPECT_EQ(low, 0.0);
      EXPECT_EQ(high, 255.0);
      EXPECT_EQ(s.geometry_calls[1].gray_a.at<std::uint8_t>(20, 20), 255);
    } else {
      EXPECT_EQ(s.geometry_calls.size(), 1u);
    }
  }
}

TEST(OrientationAndMirror, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    GeometryResult model;
    bool changed;
    bool reflected;
  };
  GeometryResult scaled = affine(2.0, 0.0, 30.0, 0.0, 2.0, -7.0);
  // A singular or non-finite matrix gives no usable direction. It counts as changed, so it cannot
  // pass for an upright copy, but not as mirrored.
  GeometryResult zero = affine(0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  GeometryResult not_finite = affine(nan, 0.0, 0.0, 0.0, 1.0, 0.0);
  GeometryResult shear = affine(1.0, 0.4, 0.0, 0.0, 1.0, 0.0);
  GeometryResult flip_v = affine(1.0, 0.0, 0.0, 0.0, -1.0, 100.0);
  // Homographies: the sign of det(M) times the denominator at the centre of box A
  // (22, 20) decides, not det(M) alone.
  GeometryResult projective = affine();
  // A homography scales area locally by det(M) / w^3, which has the sign of det(M) * w. With det
  // -1, w = 0.1 * 22 - 1 = 1.2 gives a negative product and a mirror; w = 0.01 * 22 - 1 = -0.78
  // gives a positive one and none.
  projective.model = "homography";
  projective.matrix_ab = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.1, 0.0, -1.0}}};  // det -1, w 1.2
  GeometryResult projective_same = projective;
  projective_same.matrix_ab = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.01, 0.0, -1.0}}};  // det -1, w -0.78
  // The tangents of 11.3 and 11.4 degrees are about 0.1998 and 0.2016, so these rows bracket a
  // ratio of 0.2 between off-diagonal and diagonal terms. The shear, at 0.4, lies beyond it.
  const std::vector<Case> cases = {
      {"identity", affine(), false, false},
      {"uniform scale and shift", scaled, false, false},
      {"rotation 11.3", rotation(11.3), false, false},
      {"rotation 11.4", rotation(11.4), true, false},
      {"rotation 180", rotation(180.0), true, false},
      {"shear", shear, true, false},
      {"vertical mirror", flip_v, true, true},
      {"singular", zero, true, false},
      {"not finite", not_finite, true, false},
      {"homography, det and denominator of opposite signs", projective, false, true},
      {"homography, det and denominator both negative", projective_same, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orientation_changed(c.model), c.changed) << c.name;
    EXPECT_EQ(is_reflected(c.model), c.reflected) << c.name;
  }
}

TEST(DenseGeometry, InverseWithUnitCornerAndNoPointPairs) {
  GeometryResult g = affine(2.0, 0.0, 10.0, 0.0, 2.0, -4.0);
  // The nines are a wrong inverse on purpose: the result has to be computed from matrix_ab, not
  // copied from this field.
  g.matrix_ba = {{{9, 9, 9}, {9, 9, 9}, {9, 9, 9}}};
  const GeometryResult canonical = dense_geometry(g);
  EXPECT_NEAR(canonical.matrix_ba[0][0], 0.5, 1e-15);
  // The model maps x to 2x + 10 and y to 2y - 4, so the inverse takes x to 0.5x - 5 and y to 0.5y
  // + 2.
  EXPECT_NEAR(canonical.matrix_ba[0][2], -5.0, 1e-14);
  EXPECT_NEAR(canonical.matrix_ba[1][2], 2.0, 1e-14);
  EXPECT_EQ(canonical.matrix_ba[2][0], 0.0);
  EXPECT_EQ(canonical.matrix_ba[2][2], 1.0);
  EXPECT_TRUE(canonical.point_pairs.empty());
  EXPECT_EQ(canonical.matrix_ab, g.matrix_ab);
  EXPECT_EQ(canonical.box_b, g.box_b);
  EXPECT_EQ(canonical.cycle_error, g.cycle_error);

  GeometryResult h = affine();
  h.model = "homography";
  // The plain inverse is diag(0.5, 0.5, 0.25). Dividing by the corner 0.25 makes the corner 1 and
  // the other two entries 2.
  h.matrix_ab = {{{2.0, 0.0, 0.0}, {0.0, 2.0, 0.0}, {0.0, 0.0, 4.0}}};
  const GeometryResult hc = dense_geometry(h);
  EXPECT_EQ(hc.matrix_ba[2][2], 1.0);
  EXPECT_NEAR(hc.matrix_ba[0][0], 2.0, 1e-15);

  // Without an inverse the model comes back as it was, with its old matrix_ba and both point
  // pairs.
  const GeometryResult singular = affine(0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  const GeometryResult same = dense_geometry(singular);
  EXPECT_EQ(same.matrix_ba, singular.matrix_ba);
  EXPECT_EQ(same.point_pairs.size(), 2u);
}

// A model right at the limits of accuracy mode: 24 inliers, ratio 0.75 and cycle error 3.5 pass,
// while the tests below show 23, 0.7499 and 3.5000001 failing one at a time.
GeometryResult strong() {
  GeometryResult g = affine();
  g.inlier_count = 24;
  g.inlier_ratio = 0.75;
  g.coverage = 0.1;
  g.dispersion = 4;
  g.cycle_error = 3.5;
  return g;
}

TEST(DenseRetry, OnlyStrongModelsRefusedAsAnnotationOnlyAreRetriedOnSmoothedPixels) {
  struct Case {
    const char* name;
    std::string mode;
    GeometryResult model;
    std::vector<DenseEvidence> answers;
    std::size_t calls;
    std::string reason;
  };
  GeometryResult weak = strong();
  weak.inlier_count = 23;
  // 18 inliers are enough in balanced mode, although 23 are too few in accuracy mode.
  GeometryResult balanced_strong = strong();
  balanced_strong.inlier_count = 18;
  GeometryResult far = strong();
  far.cycle_error = 3.5000001;
  const DenseEvidence annotation = refused("annotation-only");
  const DenseEvidence review{0.9, 0.9, 0.9, 0.9, 0.3, false, "balanced-review", wording::Reason::kBalancedReview};
  // In the one-call rows the second answer is a passing one, so an unwanted retry would show up as
  // a match as well as in the call count.
  const std::vector<Case> cases = {
      {"strong, retry passes", "accuracy", strong(), {annotation, confirmed()}, 2, "accuracy-confirmed"},
      {"strong, retry refused again", "accuracy", strong(), {annotation, annotation}, 2, "annotation-only"},
      {"strong, retry refused otherwise", "accuracy", strong(), {annotation, refused("low-coverage")}, 2,
       "low-coverage"},
      {"23 inliers", "accuracy", weak, {annotation, confirmed()}, 1, "annotation-only"},
      {"cycle error above 3.5", "accuracy", far, {annotation, confirmed()}, 1, "annotation-only"},
      {"balanced, 18 inliers", "balanced", balanced_strong, {annotation, review}, 2, "balanced-review"},
      {"other reason", "accuracy", strong(), {refused("low-coverage"), confirmed()}, 1, "low-coverage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s = scripted(c.mode);
    s.models = {{c.model}};
    s.dense = c.answers;
    wire(s);
    const Pair p = two_figures();
    const auto matches = verify_geometry_candidate(*s.state, pair_of(p.a, p.b));
    ASSERT_EQ(s.dense_calls.size(), c.calls);
    const bool accepted = c.reason == "accuracy-confirmed" || c.reason == "balanced-review";
    // The strong model scores 0.12 + 0.4 * (0.4125 + 0.125 + 0.133) + 0.405, about 0.79, which
    // clears the floor of 0.6. The last dense answer therefore decides acceptance.
    EXPECT_EQ(matches.size(), accepted ? 1u : 0u);
    if (!accepted) {
      ASSERT_EQ(s.state->rejection_audit.size(), 1u);
      EXPECT_EQ(s.state->rejection_audit[0].decision_reason(), c.reason);
    }
    const auto prepared = matching::engine::prepare(*s.state, p.a);
    // The first call sees the prepared pixels; the retry smoothed copies of them.
    EXPECT_EQ(cv::norm(s.dense_calls[0].rgb_a, prepared->rgb(), cv::NORM_INF), 0.0);
    if (c.calls == 2) {
      cv::Mat smooth;
      // With sigma 0 OpenCV derives the blur width from the 7 x 7 kernel. The comparison is exact,
      // so the retry has to use this same kernel.
      cv::GaussianBlur(prepared->rgb(), smooth, cv::Size(7, 7), 0);
      EXPECT_EQ(cv::norm(s.dense_calls[1].rgb_a, smooth, cv::NORM_INF), 0.0);
      // Makes sure that blurring really changes this texture; otherwise the check above could not
      // tell the retry from a repeat of the first call.
      EXPECT_GT(cv::norm(s.dense_calls[1].rgb_a, prepared->rgb(), cv::NORM_INF), 0.0);
    }
    // The service gets the inverted model, without point pairs.
    EXPECT_TRUE(s.dense_calls[0].geometry.point_pairs.empty());
  }
  EXPECT_TRUE(strong_geometry(strong(), Mode::kAccuracy));
  GeometryResult low_ratio = strong();
  low_ratio.inlier_ratio = 0.7499;
  EXPECT_FALSE(strong_geometry(low_ratio, Mode::kAccuracy));
}

TEST(EvidenceRecord, GlobalLikenessModelNumbersAndDenseSignals) {
  Scripted s = scripted();
  wire(s);
  const cv::Mat picture = make_texture({120, 100}, 7);
  const ItemPtr a = item_of(picture, "same-a");
  const ItemPtr b = item_of(picture, "same-b");
  GeometryResult g = affine();
  g.inlier_count = 24;
  g.dispersion = 4;
  g.inlier_ratio = 0.3;
  g.coverage = 0.5;
  // The five numbers all differ, so a signal stored in the wrong evidence field would be noticed.
  const DenseEvidence dense{0.2, 0.6, 0.7, 0.1, 0.45, true, "accuracy-confirmed",
                            wording::Reason::kAccuracyConfirmed};
  const Evidence e = evidence(*s.state, pair_of(a, b, 0.37), g, dense);
  EXPECT_EQ(e.phash_similarity, 1.0);
  EXPECT_EQ(e.dhash_similarity, 1.0);
  EXPECT_NEAR(e.histogram_similarity, 1.0, 1e-9);
  EXPECT_EQ(e.edge_similarity, 1.0);
  // The pair's coarse score is passed on unchanged as the local confidence.
  EXPECT_EQ(e.local_confidence, 0.37);
  EXPECT_DOUBLE_EQ(e.inlier_ratio, 0.4);  // 24 / (24 + 9 * 4) beats the fitted 0.3
  EXPECT_DOUBLE_EQ(e.weakest_evidence, 0.4);  // min(0.4, 0.5, max(0.2, 0.6), max(0.7, 0.1))
  EXPECT_EQ(e.coverage, 0.5);
  EXPECT_EQ(e.dispersion, 4.0);
  EXPECT_EQ(e.inlier_count, 24);
  EXPECT_EQ(e.cycle_error, g.cycle_error);
  EXPECT_EQ(e.gradient_correlation, 0.2);
  EXPECT_EQ(e.residual_similarity, 0.7);
  EXPECT_EQ(e.effective_coverage, 0.45);
  EXPECT_EQ(e.decision_reason(), "accuracy-confirmed");
  EXPECT_EQ(e.verification_method(), "feature-geometry");

  // The weakest strand can be the dense one; no inliers and no cells give 0.
  g.inlier_count = 0;
  // With no inliers and no dispersion the formula 24 / (24 + 9 * 4) turns into 0 / 0; the record
  // has to hold 0 there, not NaN.
  g.dispersion = 0;
  g.inlier_ratio = 0.0;
  const Evidence none = evidence(*s.state, pair_of(a, b), g, dense);
  EXPECT_EQ(none.inlier_ratio, 0.0);
  EXPECT_EQ(none.weakest_evidence, 0.0);
}

TEST(EvidenceRecord, NegativeHistogramCorrelationIsZero) {
  Scripted s = scripted();
  wire(s);
  // Replaces just the histogram and keeps the other real features. The pixel at (0, 0) picks the
  // shape: 20 gives rising bins and 200 falling ones, a correlation of -1 that has to be clamped
  // to 0. The service is swapped before evidence runs, so that its features come from here.
  s.state->services.extract = [](const cv::Mat& rgb) {
    features::Features f = features::extract(rgb);
    f.histogram.assign(64, 0.0f);
    // Rising bins for the darker picture, falling bins for the brighter one.
    for (int i = 0; i < 64; ++i) f.histogram[i] = rgb.at<cv::Vec3b>(0, 0)[0] < 100 ? float(i) : float(63 - i);
    return f;
  };
  const ItemPtr a = item_of(flat({60, 60}, cv::Vec3b(20, 20, 20)), "a");
  const ItemPtr b = item_of(flat({60, 60}, cv::Vec3b(200, 200, 200)), "b");
  EXPECT_EQ(evidence(*s.state, pair_of(a, b), affine(), confirmed()).histogram_similarity, 0.0);
}

TEST(EdgeSimilarity, IdenticalOppositeAndDifferentSizes) {
  const cv::Mat gray = make_gray_texture({300, 200}, 4);
  EXPECT_EQ(matching::engine::edge_similarity(gray, gray), 1.0);
  cv::Mat big;
  cv::resize(gray, big, {1200, 900}, 0, 0, cv::INTER_NEAREST);
  // Scaling moves and thickens edges, so no exact value is expected across sizes, just a result
  // within 0 to 1.
  const double across = matching::engine::edge_similarity(gray, big);
  EXPECT_GE(across, 0.0);
  EXPECT_LE(across, 1.0);
  // A flat plane has no edges: the likeness drops by the other map's mean edge value.
  const cv::Mat blank(200, 300, CV_8UC1, cv::Scalar(128));
  cv::Mat edges, small;
  cv::Canny(gray, edges, 55, 150);
  cv::resize(edges, small, {128, 128}, 0, 0, cv::INTER_AREA);
  // The likeness is 1 minus the mean absolute difference of the two edge maps over 255. The blank
  // map is all zero, so the difference is the mean of the other map. The tolerance of 1e-12 ties
  // the function to the Canny limits, the 128 x 128 size and the area averaging used here.
  EXPECT_NEAR(matching::engine::edge_similarity(gray, blank), 1.0 - cv::mean(small)[0] / 255.0, 1e-12);
}

}  // namespace
}  // namespace korvel::testing::verify
