// End-to-end verification of generated image pairs, the feature banks and
// their cache.
#include "korvel/matching/geometry_internal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/util/numeric.hpp"
#include "support/textures.hpp"
#include "support/opencv_threads.hpp"

using korvel::testing::make_shape_texture;
using korvel::testing::ones_mask;

namespace {

using korvel::matching::GeometryResult;
using korvel::matching::Mode;
using korvel::matching::verify_geometry;
namespace g = korvel::matching::geometry;
namespace util = korvel::util;


using korvel::testing::OpenCvThreads;

// Pastes region `region` of `source` into `canvas` through the A-to-B map `transform`.
void paste(const cv::Mat& source, cv::Rect region, const cv::Matx33d& transform, cv::Mat& canvas) {
  // Without WARP_INVERSE_MAP, warpPerspective reads the matrix as source to destination, so the
  // A-to-B map goes in as it is. The mask is warped with nearest-neighbour sampling so that it
  // stays 0 or 255. Linear sampling would leave grey border values, and copyTo would take those as
  // set.
  cv::Mat region_mask = cv::Mat::zeros(source.size(), CV_8U);
  region_mask(region).setTo(255);
  cv::Mat warped, warped_mask;
  cv::warpPerspective(source, warped, cv::Mat(transform), canvas.size(), cv::INTER_LINEAR);
  cv::warpPerspective(region_mask, warped_mask, cv::Mat(transform), canvas.size(), cv::INTER_NEAREST);
  warped.copyTo(canvas, warped_mask);
}

cv::Matx33d translation(double dx, double dy) { return {1, 0, dx, 0, 1, dy, 0, 0, 1}; }

// Rotation by `degrees` and scaling by `scale` about `centre`, then a shift.
cv::Matx33d similarity(double degrees, double scale, cv::Point2d centre, cv::Point2d shift) {
  // The y axis of an image points down, so a positive angle turns +x towards +y.
  const double t = degrees * CV_PI / 180.0;
  const double c = std::cos(t) * scale, s = std::sin(t) * scale;
  const cv::Matx33d rotate(c, -s, 0, s, c, 0, 0, 0, 1);
  // The product applies from right to left: centre to origin, rotate and scale, back to the
  // centre, then shift. With 90 degrees, centre (115, 105) and shift (10, 5), the point (50, 40)
  // becomes (-65, -65), then (65, -65), then (180, 40), and ends at (190, 45).
  return translation(shift.x, shift.y) * translation(centre.x, centre.y) * rotate * translation(-centre.x, -centre.y);
}

cv::Point2d apply(const korvel::matching::Matrix3& m, cv::Point2d p) {
  // The homogeneous scale is 1 for affine maps and varies with the point for perspective ones.
  // Nothing checks it for zero, so points must stay off the line where it vanishes.
  const double w = m[2][0] * p.x + m[2][1] * p.y + m[2][2];
  return {(m[0][0] * p.x + m[0][1] * p.y + m[0][2]) / w, (m[1][0] * p.x + m[1][1] * p.y + m[1][2]) / w};
}

cv::Point2d apply(const cv::Matx33d& m, cv::Point2d p) {
  const cv::Vec3d h = m * cv::Vec3d(p.x, p.y, 1.0);
  return {h[0] / h[2], h[1] / h[2]};
}

// Largest distance, over points spread inside `region`, between where the
// result maps them and where the true transform does.
double mapping_error(const GeometryResult& result, const cv::Matx33d& truth, cv::Rect region) {
  // The samples sit at the quarter points of the region, nine in all. For kRegion these are x =
  // 82.5, 115, 147.5 and y = 72.5, 105, 137.5. Taking the maximum means that one badly mapped
  // point cannot hide behind good ones.
  double worst = 0.0;
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 3; ++j) {
      const cv::Point2d p(region.x + region.width * i / 4.0, region.y + region.height * j / 4.0);
      worst = std::max(worst, cv::norm(apply(result.matrix_ab, p) - apply(truth, p)));
    }
  }
  return worst;
}

// The sign tells whether the linear part flips orientation: kMirrorX gives -1, a pure rotation
// gives 1, and scaling by 1.3 gives 1.69.
double linear_determinant(const korvel::matching::Matrix3& m) { return m[0][0] * m[1][1] - m[0][1] * m[1][0]; }

// The name labels failures and also becomes the test's name suffix, so it must stay unique after
// its punctuation is replaced. The mirrored flag must agree with the sign of the transform's
// determinant.
struct CopyCase {
  const char* name;
  cv::Matx33d transform;  // maps A to B
  bool mirrored;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// bytes of the struct.
void PrintTo(const CopyCase& copy, std::ostream* out) { *out << copy.name; }

class CopiedRegion : public ::testing::TestWithParam<CopyCase> {};

// The region spans x 50 to 180 and y 40 to 170, inside the 240 by 240 source. kCentre is its
// midpoint (50 + 65, 40 + 65), so a rotation about it keeps the copy near its place. If the region
// moves, the centre must move with it.
const cv::Rect kRegion(50, 40, 130, 130);
const cv::Point2d kCentre(115, 105);

TEST_P(CopiedRegion, IsVerifiedWithItsTransform) {
  const CopyCase& copy = GetParam();
  const cv::Mat a = make_shape_texture(cv::Size(240, 240), 11);
  cv::Mat b = make_shape_texture(cv::Size(260, 240), 97);
  // After this, B shares with A just the pasted region, so the transform to be found is known
  // exactly.
  paste(a, kRegion, copy.transform, b);

  const auto results = verify_geometry(a, b, ones_mask(a.size()), ones_mask(b.size()), Mode::kAccuracy);
  // This has to be an ASSERT, because front() on an empty vector is undefined.
  ASSERT_FALSE(results.empty()) << copy.name;
  const GeometryResult& best = results.front();
  EXPECT_LT(mapping_error(best, copy.transform, kRegion), 2.5) << copy.name;
  // A mirrored copy must come back with a negative determinant and an unmirrored one must not, so
  // a close fit of the wrong handedness fails here.
  EXPECT_EQ(linear_determinant(best.matrix_ab) < 0, copy.mirrored) << copy.name;
  // Exact comparison is intended: both matrices must be scaled so that their last element is
  // precisely 1.
  EXPECT_EQ(best.matrix_ab[2][2], 1.0);
  EXPECT_EQ(best.matrix_ba[2][2], 1.0);
  // Rounding a value that is already rounded to nine decimals gives the same value, so equality
  // shows that the matrix was returned in rounded form.
  for (const auto& row : best.matrix_ab)
    for (double v : row) EXPECT_EQ(v, korvel::util::round_decimals(v, 9));
  // These bounds set the least support and the largest error that an accepted result may report in
  // this mode. Changing an acceptance threshold may require changing them too.
  EXPECT_GE(best.inlier_count, 12);
  EXPECT_GE(best.inlier_ratio, 0.16);
  EXPECT_GE(best.coverage, 0.06);
  EXPECT_GE(best.dispersion, 4);
  EXPECT_LE(best.median_error, 2.8);
  EXPECT_LE(best.cycle_error, 3.5);
  // The list of pairs is capped at 48: 30 inliers give 30 pairs, 200 inliers give 48. The explicit
  // template argument brings both operands to one type.
  EXPECT_EQ(best.point_pairs.size(), std::min<std::size_t>(48, best.inlier_count));
  // Every point pair is a correspondence of the model.
  for (const auto& pair : best.point_pairs) {
    // A pair holds x and y in A followed by x and y in B. The tolerance of 6 is wider than the
    // median bound above, because single inliers may lie well beyond the median.
    const cv::Point2d mapped = apply(best.matrix_ab, {pair[0], pair[1]});
    EXPECT_LT(cv::norm(mapped - cv::Point2d(pair[2], pair[3])), 6.0);
  }
  // The boxes lie around the copied region in A and around its pasted copy in B.
  EXPECT_GE(best.box_a.x1, kRegion.x - 3);
  // The right edge is 50 + 130 = 180, so the box may reach 183. The three pixels of slack allow
  // for rounding and for the extent of features at the border.
  EXPECT_LE(best.box_a.x2, kRegion.x + kRegion.width + 3);
  EXPECT_GE(best.box_a.y1, kRegion.y - 3);
  EXPECT_LE(best.box_a.y2, kRegion.y + kRegion.height + 3);
  // The expected box in B comes from the true transform, not from the result, so a wrong model
  // cannot confirm its own box.
  std::vector<cv::Point2f> corners;
  for (const cv::Point2d corner : {cv::Point2d(kRegion.x, kRegion.y), cv::Point2d(kRegion.x + kRegion.width, kRegion.y),
                                   cv::Point2d(kRegion.x, kRegion.y + kRegion.height),
                                   cv::Point2d(kRegion.x + kRegion.width, kRegion.y + kRegion.height)}) {
    const cv::Point2d mapped = apply(copy.transform, corner);
    corners.emplace_back(static_cast<float>(mapped.x), static_cast<float>(mapped.y));
  }
  // For a rotated copy this is the upright box around a tilted square: at 30 degrees a side of 130
  // grows to about 178. The limits below are therefore looser for such cases.
  const cv::Rect pasted = cv::boundingRect(corners);
  EXPECT_GE(best.box_b.x1, pasted.x - 3) << best.box_b;
  EXPECT_LE(best.box_b.x2, pasted.x + pasted.width + 3) << best.box_b;
  EXPECT_GE(best.box_b.y1, pasted.y - 3) << best.box_b;
  EXPECT_LE(best.box_b.y2, pasted.y + pasted.height + 3) << best.box_b;
  // ... and cover most of it, not a corner.
  const korvel::Box pasted_box{pasted.x, pasted.y, pasted.x + pasted.width, pasted.y + pasted.height};
  // The four limits above would also accept a tiny box inside the copy. This one demands an
  // overlap of at least a third of the expected box.
  EXPECT_GE(korvel::box_intersection(best.box_b, pasted_box), pasted.area() / 3) << best.box_b;
}

// Negating a coordinate about the origin sends the image to negative positions, so the cases below
// add a translation. With translation(245, 10) * kMirrorX, x becomes 245 - x and the region's 50
// to 180 lands on 65 to 195.
const cv::Matx33d kMirrorX(-1, 0, 0, 0, 1, 0, 0, 0, 1);
const cv::Matx33d kMirrorY(1, 0, 0, 0, -1, 0, 0, 0, 1);

// A new case must keep the mapped region inside the 260 by 240 canvas, or part of the copy is cut
// off and the coverage and box checks lose their meaning. The shift case, for example, lands on x
// 87 to 217 and y 61 to 191.
INSTANTIATE_TEST_SUITE_P(
    Transforms, CopiedRegion,
    ::testing::Values(
        CopyCase{"shift", translation(37, 21), false},
        CopyCase{"rotate90", similarity(90, 1.0, kCentre, {10, 5}), false},
        CopyCase{"rotate180", similarity(180, 1.0, kCentre, {12, 8}), false},
        CopyCase{"rotate30", similarity(30, 1.0, kCentre, {8, 6}), false},
        CopyCase{"scale1.3", similarity(0, 1.3, kCentre, {10, 12}), false},
        CopyCase{"mirror_horizontal", translation(245, 10) * kMirrorX, true},
        CopyCase{"mirror_vertical", translation(15, 225) * kMirrorY, true},
        CopyCase{"perspective", cv::Matx33d(1.02, 0.06, 14, -0.03, 0.98, 22, 0.0003, -0.0002, 1), false}),
    [](const ::testing::TestParamInfo<CopyCase>& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "scale1.3" becomes
      // "scale1_3". The cast to unsigned char matters because isalnum is undefined for negative
      // character values.
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(VerifyGeometry, FallbackMasksStillFindTheCopy) {
  // All-one 0/1 masks go through edge-ink removal first; the copy in the
  // middle of the image is unaffected.
  const cv::Mat a = make_shape_texture(cv::Size(240, 240), 15);
  cv::Mat b = make_shape_texture(cv::Size(240, 240), 16);
  const cv::Matx33d shift = translation(25, 30);
  // The copy lies at x 75 to 205 and y 70 to 200 in B, at least 35 pixels from each border, which
  // keeps it clear of work done on the edges.
  paste(a, kRegion, shift, b);
  const cv::Mat ones_a(a.size(), CV_8U, cv::Scalar(1)), ones_b(b.size(), CV_8U, cv::Scalar(1));
  const auto results = verify_geometry(a, b, ones_a, ones_b, Mode::kBalanced);
  ASSERT_FALSE(results.empty());
  EXPECT_LT(mapping_error(results.front(), shift, kRegion), 2.5);
}

TEST(VerifyGeometry, TwoSeparateCopiesGiveTwoResults) {
  const cv::Mat a = make_shape_texture(cv::Size(300, 260), 21);
  cv::Mat b = make_shape_texture(cv::Size(300, 260), 22);
  const cv::Rect left(10, 20, 110, 110), right(170, 120, 110, 110);
  // The pasted squares land at x 160 to 270, y 130 to 240 and at x 20 to 130, y 20 to 130. They do
  // not touch, so neither paste overwrites the other.
  const cv::Matx33d first = translation(150, 110);   // left region goes to the lower right
  const cv::Matx33d second = translation(-150, -100);  // right region goes to the upper left
  paste(a, left, first, b);
  paste(a, right, second, b);
  const auto results = verify_geometry(a, b, ones_mask(a.size()), ones_mask(b.size()), Mode::kBalanced);
  ASSERT_GE(results.size(), 2u);
  // The order of the results is left open: each true transform may be matched by any entry, and
  // additional results are tolerated.
  bool found_first = false, found_second = false;
  for (const auto& r : results) {
    found_first = found_first || mapping_error(r, first, left) < 2.5;
    found_second = found_second || mapping_error(r, second, right) < 2.5;
  }
  EXPECT_TRUE(found_first);
  EXPECT_TRUE(found_second);
  // Two results count as duplicates when their boxes overlap by more than half in both images.
  // Overlap in one image alone is allowed, since one region can be copied to two places.
  for (std::size_t i = 0; i < results.size(); ++i)
    for (std::size_t j = i + 1; j < results.size(); ++j)
      EXPECT_FALSE(g::overlap(results[i].box_a, results[j].box_a) > 0.5 &&
                   g::overlap(results[i].box_b, results[j].box_b) > 0.5);
}

TEST(VerifyGeometry, RefusedPairsGiveNoResults) {
  const cv::Mat a = make_shape_texture(cv::Size(200, 200), 31);
  const cv::Mat unrelated = make_shape_texture(cv::Size(200, 200), 32);
  const cv::Mat blank(200, 200, CV_8U, cv::Scalar(90));
  // Only the width is short here, which shows that one small side is enough for a refusal.
  const cv::Mat tiny = a(cv::Rect(0, 0, 23, 200)).clone();
  EXPECT_TRUE(verify_geometry(a, unrelated, ones_mask(a.size()), ones_mask(unrelated.size()), Mode::kAccuracy).empty());
  EXPECT_TRUE(verify_geometry(a, unrelated, ones_mask(a.size()), ones_mask(unrelated.size()), Mode::kBalanced).empty());
  EXPECT_TRUE(verify_geometry(a, blank, ones_mask(a.size()), ones_mask(blank.size()), Mode::kBalanced).empty());
  EXPECT_TRUE(verify_geometry(tiny, a, ones_mask(tiny.size()), ones_mask(a.size()), Mode::kAccuracy).empty());
  // An unknown mode refuses before anything is computed, even for a true copy.
  const long before = g::detection_count();
  for (const Mode mode : {static_cast<Mode>(2), static_cast<Mode>(255)}) {
    EXPECT_TRUE(verify_geometry(a, a, ones_mask(a.size()), ones_mask(a.size()), mode).empty());
  }
  // An empty result alone could also come from a search that found nothing. The unchanged counter
  // shows that no detection ran.
  EXPECT_EQ(g::detection_count(), before);
  // A mask that covers less than 0.2 % of the image.
  cv::Mat sparse = cv::Mat::zeros(a.size(), CV_8U);
  // 72 / 40000 is 0.18 %, just below the limit, which would be 80 pixels.
  sparse(cv::Rect(0, 0, 8, 9)).setTo(1);  // 72 of 40000 pixels
  EXPECT_TRUE(verify_geometry(a, a, sparse, ones_mask(a.size()), Mode::kAccuracy).empty());
}

// Floating-point fields are compared exactly on purpose, since the callers check for reproducible
// results and not for close ones. The size check guards the indexing below. A failed ASSERT leaves
// just this helper, so the calling test runs on.
void expect_same(const std::vector<GeometryResult>& x, const std::vector<GeometryResult>& y) {
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].model, y[i].model);
    EXPECT_EQ(x[i].matrix_ab, y[i].matrix_ab);
    EXPECT_EQ(x[i].matrix_ba, y[i].matrix_ba);
    EXPECT_EQ(x[i].box_a, y[i].box_a);
    EXPECT_EQ(x[i].box_b, y[i].box_b);
    EXPECT_EQ(x[i].inlier_count, y[i].inlier_count);
    EXPECT_EQ(x[i].inlier_ratio, y[i].inlier_ratio);
    EXPECT_EQ(x[i].coverage, y[i].coverage);
    EXPECT_EQ(x[i].dispersion, y[i].dispersion);
    EXPECT_EQ(x[i].median_error, y[i].median_error);
    EXPECT_EQ(x[i].cycle_error, y[i].cycle_error);
    EXPECT_EQ(x[i].point_pairs, y[i].point_pairs);
  }
}

TEST(VerifyGeometry, RepeatedCallsAreIdenticalAndUseTheCache) {
  const cv::Mat a = make_shape_texture(cv::Size(220, 220), 41);
  cv::Mat b = make_shape_texture(cv::Size(220, 220), 42);
  paste(a, cv::Rect(30, 30, 120, 120), translation(45, 35), b);
  // This result is the reference for the whole test: the cached, the repeated and the differently
  // threaded calls are all compared with it.
  const auto cold = verify_geometry(a, b, ones_mask(a.size()), ones_mask(b.size()), Mode::kAccuracy);
  ASSERT_FALSE(cold.empty());
  // Prepared planes against a session's cache: the same results, and a second
  // call detects nothing again.
  g::BankCache banks;
  const auto plane_a = korvel::matching::geometry_plane(a, ones_mask(a.size()));
  const auto plane_b = korvel::matching::geometry_plane(b, ones_mask(b.size()));
  expect_same(cold, verify_geometry(*plane_a, *plane_b, Mode::kAccuracy, banks));
  // The count is read after the first call has filled the cache, so any increase would come from
  // the second call.
  const long detections = g::detection_count();
  const auto warm = verify_geometry(*plane_a, *plane_b, Mode::kAccuracy, banks);
  EXPECT_EQ(g::detection_count(), detections);  // both images came from the cache
  expect_same(cold, warm);
  EXPECT_EQ(banks.size(), 2u);
  // The mirrored descriptors are made with the banks, once per image.
  const g::Banks stored = g::cached_feature_banks_in(banks, *plane_b);
  ASSERT_TRUE(stored.mirrored);
  // A zero maximum norm means that every element is equal, so the stored mirrored bank matches one
  // freshly made from the stored SIFT bank.
  EXPECT_EQ(cv::norm(stored.mirrored->descriptors, g::_reflected_sift_bank(stored.sift)->descriptors, cv::NORM_INF),
            0.0);

  // One OpenCV thread and several give the same results (explicit counts, so
  // the comparison means something on a one-core machine too).
  for (const int threads : {1, 4}) {
    // The guard needs a name: an unnamed temporary would be destroyed before the comparison runs.
    const OpenCvThreads guard(threads);
    expect_same(cold, verify_geometry(a, b, ones_mask(a.size()), ones_mask(b.size()), Mode::kAccuracy));
  }
}

TEST(VerifyGeometry, EqualImagesShareOneDetection) {
  const cv::Mat a = make_shape_texture(cv::Size(96, 96), 45);
  const long before = g::detection_count();
  // The clone has its own buffer, so a single detection is possible only if images are matched by
  // content and not by address.
  verify_geometry(a, a.clone(), ones_mask(a.size()), ones_mask(a.size()), Mode::kBalanced);
  EXPECT_EQ(g::detection_count(), before + 1);
  g::BankCache banks;
  verify_geometry(*korvel::matching::geometry_plane(a, ones_mask(a.size())),
                  *korvel::matching::geometry_plane(a.clone(), ones_mask(a.size())), Mode::kBalanced, banks);
  EXPECT_EQ(banks.size(), 1u);
}

TEST(VerifyGeometry, PlanesCarryThePairChecksOfEachSide) {
  const cv::Mat a = make_shape_texture(cv::Size(120, 120), 47);
  const cv::Mat sparse_mask = [&] {
    cv::Mat m = cv::Mat::zeros(a.size(), CV_8U);
    // One pixel of 14400 is set, so the mask has the right size and type and fails on its coverage
    // alone.
    m.at<std::uint8_t>(3, 3) = 1;
    return m;
  }();
  struct Case {
    const char* name;
    cv::Mat gray, mask;
    bool usable;
  };
  const Case cases[] = {
      {"plain", a, ones_mask(a.size()), true},
      {"narrow", a.colRange(0, 23).clone(), ones_mask(cv::Size(23, 120)), false},
      {"mask of another size", a, ones_mask(cv::Size(100, 120)), false},
      {"sparse mask", a, sparse_mask, false},
      {"three channels", cv::Mat(120, 120, CV_8UC3, cv::Scalar::all(9)), ones_mask(a.size()), false},
  };
  for (const Case& c : cases) {
    const auto plane = korvel::matching::geometry_plane(c.gray, c.mask);
    EXPECT_EQ(plane->usable, c.usable) << c.name;
    // The other side is always the valid image and mask, so whether the pair is accepted depends
    // on the case alone and must agree with the flag of its plane.
    EXPECT_EQ(g::_prepare(c.gray, a, c.mask, ones_mask(a.size())).has_value(), c.usable) << c.name;
    if (c.usable) {
      // The stored key must equal one computed from the plane's own image and mask. Otherwise a
      // lookup by plane and a lookup by pixels would miss each other's entries.
      EXPECT_EQ(plane->key, g::_bank_key(plane->image, plane->valid)) << c.name;
    }
  }
}

TEST(VerifyGeometry, ResultsDoNotDependOnTheCallersRandomState) {
  const cv::Mat a = make_shape_texture(cv::Size(220, 220), 41);
  cv::Mat b = make_shape_texture(cv::Size(220, 220), 42);
  paste(a, cv::Rect(30, 30, 120, 120), translation(45, 35), b);
  // OpenCV's generator is per thread and its robust estimators may draw from it, so the test
  // starts from a known state and then disturbs it.
  cv::theRNG().state = 7;
  const auto first = verify_geometry(a, b, ones_mask(a.size()), ones_mask(b.size()), Mode::kAccuracy);
  ASSERT_FALSE(first.empty());
  for (const std::uint64_t state : {std::uint64_t{1}, std::uint64_t{0x9e3779b97f4a7c15ULL}}) {
    cv::theRNG().state = state;
    for (int i = 0; i < 10; ++i) cv::theRNG().next();  // the caller drew from it meanwhile
    expect_same(first, verify_geometry(a, b, ones_mask(a.size()), ones_mask(b.size()), Mode::kAccuracy));
  }
  // Refused inputs leave the caller's generator alone.
  cv::theRNG().state = 7;
  // The state is compared after each refusal separately: first for the unknown mode, then for an
  // image that is too narrow under a valid mode.
  verify_geometry(a, a, ones_mask(a.size()), ones_mask(a.size()), static_cast<Mode>(2));
  EXPECT_EQ(cv::theRNG().state, 7u);
  const cv::Mat narrow = a.colRange(0, 23).clone();
  verify_geometry(narrow, a, ones_mask(narrow.size()), ones_mask(a.size()), Mode::kBalanced);
  EXPECT_EQ(cv::theRNG().state, 7u);
}

// ---------------------------------------------------------------------------
// Feature banks


TEST(FeatureBanks, HoldAlignedRowsAndEmptySlotsWithoutValidPixels) {
  const cv::Mat image = make_shape_texture(cv::Size(160, 160), 61);
  const g::Banks banks = g::_feature_banks(image, ones_mask(image.size()));
  ASSERT_TRUE(banks.sift && banks.binary);
  EXPECT_EQ(banks.sift->norm, cv::NORM_L2);
  EXPECT_EQ(banks.sift->descriptors.cols, 128);
  EXPECT_EQ(banks.sift->descriptors.type(), CV_8U);  // SIFT's whole numbers, kept as bytes
  EXPECT_EQ(banks.binary->norm, cv::NORM_HAMMING);
  // AKAZE's full descriptor has 486 bits, which fill 61 bytes. ORB's 256 bits fill 32, so the
  // column count tells which detector ran.
  EXPECT_EQ(banks.binary->descriptors.cols, 61);
  // Row i of each matrix belongs to the same keypoint, so the row counts must agree. Filtering one
  // matrix without the others would pair descriptors with wrong positions.
  for (const auto& bank : {banks.sift, banks.binary}) {
    const int n = bank->descriptors.rows;
    EXPECT_GE(n, 4);
    EXPECT_EQ(bank->points.rows, n);
    EXPECT_EQ(bank->points.cols, 2);
    EXPECT_EQ(bank->scales.rows, n);
    EXPECT_EQ(bank->angles.rows, n);
  }
  // Keypoints come only from valid pixels.
  cv::Mat half = ones_mask(image.size());
  half.colRange(0, 80).setTo(0);
  const g::Banks right_half = g::_feature_banks(image, half);
  ASSERT_TRUE(right_half.sift);
  // Keypoints have subpixel positions, so one accepted at column 80 may lie slightly to its left.
  // The limit of 79 allows for that.
  for (int i = 0; i < right_half.sift->points.rows; ++i) EXPECT_GE(right_half.sift->points.at<float>(i, 0), 79.0f);

  const g::Banks none = g::_feature_banks(image, cv::Mat::zeros(image.size(), CV_8U));
  // With no valid pixel the slots are null, not banks with zero rows, so callers have to test the
  // pointer before use.
  EXPECT_FALSE(none.sift);
  EXPECT_FALSE(none.binary);
}

TEST(FeatureBanks, OrbStandsInForAkaze) {
  const cv::Mat image = make_shape_texture(cv::Size(160, 160), 62);
  const g::Banks banks = g::_feature_banks(image, ones_mask(image.size()), g::BinaryDetector::Orb);
  ASSERT_TRUE(banks.binary);
  EXPECT_EQ(banks.binary->descriptors.cols, 32);
  EXPECT_EQ(banks.binary->norm, cv::NORM_HAMMING);
}

TEST(FeatureBanks, NeedFourKeypoints) {
  std::vector<cv::KeyPoint> keypoints;
  // Position, size and angle all differ by index, so a swapped field or row shows up: keypoint 2
  // has size 3 + 2 = 5 and keypoint 3 has x = 10.5 + 3 = 13.5.
  for (int i = 0; i < 4; ++i) keypoints.emplace_back(cv::Point2f(10.5f + i, 20.25f), 3.0f + i, 10.0f * i);
  const cv::Mat four = cv::Mat::ones(4, 8, CV_8U);
  const auto bank = g::_bank_from(keypoints, four, cv::NORM_HAMMING);
  ASSERT_TRUE(bank);
  EXPECT_EQ(bank->points.at<float>(3, 0), 13.5f);
  EXPECT_EQ(bank->points.at<float>(3, 1), 20.25f);
  EXPECT_EQ(bank->scales.at<float>(2), 5.0f);
  EXPECT_EQ(bank->angles.at<float>(1), 10.0f);
  keypoints.pop_back();
  // The descriptors are cut to three rows as well, so the inputs still match and the refusal comes
  // from the count alone.
  EXPECT_FALSE(g::_bank_from(keypoints, four.rowRange(0, 3), cv::NORM_HAMMING));
  EXPECT_FALSE(g::_bank_from({}, cv::Mat(), cv::NORM_L2));
}

// The given values go into row 0 and the other rows stay zero, so a test can follow single
// elements. The descriptors are floats here, while detected SIFT banks hold bytes.
g::BankPtr sift_bank_with(int rows, const std::vector<std::pair<int, float>>& values) {
  auto bank = std::make_shared<g::FeatureBank>();
  bank->points = cv::Mat::zeros(rows, 2, CV_32F);
  bank->descriptors = cv::Mat::zeros(rows, 128, CV_32F);
  for (const auto& [index, value] : values) bank->descriptors.at<float>(0, index) = value;
  bank->norm = cv::NORM_L2;
  bank->scales = cv::Mat::ones(rows, 1, CV_32F);
  bank->angles = cv::Mat::zeros(rows, 1, CV_32F);
  return bank;
}

TEST(FeatureBanks, MirroredSiftDescriptors) {
  const struct {
    // An index is (row * 4 + column) * 8 + bin. Mirroring turns row r into 3 - r and bin b into (8
    // - b) % 8 and keeps the column. Index 10 is row 0, column 1, bin 2, so it moves to row 3,
    // column 1, bin 6: (12 + 1) * 8 + 6 = 110. Bins 0 and 4 map to themselves, as the moves 0 to
    // 96 and 4 to 100 show.
    int from, to;
  } moves[] = {{10, 110}, {0, 96}, {4, 100}, {127, 25}};
  for (const auto& move : moves) {
    const auto bank = sift_bank_with(4, {{move.from, 2.5f}});
    const auto mirrored = g::_reflected_sift_bank(bank);
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(cv::countNonZero(mirrored->descriptors.row(0)), 1) << move.from;
    EXPECT_EQ(mirrored->descriptors.at<float>(0, move.to), 2.5f) << move.from;
    // Equal data pointers show that the mirrored bank shares these matrices with its source.
    // Writing to them through one bank would change the other.
    EXPECT_EQ(mirrored->points.data, bank->points.data);
    EXPECT_EQ(mirrored->scales.data, bank->scales.data);
    EXPECT_EQ(mirrored->angles.data, bank->angles.data);
  }
  const cv::Mat image = make_shape_texture(cv::Size(120, 120), 63);
  const g::Banks banks = g::_feature_banks(image, ones_mask(image.size()));
  // Mirroring twice must restore the original. The check after it rules out a function that simply
  // returns its input.
  const auto twice = g::_reflected_sift_bank(g::_reflected_sift_bank(banks.sift));
  EXPECT_EQ(cv::norm(twice->descriptors, banks.sift->descriptors, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(g::_reflected_sift_bank(banks.sift)->descriptors, banks.sift->descriptors, cv::NORM_INF), 0.0);
  // Bytes and the floats they hold mirror alike.
  auto floats = std::make_shared<g::FeatureBank>(*banks.sift);
  // The copied struct still shares its matrices with the original. The conversion allocates a new
  // buffer because the element type differs, so the byte bank stays intact.
  banks.sift->descriptors.convertTo(floats->descriptors, CV_32F);
  cv::Mat widened;
  g::_reflected_sift_bank(banks.sift)->descriptors.convertTo(widened, CV_32F);
  EXPECT_EQ(cv::norm(g::_reflected_sift_bank(floats)->descriptors, widened, cv::NORM_INF), 0.0);

  EXPECT_FALSE(g::_reflected_sift_bank(nullptr));
  EXPECT_FALSE(g::_reflected_sift_bank(banks.binary));
  // 128 columns of another element type are no SIFT descriptors.
  auto wider = std::make_shared<g::FeatureBank>(*banks.sift);
  wider->descriptors = cv::Mat::zeros(banks.sift->descriptors.rows, 128, CV_16U);
  EXPECT_FALSE(g::_reflected_sift_bank(wider));
}

// ---------------------------------------------------------------------------
// Feature-bank cache

cv::Mat flat(int rows, int cols, int value) { return cv::Mat(rows, cols, CV_8U, cv::Scalar(value)); }

TEST(BankCache, CountsBytesPerBank) {
  EXPECT_EQ(g::_bank_bytes(g::Banks{}), 128u);
  const auto sift = sift_bank_with(5, {});
  // An entry costs 128 bytes plus its rows. A float SIFT row takes 128 * 4 for the descriptor, 8
  // for the point and 4 each for scale and angle, 528 in all, so five rows give 2768.
  EXPECT_EQ(g::_bank_bytes(g::Banks{sift, nullptr, nullptr}), 128u + 528u * 5);
  auto akaze = std::make_shared<g::FeatureBank>(*sift);
  akaze->descriptors = cv::Mat::zeros(5, 61, CV_8U);
  // A binary row takes 61 + 16 = 77 bytes. Its points, scales and angles are counted in full,
  // although this test's bank shares them with the SIFT bank.
  EXPECT_EQ(g::_bank_bytes(g::Banks{sift, akaze, nullptr}), 128u + 528u * 5 + 77u * 5);
  EXPECT_EQ(g::BankCache().max_bytes(), 536870912u);
  EXPECT_EQ(g::BankCache().max_entries(), 4096u);
  // A mirrored bank adds only its own descriptors.
  const g::BankPtr mirrored = g::_reflected_sift_bank(sift_bank_with(5, {}));
  // The shared matrices are not counted twice: five mirrored rows add 512 * 5 = 2560 bytes, which
  // makes 5328.
  EXPECT_EQ(g::_bank_bytes(g::Banks{sift, nullptr, mirrored}), 128u + 528u * 5 + 512u * 5);
}

TEST(BankCache, KeysOnContentMaskAndShape) {
  const cv::Mat image = flat(24, 48, 100);
  const cv::Mat mask = ones_mask(image.size());
  const g::BankKey key = g::_bank_key(image, mask);
  EXPECT_EQ(key, g::_bank_key(image.clone(), mask.clone()));
  cv::Mat other_mask = mask.clone();
  other_mask.at<std::uint8_t>(3, 7) = 0;
  EXPECT_NE(key, g::_bank_key(image, other_mask));
  // Both images hold 1152 bytes of value 100, so the shape has to be part of the key to tell them
  // apart.
  EXPECT_NE(key, g::_bank_key(flat(48, 24, 100), ones_mask(flat(48, 24, 100).size())));
  EXPECT_NE(key, g::_bank_key(flat(24, 48, 101), mask));
}

TEST(BankCache, HitsReturnTheStoredBanks) {
  // Zero switches a limit off and does not mean room for nothing: both entries of this test stay
  // stored.
  g::BankCache cache(0, 0);
  const cv::Mat image = make_shape_texture(cv::Size(96, 96), 71);
  const cv::Mat mask = ones_mask(image.size());
  const long before = g::detection_count();
  const g::Banks first = g::cached_feature_banks_in(cache, image, mask);
  EXPECT_EQ(g::detection_count(), before + 1);
  const g::Banks second = g::cached_feature_banks_in(cache, image.clone(), mask.clone());
  EXPECT_EQ(g::detection_count(), before + 1);
  // The pointers are compared, not the contents: a hit hands out the very same bank objects.
  EXPECT_EQ(first.sift, second.sift);
  EXPECT_EQ(first.binary, second.binary);
  EXPECT_EQ(cache.bytes(), g::_bank_bytes(first));

  // A featureless image is cached as two empty slots.
  const g::Banks blank = g::cached_feature_banks_in(cache, flat(30, 30, 5), ones_mask(flat(30, 30, 5).size()));
  EXPECT_FALSE(blank.sift || blank.binary);
  g::cached_feature_banks_in(cache, flat(30, 30, 5), ones_mask(flat(30, 30, 5).size()));
  // The first blank call adds one detection and the second adds none. An empty outcome must be
  // stored too, or featureless images would be searched again on each call.
  EXPECT_EQ(g::detection_count(), before + 2);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(BankCache, ConcurrentMissesStoreOneEntry) {
  g::BankCache cache(0, 0);
  const cv::Mat image = make_shape_texture(cv::Size(80, 80), 73);
  const cv::Mat mask = ones_mask(image.size());
  g::Banks banks[4];
  std::vector<std::thread> threads;
  // Each thread writes to its own array element, and the elements are read after the joins, so the
  // array needs no lock.
  for (auto& slot : banks) threads.emplace_back([&] { slot = g::cached_feature_banks_in(cache, image, mask); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.size(), 1u);
  // The byte total must match a single entry. Adding the size again for each racing insert would
  // make the cache evict too early.
  EXPECT_EQ(cache.bytes(), g::_bank_bytes(banks[0]));
  for (const auto& b : banks) {
    ASSERT_TRUE(b.sift);
    // Contents are compared instead of pointers, which allows threads that missed together to
    // return banks they computed themselves.
    EXPECT_EQ(cv::norm(b.sift->descriptors, banks[0].sift->descriptors, cv::NORM_INF), 0.0);
  }
}

// Every detection on a miss, the first and one after an eviction alike, waits
// for room in the cache's working memory as leaf work and holds it while it runs.
TEST(BankCache, EveryDetectionOnAMissIsChargedToTheWorkingMemory) {
  util::WorkingMemory memory(1000, 0);
  g::BankCache cache(0, 0);
  // The cache holds a plain pointer, so the memory object is declared first and is destroyed after
  // it.
  cache.memory = &memory;
  const cv::Mat image = make_shape_texture(cv::Size(80, 80), 79);
  const cv::Mat mask = ones_mask(image.size());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    cache.clear();  // the second round finds its banks evicted
    const long before = g::detection_count();
    // Another detection runs and the room is taken: this one must wait its turn.
    std::optional<util::WorkingMemory::Lease> task = memory.acquire(1000);
    // The task lease has taken all 1000 bytes, yet this leaf is admitted because no other leaf is
    // running. The next leaf has to wait until this one ends.
    std::optional<util::WorkingMemory::Lease> other = memory.acquire_leaf(1);
    std::thread miss([&] { g::cached_feature_banks_in(cache, image, mask); });
    while (memory.leaves_waiting() < 1 && g::detection_count() == before) std::this_thread::yield();
    // The loop above also ends if a detection has already run, so a missing wait fails at these
    // checks instead of spinning forever.
    EXPECT_EQ(memory.leaves_waiting(), 1u);
    EXPECT_EQ(g::detection_count(), before);
    other.reset();  // the running detection ends: this one starts, beyond the room
    miss.join();
    EXPECT_EQ(g::detection_count(), before + 1);
    EXPECT_EQ(memory.leaves_in_flight(), 0u);
    // The 1000 bytes left are the task's own lease, still held at this point.
    EXPECT_EQ(memory.in_flight(), 1000u);  // the detection gave its bytes back
    task.reset();
  }
  // A hit asks for nothing.
  const long before = g::detection_count();
  // The room is full and a leaf is running, as in the rounds above. If a hit asked for memory,
  // this call would block forever, since the same thread holds both leases.
  const util::WorkingMemory::Lease task = memory.acquire(1000);
  const util::WorkingMemory::Lease other = memory.acquire_leaf(1);
  g::cached_feature_banks_in(cache, image, mask);
  EXPECT_EQ(g::detection_count(), before);
}

TEST(BankCache, EvictsLeastRecentlyUsedAndEmptiesOnOversizedEntries) {
  g::BankCache cache(0, 3);
  const cv::Mat mask = ones_mask(flat(24, 24, 0).size());
  for (int value : {1, 2, 3}) g::cached_feature_banks_in(cache, flat(24, 24, value), mask);
  // Touching image 1 makes image 2 the oldest, so the fourth insert must evict 2. Eviction by
  // insertion order would remove 1 instead.
  g::cached_feature_banks_in(cache, flat(24, 24, 1), mask);  // touch the first again
  g::cached_feature_banks_in(cache, flat(24, 24, 4), mask);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.contains(g::_bank_key(flat(24, 24, 1), mask)));
  EXPECT_FALSE(cache.contains(g::_bank_key(flat(24, 24, 2), mask)));

  // Flat images have no features, so each entry costs the bare 128 bytes and three of them fill
  // the budget of 384. A fourth would bring it to 512, so one entry has to go.
  g::BankCache exact(3 * 128, 0);  // exactly at the budget: nothing is evicted
  for (int value : {1, 2, 3}) g::cached_feature_banks_in(exact, flat(24, 24, value), mask);
  EXPECT_EQ(exact.size(), 3u);
  g::cached_feature_banks_in(exact, flat(24, 24, 4), mask);
  EXPECT_EQ(exact.size(), 3u);

  g::BankCache small(100, 0);  // every entry counts at least 128 bytes
  const cv::Mat image = make_shape_texture(cv::Size(64, 64), 72);
  g::cached_feature_banks_in(small, flat(24, 24, 1), mask);
  // The returned struct shares ownership of its banks, so they stay valid although the cache keeps
  // no entry for them.
  const g::Banks banks = g::cached_feature_banks_in(small, image, ones_mask(image.size()));
  EXPECT_TRUE(banks.sift);  // the call still returns what it computed
  EXPECT_EQ(small.size(), 0u);
  EXPECT_EQ(small.bytes(), 0u);

  // An entry too large for the budget also removes the entries already there.
  g::BankCache roomy(1000, 0);
  g::cached_feature_banks_in(roomy, flat(24, 24, 1), mask);
  ASSERT_EQ(roomy.size(), 1u);
  // The blank entry of 128 bytes fits the budget of 1000 and the new one does not. Eviction runs
  // from the oldest entry until the total fits, so it removes both.
  const g::Banks large = g::cached_feature_banks_in(roomy, image, ones_mask(image.size()));
  ASSERT_GT(g::_bank_bytes(large), 1000u);
  EXPECT_TRUE(large.sift);
  EXPECT_EQ(roomy.size(), 0u);
  EXPECT_EQ(roomy.bytes(), 0u);
}

}  // namespace
