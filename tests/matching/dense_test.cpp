/*
 * Checks the dense confirmation of an image pair, first through confirm_dense as a whole and then
 * through the dense functions that weigh its evidence. Many cases build two views of a synthetic
 * canvas with a known shift, hand them over with their geometry and two masks, and read verdict,
 * reason, signals and coverage from the returned DenseEvidence. The expected reasons also fix the
 * order of the gates: the mode is judged before the inputs, and low coverage before missing
 * structure. Refusals before the signals are mostly compared with a complete _failure record, so a
 * stray value in another field fails the test too.
 */
#include "korvel/matching/dense_internal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "matching/dense_fixtures.hpp"

using namespace korvel::matching;
using namespace dense_fixtures;
using dense::_failure;

namespace {

const cv::Size kSize(160, 160);
const cv::Size kCanvas(190, 190);
// A shift of 6 columns and 4 rows leaves 154 x 156 of the 160 x 160 pixels in common: 24,024 /
// 25,600 = 0.9384375. The tests compare with EXPECT_EQ, so the coverage has to come out as this
// very double.
const double kShiftCoverage = (154.0 * 156.0) / (160.0 * 160.0);

cv::Mat swap_red_green(const cv::Mat& rgb) {
  cv::Mat out(rgb.size(), rgb.type());
  // The list holds pairs of source and destination channels: 0 goes to 1, 1 goes to 0, and 2
  // stays. mixChannels does not allocate its output, so out needs its size and type beforehand.
  const int from_to[] = {0, 1, 1, 0, 2, 2};
  cv::mixChannels(&rgb, 1, &out, 1, from_to, 3);
  return out;
}

// Both masks are fully set and fixed at kSize, so this helper fits pairs of 160 x 160 images.
// Other sizes have to call confirm_dense with masks of their own.
DenseEvidence confirm(const Pair& pair, Mode mode) {
  return confirm_dense(pair.a, pair.b, pair.geometry, ones(kSize), ones(kSize), mode);
}

}  // namespace

TEST(DenseConfirmation, ShiftedCopyPassesOnlyInAccuracyMode) {
  const Pair pair = shifted_pair(make_spotted_texture(kCanvas, 7), kSize, 6, 4);
  const DenseEvidence accuracy = confirm(pair, Mode::kAccuracy);
  EXPECT_TRUE(accuracy.passed);
  EXPECT_EQ(accuracy.reason, "accuracy-confirmed");
  // The correlation alone gets a rounding tolerance; the other ratios must hit their values
  // exactly.
  EXPECT_NEAR(accuracy.gradient_correlation, 1.0, 1e-12);
  EXPECT_EQ(accuracy.edge_overlap, 1.0);
  EXPECT_EQ(accuracy.residual_similarity, 1.0);
  EXPECT_EQ(accuracy.signal_overlap, 1.0);
  EXPECT_EQ(accuracy.effective_coverage, kShiftCoverage);

  // Even a perfect copy ends as balanced-review with passed false in this mode. A false passed is
  // therefore not proof of a mismatch; the reason has to be read with it.
  const DenseEvidence balanced = confirm(pair, Mode::kBalanced);
  EXPECT_FALSE(balanced.passed);
  EXPECT_EQ(balanced.reason, "balanced-review");
  EXPECT_EQ(balanced.signal_overlap, accuracy.signal_overlap);
  EXPECT_EQ(balanced.effective_coverage, kShiftCoverage);
}

TEST(DenseConfirmation, ChannelSwappedCopyKeepsItsSignalOverlap) {
  Pair pair = shifted_pair(make_spotted_texture(kCanvas, 7), kSize, 6, 4);
  // The swap changes the colours but not where the content lies, so the overlap must stay at
  // exactly 1.0.
  pair.b = swap_red_green(pair.b);
  const DenseEvidence evidence = confirm(pair, Mode::kAccuracy);
  EXPECT_EQ(evidence.signal_overlap, 1.0);
  EXPECT_EQ(evidence.reason, "accuracy-confirmed");
}

TEST(DenseConfirmation, UnrelatedContentIsRefusedOnItsSignals) {
  Pair pair = shifted_pair(make_spotted_texture(kCanvas, 7), kSize, 6, 4);
  // B is replaced while the geometry of the shifted copy stays, so the coverage is as before and
  // the refusal comes from the signals.
  pair.b = make_spotted_texture(kSize, 99);
  const DenseEvidence evidence = confirm(pair, Mode::kAccuracy);
  EXPECT_FALSE(evidence.passed);
  EXPECT_EQ(evidence.reason, "structural-signals");
  EXPECT_LT(evidence.gradient_correlation, 0.7);
  EXPECT_LT(evidence.residual_similarity, 0.65);
  EXPECT_EQ(evidence.effective_coverage, kShiftCoverage);
}

TEST(DenseConfirmation, PairsAlikeOnlyInAnnotationAreRefused) {
  struct Case {
    const char* name;
    cv::Mat canvas;
  };
  const Case cases[] = {{"glyph rows", glyph_rows(kCanvas)},
                        {"short label", short_label(kCanvas)},
                        {"border bars", border_bars(kCanvas)},
                        {"incomplete dot grid", dot_grid(kCanvas, false)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pair pair = shifted_pair(c.canvas, kSize, 6, 4);
    // Both modes must refuse. The comparison covers the whole record: the coverage is reported,
    // while the signals keep the values that _failure gives them.
    for (const Mode mode : {Mode::kAccuracy, Mode::kBalanced})
      EXPECT_EQ(confirm(pair, mode), _failure("annotation-only", kShiftCoverage));
  }
  // A complete grid of the same dots is a population, not annotation.
  const Pair grid = shifted_pair(dot_grid(kCanvas, true), kSize, 6, 4);
  EXPECT_EQ(confirm(grid, Mode::kAccuracy).reason, "accuracy-confirmed");
}

TEST(DenseConfirmation, AnnotationOnOneSideOnlyGoesOnToTheSignals) {
  const Pair text = shifted_pair(glyph_rows(kCanvas), kSize, 6, 4);
  const Pair science = shifted_pair(make_spotted_texture(kCanvas, 3), kSize, 6, 4);
  // Both pairs share size and shift, so the geometry of one also fits images taken from the other.
  const GeometryResult& geometry = text.geometry;
  // The annotation sits first on side A, then on side B. Refusal needs it on both sides, so either
  // order must get past that gate with the coverage already measured.
  for (const auto& [a, b] : {std::pair{text.a, science.b}, std::pair{science.a, text.b}}) {
    const DenseEvidence evidence =
        confirm_dense(a, b, geometry, ones(kSize), ones(kSize), Mode::kAccuracy);
    EXPECT_NE(evidence.reason, "annotation-only");
    EXPECT_EQ(evidence.effective_coverage, kShiftCoverage);
  }
}

TEST(DenseConfirmation, ModeIsCheckedBeforeTheImages) {
  const Pair pair = shifted_pair(make_spotted_texture(kCanvas, 7), kSize, 6, 4);
  const cv::Mat tiny(10, 10, CV_8UC3, cv::Scalar::all(0));
  // Values outside the two modes (a word such as "Accuracy" reads as none).
  for (const Mode mode : {static_cast<Mode>(2), static_cast<Mode>(255)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(confirm(pair, mode), _failure("invalid-mode"));
    // The 10 x 10 images are below the smallest accepted side of 24, so getting invalid-mode here
    // shows that the mode is looked at first.
    EXPECT_EQ(confirm_dense(tiny, tiny, GeometryResult{}, cv::Mat(), cv::Mat(), mode),
              _failure("invalid-mode"));
  }
  // A failure for invalid input, given without a coverage, equals EMPTY, which is what the next
  // test compares with.
  EXPECT_EQ(_failure("invalid-input"), dense::EMPTY);
}

TEST(DenseConfirmation, UnusableInputsGiveTheEmptyRecord) {
  const Pair pair = shifted_pair(make_spotted_texture(kCanvas, 7), kSize, 6, 4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // Each change receives a usable set of images, geometry and masks by reference and spoils one
    // property of it.
    std::function<void(cv::Mat&, cv::Mat&, GeometryResult&, cv::Mat&, cv::Mat&)> change;
  };
  const Case cases[] = {
      {"image 23 rows high",
       [](cv::Mat& a, cv::Mat&, GeometryResult&, cv::Mat& ma, cv::Mat&) {
         a = a.rowRange(0, 23).clone();
         // The mask is rebuilt for the new size, so a mask mismatch cannot be what is refused; 23
         // rows are one short of the smallest side.
         ma = ones(a.size());
       }},
      {"image B 23 columns wide",
       [](cv::Mat&, cv::Mat& b, GeometryResult&, cv::Mat&, cv::Mat& mb) {
         b = b.colRange(0, 23).clone();
         mb = ones(b.size());
       }},
      {"float image holding NaN",
       [&](cv::Mat& a, cv::Mat&, GeometryResult&, cv::Mat&, cv::Mat&) {
         // The conversion comes first because 8-bit pixels cannot hold NaN. One bad channel in one
         // pixel is enough to refuse the image.
         a.convertTo(a, CV_32F);
         a.at<cv::Vec3f>(5, 5)[1] = static_cast<float>(nan);
       }},
      {"double image holding infinity",
       [](cv::Mat&, cv::Mat& b, GeometryResult&, cv::Mat&, cv::Mat&) {
         b.convertTo(b, CV_64F);
         b.at<cv::Vec3d>(0, 0)[2] = std::numeric_limits<double>::infinity();
       }},
      {"single-channel image",
       [](cv::Mat& a, cv::Mat&, GeometryResult&, cv::Mat&, cv::Mat&) {
         cv::cvtColor(a, a, cv::COLOR_RGB2GRAY);
       }},
      {"four-channel image",
       [](cv::Mat&, cv::Mat& b, GeometryResult&, cv::Mat&, cv::Mat&) {
         cv::cvtColor(b, b, cv::COLOR_RGB2RGBA);
       }},
      {"mask of another size",
       [](cv::Mat&, cv::Mat&, GeometryResult&, cv::Mat& ma, cv::Mat&) {
         ma = ones(cv::Size(159, 160));
       }},
      {"mask holding 255",
       [](cv::Mat&, cv::Mat&, GeometryResult&, cv::Mat&, cv::Mat& mb) {
         // Mask values have to be 0 or 1. The 255 common in 8-bit OpenCV masks is refused, even in
         // a single pixel.
         mb.at<uchar>(3, 3) = 255;
       }},
      {"float mask holding 0.5",
       [](cv::Mat&, cv::Mat&, GeometryResult&, cv::Mat& ma, cv::Mat&) {
         ma.convertTo(ma, CV_32F);
         ma.at<float>(1, 1) = 0.5f;
       }},
      {"float mask holding NaN",
       [&](cv::Mat&, cv::Mat&, GeometryResult&, cv::Mat& ma, cv::Mat&) {
         ma.convertTo(ma, CV_64F);
         ma.at<double>(1, 1) = nan;
       }},
      {"three-channel mask",
       [](cv::Mat&, cv::Mat&, GeometryResult&, cv::Mat& ma, cv::Mat&) {
         // Size and values are right here; the channel count is the only thing wrong.
         ma = cv::Mat(kSize, CV_8UC3, cv::Scalar::all(1));
       }},
      {"model refused",
       [](cv::Mat&, cv::Mat&, GeometryResult& g, cv::Mat&, cv::Mat&) { g.inlier_count = 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying a cv::Mat shares its pixels. Without the clones, a change written through at<> would
    // reach pair and spoil the cases after it.
    cv::Mat a = pair.a.clone();
    cv::Mat b = pair.b.clone();
    GeometryResult geometry = pair.geometry;
    cv::Mat mask_a = ones(kSize);
    cv::Mat mask_b = ones(kSize);
    c.change(a, b, geometry, mask_a, mask_b);
    EXPECT_EQ(confirm_dense(a, b, geometry, mask_a, mask_b, Mode::kAccuracy), dense::EMPTY);
  }
}

TEST(DenseConfirmation, SmallestSideOf24Passes) {
  const cv::Mat canvas = make_spotted_texture(cv::Size(520, 44), 5);
  const cv::Size size(500, 24);
  const Pair pair = shifted_pair(canvas, size, 0, 0);
  const DenseEvidence evidence =
      confirm_dense(pair.a, pair.b, pair.geometry, ones(size), ones(size), Mode::kAccuracy);
  // A height of 24 is accepted where 23 was refused. The verdict on so thin a strip is left open,
  // but the coverage of 1.0, from a shift of zero, shows that the support was measured.
  EXPECT_NE(evidence.reason, "invalid-input");
  EXPECT_EQ(evidence.effective_coverage, 1.0);
}

TEST(DenseConfirmation, NumericMasksActLikeBooleanOnes) {
  const Pair pair = shifted_pair(make_spotted_texture(kCanvas, 11), kSize, 6, 4);
  cv::Mat mask(kSize, CV_8UC1, cv::Scalar(0));
  mask(cv::Rect(10, 20, 120, 100)).setTo(1);
  const DenseEvidence reference =
      confirm_dense(pair.a, pair.b, pair.geometry, mask, ones(kSize), Mode::kAccuracy);
  // The checks below compare whole records with this one. Stopping unless it is a real
  // confirmation keeps two equal failures from counting as agreement.
  ASSERT_EQ(reference.reason, "accuracy-confirmed");
  for (int depth : {CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F}) {
    SCOPED_TRACE(depth);
    cv::Mat numeric;
    mask.convertTo(numeric, depth);
    // Negative zero has its sign bit set but compares equal to 0, so it must count as unset. Pixel
    // (0, 0) lies outside the rectangle, which starts at column 10 and row 20, so the mask keeps
    // its meaning.
    if (depth == CV_32F) numeric.at<float>(0, 0) = -0.0f;
    EXPECT_EQ(confirm_dense(pair.a, pair.b, pair.geometry, numeric, ones(kSize), Mode::kAccuracy),
              reference);
  }
  // Real-valued images are truncated to the same 8-bit values.
  cv::Mat a_float;
  pair.a.convertTo(a_float, CV_32F);
  // A fraction below one disappears in truncation: 100.75 goes back to 100, where rounding would
  // give 101.
  a_float += 0.75;
  EXPECT_EQ(confirm_dense(a_float, pair.b, pair.geometry, mask, ones(kSize), Mode::kAccuracy),
            reference);
}

TEST(DenseConfirmation, SupportGates) {
  // Constant dark images: whatever passes the coverage gate ends on structure.
  const cv::Size size(100, 100);
  // Both sides get the same image under an identity model, so the coverage depends on the masks
  // alone: pixels set in both, divided by 10,000.
  const cv::Mat flat(size, CV_8UC3, cv::Scalar::all(20));
  const GeometryResult geometry = identity_model(size);
  auto with_block = [&](int width, int height) {
    cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(30, 30, width, height)).setTo(1);  // of 10,000 pixels
    return mask;
  };
  auto run = [&](const cv::Mat& mask_a, const cv::Mat& mask_b, Mode mode) {
    return confirm_dense(flat, flat, geometry, mask_a, mask_b, mode);
  };
  // Disjoint masks leave no joint support.
  cv::Mat left(size, CV_8UC1, cv::Scalar(0));
  left.colRange(0, 50).setTo(1);
  // For a mask of 0 and 1, 1 - left is the complement, columns 50 to 99, so the two have no pixel
  // in common.
  EXPECT_EQ(run(left, 1 - left, Mode::kAccuracy), _failure("empty-mask"));

  // A 40 x 20 block is 800 pixels, 0.08, and clears the accuracy gate. The 26 x 20 block is 520
  // pixels, 0.052, too little for accuracy but enough for balanced, and 20 x 14 is 280 pixels,
  // 0.028, too little for both.
  EXPECT_EQ(run(with_block(40, 20), ones(size), Mode::kAccuracy),
            _failure("insufficient-structure", 0.08));
  EXPECT_EQ(run(with_block(26, 20), ones(size), Mode::kAccuracy), _failure("low-coverage", 0.052));
  EXPECT_EQ(run(with_block(26, 20), ones(size), Mode::kBalanced),
            _failure("insufficient-structure", 0.052));
  EXPECT_EQ(run(with_block(20, 14), ones(size), Mode::kAccuracy), _failure("low-coverage", 0.028));
  EXPECT_EQ(run(with_block(20, 14), ones(size), Mode::kBalanced), _failure("low-coverage", 0.028));
  // The coverage is that of the support before erosion, on B's side as well.
  EXPECT_EQ(run(ones(size), with_block(40, 20), Mode::kAccuracy),
            _failure("insufficient-structure", 0.08));
}

TEST(DenseConfirmation, SupportWithoutInteriorHasNoStructure) {
  // Every other row: half the image in the support, nothing left after erosion.
  const Pair pair = shifted_pair(make_spotted_texture(kCanvas, 7), kSize, 0, 0);
  cv::Mat stripes(kSize, CV_8UC1, cv::Scalar(0));
  // Rows 0, 2 and so on to 158 are set, 80 of 160, hence the 0.5 below. Each set row touches an
  // unset one, so even a 3 x 3 erosion empties the mask.
  for (int y = 0; y < kSize.height; y += 2) stripes.row(y).setTo(1);
  EXPECT_EQ(confirm_dense(pair.a, pair.b, pair.geometry, stripes, ones(kSize), Mode::kBalanced),
            _failure("insufficient-structure", 0.5));
}

TEST(DenseConfirmation, InputsAreLeftUnchanged) {
  const Pair pair = shifted_pair(make_spotted_texture(kCanvas, 7), kSize, 6, 4);
  const cv::Mat a = pair.a.clone();
  const cv::Mat b = pair.b.clone();
  cv::Mat mask = ones(kSize);
  confirm(pair, Mode::kAccuracy);
  // One mask serves both sides, so clearing a pixel through either argument would lower the count
  // below.
  confirm_dense(pair.a, pair.b, pair.geometry, mask, mask, Mode::kAccuracy);
  EXPECT_EQ(cv::norm(a, pair.a, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(b, pair.b, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(mask), kSize.area());
}

TEST(DenseConfirmation, ConcurrentCallsAgreeWithASerialOne) {
  const Pair copy = shifted_pair(make_spotted_texture(kCanvas, 7), kSize, 6, 4);
  const Pair text = shifted_pair(glyph_rows(kCanvas), kSize, 6, 4);
  const DenseEvidence expected_copy = confirm(copy, Mode::kAccuracy);
  const DenseEvidence expected_text = confirm(text, Mode::kBalanced);
  // The vector has its full length before a thread starts, so each thread writes an element of its
  // own and nothing is reallocated under it.
  std::vector<DenseEvidence> results(8, dense::EMPTY);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // i is captured by value because the loop moves on while the thread runs. Even slots take
      // the copy in accuracy mode and odd ones the text in balanced mode, so different outcomes
      // are computed side by side.
      results[i] = i % 2 ? confirm(text, Mode::kBalanced) : confirm(copy, Mode::kAccuracy);
    });
  // The results may be read only after the joins, and destroying a thread that is still joinable
  // would end the program.
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], i % 2 ? expected_text : expected_copy) << i;
}

TEST(DenseDecision, InformativeMinimum) {
  // The rows fit a floor of 64 and, above it, 0.018 n cut to a whole number: 3611 gives 64.998 and
  // so 64, 3612 gives 65.016 and so 65. For 5500 and 50000 the exact products are 99 and 900; the
  // expected 98 and 899 pin a double product that lands just below them, so rewriting the
  // arithmetic can change the results.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 64}, {3611, 64}, {3612, 65}, {5500, 98}, {50000, 899}, {1000000, 18000}};
  for (const auto& [n, needed] : cases) EXPECT_EQ(dense::informative_minimum(n), needed) << n;
}

TEST(DenseDecision, InformativePixelsAreStrictInSinglePrecision) {
  const cv::Mat valid = (cv::Mat_<uchar>(1, 4) << 1, 1, 1, 0);
  // 0.075f is slightly larger than the decimal 0.075, so a comparison in double would count a
  // pixel lying on the limit. In single precision the two are equal and the strict test drops it.
  const float above = std::nextafter(0.075f, 1.0f);
  const cv::Mat zero = cv::Mat::zeros(1, 4, CV_32F);
  // The four columns are a gradient on the limit, one a float step above it, a norm on its own
  // limit, and large values where valid is 0. Only the second may count.
  const cv::Mat gradient = (cv::Mat_<float>(1, 4) << 0.075f, above, 0.0f, 1.0f);
  const cv::Mat norm = (cv::Mat_<float>(1, 4) << 0.0f, 0.0f, 0.12f, 1.0f);
  const float norm_step = std::nextafter(0.12f, 1.0f);
  const cv::Mat norm_above = (cv::Mat_<float>(1, 4) << 0.0f, 0.0f, norm_step, 1.0f);
  const cv::Mat expected = (cv::Mat_<uchar>(1, 4) << 0, 1, 0, 0);
  EXPECT_EQ(cv::norm(dense::informative_pixels(valid, norm, zero, zero, gradient), expected,
                     cv::NORM_INF), 0.0);
  // Norm and gradient move to the other argument of their pairs, and the result must not change:
  // one side is enough.
  EXPECT_EQ(cv::norm(dense::informative_pixels(valid, zero, norm, gradient, zero), expected,
                     cv::NORM_INF), 0.0);
  // With both gradients zero, a norm one float step above 0.12f is enough by itself.
  const cv::Mat expected_above = (cv::Mat_<uchar>(1, 4) << 0, 0, 1, 0);
  EXPECT_EQ(cv::norm(dense::informative_pixels(valid, zero, norm_above, zero, zero),
                     expected_above, cv::NORM_INF), 0.0);
}

TEST(DenseDecision, StrongSignalsByMode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double gc, eo, rs, so;
    const char* accuracy;
    const char* balanced;
  };
  // The first row sits on the limits and still passes. Lowering the fourth value to 0.5499 changes
  // nothing, while 0.69 and 0.6 in the third row fail accuracy but still earn a balanced review. A
  // NaN never satisfies a threshold, so it counts as a weak signal and not as an error.
  const Case cases[] = {
      {0.7, 0.58, 0.65, 0.55, "accuracy-confirmed", "balanced-review"},  // thresholds count
      {0.7, 0.58, 0.65, 0.5499, "accuracy-confirmed", "balanced-review"},
      {0.69, 0.58, 0.6, 0.55, "structural-signals", "balanced-review"},
      {0.9, 0.1, 0.1, 0.1, "structural-signals", "structural-signals"},
      {nan, nan, 0.65, 0.55, "structural-signals", "balanced-review"},
      {nan, nan, nan, 0.55, "structural-signals", "structural-signals"},
  };
  for (const auto& c : cases) {
    const DenseEvidence accuracy = dense::decide(c.gc, c.eo, c.rs, c.so, 0.4, Mode::kAccuracy);
    EXPECT_EQ(accuracy.reason, c.accuracy) << c.gc << " " << c.so;
    EXPECT_EQ(accuracy.passed, accuracy.reason == "accuracy-confirmed");
    // Exact comparison works because the fourth value is a number in each row; a NaN would not
    // equal itself.
    EXPECT_EQ(accuracy.signal_overlap, c.so);
    EXPECT_EQ(accuracy.effective_coverage, 0.4);
    const DenseEvidence balanced = dense::decide(c.gc, c.eo, c.rs, c.so, 0.4, Mode::kBalanced);
    EXPECT_EQ(balanced.reason, c.balanced) << c.gc << " " << c.so;
    EXPECT_FALSE(balanced.passed);
  }
}
