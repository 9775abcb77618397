#include "korvel/features/pixels.hpp"

#include <gtest/gtest.h>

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
  cv::Mat copy = channel_max(one);
  copy.setTo(0);
  EXPECT_EQ(one.at<uchar>(0, 0), 9);  // the result never aliases the input
}
