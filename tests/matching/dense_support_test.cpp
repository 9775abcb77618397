/*
 * Checks the steps that turn a geometry model and two masked images into B resampled on A's pixel
 * grid with a joint support mask. The recheck tests pass a model through
 * _verified_geometry_support, where an empty optional means refusal, and also call its box helpers
 * directly. The later tests cover 8-bit conversion, _prepare, erosion, painting outside the
 * support, and the checks on images and masks. Many limits are tested in pairs, one value on the
 * limit and one just past it, so a moved constant or a < turned into <= makes a case fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>

#include "korvel/matching/dense_internal.hpp"
#include "matching/dense_fixtures.hpp"

using namespace korvel::matching;
using namespace korvel::matching::dense;
using namespace dense_fixtures;
using korvel::Box;

namespace {

// Passed as the shape of both images. cv::Size takes width first while the cv::Mat constructors
// below take rows first, so the same numbers swap places between the two.
const cv::Size kShape(200, 100);  // width 200, height 100
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Box B is box A moved by the same (5, 3) shift, so mapping it back covers box A completely. Every
// other statistic comes from model() and clears its minimum, which lets a test break one thing at
// a time.
GeometryResult base_model() {
  return model(cv::Matx33d(1, 0, 5, 0, 1, 3, 0, 0, 1), Box{0, 0, 150, 80}, Box{5, 3, 155, 83});
}

// Scaling a homography leaves the mapping it describes unchanged, so this alters the bottom-right
// entry without moving any point.
Matrix3 times(const Matrix3& m, double factor) {
  Matrix3 out = m;
  for (auto& row : out)
    for (auto& v : row) v *= factor;
  return out;
}

// Reports acceptance without the cause of a refusal, so a case that breaks two rules at once would
// not show which one was applied.
bool accepted(const GeometryResult& g, Mode mode = Mode::kAccuracy) {
  return _verified_geometry_support(g, kShape, kShape, mode).has_value();
}

}  // namespace

TEST(GeometryRecheck, AcceptsAndRefusesModels) {
  using Change = std::function<void(GeometryResult&)>;
  struct Case {
    const char* name;
    Change change;
    bool accepted;
  };
  // The base matrices have a bottom-right entry of 1, so scaling by 1e-12 puts that entry right on
  // the limit, and -2 shows that its sign does not matter. In the inverse cases the x offsets add
  // up in the product: 5 - 5.02 = -0.02 is refused, while 5 - 5.014 = -0.014 is accepted.
  const Case cases[] = {
      {"base", [](GeometryResult&) {}, true},
      {"NaN in matrix_ab", [](GeometryResult& g) { g.matrix_ab[0][1] = kNan; }, false},
      {"infinity in matrix_ba",
       [](GeometryResult& g) { g.matrix_ba[1][2] = std::numeric_limits<double>::infinity(); },
       false},
      {"bottom-right 1e-12", [](GeometryResult& g) { g.matrix_ab = times(g.matrix_ab, 1e-12); },
       true},
      {"bottom-right 0.99e-12",
       [](GeometryResult& g) { g.matrix_ab = times(g.matrix_ab, 0.99e-12); }, false},
      {"bottom-right -2", [](GeometryResult& g) { g.matrix_ba = times(g.matrix_ba, -2.0); }, true},
      {"rank 2",
       [](GeometryResult& g) {
         // The second row is twice the first, so the determinant is 0 and the matrix has no
         // inverse.
         g.matrix_ab = {{{1, 0, 5}, {2, 0, 10}, {0, 0, 1}}};
       },
       false},
      {"condition above 1e8",
       [](GeometryResult& g) {
         // The scales 1e-9 and 1 give a condition number of 1e9. The two matrices invert each
         // other, so the inverse comparison is not what this case exercises.
         g.matrix_ab = {{{1e-9, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
         g.matrix_ba = {{{1e9, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
       },
       false},
      {"not inverse", [](GeometryResult& g) { g.matrix_ba[0][2] = -5.02; }, false},
      {"inverse within 0.015", [](GeometryResult& g) { g.matrix_ba[0][2] = -5.014; }, true},
      {"accuracy minima exactly",
       [](GeometryResult& g) {
         // All four minima are met with equality at once, which shows they are inclusive. The next
         // four cases lower one of them at a time.
         g.inlier_count = 12;
         g.coverage = 0.06;
         g.dispersion = 4;
         g.inlier_ratio = 0.16;
       },
       true},
      {"11 inliers", [](GeometryResult& g) { g.inlier_count = 11; }, false},
      {"coverage below", [](GeometryResult& g) { g.coverage = 0.0599; }, false},
      {"dispersion 3", [](GeometryResult& g) { g.dispersion = 3; }, false},
      {"ratio below", [](GeometryResult& g) { g.inlier_ratio = 0.159; }, false},
      {"errors at their limits",
       [](GeometryResult& g) {
         // Upper limits are inclusive too; the two cases after this one exceed them by 0.01.
         g.median_error = 2.8;
         g.cycle_error = 3.5;
       },
       true},
      {"median error 2.81", [](GeometryResult& g) { g.median_error = 2.81; }, false},
      {"cycle error 3.51", [](GeometryResult& g) { g.cycle_error = 3.51; }, false},
      {"NaN statistic", [](GeometryResult& g) { g.median_error = kNan; }, false},
      {"infinite coverage",
       [](GeometryResult& g) { g.coverage = std::numeric_limits<double>::infinity(); }, false},
      {"box A outside", [](GeometryResult& g) { g.box_a = Box{0, 0, 201, 80}; }, false},
      {"box B too small", [](GeometryResult& g) { g.box_b = Box{5, 3, 12, 12}; }, false},
      {"overlap 0.35",
       [](GeometryResult& g) {
         // With identity matrices box B maps to itself, so the overlap can be read off the boxes:
         // x from 65 to 100 is 35 of 100 columns at full height, hence 0.35, which is still
         // accepted.
         g.matrix_ab = g.matrix_ba = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
         g.box_a = Box{0, 0, 100, 100};
         g.box_b = Box{65, 0, 165, 100};
       },
       true},
      {"overlap 0.34",
       [](GeometryResult& g) {
         // One pixel further right leaves 34 columns, hence 0.34, below the minimum.
         g.matrix_ab = g.matrix_ba = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
         g.box_a = Box{0, 0, 100, 100};
         g.box_b = Box{66, 0, 166, 100};
       },
       false},
  };
  for (const auto& c : cases) {
    // A fresh model per case keeps one change from leaking into the next.
    GeometryResult g = base_model();
    c.change(g);
    EXPECT_EQ(accepted(g), c.accepted) << c.name;
  }
}

TEST(GeometryRecheck, LenientMinimaOutsideAccuracyMode) {
  GeometryResult g = base_model();
  // These four values lie below the accuracy minima but are enough in the other modes.
  g.inlier_count = 9;
  g.coverage = 0.035;
  g.dispersion = 3;
  g.inlier_ratio = 0.12;
  EXPECT_FALSE(accepted(g, Mode::kAccuracy));
  EXPECT_TRUE(accepted(g, Mode::kBalanced));
  EXPECT_TRUE(accepted(g, static_cast<Mode>(2)));  // any value but accuracy
  // One inlier fewer is refused, so 9 is the lenient minimum for the count.
  g.inlier_count = 8;
  EXPECT_FALSE(accepted(g, Mode::kBalanced));
}

TEST(GeometryRecheck, ExactInverseHomographiesAreComparedUnscaled) {
  // The products of these exact inverses are 0.9 * identity once both are
  // scaled to a bottom-right 1, so the pair is refused.
  const cv::Matx33d ab(1, 0, 100, 0, 1, 0, 0.001, 0, 1);
  // The factor 0.9 is the determinant of ab, 1 - 100 * 0.001. That leaves the diagonal 0.1 away
  // from 1, far more than the 0.014 accepted above.
  GeometryResult g = model(ab, Box{0, 0, 150, 80}, Box{0, 0, 150, 80});
  g.matrix_ba = to_matrix3(ab.inv());
  EXPECT_FALSE(accepted(g));
  // The lenient mode relaxes the statistics but not the inverse comparison.
  EXPECT_FALSE(accepted(g, Mode::kBalanced));
}

TEST(GeometryRecheck, ReturnsTheScaledBToAMatrixAndBoxes) {
  GeometryResult g = base_model();
  // The stored offsets become -20 and -12 with a bottom-right of 4. Dividing by 4 is exact in
  // binary floating point, so the results can be compared with EXPECT_EQ.
  g.matrix_ba = times(g.matrix_ba, 4.0);
  const auto support = _verified_geometry_support(g, kShape, kShape, Mode::kAccuracy);
  ASSERT_TRUE(support.has_value());
  EXPECT_EQ(support->matrix(2, 2), 1.0);
  EXPECT_EQ(support->matrix(0, 2), -5.0);
  EXPECT_EQ(support->matrix(1, 2), -3.0);
  EXPECT_EQ(support->box_a, (Box{0, 0, 150, 80}));
  EXPECT_EQ(support->box_b, (Box{5, 3, 155, 83}));
  EXPECT_EQ(g.matrix_ba[2][2], 4.0);  // the model keeps its own values
}

TEST(GeometryRecheck, ValidBoxes) {
  // Right and lower edges may equal the width and height, since boxes are half-open. An 8 x 8 box
  // passes and a 7 x 9 box does not; empty, reversed and negative boxes are refused as well.
  const std::pair<Box, bool> cases[] = {
      {{0, 0, 200, 100}, true},  {{0, 0, 201, 100}, false}, {{0, 0, 200, 101}, false},
      {{5, 0, 5, 100}, false},   {{-1, 0, 50, 50}, false},  {{0, -1, 50, 50}, false},
      {{10, 10, 18, 18}, true},  {{10, 10, 17, 19}, false}, {{20, 10, 10, 50}, false},
  };
  for (const auto& [box, valid] : cases) {
    const auto result = _valid_box(box, kShape);
    EXPECT_EQ(result.has_value(), valid)
        << box.x1 << "," << box.y1 << "," << box.x2 << "," << box.y2;
    // Dereferencing an empty optional is undefined, so the value is compared only for accepted
    // boxes.
    if (result) {
      EXPECT_EQ(*result, box);
    }
  }
}

// The overlap is the intersection area divided by the smaller of the two areas, so a box lying
// wholly inside the other scores 1 whatever its size.
TEST(GeometryRecheck, OverlapAgainstTheSmallerBox) {
  const Box a{0, 0, 100, 100};
  EXPECT_DOUBLE_EQ(_box_overlap(a, {65.0, 0.0, 165.0, 100.0}), 0.35);
  EXPECT_DOUBLE_EQ(_box_overlap(a, {66.0, 0.0, 166.0, 100.0}), 0.34);
  EXPECT_EQ(_box_overlap(a, {10.0, 10.0, 20.0, 20.0}), 1.0);
  EXPECT_EQ(_box_overlap(a, {100.0, 0.0, 200.0, 100.0}), 0.0);  // touching
  // The smaller area is 0 here, so a plain division would give 0 / 0; the result has to be 0
  // instead of NaN.
  EXPECT_EQ(_box_overlap(a, {50.0, 0.0, 50.0, 100.0}), 0.0);    // zero width
  // A mapped box reaching beyond A keeps its full area.
  EXPECT_EQ(_box_overlap(a, {50.0, 0.0, 250.0, 100.0}), 0.5);
}

TEST(GeometryRecheck, MappedBoxes) {
  const cv::Matx33d shift(1, 0, -5, 0, 1, 2.5, 0, 0, 1);
  const auto mapped = _map_box(Box{10, 20, 30, 40}, shift);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(*mapped, (MappedBox{5.0, 22.5, 25.0, 42.5}));
  // The mirror sends x = 10 to 90 and x = 30 to 70, so the corners change sides and the mapped box
  // must be rebuilt from their minima and maxima.
  const cv::Matx33d mirror(-1, 0, 100, 0, 1, 0, 0, 0, 1);
  EXPECT_EQ(*_map_box(Box{10, 0, 30, 10}, mirror), (MappedBox{70.0, 0.0, 90.0, 10.0}));
}

TEST(GeometryRecheck, CornersOnOrBeyondTheHorizonAreRefused) {
  // w = 1 - 0.01 x: zero at x = 100, negative beyond.
  const cv::Matx33d horizon(1, 0, 0, 0, 1, 0, -0.01, 0, 1);
  // The mapping routine itself would put the corner on the horizon at (0, 0).
  std::vector<cv::Point2d> corner{{100.0, 50.0}};
  std::vector<cv::Point2d> mapped;
  // A zero w yields a finite, ordinary-looking point, so _map_box cannot detect the horizon from
  // mapped coordinates and has to look at w itself.
  cv::perspectiveTransform(corner, mapped, cv::Mat(horizon));
  ASSERT_EQ(mapped[0], cv::Point2d(0.0, 0.0));

  EXPECT_FALSE(_map_box(Box{0, 0, 100, 50}, horizon).has_value());
  // At x = 150 w is -0.5; dividing by it would give finite coordinates on the wrong side.
  EXPECT_FALSE(_map_box(Box{0, 0, 150, 50}, horizon).has_value());
  // At x = 99 w is 0.01, so the right edge lands at 99 / 0.01 = 9900. The small divisor magnifies
  // rounding, hence the tolerance below.
  const auto before = _map_box(Box{0, 0, 99, 50}, horizon);
  ASSERT_TRUE(before.has_value());
  EXPECT_NEAR((*before)[2], 9900.0, 1e-6);
}

TEST(GeometryRecheck, OnlyOpenCvErrorsBecomeRefusals) {
  auto opencv_error = [](int code) {
    // The return type is spelled out because a lambda that only throws would deduce void, leaving
    // no value type for the optional.
    return [code]() -> int { throw cv::Exception(code, "failed", "step", __FILE__, __LINE__); };
  };
  EXPECT_EQ(refuse_on_opencv_error([] { return 7; }), std::optional<int>(7));
  EXPECT_FALSE(refuse_on_opencv_error(opencv_error(cv::Error::StsBadArg)).has_value());
  EXPECT_FALSE(refuse_on_opencv_error(opencv_error(cv::Error::StsOutOfRange)).has_value());
  // Running out of memory says nothing about the input, so this code is passed on like
  // std::bad_alloc even though it arrives as a cv::Exception.
  EXPECT_THROW(refuse_on_opencv_error(opencv_error(cv::Error::StsNoMem)), cv::Exception);
  EXPECT_THROW(refuse_on_opencv_error([]() -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(refuse_on_opencv_error([]() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(AlignedPair, RealValuesAreClippedAndTruncated) {
  // 254.7 and 128.5 tell truncation from rounding: they must become 254 and 128. 300 and -5.2 must
  // be clipped before the narrowing, to 255 and 0.
  const cv::Mat floats = (cv::Mat_<cv::Vec3f>(1, 2) << cv::Vec3f(254.7f, 300.0f, -5.2f),
                          cv::Vec3f(0.99f, 1.0f, 128.5f));
  const cv::Mat expected =
      (cv::Mat_<cv::Vec3b>(1, 2) << cv::Vec3b(254, 255, 0), cv::Vec3b(0, 1, 128));
  EXPECT_EQ(cv::norm(to_8bit(floats), expected, cv::NORM_INF), 0.0);
  cv::Mat doubles;
  floats.convertTo(doubles, CV_64F);
  EXPECT_EQ(cv::norm(to_8bit(doubles), expected, cv::NORM_INF), 0.0);
  cv::Mat halves;
  floats.convertTo(halves, CV_16F);  // 254.75, 300, -5.2, 0.99, 1, 128.5
  EXPECT_EQ(cv::norm(to_8bit(halves), expected, cv::NORM_INF), 0.0);
  const cv::Mat shorts = (cv::Mat_<cv::Vec3s>(1, 1) << cv::Vec3s(-3, 300, 77));
  EXPECT_EQ(to_8bit(shorts).at<cv::Vec3b>(0, 0), cv::Vec3b(0, 255, 77));
  const cv::Mat bytes = (cv::Mat_<cv::Vec3b>(1, 1) << cv::Vec3b(1, 2, 3));
  const cv::Mat copy = to_8bit(bytes);
  EXPECT_EQ(copy.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
  // Even 8-bit input, which needs no conversion, comes back in its own buffer, so writing to the
  // result cannot change the caller's image.
  EXPECT_NE(copy.data, bytes.data);
}

TEST(AlignedPair, BIsWarpedOntoAAndTheSupportIsJoint) {
  const cv::Size size(60, 60);
  const cv::Mat b = make_spotted_texture(size, 21);
  // A is black, so any colour found in aligned_b must have come from B.
  cv::Mat a = cv::Mat::zeros(size, CV_8UC3);
  // A at (x, y) is B at (x + 10, y): B's right edge ends A's content at x = 50.
  const GeometryResult g = model(cv::Matx33d(1, 0, 10, 0, 1, 0, 0, 0, 1), Box{0, 0, 60, 60},
                                 Box{0, 0, 60, 60});
  cv::Mat mask_a = ones(size);
  mask_a.at<uchar>(5, 5) = 0;
  cv::Mat mask_b = ones(size);
  mask_b.at<uchar>(7, 30) = 0;  // A's (20, 7)
  // Box B maps back to x from -10 to 50, covering 3000 of 3600 pixels of box A, about 0.83, so the
  // overlap rule lets this model through.
  const auto prepared = _prepare(a, b, g, mask_a, mask_b, Mode::kAccuracy);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_EQ(prepared->aligned_b.size(), size);
  ASSERT_EQ(prepared->aligned_b.type(), CV_8UC3);
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 60; ++x) {
      // A pixel is supported when it maps inside B and neither mask has a hole there; B's hole
      // shows up shifted 10 to the left.
      const bool inside = x < 50 && !(x == 5 && y == 5) && !(x == 20 && y == 7);
      ASSERT_EQ(prepared->valid.at<uchar>(y, x), inside ? 1 : 0) << x << "," << y;
      const cv::Vec3b expected = x < 50 ? b.at<cv::Vec3b>(y, x + 10) : cv::Vec3b(0, 0, 0);
      // Column 50 maps to x = 60, one past B's last column. Its colour is left open, but the
      // support there must still be 0.
      if (x != 50) {
        ASSERT_EQ(prepared->aligned_b.at<cv::Vec3b>(y, x), expected) << x << "," << y;
      }
    }
  }
}

TEST(AlignedPair, BoxesLimitTheSupport) {
  const cv::Size size(60, 60);
  const cv::Mat image = make_spotted_texture(size, 22);
  const GeometryResult g =
      model(cv::Matx33d::eye(), Box{10, 20, 50, 50}, Box{0, 0, 40, 60});
  const auto prepared = _prepare(image, image, g, ones(size), ones(size), Mode::kAccuracy);
  ASSERT_TRUE(prepared.has_value());
  cv::Mat expected = cv::Mat::zeros(size, CV_8UC1);
  // Box A spans x 10 to 50 and y 20 to 50, box B x 0 to 40 and y 0 to 60; they share x 10 to 40
  // and y 20 to 50.
  expected(cv::Rect(10, 20, 30, 30)).setTo(1);
  EXPECT_EQ(cv::norm(prepared->valid, expected, cv::NORM_INF), 0.0);
}

TEST(AlignedPair, Erosion) {
  struct Case {
    const char* name;
    cv::Mat plane;
    cv::Mat expected;
  };
  cv::Mat lone = cv::Mat::zeros(9, 9, CV_8UC1);
  lone.at<uchar>(4, 4) = 1;
  cv::Mat block = cv::Mat::zeros(9, 9, CV_8UC1);
  block(cv::Rect(2, 3, 3, 3)).setTo(1);
  cv::Mat centre = cv::Mat::zeros(9, 9, CV_8UC1);
  centre.at<uchar>(4, 3) = 1;
  cv::Mat notched = block.clone();
  notched.at<uchar>(3, 2) = 0;  // a missing diagonal neighbour removes the centre
  // Erosion uses the full 3 x 3 neighbourhood. Pixels beyond the image edge do not erode, so a
  // full 5 x 7 plane stays full, whereas a plane with a side of 4 is cleared entirely.
  const Case cases[] = {
      {"side 4", ones(cv::Size(10, 4)), cv::Mat::zeros(4, 10, CV_8UC1)},
      {"side 5 all true", ones(cv::Size(5, 7)), ones(cv::Size(5, 7))},
      {"lone pixel", lone, cv::Mat::zeros(9, 9, CV_8UC1)},
      {"3 x 3 block", block, centre},
      {"3 x 3 block without a corner", notched, cv::Mat::zeros(9, 9, CV_8UC1)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cv::norm(_erode_support(c.plane), c.expected, cv::NORM_INF), 0.0) << c.name;
}

TEST(AlignedPair, IsolationPaintsTheOutsideWithTheSupportMedian) {
  // The background differs from the support in red and blue: a median over the whole image would
  // give 200 and 9 there instead of 10 and 7.
  cv::Mat rgb(3, 4, CV_8UC3, cv::Scalar(200, 50, 9));
  rgb.at<cv::Vec3b>(0, 0) = cv::Vec3b(10, 40, 7);
  rgb.at<cv::Vec3b>(1, 2) = cv::Vec3b(11, 60, 8);
  // A plain cv::Mat copy would share its pixels with rgb and hide any in-place change, so the
  // later comparison needs a clone.
  const cv::Mat original = rgb.clone();
  cv::Mat valid = cv::Mat::zeros(3, 4, CV_8UC1);
  valid.at<uchar>(0, 0) = 1;
  valid.at<uchar>(1, 2) = 1;
  const cv::Mat isolated = _isolate_to_support(rgb, valid);
  EXPECT_EQ(isolated.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 40, 7));
  EXPECT_EQ(isolated.at<cv::Vec3b>(1, 2), cv::Vec3b(11, 60, 8));
  EXPECT_EQ(isolated.at<cv::Vec3b>(2, 3), cv::Vec3b(10, 50, 7));  // 10.5, 50, 7.5 truncated
  EXPECT_EQ(isolated.at<cv::Vec3b>(0, 1), cv::Vec3b(10, 50, 7));
  EXPECT_EQ(cv::norm(rgb, original, cv::NORM_INF), 0.0);
  // An empty support has no median, so the result is a black image of the same type.
  const cv::Mat none = _isolate_to_support(rgb, cv::Mat::zeros(3, 4, CV_8UC1));
  EXPECT_EQ(cv::countNonZero(none.reshape(1)), 0);
  EXPECT_EQ(none.type(), CV_8UC3);
}

TEST(InputChecks, ImagesAndMasks) {
  EXPECT_TRUE(_valid_rgb(cv::Mat(0, 5, CV_8UC3)));  // sizes are judged later
  EXPECT_FALSE(_valid_rgb(cv::Mat()));
  EXPECT_FALSE(_valid_rgb(cv::Mat(4, 4, CV_8UC2)));
  // A three-dimensional 4 x 4 x 3 array with one channel holds as many values as an RGB image but
  // is not accepted as one.
  const int sizes[] = {4, 4, 3};
  EXPECT_FALSE(_valid_rgb(cv::Mat(3, sizes, CV_8UC1)));
  for (int depth : {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_16F, CV_32F, CV_64F})
    EXPECT_TRUE(_valid_rgb(cv::Mat(4, 4, CV_MAKETYPE(depth, 3), cv::Scalar::all(3)))) << depth;
  cv::Mat half(2, 2, CV_16FC3, cv::Scalar::all(1));
  cv::Mat nan_half;
  // One NaN channel is enough for refusal, in half precision too.
  cv::Mat(2, 2, CV_32FC3, cv::Scalar(1, kNan, 1)).convertTo(nan_half, CV_16F);
  EXPECT_TRUE(_valid_rgb(half));
  EXPECT_FALSE(_valid_rgb(nan_half));

  const cv::Size shape(3, 2);
  EXPECT_TRUE(_valid_mask(cv::Mat(2, 3, CV_8UC1, cv::Scalar(1)), shape));
  // The transposed mask has the same number of pixels, so this catches a check that compares areas
  // or swaps width and height.
  EXPECT_FALSE(_valid_mask(cv::Mat(3, 2, CV_8UC1, cv::Scalar(1)), shape));
  EXPECT_FALSE(_valid_mask(cv::Mat(2, 3, CV_8UC1, cv::Scalar(2)), shape));
  EXPECT_FALSE(_valid_mask(cv::Mat(2, 3, CV_32FC1, cv::Scalar(-1)), shape));
  // Negative zero compares equal to 0, so it counts as a valid false value and becomes 0 in the
  // strict mask below.
  EXPECT_TRUE(_valid_mask(cv::Mat(2, 3, CV_32FC1, cv::Scalar(-0.0)), shape));
  EXPECT_FALSE(_valid_mask(cv::Mat(2, 3, CV_64FC1, cv::Scalar(0.5)), shape));
  cv::Mat strict = _strict_mask_bool((cv::Mat_<double>(2, 3) << 1, 0, -0.0, 1.0, 0, 1));
  const cv::Mat expected = (cv::Mat_<uchar>(2, 3) << 1, 0, 0, 1, 0, 1);
  EXPECT_EQ(cv::norm(strict, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(strict.type(), CV_8UC1);
}
