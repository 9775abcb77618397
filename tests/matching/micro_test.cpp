/*
 * Plants pixel-exact copies in synthetic RGB pictures and checks which region pairs
 * find_micro_copies reports for them, or that it reports none. Most tests take the same path:
 * build a picture from seeded noise or a drawn scene, overwrite one rectangle with another through
 * copy_block, search it under a validity mask, and compare the boxes. Fixed seeds make the random
 * pictures repeat from run to run, so exact boxes and counts can be expected. The scenes builders
 * feed one table-driven test that sets drawn graphics against noisy textures, and the last test
 * checks the window-sum helper on its own.
 */
#include "korvel/matching/micro.hpp"
#include "korvel/matching/masks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include "support/textures.hpp"

using namespace korvel;
using namespace korvel::matching;

using korvel::testing::ones_mask;

namespace {

// Per-channel noise in 70..180: textured everywhere, never taken for ink or paper.
cv::Mat noise(int height, int width, std::uint64_t seed = 7) {
  // The same size and seed give the same picture, so two calls with equal arguments yield
  // identical but separately stored images.
  cv::Mat rgb(height, width, CV_8UC3);
  cv::RNG rng(seed);
  // The upper bound of a uniform fill is exclusive for integer pixels, hence 181 for a highest
  // value of 180.
  rng.fill(rgb, cv::RNG::UNIFORM, cv::Scalar::all(70), cv::Scalar::all(181));
  return rgb;
}


// Overwrites pixels of rgb in place. Both rectangles must lie inside the picture. The clone keeps
// the source pixels intact while they are written, even when the two rectangles overlap.
void copy_block(cv::Mat& rgb, cv::Rect from, cv::Point to) {
  const cv::Mat patch = rgb(from).clone();
  patch.copyTo(rgb(cv::Rect(to.x, to.y, from.width, from.height)));
}

}  // namespace

TEST(MicroCopies, ExactCopyGivesOneRegionPair) {
  cv::Mat rgb = noise(300, 400);
  copy_block(rgb, {60, 80, 40, 40}, {160, 80});
  // Under an all-valid mask and under the picture's own content mask alike.
  for (const cv::Mat& valid : {ones_mask(rgb.size()), build_scientific_mask(rgb).valid}) {
    const auto pairs = find_micro_copies(rgb, valid);
    ASSERT_EQ(pairs.size(), 1u);
    // Box ends are exclusive: x from 60 with width 40 ends at 100, and y from 80 ends at 120.
    EXPECT_EQ(pairs[0].first, (Box{60, 80, 100, 120}));
    EXPECT_EQ(pairs[0].second, (Box{160, 80, 200, 120}));
  }
  // The same noise without the planted block is the control: the pair above comes from the copy,
  // not from chance matches.
  EXPECT_TRUE(find_micro_copies(noise(300, 400), ones_mask(rgb.size())).empty());
}

TEST(MicroCopies, RefusesUnusableInput) {
  const cv::Mat rgb = noise(40, 40);
  // One row too few for a 16 x 16 block. The next picture holds exactly one block position, which
  // leaves nothing to pair it with.
  EXPECT_TRUE(find_micro_copies(noise(15, 40), cv::Mat::ones(15, 40, CV_8U)).empty());
  EXPECT_TRUE(find_micro_copies(noise(16, 16), cv::Mat::ones(16, 16, CV_8U)).empty());
  cv::Mat four;
  cv::cvtColor(rgb, four, cv::COLOR_RGB2RGBA);
  EXPECT_TRUE(find_micro_copies(four, ones_mask(rgb.size())).empty());
  // The mask is one row shorter than the picture; such a mismatch gives an empty result, not an
  // exception.
  EXPECT_TRUE(find_micro_copies(rgb, cv::Mat::ones(39, 40, CV_8U)).empty());
  EXPECT_TRUE(find_micro_copies(cv::Mat(), cv::Mat()).empty());
  // Flat paper and a smooth ramp have no eligible blocks.
  cv::Mat ramp(64, 200, CV_8UC3);
  // Each column has one gray level, so 16 neighbouring columns have a variance of (256 - 1) / 12 =
  // 21.25, far below the 144 used in the contrast test.
  for (int x = 0; x < 200; ++x) ramp.col(x).setTo(cv::Scalar::all(x));
  EXPECT_TRUE(find_micro_copies(ramp, ones_mask(ramp.size())).empty());
}

TEST(MicroCopies, ValidShareAndOverlapBoundaries) {
  // Valid pixels: a block needs at least 251 of 256.
  cv::Mat rgb = noise(120, 160);
  copy_block(rgb, {10, 10, 16, 16}, {100, 60});
  cv::Mat valid = ones_mask(rgb.size());
  // Clears columns 10 to 14 of row 10: 256 - 5 = 251. The mask over the twin at (100, 60) stays
  // full, so the source block alone decides the outcome.
  valid(cv::Rect(10, 10, 5, 1)).setTo(0);  // 251 valid pixels in the source block
  EXPECT_EQ(find_micro_copies(rgb, valid).size(), 1u);
  valid.at<uchar>(11, 10) = 0;  // 250
  EXPECT_TRUE(find_micro_copies(rgb, valid).empty());

  // Twins at (15, 15) overlap and are never compared; at (16, 0) they are.
  cv::Mat near = noise(120, 160, 11);
  copy_block(near, {20, 20, 16, 16}, {35, 35});
  EXPECT_TRUE(find_micro_copies(near, ones_mask(near.size())).empty());
  cv::Mat apart = noise(120, 160, 12);
  // A shift of exactly 16 makes the blocks touch without sharing a pixel: the source covers
  // columns 20 to 35 and the copy starts at 36.
  copy_block(apart, {20, 20, 16, 16}, {36, 20});
  const auto pairs = find_micro_copies(apart, ones_mask(apart.size()));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].second, (Box{36, 20, 52, 36}));
}

TEST(MicroCopies, ContrastAndExtremePixelBoundaries) {
  // One copied 16 x 16 block; only the block itself has an identical twin.
  const auto pairs_for = [](const std::function<void(cv::Mat&)>& paint) {
    cv::Mat rgb = noise(120, 160, 31);
    // A view that shares its pixels with rgb, so paint writes straight into the picture.
    cv::Mat block = rgb(cv::Rect(10, 10, 16, 16));
    paint(block);
    copy_block(rgb, {10, 10, 16, 16}, {100, 60});
    return find_micro_copies(rgb, ones_mask(rgb.size())).size();
  };
  // 112 plus or minus 1, 2, 3, 4, 5, 11, 20 and 24, each on 32 scattered
  // pixels: a gray variance of exactly 144 in a noise-like block.
  const auto exact_variance = [](cv::Mat& block) {
    // Eight steps of 32 pixels fill the 256 positions. Half of each step lies above 112 and half
    // below, so the mean stays 112 and the variance is (1 + 4 + 9 + 16 + 25 + 121 + 400 + 576) / 8
    // = 1152 / 8 = 144.
    std::vector<int> levels;
    for (int step : {1, 2, 3, 4, 5, 11, 20, 24})
      for (int k = 0; k < 32; ++k) levels.push_back(112 + (k % 2 ? step : -step));
    cv::Mat order(1, 256, CV_32S);
    for (int k = 0; k < 256; ++k) order.at<int>(k) = k;
    cv::RNG rng(4);
    // Shuffling positions scatters the levels without changing the variance; the seeded generator
    // keeps the layout fixed.
    cv::randShuffle(order, 1.0, &rng);
    for (int k = 0; k < 256; ++k) {
      const int at = order.at<int>(k);
      // Position 37 becomes row 2, column 5. Equal channels make the gray value equal to the
      // level, which the exact variance depends on.
      block.at<cv::Vec3b>(at / 16, at % 16) = cv::Vec3b::all(static_cast<uchar>(levels[static_cast<std::size_t>(k)]));
    }
  };
  EXPECT_EQ(pairs_for(exact_variance), 1u);
  // Near-white pixels: 38 of 256 are tolerated, 39 are not.
  for (const auto& [count, expected] : std::vector<std::pair<int, std::size_t>>{{38, 1u}, {39, 0u}}) {
    // The init capture is needed because C++17 does not allow a structured binding to be captured
    // by name.
    const auto paper = [count = count](cv::Mat& block) {
      // 7 and 16 share no factor, so 16 successive values of k hit 16 different columns and no
      // pixel is painted twice. For 38 pixels this fills rows 0 and 1 and six places in row 2.
      for (int k = 0; k < count; ++k) block.at<cv::Vec3b>(k / 16, (k * 7) % 16) = cv::Vec3b::all(250);
    };
    EXPECT_EQ(pairs_for(paper), expected) << count;
  }
}

// Rendered graphics repeat pixel-identical pieces by construction (glyphs,
// button corners, chart marks, flat cells); they are no copies. Exact copies
// of camera texture (noise-bearing photographs, micrographs, blot bands,
// dark fluorescence, test blocks of random patches) are still found.
namespace scenes {

// Adds Gaussian noise of the given sigma. The Mat parameter shares its pixels with the caller's,
// and the final conversion can write into that buffer, so pass a picture that is not needed
// unchanged.
cv::Mat with_noise(cv::Mat rgb, double sigma, std::uint64_t seed, bool per_channel = true) {
  cv::Mat noise(rgb.size(), per_channel ? CV_32FC3 : CV_32F);
  cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, sigma);
  // One noise plane repeated in three channels keeps a gray picture gray.
  if (!per_channel) cv::merge(std::vector<cv::Mat>{noise, noise, noise}, noise);
  cv::Mat sum;
  // The sum is taken in floating point because noise can be negative; converting back rounds and
  // clamps to 0..255.
  rgb.convertTo(sum, CV_32FC3);
  sum += noise;
  sum.convertTo(rgb, CV_8UC3);
  return rgb;
}

// Nine equal lines start at the same x and a whole number of pixels apart, so each glyph recurs
// pixel for pixel, antialiased edges included.
cv::Mat text(const cv::Scalar& paper, const cv::Scalar& ink, int font, double scale, int weight) {
  cv::Mat m(300, 500, CV_8UC3, paper);
  for (int row = 0; row < 9; ++row)
    cv::putText(m, "8.3 in p < 0.05 Fig 2", {8, 28 + row * 31}, font, scale, ink, weight, cv::LINE_AA);
  return m;
}

cv::Mat buttons() {
  cv::Mat m(300, 500, CV_8UC3, cv::Scalar(236, 236, 236));
  for (int row = 0; row < 5; ++row)
    for (int col = 0; col < 4; ++col) {
      const cv::Rect b(10 + col * 120, 10 + row * 58, 104, 44);
      // The shade depends only on the row within the button, from 200 down to 157 in the first
      // channel, so all 20 buttons have the same gradient.
      for (int y = 0; y < b.height; ++y) m(cv::Rect(b.x, b.y + y, b.width, 1)).setTo(cv::Scalar(200 - y, 205 - y, 215 - y));
      cv::rectangle(m, b, cv::Scalar(90, 90, 90), 1, cv::LINE_AA);
      cv::putText(m, "Cancel", {b.x + 14, b.y + 28}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(20, 20, 20), 1, cv::LINE_AA);
    }
  return m;
}

cv::Mat rounded_corners() {
  cv::Mat m(300, 500, CV_8UC3, cv::Scalar(90, 96, 110));
  const cv::Scalar face(170, 180, 200);
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 5; ++col) {
      // Each plate is 71 x 46: four discs of radius 10 form the corners, then two crossing
      // rectangles fill the rest and leave only the antialiased arcs visible.
      const cv::Point o(20 + col * 95, 20 + row * 70);
      for (const cv::Point c : {cv::Point(10, 10), cv::Point(60, 10), cv::Point(10, 35), cv::Point(60, 35)})
        cv::circle(m, o + c, 10, face, cv::FILLED, cv::LINE_AA);
      cv::rectangle(m, cv::Rect(o.x + 10, o.y, 50, 46), face, cv::FILLED);
      cv::rectangle(m, cv::Rect(o.x, o.y + 10, 71, 26), face, cv::FILLED);
    }
  return m;
}

cv::Mat cells(bool continuous) {
  cv::Mat m(300, 480, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::RNG rng(continuous ? 9 : 5);
  for (int row = 0; row < 15; ++row)
    for (int col = 0; col < 24; ++col) {
      // The stepped variant picks among 0, 0.25, 0.5, 0.75 and 1, so many cells share a colour;
      // the continuous one varies freely. At 18 px, a cell can hold a whole flat 16 x 16 block.
      const double t = continuous ? rng.uniform(0.0, 1.0) : rng.uniform(0, 5) / 4.0;
      cv::rectangle(m, cv::Rect(col * 20 + 1, row * 20 + 1, 18, 18), cv::Scalar(68 + t * 185, 1 + t * 230, 84 - t * 50),
                    cv::FILLED);
    }
  return m;
}

cv::Mat mosaic() {
  cv::Mat m(300, 480, CV_8UC3, cv::Scalar(100, 100, 100));
  const cv::Scalar palette[4] = {{70, 90, 170}, {200, 110, 90}, {120, 180, 120}, {180, 180, 90}};
  cv::RNG rng(8);
  for (int x = 2, w = 0; x + 20 < 478; x += w) {
    // Widths run from 20 to 69 and heights from 20 to 79. Three pixels are left as a gap, so even
    // the smallest cell is 17 px across and holds a full block.
    w = rng.uniform(20, 70);
    for (int y = 2, h = 0; y + 20 < 298; y += h) {
      h = rng.uniform(20, 80);
      cv::rectangle(m, cv::Rect(x, y, std::min(w, 478 - x) - 3, std::min(h, 298 - y) - 3), palette[rng.uniform(0, 4)],
                    cv::FILLED);
    }
  }
  return m;
}

cv::Mat bars() {
  cv::Mat m(300, 500, CV_8UC3, cv::Scalar(225, 225, 225));
  for (int k = 0; k < 9; ++k) {
    // Heights cycle through 80, 120 and 160, so each recurs on three bars. The error bar reaches
    // 25 px above and below the bar's top at 280 - h.
    const int h = 80 + (k % 3) * 40, x = 20 + k * 52;
    cv::rectangle(m, cv::Rect(x, 280 - h, 34, h), cv::Scalar(70, 110, 170), cv::FILLED);
    cv::line(m, {x + 17, 255 - h}, {x + 17, 305 - h}, cv::Scalar(20, 20, 20), 2, cv::LINE_AA);
    cv::line(m, {x + 9, 255 - h}, {x + 25, 255 - h}, cv::Scalar(20, 20, 20), 2, cv::LINE_AA);
  }
  return m;
}

cv::Mat pictograms() {
  cv::Mat m(300, 500, CV_8UC3, cv::Scalar(200, 190, 170));
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 7; ++col) {
      // Whole-pixel spacing makes the 28 drawings identical, including their antialiased edges.
      const cv::Point o(35 + col * 66, 35 + row * 66);
      const std::vector<cv::Point> triangle = {o + cv::Point(-20, 15), o + cv::Point(20, 15), o + cv::Point(0, -20)};
      cv::fillConvexPoly(m, triangle, cv::Scalar(60, 90, 140), cv::LINE_AA);
      cv::circle(m, o + cv::Point(0, 3), 7, cv::Scalar(230, 200, 90), cv::FILLED, cv::LINE_AA);
    }
  return m;
}

cv::Mat photograph() {
  cv::Mat coarse(40, 52, CV_32FC3), field;
  cv::RNG(3).fill(coarse, cv::RNG::UNIFORM, 40, 220);
  cv::resize(coarse, field, {400, 300}, 0, 0, cv::INTER_CUBIC);
  cv::GaussianBlur(field, field, {0, 0}, 3);
  field.convertTo(field, CV_8UC3);
  // Noise goes on after the smoothing; blurred afterwards, it would lose its independent variation
  // from pixel to pixel.
  return with_noise(field, 8, 11);
}

cv::Mat micrograph() {
  cv::Mat m(300, 400, CV_8UC3, cv::Scalar(170, 150, 190));
  cv::RNG rng(4);
  for (int k = 0; k < 400; ++k)
    cv::circle(m, {rng.uniform(0, 400), rng.uniform(0, 300)}, rng.uniform(4, 12),
               cv::Scalar(rng.uniform(60, 120), rng.uniform(40, 90), rng.uniform(110, 160)), cv::FILLED, cv::LINE_AA);
  cv::GaussianBlur(m, m, {0, 0}, 1.5);
  return with_noise(m, 8, 12);
}

cv::Mat blot() {
  cv::Mat m(200, 400, CV_8UC3, cv::Scalar(205, 205, 205));
  for (int k = 0; k < 6; ++k)
    cv::ellipse(m, {40 + k * 62, 100}, {24, 7}, 0, 0, 360, cv::Scalar::all(60 + k * 15), cv::FILLED, cv::LINE_AA);
  cv::GaussianBlur(m, m, {0, 0}, 3);
  // Shared noise across the channels keeps the bands gray.
  return with_noise(m, 4, 13, false);
}

cv::Mat fluorescence() {
  cv::Mat g(300, 400, CV_8U, cv::Scalar(14));
  cv::RNG rng(6);
  for (int k = 0; k < 40; ++k)
    cv::circle(g, {rng.uniform(0, 400), rng.uniform(0, 300)}, rng.uniform(4, 10), cv::Scalar(rng.uniform(60, 200)),
               cv::FILLED, cv::LINE_AA);
  cv::GaussianBlur(g, g, {0, 0}, 2);
  cv::Mat noise(g.size(), CV_32F), level;
  rng.fill(noise, cv::RNG::NORMAL, 0, 5);
  g.convertTo(level, CV_32F);
  level += noise;
  level.convertTo(g, CV_8U);
  const cv::Mat none = cv::Mat::zeros(g.size(), CV_8U);
  cv::Mat rgb;
  // Only the middle channel carries signal; the other two stay at zero, so the picture is dark
  // overall.
  cv::merge(std::vector<cv::Mat>{none, g, none}, rgb);
  return rgb;
}

// The 40 x 40 window with the most signal.
cv::Rect brightest(const cv::Mat& rgb) {
  cv::Mat gray, mean;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  // The anchor at (0, 0) makes each mean describe the window that starts at that pixel, not one
  // centred on it.
  cv::boxFilter(gray, mean, CV_32F, {40, 40}, {0, 0});
  cv::Point best;
  // Leaving out the last 39 columns and rows keeps the chosen window inside the picture: at 400
  // columns, x is at most 360.
  cv::minMaxLoc(mean(cv::Rect(0, 0, rgb.cols - 39, rgb.rows - 39)), nullptr, nullptr, nullptr, &best);
  return {best.x, best.y, 40, 40};
}

cv::Mat patches_on_paper(int side) {
  cv::Mat m(300, 400, CV_8UC3, cv::Scalar(236, 236, 236));
  korvel::testing::make_texture({side, side}, 74).copyTo(m(cv::Rect(40, 40, side, side)));
  return m;
}

}  // namespace scenes

TEST(MicroCopies, RenderedGraphicsGiveNothingCameraTextureIsStillFound) {
  struct Case {
    std::string name;
    cv::Mat rgb;
    cv::Rect copied;  // empty: the picture is left as drawn
    cv::Point to;
  };
  const cv::Mat dark = scenes::fluorescence();
  // Found before the table is built because the copy's target depends on it. Wrapping at 360 keeps
  // the target inside the 400 columns and moves it by +200 or -160, so it cannot overlap the 40 px
  // source.
  const cv::Rect bright = scenes::brightest(dark);
  const std::vector<Case> cases = {
      {"glyphs on a tint", scenes::text({186, 204, 228}, {30, 30, 60}, cv::FONT_HERSHEY_SIMPLEX, 0.8, 2), {}, {}},
      {"small glyphs on gray", scenes::text({150, 150, 150}, {20, 20, 20}, cv::FONT_HERSHEY_PLAIN, 1.0, 1), {}, {}},
      {"light glyphs on a dark tint", scenes::text({90, 110, 140}, {250, 220, 90}, cv::FONT_HERSHEY_DUPLEX, 0.75, 1), {}, {}},
      {"buttons with a gradient", scenes::buttons(), {}, {}},
      {"rounded interface corners", scenes::rounded_corners(), {}, {}},
      {"heat-map cells", scenes::cells(false), {}, {}},
      {"continuous heat-map cells", scenes::cells(true), {}, {}},
      {"mosaic cells", scenes::mosaic(), {}, {}},
      {"bars with error bars", scenes::bars(), {}, {}},
      {"pictograms", scenes::pictograms(), {}, {}},
      {"noisy photograph", scenes::photograph(), {60, 80, 40, 40}, {220, 150}},
      {"micrograph", scenes::micrograph(), {100, 100, 32, 32}, {250, 40}},
      {"blot bands", scenes::blot(), {12, 86, 56, 28}, {200, 150}},
      {"dark fluorescence", dark, bright, {(bright.x + 200) % 360, bright.y}},
      {"noise block 24", noise(300, 400), {60, 80, 24, 24}, {160, 80}},
      {"noise block 32", noise(300, 400), {60, 80, 32, 32}, {160, 80}},
      {"random patches 24", scenes::patches_on_paper(24), {40, 40, 24, 24}, {300, 200}},
      {"random patches 40", scenes::patches_on_paper(40), {40, 40, 40, 40}, {300, 200}},
  };
  for (const Case& c : cases) {
    // Copying a Mat shares its pixels, so the clone keeps the planted block out of the table's
    // picture.
    cv::Mat rgb = c.rgb.clone();
    if (!c.copied.empty()) copy_block(rgb, c.copied, c.to);
    const auto pairs = find_micro_copies(rgb, ones_mask(rgb.size()));
    if (c.copied.empty()) {
      EXPECT_TRUE(pairs.empty()) << c.name << ": " << pairs.size() << " pairs";
      continue;
    }
    ASSERT_FALSE(pairs.empty()) << c.name;
    // Every pair is the planted copy: its displacement, over the copied pixels.
    const cv::Point shift = c.to - c.copied.tl();
    for (const auto& [a, b] : pairs) {
      const cv::Point d(b.x1 - a.x1, b.y1 - a.y1);
      EXPECT_TRUE(d == shift || d == -shift) << c.name << ": " << a << " " << b;
      const cv::Rect ra(a.x1, a.y1, a.width(), a.height());
      // The right displacement is not enough: box a must also touch the source or the target
      // rectangle.
      EXPECT_FALSE(((ra & c.copied).empty() && (ra & cv::Rect(c.to, c.copied.size())).empty())) << c.name << ": " << a;
    }
  }
}

TEST(MicroCopies, EqualHashesButOneDifferentPixelGiveNothing) {
  cv::Mat rgb = noise(100, 160, 3);
  copy_block(rgb, {10, 10, 16, 16}, {100, 50});
  // (1, 1) is not among the nine sampled offsets: the hashes stay equal.
  rgb.at<cv::Vec3b>(51, 101)[0] ^= 1;
  // With equal hashes, only a comparison of the pixels themselves can tell the two blocks apart.
  // The change is a single level in one channel, at row 51, column 101.
  EXPECT_TRUE(find_micro_copies(rgb, ones_mask(rgb.size())).empty());
}

TEST(MicroCopies, ShapesThatAreNotRectanglesGoSeedBySeed) {
  cv::Mat rgb = noise(200, 300, 5);
  // An L of two 16 x 32 / 32 x 16 arms copied 150 px to the right.
  copy_block(rgb, {20, 20, 16, 40}, {170, 20});
  // Together the copies cover columns 20 to 35 over rows 20 to 59 and columns 36 to 55 over rows
  // 44 to 59. Their 36 x 40 bounding box also holds uncopied pixels, so one rectangle cannot
  // describe the match and single 16 x 16 blocks are expected.
  copy_block(rgb, {36, 44, 20, 16}, {186, 44});
  const auto pairs = find_micro_copies(rgb, ones_mask(rgb.size()));
  ASSERT_GT(pairs.size(), 1u);
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(a.width(), 16);
    EXPECT_EQ(a.height(), 16);
    EXPECT_EQ(b.x1 - a.x1, 150);
    EXPECT_EQ(b.y1, a.y1);
  }
}

TEST(MicroCopies, ChainedCopiesAndDisplacementOrder) {
  cv::Mat rgb = noise(200, 400, 9);
  // The patch's home is A at (20, 100); B at (120, 60) and C at (220, 20) follow. Three identical
  // places give 3 * 2 / 2 = 3 pairs.
  const cv::Mat patch = rgb(cv::Rect(20, 100, 30, 30)).clone();
  patch.copyTo(rgb(cv::Rect(120, 60, 30, 30)));   // d = (100, -40)
  patch.copyTo(rgb(cv::Rect(220, 20, 30, 30)));   // 2d from A
  const auto pairs = find_micro_copies(rgb, ones_mask(rgb.size()));
  ASSERT_EQ(pairs.size(), 3u);
  // Displacements in ascending (dx, dy): C -> A at (-200, 80) first, then
  // (-100, 40) for C -> B and B -> A; box a first in row-major order.
  EXPECT_EQ(pairs[0].first, (Box{220, 20, 250, 50}));
  EXPECT_EQ(pairs[0].second, (Box{20, 100, 50, 130}));
  EXPECT_EQ(pairs[1].first, (Box{220, 20, 250, 50}));
  EXPECT_EQ(pairs[1].second, (Box{120, 60, 150, 90}));
  EXPECT_EQ(pairs[2].first, (Box{120, 60, 150, 90}));
  EXPECT_EQ(pairs[2].second, (Box{20, 100, 50, 130}));
}

TEST(MicroCopies, PeriodicTextureIsBounded) {
  // A horizontal period of 20 px over a modest width: the repeats are examined
  // and the displacement (20, 0) yields one region whose boxes overlap.
  cv::Mat tile = noise(80, 20, 21);
  cv::Mat strip;
  // Ten tiles side by side give a 200 x 80 strip in which columns 0 to 179 match those 20 px to
  // the right.
  cv::repeat(tile, 1, 10, strip);
  const auto pairs = find_micro_copies(strip, ones_mask(strip.size()));
  bool found = false;
  for (const auto& [a, b] : pairs) {
    if (b.x1 - a.x1 == 20 && b.y1 == a.y1) {
      found = true;
      // Wider than the shift means the two boxes overlap. Single blocks 20 px apart do not, so
      // they may still be compared and joined.
      EXPECT_GT(a.width(), 20);
    }
  }
  EXPECT_TRUE(found);

  // A texture that repeats every 12 px in both directions over 600 x 600 makes
  // buckets of thousands of identical blocks; they are skipped, so the call
  // ends quickly with nothing.
  cv::Mat small = noise(12, 12, 22);
  cv::Mat wall;
  // There are 585 x 585 block positions but only 144 distinct phases, about 2,400 identical blocks
  // for each.
  cv::repeat(small, 50, 50, wall);
  EXPECT_TRUE(find_micro_copies(wall, ones_mask(wall.size())).empty());
}

TEST(MicroCopies, WindowSumMatchesDirectSums) {
  cv::Mat values(5, 6, CV_8U);
  cv::RNG(1).fill(values, cv::RNG::UNIFORM, 0, 10);
  const cv::Mat sums = micro::_window_sum(values, 3);
  // A window of 3 fits 6 - 3 + 1 = 4 times across and 5 - 3 + 1 = 3 times down; cv::Size takes the
  // width first. Sums of small integers are exact in double, so equality is the right comparison.
  ASSERT_EQ(sums.size(), cv::Size(4, 3));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(sums.at<double>(y, x), cv::sum(values(cv::Rect(x, y, 3, 3)))[0]);
}
