/*
 * Covers per-pixel reductions over channels and the conversion of other depths to 8 bits. The two
 * groups differ in ownership: the channel extremes return fresh storage even for one-channel
 * input, while the 8-bit conversion hands back the same pixels when there is nothing to convert.
 * Expected values are written out by hand, including views and non-finite numbers.
 */
#include "korvel/features/pixels.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace korvel::features;

TEST(ChannelExtremes, PerPixelMinAndMaxKeepType) {
  cv::Mat rgb(1, 2, CV_8UC3);
  rgb.at<cv::Vec3b>(0, 0) = {10, 200, 30};
  rgb.at<cv::Vec3b>(0, 1) = {0, 255, 0};
  const cv::Mat lo = channel_min(rgb);
  const cv::Mat hi = channel_max(rgb);
  ASSERT_EQ(lo.type(), CV_8UC1);
  EXPECT_EQ(lo.at<uchar>(0, 0), 10);
  EXPECT_EQ(hi.at<uchar>(0, 0), 200);
  EXPECT_EQ(lo.at<uchar>(0, 1), 0);
  EXPECT_EQ(hi.at<uchar>(0, 1), 255);

  cv::Mat four(1, 1, CV_8UC4, cv::Scalar(5, 6, 7, 1));
  EXPECT_EQ(channel_min(four).at<uchar>(0, 0), 1);
  cv::Mat one(2, 2, CV_8UC1, cv::Scalar(9));
  // One channel is the case where a shortcut could return the input itself, so the result is
  // overwritten to show that it has its own storage.
  cv::Mat copy = channel_max(one);
  copy.setTo(0);
  EXPECT_EQ(one.at<uchar>(0, 0), 9);  // the result never aliases the input
}

TEST(ChannelExtremes, GrayPixelsViewsAndFreshResults) {
  cv::Mat rgb(2, 3, CV_8UC3, cv::Scalar(77, 77, 77));
  rgb.at<cv::Vec3b>(1, 2) = {3, 9, 250};
  const cv::Mat lo = channel_min(rgb);
  const cv::Mat hi = channel_max(rgb);
  ASSERT_EQ(lo.size(), cv::Size(3, 2));
  EXPECT_EQ(lo.at<uchar>(0, 0), 77);
  EXPECT_EQ(hi.at<uchar>(0, 0), 77);
  EXPECT_EQ(lo.at<uchar>(1, 2), 3);
  EXPECT_EQ(hi.at<uchar>(1, 2), 250);

  // Changing a result leaves the input alone.
  cv::Mat changed = channel_max(rgb);
  changed.setTo(0);
  EXPECT_EQ(rgb.at<cv::Vec3b>(1, 2), cv::Vec3b(3, 9, 250));

  // A sub-rectangle view is reduced over its own pixels only.
  const cv::Mat view = rgb(cv::Rect(1, 1, 2, 1));
  const cv::Mat view_min = channel_min(view);
  ASSERT_EQ(view_min.size(), cv::Size(2, 1));
  EXPECT_EQ(view_min.at<uchar>(0, 0), 77);
  EXPECT_EQ(view_min.at<uchar>(0, 1), 3);

  // A 2 x 3 x 4 image is reduced over all four channels, the fourth included.
  cv::Mat four(2, 3, CV_8UC4, cv::Scalar(50, 60, 70, 200));
  EXPECT_EQ(channel_max(four).at<uchar>(1, 1), 200);
  EXPECT_EQ(channel_min(four).at<uchar>(1, 1), 50);
}

TEST(ClipTo8Bit, IntegersSaturateRealsAreClippedAndTruncated) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 254.7 tells truncation from rounding, which would give 255. NaN has no order, so clipping
  // alone does not settle it; the required result is 0.
  const cv::Mat reals = (cv::Mat_<double>(1, 9) << 254.7, 300.0, -5.2, 0.99, 1.0, 128.5, inf, -inf, nan);
  const cv::Mat expected = (cv::Mat_<uchar>(1, 9) << 254, 255, 0, 0, 1, 128, 255, 0, 0);
  for (int depth : {CV_32F, CV_64F}) {
    cv::Mat typed;
    reals.convertTo(typed, depth);
    EXPECT_EQ(cv::norm(clip_to_8bit(typed), expected, cv::NORM_INF), 0.0) << depth;
  }
  cv::Mat halves;
  // Half floats cannot hold 254.7 and store 254.75, which still truncates to 254.
  reals.colRange(0, 6).convertTo(halves, CV_16F);  // 254.75, 300, -5.2, 0.99, 1, 128.5
  EXPECT_EQ(cv::norm(clip_to_8bit(halves), expected.colRange(0, 6), cv::NORM_INF), 0.0);
  const cv::Mat shorts = (cv::Mat_<cv::Vec3s>(1, 1) << cv::Vec3s(-3, 300, 77));
  EXPECT_EQ(clip_to_8bit(shorts).at<cv::Vec3b>(0, 0), cv::Vec3b(0, 255, 77));
  // Already 8-bit: the very same pixels.
  const cv::Mat bytes = (cv::Mat_<cv::Vec3b>(1, 1) << cv::Vec3b(1, 2, 3));
  // Since the data pointer is shared, writing to the result would also change the input.
  EXPECT_EQ(clip_to_8bit(bytes).data, bytes.data);
}
