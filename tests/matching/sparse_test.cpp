#include "korvel/matching/sparse.hpp"
#include "korvel/matching/session_caches.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include <opencv2/imgproc.hpp>

using korvel::Box;
using korvel::matching::phase_neighbor_pairs;
using korvel::matching::recall_planes;
using korvel::matching::recall_score;
using korvel::matching::RecallPlanes;
using korvel::matching::SparseRegistration;
using korvel::matching::verify_sparse_channels;
namespace sparse = korvel::matching::sparse;

namespace {

struct Dot {
  double fx, fy;  // centre as a share of the width and height
  int radius;
};

const std::vector<Dot> kLayout = {{0.2, 0.25, 5}, {0.7, 0.2, 8},  {0.45, 0.5, 4},
                                  {0.25, 0.75, 7}, {0.75, 0.7, 6}, {0.55, 0.85, 9}};
const std::vector<Dot> kOtherLayout = {{0.3, 0.4, 6}, {0.8, 0.45, 5}, {0.15, 0.6, 8},
                                       {0.6, 0.3, 7}, {0.4, 0.8, 4},  {0.85, 0.85, 6}};

// A dark "fluorescence" crop: bright blurred dots in one colour on a dark background.
cv::Mat dots_picture(cv::Size size, const std::vector<Dot>& dots, cv::Point shift = {0, 0},
                     cv::Scalar colour = {0, 200, 0}, cv::Scalar background = {0, 0, 0}) {
  cv::Mat rgb(size, CV_8UC3, background);
  for (const Dot& d : dots) {
    const cv::Point centre(static_cast<int>(d.fx * size.width) + shift.x, static_cast<int>(d.fy * size.height) + shift.y);
    cv::circle(rgb, centre, d.radius, colour, cv::FILLED, cv::LINE_8);
  }
  cv::GaussianBlur(rgb, rgb, cv::Size(0, 0), 1.0);
  return rgb;
}

bool inside(const Box& box, const cv::Mat& picture) {
  return 0 <= box.x1 && box.x1 < box.x2 && box.x2 <= picture.cols && 0 <= box.y1 && box.y1 < box.y2 &&
         box.y2 <= picture.rows;
}

SparseRegistration reg(int channel, int objects, double correlation) {
  SparseRegistration r;
  r.channel = channel;
  r.objects = objects;
  r.correlation = correlation;
  return r;
}

}  // namespace

TEST(SparseCorrelation, GuardsAndRange) {
  std::vector<double> ramp(20), rising(20), falling(20), flat(20, 3.0);
  for (int i = 0; i < 20; ++i) {
    ramp[i] = 0.1 * i;
    rising[i] = 3.0 * ramp[i] + 7.0;
    falling[i] = -2.0 * ramp[i];
  }
  const std::vector<double> short_ramp(ramp.begin(), ramp.begin() + 19);
  EXPECT_EQ(sparse::_correlation(short_ramp, short_ramp), 0.0);  // 19 samples
  EXPECT_EQ(sparse::_correlation(ramp, flat), 0.0);
  EXPECT_EQ(sparse::_correlation(flat, ramp), 0.0);
  const double up = sparse::_correlation(ramp, rising);
  const double down = sparse::_correlation(ramp, falling);
  EXPECT_NEAR(up, 1.0, 1e-12);
  EXPECT_LE(up, 1.0);
  EXPECT_NEAR(down, -1.0, 1e-12);
  EXPECT_GE(down, -1.0);
  // Lengths that differ are refused rather than read past the shorter one.
  EXPECT_EQ(sparse::_correlation(ramp, short_ramp), 0.0);
}

TEST(SparseRanking, MoreObjectsFirstThenCorrelationThenChannelOrder) {
  struct Case {
    std::vector<SparseRegistration> found;
    int channel;
  };
  const std::vector<Case> cases = {
      {{reg(0, 3, 0.99), reg(1, 4, 0.90)}, 1},
      {{reg(0, 4, 0.99), reg(2, 5, 0.94)}, 2},
      {{reg(0, 4, 0.95), reg(1, 4, 0.97), reg(2, 4, 0.96)}, 1},
      {{reg(0, 4, 0.95), reg(2, 4, 0.95)}, 0},
  };
  for (const Case& c : cases) {
    const auto best = sparse::_best_registration(c.found);
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0].channel, c.channel);
  }
  EXPECT_TRUE(sparse::_best_registration({}).empty());
}

TEST(SparsePlanes, GreyGateAndPlaneRange) {
  // Greyish content carries no signal: chroma 11 is zeroed, chroma 12 is kept.
  for (int chroma : {11, 12}) {
    cv::Mat rgb(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    rgb(cv::Rect(20, 20, 30, 30)).setTo(cv::Scalar(40, 40 + chroma, 40));
    const auto planes = sparse::_prepare(rgb, 1);
    EXPECT_EQ(planes->has_value(), chroma == 12) << chroma;
  }
  const cv::Mat grey(120, 120, CV_8UC3, cv::Scalar(30, 30, 30));
  for (int c = 0; c < 3; ++c) EXPECT_FALSE(*sparse::_prepare(grey, c));

  const cv::Mat rgb = dots_picture({200, 200}, kLayout);
  korvel::matching::ChannelMemos memos;
  const auto planes = sparse::_prepare(rgb, 1, &memos);
  ASSERT_TRUE(*planes);
  const cv::Mat& plane = (*planes)->plane;
  const cv::Mat& valid = (*planes)->valid;
  double lo = 0, hi = 0;
  cv::minMaxLoc(plane, &lo, &hi);
  EXPECT_GE(lo, 0.0);
  EXPECT_LE(hi, 1.0);
  EXPECT_GT(hi, 0.5);
  EXPECT_EQ(cv::countNonZero((plane != 0) & (valid == 0)), 0);
  // The margin frame is never valid.
  EXPECT_EQ(cv::countNonZero(valid.row(0)), 0);
  EXPECT_EQ(cv::countNonZero(valid.col(199)), 0);
  // A channel without objects has nothing to offer.
  EXPECT_FALSE(*sparse::_prepare(rgb, 0));
  // Equal pixels in another array: the same shared result from the memos.
  EXPECT_EQ(sparse::_prepare(rgb.clone(), 1, &memos), planes);
  EXPECT_NE(sparse::_prepare(rgb.clone(), 1), planes);
}

TEST(SparsePlanes, RowsOfColouredGlyphsAreText) {
  // A large dot sets the 99th percentile (150); the glyphs are dim in 8-bit
  // terms (55) but bright in the normalised plane.
  for (int glyphs : {2, 3}) {
    cv::Mat rgb(200, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::circle(rgb, {140, 140}, 20, cv::Scalar(0, 150, 0), cv::FILLED);
    for (int g = 0; g < glyphs; ++g) rgb(cv::Rect(40 + 11 * g, 50, 8, 8)).setTo(cv::Scalar(0, 55, 0));
    const auto planes = sparse::_prepare(rgb, 1);
    ASSERT_TRUE(*planes);
    const cv::Mat& valid = (*planes)->valid;
    const bool text = glyphs == 3;
    EXPECT_EQ(valid.at<std::uint8_t>(54, 44) == 0, text) << glyphs;
    // The text box reaches 3 pixels beyond the dilated group (6 left of the first glyph).
    EXPECT_EQ(valid.at<std::uint8_t>(54, 34) == 0, text) << glyphs;
    EXPECT_EQ(valid.at<std::uint8_t>(54, 33), 1) << glyphs;
  }
}

TEST(SparsePlanes, LineRunElementsTakeTheirLengthFromTheOtherSide) {
  // In a crop 100 high and 400 wide a horizontal run of 25 is a line, a
  // vertical run needs 100. Dim bars (55) stay out of the annotation ink.
  cv::Mat rgb(100, 400, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::circle(rgb, {300, 50}, 20, cv::Scalar(0, 150, 0), cv::FILLED);
  rgb(cv::Rect(40, 30, 26, 2)).setTo(cv::Scalar(0, 55, 0));
  rgb(cv::Rect(150, 15, 2, 70)).setTo(cv::Scalar(0, 55, 0));
  const auto planes = sparse::_prepare(rgb, 1);
  ASSERT_TRUE(*planes);
  const cv::Mat& valid = (*planes)->valid;
  EXPECT_EQ(valid.at<std::uint8_t>(30, 50), 0);
  EXPECT_EQ(valid.at<std::uint8_t>(27, 50), 0);  // widened by 3
  EXPECT_EQ(valid.at<std::uint8_t>(26, 50), 1);
  EXPECT_EQ(valid.at<std::uint8_t>(50, 150), 1);
  EXPECT_GT((*planes)->plane.at<float>(50, 150), 0.2f);
}

TEST(SparsePlanes, PlateauAtTheNormalisingPercentileIsExactlyOne) {
  // A flat green square covers 4 % of the crop, so the 99th percentile of the
  // smoothed plane is the square's own level, and dividing by it gives exactly
  // 1 (multiplying by a rounded reciprocal gives 0.99999994 for 41, 47 and 55).
  for (int level : {41, 47, 50, 55}) {
    cv::Mat rgb(200, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    rgb(cv::Rect(80, 80, 40, 40)).setTo(cv::Scalar(0, level, 0));
    const auto planes = sparse::_prepare(rgb, 1);
    ASSERT_TRUE(*planes) << level;
    EXPECT_EQ((*planes)->plane.at<float>(100, 100), 1.0f) << level;
  }
}

TEST(SparsePlanes, ValidShareOfExactlyAFifthPasses) {
  // 120 x 100 crop: the interior is 108 x 90 pixels. Dim green rules (too dim
  // for annotation ink, bright once normalised) clear 3 pixels on each side:
  // two columns leave 100 interior columns, ten rows leave 24 or 23 interior
  // rows, so 2400 (exactly a fifth of 12000) or 2300 pixels stay valid.
  for (const auto& [last_rule, kept_rows] : {std::pair{67, 24}, std::pair{68, 23}}) {
    cv::Mat rgb(100, 120, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int col : {6, 113}) rgb.col(col).setTo(cv::Scalar(0, 50, 0));
    for (int row = 5; row <= 61; row += 7) rgb.row(row).setTo(cv::Scalar(0, 50, 0));
    rgb.row(last_rule).setTo(cv::Scalar(0, 50, 0));
    const auto planes = sparse::_prepare(rgb, 1);
    SCOPED_TRACE(kept_rows);
    ASSERT_EQ(planes->has_value(), kept_rows == 24);
    if (*planes) {
      EXPECT_EQ(cv::countNonZero((*planes)->valid), 2400);
    }
  }
}

TEST(SparseSignal, StaysInsideValid) {
  cv::Mat plane(50, 50, CV_32F);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 50; ++x) plane.at<float>(y, x) = (x > 25) ? 0.9f : 0.05f;
  cv::Mat valid = cv::Mat::ones(50, 50, CV_8U);
  valid(cv::Rect(40, 0, 10, 50)).setTo(0);
  const cv::Mat signal = sparse::_signal(plane, valid);
  EXPECT_EQ(cv::countNonZero(signal), 14 * 50);  // columns 26..39
  EXPECT_EQ(cv::countNonZero(signal & (valid == 0)), 0);
  double hi = 0;
  cv::minMaxLoc(signal, nullptr, &hi);
  EXPECT_EQ(hi, 1.0);
  // No comparable pixel: no signal instead of an Otsu failure.
  EXPECT_EQ(cv::countNonZero(sparse::_signal(plane, cv::Mat::zeros(50, 50, CV_8U))), 0);
}

TEST(SparseChannels, ShiftedObjectsRegisterInTheirChannel) {
  const cv::Mat a = dots_picture({200, 200}, kLayout);
  // A shift far beyond the reach of the refinement alone needs the phase
  // correlation's estimate with the right sign.
  for (const cv::Point shift : {cv::Point(5, 3), cv::Point(-22, -15)}) {
    SCOPED_TRACE(testing::Message() << shift);
    const auto found = verify_sparse_channels(a, dots_picture({200, 200}, kLayout, shift));
    ASSERT_EQ(found.size(), 1u);
    const SparseRegistration& r = found[0];
    EXPECT_EQ(r.channel, 1);
    EXPECT_GE(r.objects, 4);
    EXPECT_GE(r.correlation, 0.93);
    EXPECT_GE(r.minimum_correlation, 0.88);
    EXPECT_GE(r.signal_iou, 0.45);
    EXPECT_GE(r.coverage, 0.04);
    EXPECT_TRUE(inside(r.box_a, a));
    EXPECT_TRUE(inside(r.box_b, a));
    // Boxes away from the picture edges move by the shift exactly (within rounding).
    EXPECT_NEAR(r.box_b.x1 - r.box_a.x1, shift.x, 1);
    EXPECT_NEAR(r.box_b.y1 - r.box_a.y1, shift.y, 1);
    // The box holds every dot of the layout.
    EXPECT_LE(r.box_a.x1, 0.2 * 200 - 5);
    EXPECT_GE(r.box_a.y2, 0.85 * 200 + 9);
  }
  const cv::Point shift(5, 3);
  const cv::Mat b = dots_picture({200, 200}, kLayout, shift);

  // Red dots register in channel 0.
  const auto red = verify_sparse_channels(dots_picture({200, 200}, kLayout, {0, 0}, {200, 0, 0}),
                                          dots_picture({200, 200}, kLayout, shift, {200, 0, 0}));
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(red[0].channel, 0);

  // Yellow dots against green ones: red has no plane in `b` and is skipped,
  // green still registers.
  const auto mixed = verify_sparse_channels(dots_picture({200, 200}, kLayout, {0, 0}, {200, 200, 0}), b);
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].channel, 1);
}

TEST(SparseChannels, BoxesFollowTheirPicturesInBothDirections) {
  // `small` is the scene at a third of the size: its dots are too small to
  // count at its own work size, so small -> big fails and big -> small decides.
  std::vector<Dot> layout = kLayout;
  for (std::size_t k = 0; k < layout.size(); ++k) layout[k].radius = 4 + static_cast<int>(k % 3);
  const cv::Mat big = dots_picture({240, 240}, layout);
  cv::Mat small;
  cv::resize(big, small, cv::Size(80, 80), 0, 0, cv::INTER_AREA);
  ASSERT_TRUE(sparse::_verify_one_direction(small, big).empty());
  for (const auto& [first, second] : {std::pair{small, big}, std::pair{big, small}}) {
    SCOPED_TRACE(first.cols);
    const auto found = verify_sparse_channels(first, second);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(inside(found[0].box_a, first));
    EXPECT_TRUE(inside(found[0].box_b, second));
    const double ratio = static_cast<double>(second.cols) / first.cols;
    EXPECT_NEAR(found[0].box_b.x2, found[0].box_a.x2 * ratio, 4.0);
    EXPECT_NEAR(found[0].box_b.y1, found[0].box_a.y1 * ratio, 4.0);
  }
}

TEST(SparseChannels, LargePicturesWorkAtHalfSizeAndBoxesScaleBack) {
  // 1024 x 768 works at 512 x 384; `b`, the same scene shifted by (10, 6) and
  // shown at 800 x 600, is resized to that work size too.
  std::vector<Dot> layout = kLayout;
  for (Dot& d : layout) d.radius *= 4;  // objects must cover over 1 % of the picture
  const cv::Mat a = dots_picture({1024, 768}, layout);
  cv::Mat b;
  cv::resize(dots_picture({1024, 768}, layout, {10, 6}), b, cv::Size(800, 600), 0, 0, cv::INTER_AREA);
  const auto found = verify_sparse_channels(a, b);
  ASSERT_EQ(found.size(), 1u);
  const Box& box_a = found[0].box_a;
  const Box& box_b = found[0].box_b;
  // Every dot lies in box_a, whose padding is 6 work pixels (12 picture pixels).
  int left = 1024, right = 0, top = 768, bottom = 0;
  for (const Dot& d : layout) {
    left = std::min(left, static_cast<int>(d.fx * 1024) - d.radius);
    right = std::max(right, static_cast<int>(d.fx * 1024) + d.radius);
    top = std::min(top, static_cast<int>(d.fy * 768) - d.radius);
    bottom = std::max(bottom, static_cast<int>(d.fy * 768) + d.radius);
  }
  EXPECT_NEAR(box_a.x1, left - 12, 6);
  EXPECT_NEAR(box_a.x2, right + 12, 6);
  EXPECT_NEAR(box_a.y1, top - 12, 6);
  EXPECT_NEAR(box_a.y2, bottom + 12, 6);
  // box_b is box_a moved by the shift, in the pixels of the smaller `b`.
  const double k = 800.0 / 1024.0;
  EXPECT_NEAR(box_b.x1, (box_a.x1 + 10) * k, 3);
  EXPECT_NEAR(box_b.y2, (box_a.y2 + 6) * k, 3);
  EXPECT_TRUE(inside(box_b, b));
}

TEST(SparseChannels, RejectsDifferentScenesAndRegularPatterns) {
  const cv::Mat a = dots_picture({200, 200}, kLayout);
  EXPECT_TRUE(verify_sparse_channels(a, dots_picture({200, 200}, kOtherLayout)).empty());
  // The same dots in another channel are not the same channel's objects.
  EXPECT_TRUE(verify_sparse_channels(a, dots_picture({200, 200}, kLayout, {2, 2}, {200, 0, 0})).empty());

  // A grid of identical dots aligns everywhere but proves nothing.
  std::vector<Dot> grid;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) grid.push_back({0.25 + 0.25 * c, 0.25 + 0.25 * r, 6});
  EXPECT_TRUE(verify_sparse_channels(dots_picture({200, 200}, grid), dots_picture({200, 200}, grid, {4, 2})).empty());
}

TEST(SparseChannels, SizeAndDarknessGates) {
  struct Case {
    cv::Size size;
    double background;
    bool registers;
  };
  for (const Case& c : {Case{{160, 80}, 0, true}, Case{{160, 79}, 0, false}, Case{{200, 200}, 45, true},
                        Case{{200, 200}, 46, false}}) {
    SCOPED_TRACE(testing::Message() << c.size << " background " << c.background);
    const cv::Scalar bg(c.background, c.background, c.background);
    const cv::Mat a = dots_picture(c.size, kLayout, {0, 0}, {c.background, 200, c.background}, bg);
    const cv::Mat b = dots_picture(c.size, kLayout, {3, 2}, {c.background, 200, c.background}, bg);
    EXPECT_EQ(verify_sparse_channels(a, b).size(), c.registers ? 1u : 0u);
  }
}

TEST(SparseChannels, AspectGateIsStrict) {
  // `b` is the scene of `a` (200 x 160) stretched to 200 x `rows`: the ratio of
  // aspect ratios is exactly 1.25 (0.8 the other way round) for 200 rows.
  const cv::Mat a = dots_picture({200, 160}, kLayout);
  for (const auto& [rows, registers] : {std::pair{200, false}, std::pair{199, true}}) {
    cv::Mat b;
    cv::resize(dots_picture({200, 160}, kLayout, {3, 2}), b, cv::Size(200, rows), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(verify_sparse_channels(a, b).size(), registers ? 1u : 0u) << rows;
  }
}

TEST(SparseChannels, ElongatedPictureIsRefusedQuietly) {
  // 512 / 60000 * 80 rounds the work height to 1, 512 / 120000 * 80 to 0.
  const cv::Mat wide(80, 120000, CV_8UC3, cv::Scalar(0, 0, 0));
  EXPECT_TRUE(verify_sparse_channels(wide, wide).empty());
}

TEST(ColourRecall, PlanesOfColouredSignal) {
  const cv::Mat red = dots_picture({120, 100}, kLayout, {0, 0}, {200, 0, 0});
  const RecallPlanes planes = recall_planes(red);
  ASSERT_EQ(planes.size(), 1u);
  ASSERT_EQ(planes.begin()->first, 0);
  const cv::Mat& plane = planes.begin()->second;
  EXPECT_EQ(plane.size(), cv::Size(96, 96));
  EXPECT_EQ(plane.type(), CV_32FC1);
  double hi = 0;
  cv::minMaxLoc(plane, nullptr, &hi);
  EXPECT_GT(hi, 8.0);

  const cv::Mat grey(100, 100, CV_8UC3, cv::Scalar(20, 20, 20));
  EXPECT_TRUE(recall_planes(grey).empty());
  EXPECT_TRUE(recall_planes(dots_picture({120, 79}, kLayout, {0, 0}, {200, 0, 0})).empty());
  EXPECT_EQ(recall_planes(dots_picture({120, 80}, kLayout, {0, 0}, {200, 0, 0})).size(), 1u);
  EXPECT_TRUE(recall_planes(dots_picture({120, 100}, kLayout, {0, 0}, {200, 46, 46}, {46, 46, 46})).empty());
}

TEST(ColourRecall, ScoreCountsOnlyNearPeaks) {
  cv::RNG rng(11);
  cv::Mat base(96, 96, CV_32F);
  rng.fill(base, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::GaussianBlur(base, base, cv::Size(0, 0), 2.0);
  auto moved = [&](int dx) {
    cv::Mat out;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, 0);
    cv::warpAffine(base, out, m, base.size(), cv::INTER_NEAREST, cv::BORDER_WRAP);
    return out;
  };
  const RecallPlanes first = {{1, base}};
  EXPECT_GT(recall_score(first, {{0, moved(10)}}), 0.5);
  EXPECT_EQ(recall_score(first, {{0, moved(40)}}), 0.0);
  EXPECT_EQ(recall_score(first, {}), 0.0);
  EXPECT_EQ(recall_score({}, first), 0.0);
}

TEST(ColourRecall, NeighbourPairs) {
  EXPECT_TRUE(phase_neighbor_pairs({}).empty());
  std::vector<RecallPlanes> maps(40);
  auto all = phase_neighbor_pairs(maps);
  ASSERT_EQ(all.size(), 780u);
  EXPECT_EQ(all.front(), std::make_pair(0, 1));
  EXPECT_EQ(all[39], std::make_pair(1, 2));
  EXPECT_EQ(all.back(), std::make_pair(38, 39));

  // 42 pictures in 21 twins: each picture's nearest neighbour is its twin.
  cv::RNG rng(5);
  maps.clear();
  for (int k = 0; k < 21; ++k) {
    cv::Mat plane(96, 96, CV_32F);
    rng.fill(plane, cv::RNG::UNIFORM, 0.0, 40.0);
    cv::GaussianBlur(plane, plane, cv::Size(0, 0), 1.0 + 0.3 * k);
    maps.push_back({{k % 3, plane}});
    maps.push_back({{(k + 1) % 3, plane.clone()}});
  }
  std::vector<std::pair<int, int>> expected;
  for (int k = 0; k < 21; ++k) expected.emplace_back(2 * k, 2 * k + 1);
  EXPECT_EQ(phase_neighbor_pairs(maps, 1), expected);
  EXPECT_TRUE(phase_neighbor_pairs(maps, 0).empty());

  const auto twelve = phase_neighbor_pairs(maps, 12);
  std::vector<int> partners(42, 0);
  for (const auto& [i, j] : twelve) {
    ASSERT_LT(i, j);
    ++partners[i];
    ++partners[j];
  }
  EXPECT_TRUE(std::is_sorted(twelve.begin(), twelve.end()));
  const std::set<std::pair<int, int>> unique(twelve.begin(), twelve.end());
  EXPECT_EQ(unique.size(), twelve.size());
  for (int p : partners) EXPECT_GE(p, 12);
}
