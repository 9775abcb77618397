/*
 * Pins the arithmetic and the side conditions of the search for repeated regions within one
 * picture. The first tests check overlap, padded boxes, cropping and gray deviation against
 * numbers worked out by hand; the later ones call the whole proposal step. Most pictures are
 * synthetic RGB images, encoded to PNG in memory and handed over inside an ImageItem, so a crop
 * can be decoded again and compared with its source pixels. The last test plants a known copy and
 * expects a candidate pair around it.
 */
#include "korvel/matching/internal.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unordered_set>

#include "korvel/input/loader.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

using namespace korvel;
using namespace korvel::matching;
using namespace korvel::matching::internal;

using korvel::testing::make_cloud_texture;

namespace {

// OpenCV encodes from BGR, so the channels are swapped first; otherwise red and blue would come
// back exchanged. PNG is lossless, which lets the crop test demand a pixel difference of exactly
// zero.
BytesPtr png_of(const cv::Mat& rgb) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<uchar> buffer;
  cv::imencode(".png", bgr, buffer);
  return std::make_shared<const Bytes>(buffer.begin(), buffer.end());
}

}  // namespace

TEST(InternalBoxes, IouAndPaddedBoxes) {
  // The overlap is 5 x 5 = 25 and the union 100 + 100 - 25 = 175.
  EXPECT_DOUBLE_EQ(_iou({0, 0, 10, 10}, {5, 5, 15, 15}), 25.0 / 175.0);
  // Upper edges are exclusive: boxes that merely share the line x = 10 have no common pixel.
  EXPECT_EQ(_iou({0, 0, 10, 10}, {10, 0, 20, 10}), 0.0);
  EXPECT_EQ(_iou({3, 4, 9, 9}, {3, 4, 9, 9}), 1.0);
  // An empty box scores 0 even against itself, not the NaN that 0 / 0 would give.
  EXPECT_EQ(_iou({2, 2, 2, 2}, {2, 2, 2, 2}), 0.0);
  EXPECT_EQ(_iou({9, 9, 0, 0}, {0, 0, 10, 10}), 0.0);

  // A single point still gets a margin of 10. The upper edge lies one past the floored coordinate,
  // 5 + 1 + 10 = 16 and 7 + 1 + 10 = 18; the lower edges would be negative and stop at 0.
  EXPECT_EQ(_box({{5.5f, 7.2f}}, 100, 100), (Box{0, 0, 16, 18}));
  // Padding by the larger side: 100 -> 10, 109 -> 10, 110 -> 11, 199 -> 19.
  for (const auto& [side, pad] : std::vector<std::pair<int, int>>{{100, 10}, {109, 10}, {110, 11}, {199, 19}}) {
    // The points cover exactly `side` columns, and the height of 21 is smaller, so the width sets
    // the margin. Side 110 gives 489 to 621.
    const Box b = _box({{500.0f, 500.0f}, {500.0f + side - 1, 520.0f}}, 2000, 2000);
    EXPECT_EQ(b.x1, 500 - pad) << side;
    EXPECT_EQ(b.x2, 500 + side + pad) << side;
  }
  const Box clipped = _box({{1.0f, 1.0f}, {98.5f, 99.9f}}, 100, 100);
  EXPECT_EQ(clipped, (Box{0, 0, 100, 100}));
}

TEST(InternalCrops, RegionsIdsNamesAndPixels) {
  const cv::Mat panel_pixels = make_cloud_texture(cv::Size(500, 400), 3);
  const auto panel = ImageItem(ImageItemFields{"fig-panel-2", "/data/fig.png", "fig.png · 面板 2", 4, png_of(panel_pixels),
                                               std::string("fig"), Box{400, 300, 900, 700}, PixelSize{1200, 900}});
  // The box is relative to the panel, while the region is relative to the source figure: the
  // panel's origin (400, 300) is added, so x runs from 410 to 510 and y from 320 to 520.
  const ItemPtr crop = _crop_item(panel, {10, 20, 110, 220}, 3);
  EXPECT_EQ(crop->id(), "fig-panel-2-internal-3");
  // The crop hangs under the panel's own parent, not under the panel.
  EXPECT_EQ(crop->parent_id(), std::optional<std::string>("fig"));
  EXPECT_EQ(crop->region(), (Box{410, 320, 510, 520}));
  EXPECT_EQ(crop->page(), std::optional<int>(4));
  EXPECT_EQ(crop->source_size(), (PixelSize{1200, 900}));
  EXPECT_EQ(crop->display_name(), "fig.png · 面板 2 · 内部候选区域 3 (410,320)–(510,520)");
  const cv::Mat decoded = input::open_image(*crop);
  ASSERT_EQ(decoded.size(), cv::Size(100, 200));
  EXPECT_EQ(cv::norm(decoded, panel_pixels(cv::Rect(10, 20, 100, 200)), cv::NORM_INF), 0.0);

  // A top-level unit: the region is the box, the parent is the unit itself, the
  // size is the picture's; a box reaching outside the picture is clipped.
  const auto top = ImageItem(ImageItemFields{"u", "/data/u.png", "u.png", std::nullopt, png_of(panel_pixels), std::string(""),
                                             std::nullopt, std::nullopt});
  // The empty parent id counts as no parent, so the unit's own id is used. Clipping to 500 x 400
  // leaves a 50 x 50 corner.
  const ItemPtr edge = _crop_item(top, {450, 350, 520, 420}, 1);
  EXPECT_EQ(edge->parent_id(), std::optional<std::string>("u"));
  EXPECT_EQ(edge->region(), (Box{450, 350, 500, 400}));
  EXPECT_EQ(edge->source_size(), (PixelSize{500, 400}));
  // Nothing remains of this box after clipping, which is an error rather than an empty crop.
  EXPECT_THROW(_crop_item(top, {600, 500, 700, 600}, 1), std::invalid_argument);

  // Candidates compare without their crop bytes.
  const ItemPtr& a = crop;
  auto b = std::make_shared<const ImageItem>(crop->with([](ImageItemFields& f) { f.image_bytes = nullptr; }));
  InternalCandidate x{a, a, 0.4, "same-image-self-geometry"}, y{b, b, 0.4, "same-image-self-geometry"};
  EXPECT_EQ(x, y);
  // Equal candidates must hash alike, or a hash set would keep both.
  EXPECT_EQ(std::hash<InternalCandidate>{}(x), std::hash<InternalCandidate>{}(y));
}

TEST(InternalCandidates, FlatnessGateIsExactAtTheLimit) {
  // 120 +/- 60 on 500 pixels each of 100000: the deviation is exactly 6.
  cv::Mat gray(250, 400, CV_8U, cv::Scalar(120));
  // One row of 100000 pixels makes the counts exact. The two groups cancel in the mean, which
  // stays 120, and the variance is 1000 x 3600 / 100000 = 36.
  gray.reshape(1, 1).colRange(0, 500).setTo(180);
  gray.reshape(1, 1).colRange(500, 1000).setTo(60);
  EXPECT_EQ(_gray_deviation(gray), 6.0);
}

TEST(InternalCandidates, GuardsComeBeforeOpening) {
  const ImageItem missing("m", "/nowhere/missing.png", "missing.png");
  EXPECT_TRUE(propose_internal_candidates(missing, static_cast<Mode>(2)).empty());
  EXPECT_TRUE(propose_internal_candidates(missing, Mode::kAccuracy, 0).empty());
  EXPECT_TRUE(propose_internal_candidates(missing, Mode::kBalanced, -1).empty());
  // With valid arguments the missing file does raise an error, which proves that the three calls
  // above returned before opening it.
  EXPECT_ANY_THROW(propose_internal_candidates(missing, Mode::kAccuracy));

  const auto small = ImageItem(ImageItemFields{"s", "/d/s.png", "s.png", std::nullopt, png_of(make_cloud_texture(cv::Size(400, 179), 5)),
                                               std::nullopt, std::nullopt, std::nullopt});
  EXPECT_TRUE(propose_internal_candidates(small).empty());
  const auto flat = ImageItem(ImageItemFields{"f", "/d/f.png", "f.png", std::nullopt,
                                              png_of(cv::Mat(300, 300, CV_8UC3, cv::Scalar::all(128))), std::nullopt,
                                              std::nullopt, std::nullopt});
  EXPECT_TRUE(propose_internal_candidates(flat).empty());
}

TEST(InternalCandidates, RotatedScaledCopyMoveIsProposed) {
  cv::Mat rgb = make_cloud_texture(cv::Size(640, 480), 17);
  // Copy a 160 x 160 patch, rotated by 20 degrees and scaled by 1.1, to the right.
  const cv::Mat patch = rgb(cv::Rect(60, 120, 160, 160)).clone();
  // Turning about the patch centre keeps the content in place within its 160 x 160 frame.
  const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(80, 80), 20, 1.1);
  cv::Mat warped;
  cv::warpAffine(patch, warped, rotation, patch.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  cv::Mat circle = cv::Mat::zeros(160, 160, CV_8U);
  // Only a disc of radius 70 is pasted, so the square outline of the patch leaves no edges in the
  // picture.
  cv::circle(circle, {80, 80}, 70, 1, -1);
  warped.copyTo(rgb(cv::Rect(400, 140, 160, 160)), circle);

  const auto item = ImageItem(ImageItemFields{"img", "/data/img.png", "img.png", std::nullopt, png_of(rgb),
                                              std::nullopt, std::nullopt, std::nullopt});
  const auto candidates = propose_internal_candidates(item, Mode::kAccuracy);
  ASSERT_FALSE(candidates.empty());
  const InternalCandidate& first = candidates.front();
  EXPECT_EQ(first.reason, "same-image-self-geometry");
  EXPECT_EQ(first.a->id(), "img-internal-1");
  EXPECT_EQ(first.b->id(), "img-internal-2");
  EXPECT_EQ(first.a->parent_id(), std::optional<std::string>("img"));
  EXPECT_EQ(first.b->parent_id(), first.a->parent_id());
  EXPECT_NE(first.a->display_name().find("内部候选区域 1"), std::string::npos);
  EXPECT_GT(first.coarse_score, 0.0);
  EXPECT_LE(first.coarse_score, 1.0);
  // The crops lie around the original and the copy.
  const auto centre_x = [](const Box& b) { return (b.x1 + b.x2) / 2; };
  // The original is centred at x = 140 and the copy at x = 480, on either side of the middle of
  // the 640-pixel width. This also fixes the order within the pair: `a` is the left one.
  EXPECT_LT(centre_x(*first.a->region()), 320);
  EXPECT_GT(centre_x(*first.b->region()), 320);

  EXPECT_EQ(propose_internal_candidates(item, Mode::kAccuracy, 1).size(), 1u);
  // Repeated calls give the same result.
  const auto again = propose_internal_candidates(item, Mode::kAccuracy);
  ASSERT_EQ(again.size(), candidates.size());
  for (std::size_t k = 0; k < again.size(); ++k) EXPECT_EQ(again[k], candidates[k]);
  EXPECT_EQ(detect_internal(item, 0.1, true).size(), candidates.size());
}
