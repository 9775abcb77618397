#include "korvel/matching/channel_texture.hpp"
#include "korvel/matching/session_caches.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

using korvel::matching::TextureRegistration;
using korvel::matching::verify_channel_texture;
namespace texture = korvel::matching::channel_texture;

namespace {

// A dark micrograph-like texture: blurred noise scaled to 0..40.
cv::Mat texture_canvas(cv::Size size, int seed) {
  cv::RNG rng(seed);
  cv::Mat noise(size, CV_32F);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  cv::normalize(noise, noise, 0.0, 40.0, cv::NORM_MINMAX);
  cv::Mat canvas;
  noise.convertTo(canvas, CV_8U);
  return canvas;
}

// The part `crop` of a gray canvas shown in one colour channel of a black picture.
cv::Mat in_channel(const cv::Mat& canvas, cv::Rect crop, int channel) {
  cv::Mat rgb(crop.size(), CV_8UC3, cv::Scalar::all(0));
  cv::insertChannel(canvas(crop).clone(), rgb, channel);
  return rgb;
}

}  // namespace

TEST(TextureTiles, SideAndPositions) {
  EXPECT_EQ(texture::_tile_side(152, 400), 64);
  EXPECT_EQ(texture::_tile_side(300, 154), 65);
  EXPECT_EQ(texture::_tile_side(320, 320), 134);
  EXPECT_EQ(texture::_tile_side(100, 100), 64);
  struct Case {
    int extent, side;
    std::vector<int> starts;
  };
  for (const Case& c : {Case{320, 134, {33, 93, 153}}, Case{65, 64, {0, 1}}, Case{64, 64, {0}},
                        Case{100, 64, {6, 18, 30}}}) {
    EXPECT_EQ(texture::_tile_starts(c.extent, c.side), c.starts) << c.extent;
  }
}

TEST(TextureTiles, SupportShareIsExactAtTheGate) {
  // A window holding exactly 97 % usable pixels must not fall below 0.97, and a
  // fully usable one gives exactly 1; one pixel fewer is below the gate.
  for (const int side : {70, 80, 90, 100, 110}) {
    const int pixels = side * side;
    const int holes = pixels - pixels * 97 / 100;
    for (const int extra : {0, 1}) {
      cv::Mat valid(side + 5, side + 2, CV_8UC1, cv::Scalar(1));
      for (int i = 0; i < holes + extra; ++i) valid.at<std::uint8_t>(i / side, i % side) = 0;
      const cv::Mat share = texture::_support_share(valid, side);
      ASSERT_EQ(share.size(), cv::Size(3, 6));
      ASSERT_EQ(share.type(), CV_32FC1);
      if (extra == 0) {
        EXPECT_EQ(share.at<float>(0, 0), 0.97f) << side;
      } else {
        EXPECT_LT(share.at<float>(0, 0), 0.97f) << side;
      }
      EXPECT_EQ(share.at<float>(5, 0), 1.0f) << side;
    }
  }
}

TEST(TextureTiles, GuardedCorrelation) {
  cv::Mat ramp(8, 8, CV_32F);
  for (int i = 0; i < 64; ++i) ramp.at<float>(i / 8, i % 8) = static_cast<float>((i * 37) % 11);
  const cv::Mat flat(8, 8, CV_32F, cv::Scalar(5.0));
  cv::Mat nearly_flat = flat.clone();
  nearly_flat.at<float>(0, 0) = 5.2f;  // population deviation about 0.025
  EXPECT_NEAR(texture::_corr(ramp, ramp * 2.0 + 3.0), 1.0, 1e-9);
  EXPECT_NEAR(texture::_corr(ramp, -ramp), -1.0, 1e-9);
  EXPECT_EQ(texture::_corr(ramp, flat), 0.0);
  EXPECT_EQ(texture::_corr(nearly_flat, ramp), 0.0);
  // A sub-image view is read as its own elements.
  const cv::Mat wide = cv::repeat(ramp, 1, 2);
  EXPECT_NEAR(texture::_corr(wide(cv::Rect(8, 0, 8, 8)), ramp), 1.0, 1e-9);
  // Element counts that differ are refused rather than read past the end.
  EXPECT_EQ(texture::_corr(ramp, ramp(cv::Rect(0, 0, 8, 4))), 0.0);
}

TEST(TexturePreparation, WorkSizeAndGates) {
  struct Case {
    cv::Size size;
    bool prepared;
    double scale;
    cv::Size work;
  };
  const std::vector<Case> cases = {
      {{500, 119}, false, 0, {}},
      {{120, 120}, true, 1.0, {120, 120}},
      {{640, 125}, true, 0.5, {320, 62}},
      {{1000, 750}, true, 0.32, {320, 240}},
      {{76800, 120}, false, 0, {}},  // the work height would round to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size);
    const cv::Mat rgb(c.size, CV_8UC3, cv::Scalar(10, 30, 10));
    const auto prep = texture::_prepare(rgb);
    ASSERT_EQ(prep->has_value(), c.prepared);
    if (!c.prepared) continue;
    EXPECT_DOUBLE_EQ((*prep)->scale, c.scale);
    EXPECT_EQ((*prep)->plane.size(), c.work);
    EXPECT_EQ((*prep)->valid.size(), c.work);
    EXPECT_EQ((*prep)->plane.type(), CV_32FC1);
    EXPECT_EQ((*prep)->channel, 1);
  }
  // The 5 % margin of a 120 x 120 work image is 6 pixels.
  const auto small = texture::_prepare(cv::Mat(120, 120, CV_8UC3, cv::Scalar(10, 30, 10)));
  EXPECT_EQ((*small)->valid.at<std::uint8_t>(60, 5), 0);
  EXPECT_EQ((*small)->valid.at<std::uint8_t>(60, 6), 1);
  EXPECT_EQ((*small)->valid.at<std::uint8_t>(113, 60), 1);
  EXPECT_EQ((*small)->valid.at<std::uint8_t>(114, 60), 0);

  // Darkness: a median of 45 passes, 45.5 does not. A grey picture picks red.
  cv::Mat dark45(120, 120, CV_8UC3, cv::Scalar::all(45));
  const auto grey = texture::_prepare(dark45);
  ASSERT_TRUE(*grey);
  EXPECT_EQ((*grey)->channel, 0);
  cv::Mat dark455 = dark45.clone();
  dark455.rowRange(0, 60).setTo(cv::Scalar::all(46));
  EXPECT_FALSE(*texture::_prepare(dark455));
}

TEST(TexturePreparation, LongBrightLinesAreNotTexture) {
  cv::Mat rgb = in_channel(texture_canvas({200, 200}, 3), {0, 0, 200, 200}, 1);
  const auto plain = texture::_prepare(rgb);
  ASSERT_TRUE(*plain);
  rgb.rowRange(100, 102).setTo(cv::Scalar::all(255));  // a 2-pixel rule across the picture
  const auto ruled = texture::_prepare(rgb);
  ASSERT_TRUE(*ruled);
  for (int row = 97; row <= 104; ++row) EXPECT_EQ(cv::countNonZero((*ruled)->valid.row(row)), 0) << row;
  // Away from the rule the mask is unchanged.
  for (int row : {20, 60, 140, 180})
    EXPECT_EQ(cv::countNonZero((*ruled)->valid.row(row) != (*plain)->valid.row(row)), 0) << row;
  // The plane keeps the rule's pixels.
  EXPECT_GT((*ruled)->plane.at<float>(100, 100), 150.0f);

  // A rule every 8 rows leaves too little usable area.
  for (int row = 4; row < 200; row += 8) rgb.row(row).setTo(cv::Scalar::all(255));
  EXPECT_FALSE(*texture::_prepare(rgb));
}

TEST(TexturePreparation, ALineIsAsLongAsAQuarterOfTheSideAlongIt) {
  // 300 wide and 120 high (no reduction): a horizontal rule needs 75 pixels, so
  // one of 60 stays texture and one of 80 is removed with its margin. (The
  // sparse-object planes would take 30 from the height and remove both.)
  const cv::Mat canvas = in_channel(texture_canvas({300, 120}, 5), {0, 0, 300, 120}, 1);
  for (const auto& [length, removed] : {std::pair{60, false}, std::pair{80, true}}) {
    cv::Mat rgb = canvas.clone();
    rgb(cv::Rect(100, 60, length, 2)).setTo(cv::Scalar::all(255));
    const auto prepared = texture::_prepare(rgb);
    ASSERT_TRUE(*prepared) << length;
    EXPECT_EQ((*prepared)->valid.at<std::uint8_t>(61, 130) == 0, removed) << length;
    EXPECT_EQ((*prepared)->valid.at<std::uint8_t>(57, 130) == 0, removed) << length;
  }
}

TEST(TexturePreparation, SharedByContent) {
  const cv::Mat rgb = in_channel(texture_canvas({150, 140}, 4), {0, 0, 150, 140}, 2);
  korvel::matching::ChannelMemos memos;
  const auto first = texture::_prepare(rgb, &memos);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->channel, 2);
  EXPECT_EQ(texture::_prepare(rgb.clone(), &memos), first);
  cv::Mat framed(160, 170, CV_8UC3, cv::Scalar::all(99));
  rgb.copyTo(framed(cv::Rect(5, 7, 150, 140)));
  EXPECT_EQ(texture::_prepare(framed(cv::Rect(5, 7, 150, 140)), &memos), first);
  // Without the session's memos nothing is shared (or kept).
  EXPECT_NE(texture::_prepare(rgb), first);
}

TEST(ChannelTexture, ChannelSwapRegistersByTiles) {
  const cv::Mat canvas = texture_canvas({240, 240}, 7);
  const cv::Mat green = in_channel(canvas, {10, 10, 200, 200}, 1);
  const cv::Mat red = in_channel(canvas, {7, 8, 200, 200}, 0);  // content moved by (3, 2)
  const auto found = verify_channel_texture(green, red);
  ASSERT_TRUE(found);
  const TextureRegistration& r = *found;
  EXPECT_EQ(r.channel_a, 1);
  EXPECT_EQ(r.channel_b, 0);
  EXPECT_GE(r.correlation, 0.91);
  EXPECT_LE(r.correlation, 1.0 + 1e-6);
  EXPECT_GE(r.gradient, 0.8);
  EXPECT_GE(r.tiles, 6);
  EXPECT_LE(r.tiles, 9);
  EXPECT_GE(r.peak_margin, 0.07);
  EXPECT_NEAR(r.coverage, 84.0 * 84.0 / (200.0 * 200.0), 1e-12);
  EXPECT_EQ(r.box_a.width(), 84);
  EXPECT_EQ(r.box_b.x1 - r.box_a.x1, 3);
  EXPECT_EQ(r.box_b.y1 - r.box_a.y1, 2);

  // The other way round the roles swap.
  const auto back = verify_channel_texture(red, green);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channel_a, 0);
  EXPECT_EQ(back->channel_b, 1);
}

TEST(ChannelTexture, RefusesSameChannelOtherTextureAndSizeWindow) {
  const cv::Mat canvas = texture_canvas({240, 240}, 7);
  const cv::Mat green = in_channel(canvas, {10, 10, 200, 200}, 1);
  EXPECT_FALSE(verify_channel_texture(green, green));
  EXPECT_FALSE(verify_channel_texture(green, in_channel(canvas, {7, 8, 200, 200}, 1)));
  EXPECT_FALSE(verify_channel_texture(green, in_channel(texture_canvas({240, 240}, 8), {10, 10, 200, 200}, 0)));

  // Width ratio: 170 / 200 is exactly the excluded bound, 172 / 200 is inside.
  const cv::Mat red = in_channel(canvas, {0, 10, 200, 200}, 0);
  for (const auto& [width, found] : {std::pair{170, false}, std::pair{172, true}}) {
    const cv::Mat narrow = in_channel(canvas, {20, 10, width, 200}, 1);
    EXPECT_EQ(verify_channel_texture(narrow, red).has_value(), found) << width;
  }

  // Work planes 60 and 65 rows high: the 64-pixel tile fits the plane of `b`
  // but not that of `a`, which gives nothing rather than a tile outside it.
  const cv::Mat long_canvas = texture_canvas({640, 130}, 9);
  const cv::Mat low = in_channel(long_canvas, {0, 0, 640, 120}, 1);
  const cv::Mat high = in_channel(long_canvas, {0, 0, 640, 130}, 0);
  ASSERT_EQ((*texture::_prepare(low))->plane.rows, 60);
  ASSERT_EQ((*texture::_prepare(high))->plane.rows, 65);
  EXPECT_FALSE(verify_channel_texture(low, high));
}

TEST(ChannelTexture, BoxesAreScaledBackToThePictures) {
  // 400 x 400 pictures work at 320 x 320 (scale 0.8): tiles of 134 work pixels
  // are 167 or 168 picture pixels wide, and the shift is found in picture pixels.
  const cv::Mat canvas = texture_canvas({480, 480}, 7);
  const cv::Mat green = in_channel(canvas, {20, 20, 400, 400}, 1);
  const cv::Mat red = in_channel(canvas, {12, 14, 400, 400}, 0);  // content moved by (8, 6)
  const auto found = verify_channel_texture(green, red);
  ASSERT_TRUE(found);
  EXPECT_NEAR(found->box_a.width(), 167.5, 0.5);
  EXPECT_NEAR(found->box_b.height(), 167.5, 0.5);
  EXPECT_NEAR(found->box_b.x1 - found->box_a.x1, 8, 1.5);
  EXPECT_NEAR(found->box_b.y1 - found->box_a.y1, 6, 1.5);
  EXPECT_NEAR(found->coverage, 134.0 * 134.0 / (320.0 * 320.0), 1e-12);
  EXPECT_TRUE(found->box_a.x2 <= 400 && found->box_b.y2 <= 400);
}
