/*
 * Checks the evidence for shifted copies on three levels: correlation of two patches under a mask,
 * the two patch verifiers, and the search over a whole picture. Both verifiers return an empty
 * result when they refuse a pair, so most rejections use a patch with its own clone: the match is
 * perfect and another rule must be what refuses it. The search test plants one copy at a known
 * offset.
 */
#include "korvel/matching/local_translation.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include "support/textures.hpp"

using namespace korvel;
using namespace korvel::matching;
using namespace korvel::matching::local_translation;

using korvel::testing::make_gray_cloud_texture;
using korvel::testing::ones_mask;

namespace {


}  // namespace

TEST(PatchCorrelation, PearsonOverTheMask) {
  cv::Mat a = make_gray_cloud_texture(cv::Size(64, 64), 1);
  cv::Mat af;
  // Floating point is needed for the next checks: in 8 bits, doubling would saturate at 255 and
  // negation would clip to 0.
  a.convertTo(af, CV_32F);
  EXPECT_NEAR(_corr(a, a, ones_mask(cv::Size(64, 64))), 1.0, 1e-12);
  // Gain and offset do not affect the Pearson coefficient; a negative gain only flips its sign.
  EXPECT_NEAR(_corr(af, af * 2 + 3, ones_mask(cv::Size(64, 64))), 1.0, 1e-9);
  EXPECT_NEAR(_corr(af, -af, ones_mask(cv::Size(64, 64))), -1.0, 1e-9);
  // A constant patch has no variance, so the coefficient is undefined and 0 is returned; the same
  // holds for an empty mask.
  EXPECT_EQ(_corr(a, cv::Mat(64, 64, CV_8U, cv::Scalar(9)), ones_mask(cv::Size(64, 64))), 0.0);
  EXPECT_EQ(_corr(a, a, cv::Mat::zeros(64, 64, CV_8U)), 0.0);
  EXPECT_EQ(_corr(a, a(cv::Rect(0, 0, 32, 32)), ones_mask(cv::Size(64, 64))), 0.0);  // shapes disagree: refused, no read past
}

TEST(VerifyPatch, ConfirmsCopiesAndRejectsTheRest) {
  const cv::Mat a = make_gray_cloud_texture(cv::Size(64, 64), 2);
  const auto proof = verify_patch(a, a.clone(), ones_mask(cv::Size(64, 64)));
  ASSERT_TRUE(proof);
  EXPECT_NEAR(proof->first, 1.0, 1e-9);
  EXPECT_GE(proof->count, 6);
  EXPECT_LE(proof->count, 9);

  EXPECT_FALSE(verify_patch(a, make_gray_cloud_texture(cv::Size(64, 64), 3), ones_mask(cv::Size(64, 64))));
  EXPECT_FALSE(verify_patch(a, a(cv::Rect(0, 0, 60, 64)).clone(), ones_mask(cv::Size(64, 64))));
  // Fewer than 60 % valid pixels (2457 of 4096) are refused outright.
  cv::Mat valid = cv::Mat::zeros(64, 64, CV_8U);
  // The limit is 0.6 x 4096 = 2457.6, so 2457 is the largest count that fails.
  valid.reshape(1, 1).colRange(0, 2457).setTo(1);
  EXPECT_FALSE(verify_patch(a, a.clone(), valid));
  // Vertical stripes: every gradient is horizontal, the structure test rejects.
  cv::Mat stripes(64, 64, CV_8U);
  for (int x = 0; x < 64; ++x) stripes.col(x).setTo(x % 7 < 3 ? 40 : 200);
  EXPECT_FALSE(verify_patch(stripes, stripes.clone(), ones_mask(cv::Size(64, 64))));
}

TEST(VerifySparsePatch, SmallDarkObjectsOnWhite) {
  cv::Mat a(64, 64, CV_8U, cv::Scalar(245));
  const std::vector<std::pair<cv::Point, int>> dots = {{{8, 8}, 1}, {{50, 10}, 2}, {{12, 50}, 3}, {{48, 52}, 2}, {{30, 30}, 1}};
  // Radii 1, 2 and 3 get gray 80, 100 and 120, so the objects differ in both size and tone.
  for (const auto& [c, r] : dots) cv::circle(a, c, r, cv::Scalar(60 + 20 * r), -1);
  a.at<uchar>(8, 9) = 90;  // texture inside the objects
  const auto proof = verify_sparse_patch(a, a.clone(), ones_mask(cv::Size(64, 64)));
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->count, 5);
  EXPECT_DOUBLE_EQ(proof->second, 1.0);
  // Objects of one size have no spread: rejected.
  cv::Mat same(64, 64, CV_8U, cv::Scalar(245));
  // The dots keep their positions, but all have radius 2.
  for (const auto& [c, r] : dots) cv::circle(same, c, 2, cv::Scalar(80), -1);
  EXPECT_FALSE(verify_sparse_patch(same, same.clone(), ones_mask(cv::Size(64, 64))));
  // A darker background (median below 230) is not a sparse patch.
  EXPECT_FALSE(verify_sparse_patch(a - 20, a - 20, ones_mask(cv::Size(64, 64))));
  EXPECT_FALSE(verify_sparse_patch(a, a(cv::Rect(0, 0, 32, 64)).clone(), ones_mask(cv::Size(64, 64))));
}

TEST(LocalTranslations, FindsAShiftedGrayCopy) {
  cv::Mat g = make_gray_cloud_texture(cv::Size(360, 240), 9);
  // Columns 40 to 135 go to 200 to 295. The areas do not overlap, and the only planted offset is
  // (160, 0).
  g(cv::Rect(40, 80, 96, 96)).copyTo(g(cv::Rect(200, 80, 96, 96)));
  cv::Mat rgb;
  cv::cvtColor(g, rgb, cv::COLOR_GRAY2RGB);
  const auto found = find_local_translations(rgb, cv::Mat::ones(rgb.size(), CV_8U));
  ASSERT_FALSE(found.empty());
  for (const auto& f : found) {
    // A positive offset also means that `first` is the left box of the pair.
    EXPECT_EQ(f.second.x1 - f.first.x1, 160);
    EXPECT_EQ(f.second.y1 - f.first.y1, 0);
    EXPECT_EQ(f.first.width(), 64);
  }
  // Too small, or strongly coloured everywhere: nothing.
  EXPECT_TRUE(find_local_translations(rgb(cv::Rect(0, 0, 360, 99)).clone(), cv::Mat::ones(99, 360, CV_8U)).empty());
  // The size gate answers before the masks are read; past it a mask of another
  // size is an error.
  EXPECT_TRUE(find_local_translations(rgb(cv::Rect(0, 0, 360, 99)).clone(), cv::Mat::ones(5, 5, CV_8U)).empty());
  EXPECT_THROW(find_local_translations(rgb, cv::Mat::ones(5, 5, CV_8U)), std::invalid_argument);
  cv::Mat coloured = rgb.clone();
  // Red 255 and blue 0 make every pixel strongly coloured whatever its green value. Green still
  // holds the repeated texture, so the copy itself is not lost.
  coloured.forEach<cv::Vec3b>([](cv::Vec3b& p, const int*) { p[0] = 255; p[2] = 0; });
  EXPECT_TRUE(find_local_translations(coloured, cv::Mat::ones(rgb.size(), CV_8U)).empty());
}
