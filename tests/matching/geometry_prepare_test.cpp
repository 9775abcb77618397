// The record's matrix and box packaging, the input gate and the removal of
// annotation ink near the image edges.
#include "korvel/matching/geometry_internal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

namespace g = korvel::matching::geometry;
using korvel::Box;

// ---------------------------------------------------------------------------
// Matrix and box packaging

TEST(MatrixTuple, ScalesByTheCornerOnlyWhenItIsLargeEnough) {
  // The corner divides the matrix only when its magnitude exceeds 1e-12, an exclusive limit: 2.0
  // turns 3.0 into 1.5 and -0.5 turns it into -6.0, while 1e-12 itself leaves 3.0 alone. An
  // unscaled tiny corner then rounds to 0.0 at nine decimals, hence the expected zeros.
  const struct {
    double corner;
    double expected_first;  // element (0, 0) starts as 3.0
    double expected_corner;
  } cases[] = {
      {2.0, 1.5, 1.0}, {1.0, 3.0, 1.0}, {-0.5, -6.0, 1.0}, {1e-13, 3.0, 0.0}, {1e-12, 3.0, 0.0}, {0.0, 3.0, 0.0},  // unscaled, then rounded
  };
  for (const auto& c : cases) {
    const cv::Matx33d m(3.0, 0.5, 7.0, 0.25, 1.0, -4.0, 0.0, 0.0, c.corner);
    const auto out = g::_matrix_tuple(m);
    EXPECT_EQ(out[0][0], c.expected_first) << c.corner;
    EXPECT_EQ(out[2][2], c.expected_corner) << c.corner;
  }
  // The division reaches the other entries too, including the bottom row: 7.0 / 2 = 3.5, -4.0 / 2
  // = -2.0 and 0.2 / 2 = 0.1.
  const auto halved = g::_matrix_tuple(cv::Matx33d(3.0, 0.5, 7.0, 0.25, 1.0, -4.0, 0.1, 0.2, 2.0));
  EXPECT_EQ(halved[0][2], 3.5);
  EXPECT_EQ(halved[1][2], -2.0);
  EXPECT_EQ(halved[2][1], 0.1);
  // A not-a-number corner must count as too small to divide by. Dividing by it would spread NaN
  // over the whole matrix; instead the first entry stays 3.0 and only the corner carries the NaN
  // through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto unscaled = g::_matrix_tuple(cv::Matx33d(3.0, 0, 0, 0, 1, 0, 0, 0, nan));
  EXPECT_EQ(unscaled[0][0], 3.0);
  EXPECT_TRUE(std::isnan(unscaled[2][2]));
}

// Rounding goes by the exact binary value, not the decimal literal. 0.0009765625 is 2^-10 and
// exactly representable, so it is a true tie and goes to the even digit, 0.000976562. 2.5e-9 has
// no exact double and is expected to round up to 3e-09; multiplying by 1e9 first could turn it
// into a tie and give 2e-09. Infinity has to pass through unchanged.
TEST(MatrixTuple, RoundsTheStoredValueToNineDecimals) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in, out;
  } cases[] = {
      {0.0009765625, 0.000976562}, {2.5e-9, 3e-09}, {1.0000000005, 1.000000001}, {0.1234567894, 0.123456789},
      {inf, inf},
  };
  for (const auto& c : cases) {
    const auto out = g::_matrix_tuple(cv::Matx33d(c.in, 0, 0, 0, 1, 0, 0, 0, 1));
    EXPECT_EQ(out[0][0], c.out) << c.in;
  }
  const auto negative_zero = g::_matrix_tuple(cv::Matx33d(-1e-10, 0, 0, 0, 1, 0, 0, 0, 1));
  EXPECT_EQ(negative_zero[0][0], 0.0);
  // -0.0 compares equal to 0.0, so the equality above cannot see the sign. The sign bit is checked
  // separately to pin that rounding keeps it.
  EXPECT_TRUE(std::signbit(negative_zero[0][0]));
}

TEST(BoxOfPoints, FloorsCeilsAndClips) {
  const struct {
    std::vector<cv::Point2f> points;
    Box expected;
  } cases[] = {
      {{{10.2f, 5.7f}, {21.5f, 8.0f}}, {10, 5, 23, 9}},
      {{{3.0f, 4.0f}}, {3, 4, 4, 5}},
      {{{-0.3f, 2.0f}, {99.4f, 49.6f}}, {0, 2, 100, 50}},  // clipped to 100 x 50
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g::_box(std::span<const cv::Point2f>(c.points), g::Shape{50, 100}), c.expected);
  }
  // Double-precision points follow the same rule as float ones: x from 1.5 to 3.0 gives 1 and 3 +
  // 1 = 4.
  const std::vector<cv::Point2d> wide{{1.5, 2.5}, {3.0, 4.0}};
  EXPECT_EQ(g::_box(std::span<const cv::Point2d>(wide), g::Shape{50, 100}), (Box{1, 2, 4, 5}));
  // No points means no minimum or maximum, so an empty span throws instead of yielding an empty
  // box.
  EXPECT_THROW(g::_box(std::span<const cv::Point2f>(), g::Shape{50, 100}), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Input gate

cv::Mat gray(int rows, int cols, int type = CV_8U, double value = 120) {
  // The default of 120 is a flat mid-gray without contrast, so tests of the gate are not affected
  // by ink removal.
  return cv::Mat(rows, cols, type, cv::Scalar(value));
}
// Every pixel is exactly 1, which is what marks a fallback mask. Passing this to _prepare
// therefore also turns on ink suppression for that side.
cv::Mat ones(int rows, int cols, int type = CV_8U) { return cv::Mat(rows, cols, type, cv::Scalar(1)); }

// Each case spoils one thing and keeps the other three planes acceptable, so a refusal can be
// traced to that one cause. Defects are spread over A and B because both sides have to be checked.
TEST(Prepare, RefusesUnusablePlanes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  cv::Mat nan_gray = gray(40, 40, CV_32F);
  nan_gray.at<float>(5, 5) = static_cast<float>(nan);
  cv::Mat inf_mask = ones(40, 40, CV_64F);
  inf_mask.at<double>(1, 2) = inf;
  cv::Mat half_nan = gray(40, 40, CV_16F);
  half_nan.at<cv::float16_t>(0, 0) = cv::float16_t(static_cast<float>(nan));
  const cv::Mat colour(40, 40, CV_8UC3, cv::Scalar(1, 2, 3));
  // A cv::Mat with more than two dimensions reports rows and cols as -1, so the dimension count
  // has to be looked at, not just the size.
  const int sizes[] = {30, 30, 3};
  const cv::Mat cube(3, sizes, CV_8U, cv::Scalar(1));
  // One valid pixel of 24 x 24 is 1 / 576, about 0.0017, just below the required share of 0.002.
  cv::Mat single_pixel = cv::Mat::zeros(24, 24, CV_8U);
  single_pixel.at<std::uint8_t>(3, 3) = 1;
  const struct {
    const char* name;
    cv::Mat gray_a, gray_b, mask_a, mask_b;
  } cases[] = {
      {"narrow A", gray(24, 23), gray(40, 40), ones(24, 23), ones(40, 40)},
      {"short B", gray(40, 40), gray(23, 24), ones(40, 40), ones(23, 24)},
      {"transposed mask", gray(100, 80), gray(40, 40), ones(80, 100), ones(40, 40)},
      {"colour plane", colour, gray(40, 40), ones(40, 40), ones(40, 40)},
      {"three dimensions", cube, gray(40, 40), ones(40, 40), ones(40, 40)},
      {"empty plane", cv::Mat(), gray(40, 40), ones(40, 40), ones(40, 40)},
      {"not-a-number gray", nan_gray, gray(40, 40), ones(40, 40), ones(40, 40)},
      {"half-precision not-a-number", gray(40, 40), half_nan, ones(40, 40), ones(40, 40)},
      {"infinite mask", gray(40, 40), gray(40, 40), ones(40, 40), inf_mask},
      {"one valid pixel of 576", gray(24, 24), gray(40, 40), single_pixel, ones(40, 40)},
      {"one valid pixel of 576 in B", gray(40, 40), gray(24, 24), ones(40, 40), single_pixel},
  };
  for (const auto& c : cases) EXPECT_FALSE(g::_prepare(c.gray_a, c.gray_b, c.mask_a, c.mask_b)) << c.name;
}

TEST(Prepare, AcceptsTheSmallestSizesAndUnequalImages) {
  EXPECT_TRUE(g::_prepare(gray(24, 24), gray(24, 24), ones(24, 24), ones(24, 24)));
  const auto prepared = g::_prepare(gray(300, 200), gray(64, 900), ones(300, 200), ones(64, 900));
  ASSERT_TRUE(prepared);
  // cv::Size takes width before height, so this is still 64 rows by 900 columns: B is neither
  // resized nor transposed to match A.
  EXPECT_EQ(prepared->image_b.size(), cv::Size(900, 64));
  // Two valid pixels of 576 are about 0.0035, above the 0.002 share that a single pixel misses.
  cv::Mat two = cv::Mat::zeros(24, 24, CV_8U);
  two.at<std::uint8_t>(0, 0) = two.at<std::uint8_t>(5, 5) = 1;
  EXPECT_TRUE(g::_prepare(gray(24, 24), gray(24, 24), two, ones(24, 24)));
}

TEST(Prepare, CoverageLimitIsInclusive) {
  cv::Mat mask = cv::Mat::zeros(1000, 1000, CV_8U);
  // rowRange returns a header onto the same data, so setTo writes into mask itself. 2000 /
  // 1,000,000 is exactly the 0.002 limit and has to pass.
  mask.rowRange(0, 2).setTo(1);  // 2000 of 1,000,000
  const cv::Mat image = gray(1000, 1000);
  EXPECT_TRUE(g::_prepare(image, gray(30, 30), mask, ones(30, 30)));
  // Clearing one of the 2000 set pixels leaves 1999, a share of 0.001999, which has to fail.
  mask.at<std::uint8_t>(1, 999) = 0;
  EXPECT_FALSE(g::_prepare(image, gray(30, 30), mask, ones(30, 30)));
}

// Values are clamped to 0..255 and their fraction is cut off. OpenCV's own convertTo rounds to
// nearest, so it would turn 254.7 into 255 and 17.999 into 18 and break these expectations.
TEST(Prepare, ClampsAndTruncatesGrayValues) {
  cv::Mat real = gray(24, 24, CV_64F, 50);
  real.at<double>(0, 0) = 254.7;
  real.at<double>(0, 1) = -0.5;
  real.at<double>(0, 2) = 1000.0;
  real.at<double>(0, 3) = 17.999;
  cv::Mat signed16 = gray(24, 24, CV_16S, 50);
  // Clamping has to come before narrowing to 8 bits: a plain wrap would turn -20 into 236 and 300
  // into 44 instead of 0 and 255.
  signed16.at<std::int16_t>(0, 0) = -20;
  signed16.at<std::int16_t>(0, 1) = 300;
  cv::Mat unsigned16 = gray(24, 24, CV_16U, 50);
  unsigned16.at<std::uint16_t>(0, 0) = 65535;
  // 200.75 is exactly representable in half precision, so the expected 200 shows truncation and
  // not a loss in storage; rounding would give 201.
  const cv::Mat half = gray(24, 24, CV_16F, 200.75);
  const cv::Mat mask = ones(24, 24);
  const auto a = g::_prepare(real, signed16, mask, mask);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->image_a.type(), CV_8UC1);
  EXPECT_EQ(a->image_a.at<std::uint8_t>(0, 0), 254);
  EXPECT_EQ(a->image_a.at<std::uint8_t>(0, 1), 0);
  EXPECT_EQ(a->image_a.at<std::uint8_t>(0, 2), 255);
  EXPECT_EQ(a->image_a.at<std::uint8_t>(0, 3), 17);
  EXPECT_EQ(a->image_b.at<std::uint8_t>(0, 0), 0);
  EXPECT_EQ(a->image_b.at<std::uint8_t>(0, 1), 255);
  const auto b = g::_prepare(unsigned16, half, mask, mask);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->image_a.at<std::uint8_t>(0, 0), 255);
  EXPECT_EQ(b->image_b.at<std::uint8_t>(3, 3), 200);
}

TEST(Prepare, KeepsDenseEightBitPlanesAndBooleanMasks) {
  const cv::Mat image = gray(40, 40);
  cv::Mat mask = ones(40, 40);
  // With all ones the mask would go through ink suppression, and the pointer comparison below
  // would no longer test plain pass-through.
  mask.at<std::uint8_t>(0, 0) = 0;  // not a fallback mask
  const auto prepared = g::_prepare(image, image, mask, mask);
  ASSERT_TRUE(prepared);
  // Equal data pointers mean no copy was made, so the prepared planes share memory with the
  // caller's. Writing into them would change the input.
  EXPECT_EQ(prepared->image_a.data, image.data);
  EXPECT_EQ(prepared->valid_a.data, mask.data);

  // A mask of other values becomes a new 0/1 plane.
  cv::Mat mask255 = mask * 255;
  // Any nonzero value becomes 1 and zero stays zero, so the count is 1600 - 1 and the maximum is 1
  // instead of 255.
  const auto converted = g::_prepare(image, image, mask255, mask255);
  ASSERT_TRUE(converted);
  EXPECT_NE(converted->valid_a.data, mask255.data);
  double max_value = 0;
  cv::minMaxLoc(converted->valid_a, nullptr, &max_value);
  EXPECT_EQ(max_value, 1.0);
  EXPECT_EQ(cv::countNonZero(converted->valid_a), 40 * 40 - 1);

  // A view into a larger plane is made dense.
  const cv::Mat big = gray(60, 60);
  // The view's rows are 40 bytes wide but 60 bytes apart, so it is not continuous and has to be
  // copied to become dense.
  const cv::Mat view = big(cv::Rect(5, 5, 40, 40));
  const auto dense = g::_prepare(view, image, mask, mask);
  ASSERT_TRUE(dense);
  EXPECT_TRUE(dense->image_a.isContinuous());
}

// A white page with two small black marks near its top-left corner.
cv::Mat two_marks(int value = 0, int background = 255) {
  cv::Mat page(200, 200, CV_8U, cv::Scalar(background));
  // The marks cover columns 30-39 and 45-54. The gap of 5 columns is small enough for them to form
  // one group, which matters because a lone mark is kept.
  page(cv::Rect(30, 10, 10, 12)).setTo(value);
  page(cv::Rect(45, 10, 10, 12)).setTo(value);
  return page;
}

// Suppression depends on the mask's values, not its element type: exact ones count in 8-bit, float
// or int32, while uniform 255 or 2.0 is treated as a real mask and keeps all 40000 pixels valid.
TEST(Prepare, OnlyFallbackMasksLoseEdgeInk) {
  const cv::Mat page = two_marks();
  const struct {
    const char* name;
    cv::Mat mask;
    bool fallback;
  } cases[] = {
      {"8-bit ones", ones(200, 200), true},
      {"float ones", ones(200, 200, CV_32F), true},
      {"int32 ones", ones(200, 200, CV_32S), true},
      {"8-bit 255", cv::Mat(200, 200, CV_8U, cv::Scalar(255)), false},
      {"float 2.0", cv::Mat(200, 200, CV_32F, cv::Scalar(2.0)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g::_is_exact_fallback_mask(c.mask), c.fallback) << c.name;
    const auto prepared = g::_prepare(page, page, c.mask, c.mask);
    ASSERT_TRUE(prepared) << c.name;
    for (const cv::Mat* valid : {&prepared->valid_a, &prepared->valid_b}) {
      if (c.fallback)
        EXPECT_LT(cv::countNonZero(*valid), 200 * 200) << c.name;
      else
        EXPECT_EQ(cv::countNonZero(*valid), 200 * 200) << c.name;
    }
  }
}

TEST(Prepare, ReturnsSuppressedMasksBelowTheCoverageLimit) {
  // Nearly all of this small page is edge ink: after suppression almost
  // nothing is valid, and the result is still returned.
  cv::Mat page(30, 60, CV_8U, cv::Scalar(255));
  // The marks fill 360 of 1800 pixels, so the median stays white and they count as dark ink. Grown
  // by 4 pixels they cover rows 0-8, 7-17, 16-26 and 22-29 across the full width, leaving no valid
  // pixel.
  for (int y : {2, 11, 20, 26})
    for (int x = 1; x < 60; x += 4) page(cv::Rect(x, y, 2, 3)).setTo(0);
  const auto prepared = g::_prepare(page, page, ones(30, 60), ones(30, 60));
  // The coverage limit applies to the incoming mask, before suppression. Callers therefore have to
  // cope with a result whose valid mask is empty.
  ASSERT_TRUE(prepared);
  EXPECT_EQ(cv::countNonZero(prepared->valid_a), 0);
}

TEST(Predicates, TellPlanesAndMasksApart) {
  cv::Mat nan_mask = ones(4, 4, CV_32F);
  nan_mask.at<float>(2, 2) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(g::_real_finite(gray(4, 4, CV_8S)));
  EXPECT_TRUE(g::_real_finite(gray(4, 4, CV_32S)));
  EXPECT_TRUE(g::_real_finite(gray(4, 4, CV_64F)));
  EXPECT_FALSE(g::_real_finite(nan_mask));
  EXPECT_FALSE(g::_mask_finite(nan_mask));
  EXPECT_TRUE(g::_mask_finite(ones(4, 4)));
  EXPECT_FALSE(g::_is_exact_fallback_mask(cv::Mat::zeros(4, 4, CV_8U)));
  // The comparison with one has no tolerance: a single pixel of 1.0000001 makes it an ordinary
  // mask.
  cv::Mat almost = ones(4, 4, CV_64F);
  almost.at<double>(3, 3) = 1.0000001;
  EXPECT_FALSE(g::_is_exact_fallback_mask(almost));
}

// ---------------------------------------------------------------------------
// Annotation-ink suppression

cv::Mat cleared(const cv::Mat& page, const cv::Mat& valid) {
  const cv::Mat result = g::_suppress_annotation_ink(page, valid);
  return valid - result;  // 1 where the pixel was valid and is no longer
}

// Only the marks and their 4-pixel margin are cleared, not the whole box of the group. Each 10 x
// 12 mark becomes 18 x 20.
TEST(InkSuppression, RemovesEdgeGroupsOfThinMarksWithAMargin) {
  const cv::Mat page = two_marks();
  const cv::Mat valid = ones(200, 200);
  const cv::Mat removed = cleared(page, valid);
  cv::Mat expected = cv::Mat::zeros(200, 200, CV_8U);
  expected(cv::Rect(26, 6, 18, 20)).setTo(1);  // first mark grown by 4 pixels
  expected(cv::Rect(41, 6, 18, 20)).setTo(1);  // second mark grown by 4 pixels
  EXPECT_EQ(cv::countNonZero(removed != expected), 0);
  cv::Rect box = cv::boundingRect(removed);
  EXPECT_EQ(box, cv::Rect(26, 6, 33, 20));  // columns 26-58, rows 6-25

  // Pixels already invalid stay invalid; the valid input is not written.
  cv::Mat partial = valid.clone();
  partial.rowRange(100, 200).setTo(0);
  const cv::Mat result = g::_suppress_annotation_ink(page, partial);
  // The grown marks overlap in columns 41-43, so 3 * 20 pixels are added back after subtracting
  // both: 20000 - 720 + 60 = 19340. The rows made invalid start at 100, well clear of the marks,
  // so nothing is counted twice.
  EXPECT_EQ(cv::countNonZero(result), 200 * 100 - 2 * 18 * 20 + 3 * 20);
  EXPECT_EQ(cv::countNonZero(partial), 200 * 100);
}

TEST(InkSuppression, KeepsLoneMarksCentralGlyphsAndTallGroups) {
  // This is the first mark of two_marks without its neighbour: same size and place, but kept,
  // because a small mark needs company to be taken for annotation.
  cv::Mat single(200, 200, CV_8U, cv::Scalar(255));
  single(cv::Rect(30, 10, 10, 12)).setTo(0);
  EXPECT_EQ(cv::countNonZero(cleared(single, ones(200, 200))), 0);

  // On a flat page every pixel equals the median, so nothing stands out as ink.
  cv::Mat uniform(50, 50, CV_8U, cv::Scalar(77));
  EXPECT_EQ(cv::countNonZero(cleared(uniform, ones(50, 50))), 0);

  cv::Mat page(1000, 1000, CV_8U, cv::Scalar(255));
  // Several glyphs side by side do form a group, but in the middle of the page it touches no edge
  // band and has to stay.
  cv::putText(page, "a b c d e f g", cv::Point(400, 498), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0), 1);
  EXPECT_EQ(cv::countNonZero(cleared(page, ones(1000, 1000))), 0);

  // A vertical line is no long line; alone in its group it stays.
  cv::Mat vertical(200, 200, CV_8U, cv::Scalar(255));
  vertical(cv::Rect(5, 60, 2, 20)).setTo(0);
  EXPECT_EQ(cv::countNonZero(cleared(vertical, ones(200, 200))), 0);
}

// Unlike a small mark, a long horizontal line goes even when it is alone. It is centred
// horizontally, so only its height on the page puts it near an edge. The 200 x 3 line grows by 4
// on each side to 208 x 11.
TEST(InkSuppression, RemovesLongLinesInTheBottomBand) {
  cv::Mat page(1000, 1000, CV_8U, cv::Scalar(255));
  page(cv::Rect(400, 950, 200, 3)).setTo(0);
  const cv::Mat removed = cleared(page, ones(1000, 1000));
  EXPECT_EQ(cv::boundingRect(removed), cv::Rect(396, 946, 208, 11));
  EXPECT_EQ(cv::countNonZero(removed), 208 * 11);

  // A line may be at most 40 rows thick on a 1000-row page.
  for (const auto& [rows, removed_expected] : {std::pair{40, true}, std::pair{41, false}}) {
    cv::Mat bar(1000, 1000, CV_8U, cv::Scalar(255));
    bar(cv::Rect(400, 900, 200, rows)).setTo(0);
    EXPECT_EQ(cv::countNonZero(cleared(bar, ones(1000, 1000))) > 0, removed_expected) << rows;
  }
}

TEST(InkSuppression, TallestGroupLimit) {
  // A column of small marks on a 1000-row page: the group box is the ink span
  // plus 2 rows above and below; at most 140 rows may go.
  for (const auto& [span, removed_expected] : {std::pair{136, true}, std::pair{137, false}}) {
    cv::Mat page(1000, 1000, CV_8U, cv::Scalar(255));
    const int top = 300;
    for (int y = top; y < top + span; y += 13) {
      // The last mark is cut short so the ink ends exactly at top + span. For a span of 136 it
      // starts at row 430 and is 6 rows tall; the group box is then 136 + 4 = 140 rows, while 137
      // gives 141 and is kept. The 3-row gaps between marks are small enough to keep the column
      // one group.
      const int bottom = std::min(y + 10, top + span);
      page(cv::Rect(20, y, 10, bottom - y)).setTo(0);
    }
    EXPECT_EQ(cv::countNonZero(cleared(page, ones(1000, 1000))) > 0, removed_expected) << span;
  }
}

// A median of 128 looks for dark ink and 127.5 for light ink, and the mark must differ by more
// than 70: 128 - 57 = 71 counts and 128 - 58 = 70 does not; 198 - 127.5 = 70.5 counts and 197 -
// 127.5 = 69.5 does not.
TEST(InkSuppression, PolarityFollowsTheMedian) {
  const struct {
    const char* name;
    int dark_rows;  // rows filled with 127 above a page of 128
    int mark;
    bool removed;
  } cases[] = {
      {"median 128, mark 57 is dark ink", 0, 57, true},
      {"median 128, mark 58 is not", 0, 58, false},
      {"median 127.5, mark 198 is light ink", 100, 198, true},
      {"median 127.5, mark 197 is not", 100, 197, false},
  };
  for (const auto& c : cases) {
    cv::Mat page(200, 200, CV_8U, cv::Scalar(128));
    // With 100 dark rows, 20000 of the 40000 pixels are 127, so the two middle values are 127 and
    // 128. The marks have to lie in the lower half: over the dark rows they would replace some
    // 127s and move the median to 128. Zero dark rows select an empty range and change nothing.
    page.rowRange(0, c.dark_rows).setTo(127);
    page(cv::Rect(30, 180, 10, 12)).setTo(c.mark);
    page(cv::Rect(45, 180, 10, 12)).setTo(c.mark);
    EXPECT_EQ(cv::countNonZero(cleared(page, ones(200, 200))) > 0, c.removed) << c.name;
  }
}

TEST(InkSuppression, BandsRoundHalvesToEven) {
  // W = 125 gives a left band of 22 (22.5 rounds to 22): a group whose box
  // starts at column 22 is an edge group, one starting at 23 is not.
  for (const auto& [left, removed_expected] : {std::pair{22, true}, std::pair{23, false}}) {
    cv::Mat page(300, 125, CV_8U, cv::Scalar(255));
    const int ink_left = left + 6;  // the group box reaches 6 columns further left
    // Rows 140-145 of 300 are far from the top and bottom, so only the side bands can decide.
    // Rounding 22.5 up to 23 would make the second case an edge group as well.
    page(cv::Rect(ink_left, 140, 4, 6)).setTo(0);
    page(cv::Rect(ink_left + 8, 140, 4, 6)).setTo(0);
    EXPECT_EQ(cv::countNonZero(cleared(page, ones(300, 125))) > 0, removed_expected) << left;
  }
  // The right band starts at column 125 - 22 = 103: a group box ending just
  // before it (one past its last column, 6 beyond the ink) is an edge group.
  for (const auto& [end, removed_expected] : {std::pair{103, true}, std::pair{102, false}}) {
    cv::Mat page(300, 125, CV_8U, cv::Scalar(255));
    // For an end of 103 the marks cover columns 85-88 and 93-96, so the box runs from 79 up to
    // 103, well clear of the left band.
    const int ink_end = end - 6;
    page(cv::Rect(ink_end - 12, 140, 4, 6)).setTo(0);
    page(cv::Rect(ink_end - 4, 140, 4, 6)).setTo(0);
    EXPECT_EQ(cv::countNonZero(cleared(page, ones(300, 125))) > 0, removed_expected) << end;
  }
}

}  // namespace
