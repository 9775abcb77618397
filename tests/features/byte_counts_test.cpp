/*
 * Checks byte histograms of pixel buffers, one pooled over the channels and one kept per channel,
 * both with an optional mask. The counting checks share one small image with a single odd pixel,
 * so the numbers can be worked out by hand. The refusal checks expect std::invalid_argument for a
 * wrong depth or an unfit mask.
 */
#include "korvel/features/byte_counts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using korvel::features::byte_counts;
using korvel::features::channel_byte_counts;

TEST(ByteCounts, AllOrMaskedPixelsOfAnyLayout) {
  cv::Mat rgb(3, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  rgb.at<cv::Vec3b>(0, 0) = {9, 9, 200};
  cv::Mat where = cv::Mat::zeros(3, 4, CV_8UC1);
  where.at<std::uint8_t>(0, 0) = 1;
  where.at<std::uint8_t>(2, 3) = 255;  // any nonzero counts

  const auto all = byte_counts(rgb);
  EXPECT_EQ(all[1], 11);
  EXPECT_EQ(all[9], 2);
  EXPECT_EQ(all[200], 1);
  // The mask keeps pixels (0, 0) and (2, 3), so the counted bytes are 9, 9, 200, 1, 2 and 3.
  const auto masked = byte_counts(rgb, where);
  EXPECT_EQ(masked[9], 2);
  EXPECT_EQ(masked[1], 1);
  EXPECT_EQ(masked[3], 1);
  EXPECT_EQ(masked[2], 1);

  const auto channels = channel_byte_counts(rgb, where);
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0][9], 1);
  EXPECT_EQ(channels[0][1], 1);
  EXPECT_EQ(channels[2][200], 1);
  EXPECT_EQ(channels[2][3], 1);
  EXPECT_EQ(channel_byte_counts(rgb)[1][2], 11);

  // A view that is not continuous counts only its own pixels.
  const cv::Mat view = rgb(cv::Rect(0, 0, 2, 2));
  const auto in_view = byte_counts(view, where(cv::Rect(0, 0, 2, 2)));
  EXPECT_EQ(in_view[9], 2);
  EXPECT_EQ(in_view[200], 1);
  EXPECT_EQ(in_view[1], 0);
}

TEST(ByteCounts, RefusesOtherDepthsAndMaskShapes) {
  EXPECT_THROW(byte_counts(cv::Mat(2, 2, CV_16UC1, cv::Scalar(1))), std::invalid_argument);
  EXPECT_THROW(byte_counts(cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)), cv::Mat::ones(3, 2, CV_8UC1)), std::invalid_argument);
  // This mask has the right size and fails on its float type.
  EXPECT_THROW(channel_byte_counts(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1)), cv::Mat::ones(2, 2, CV_32FC1)),
               std::invalid_argument);
}
