// Keypoint banks, detected after annotation ink has been painted out.
#include <algorithm>
#include <cmath>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <stdexcept>

#include "korvel/features/byte_counts.hpp"
#include "korvel/features/pixels.hpp"
#include "korvel/matching/candidates_internal.hpp"
#include "korvel/matching/descriptor_search.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/opencv_loops.hpp"

namespace korvel::matching::candidates {

namespace {


// Per-channel median of an 8-bit RGB image over `where` (not empty).
cv::Vec3f channel_medians(const cv::Mat& rgb, const cv::Mat& where) {
  const std::vector<features::ByteCounts> counts = features::channel_byte_counts(rgb, where);
  const std::int64_t n = cv::countNonZero(where);
  cv::Vec3f medians(0.0f, 0.0f, 0.0f);
  // Half-integers: the double mean of the two middle values is exact in float.
  for (int c = 0; c < 3; ++c)
    medians[c] = static_cast<float>(util::histogram_median(counts[static_cast<std::size_t>(c)], 0, n));
  return medians;
}

LocalFeatureBank make_bank(const std::vector<cv::KeyPoint>& keypoints, const cv::Mat& descriptors, int norm,
                           const cv::Mat& smooth_colour) {
  const int height = smooth_colour.rows;
  const int width = smooth_colour.cols;
  const int n = static_cast<int>(keypoints.size());
  cv::Mat points(n, 2, CV_32F);
  cv::Mat colours(n, 3, CV_32F);
  for (int i = 0; i < n; ++i) {
    const cv::Point2f pt = keypoints[static_cast<std::size_t>(i)].pt;
    points.at<float>(i, 0) = pt.x;
    points.at<float>(i, 1) = pt.y;
    // Clamped on both sides: a position rounding below zero must not index before the image.
    const int row = static_cast<int>(std::clamp<std::int64_t>(util::round_half_even(pt.y), 0, height - 1));
    const int col = static_cast<int>(std::clamp<std::int64_t>(util::round_half_even(pt.x), 0, width - 1));
    const cv::Vec3f colour = smooth_colour.at<cv::Vec3f>(row, col);
    for (int c = 0; c < 3; ++c) colours.at<float>(i, c) = colour[c];
  }
  // SIFT's whole-number floats kept as bytes: a quarter of the index's memory, the same matches.
  return LocalFeatureBank(points, norm == cv::NORM_L2 ? compact_descriptors(descriptors) : descriptors, norm,
                          ImageShape{height, width}, colours);
}

}  // namespace

cv::Rect _inpaint_window(const cv::Mat& mask, cv::Size size, double radius) {
  const cv::Rect box = cv::boundingRect(mask);
  if (box.empty()) return {};
  // Telea's fill reads the image, and the distances marched out to `radius` beyond the
  // mask, one pixel further for their gradients: a margin of three radii and a few
  // pixels holds everything an inpainted pixel depends on, so the window's result is
  // the whole image's.
  const int reach = static_cast<int>(std::ceil(std::clamp(radius, 1.0, 100.0)));
  const int margin = 3 * reach + 4;
  const cv::Rect grown(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin);
  return grown & cv::Rect(cv::Point(0, 0), size);
}

cv::Mat _inpaint_telea(const cv::Mat& image, const cv::Mat& mask, const cv::Rect& window, double radius) {
  cv::Mat out = image.clone();
  if (window.empty()) return out;
  cv::Mat painted;
  cv::inpaint(image(window), mask(window), painted, radius, cv::INPAINT_TELEA);
  painted.copyTo(out(window));
  return out;
}

std::vector<LocalFeatureBank> _local_feature_descriptors(const cv::Mat& rgb, const cv::Mat& valid_in,
                                                         const cv::Mat& excluded) {
  if (rgb.dims != 2 || rgb.type() != CV_8UC3) throw std::invalid_argument("rgb must have shape (height, width, 3)");
  auto fits = [&](const cv::Mat& plane) {
    return plane.dims == 2 && plane.channels() == 1 && plane.rows == rgb.rows && plane.cols == rgb.cols;
  };
  if (!fits(valid_in) || !fits(excluded)) throw std::invalid_argument("ContentMask shape must match the source image");

  std::vector<LocalFeatureBank> banks;
  const cv::Mat valid = as_bits(valid_in);
  const int content = cv::countNonZero(valid);
  const double fraction = static_cast<double>(content) / static_cast<double>(valid.total());
  if (content == 0 || fraction < 0.002) return banks;

  cv::Mat raw_gray;
  cv::cvtColor(rgb, raw_gray, cv::COLOR_RGB2GRAY);
  const cv::Mat exclusion_guard = as_bits(excluded);
  const cv::Mat inpaint_mask = exclusion_guard * 255;
  const bool any_excluded = cv::countNonZero(exclusion_guard) > 0;

  // Only the pixels near the excluded ones change: the fill runs on a window around them.
  const cv::Rect window = any_excluded ? _inpaint_window(inpaint_mask, raw_gray.size(), 5.0) : cv::Rect();
  cv::Mat gray_inpainted = raw_gray;
  if (any_excluded) gray_inpainted = _inpaint_telea(raw_gray, inpaint_mask, window, 5.0);
  const cv::Mat descriptor_support = valid | exclusion_guard;
  const cv::Mat gray = _masked_gray(gray_inpainted, descriptor_support);

  std::vector<cv::Mat> planes;
  cv::split(rgb, planes);
  if (any_excluded)
    for (cv::Mat& plane : planes) plane = _inpaint_telea(plane, inpaint_mask, window, 5.0);
  cv::Mat colour_inpainted_8u, colour_inpainted;
  cv::merge(planes, colour_inpainted_8u);
  colour_inpainted_8u.convertTo(colour_inpainted, CV_32F);

  const cv::Vec3f fill_colour = channel_medians(colour_inpainted_8u, valid);
  cv::Mat colour_input(colour_inpainted.size(), CV_32FC3, cv::Scalar(fill_colour[0], fill_colour[1], fill_colour[2]));
  colour_inpainted.copyTo(colour_input, descriptor_support);
  cv::Mat smooth_colour;
  cv::GaussianBlur(colour_input, smooth_colour, cv::Size(0, 0), 1.2);

  cv::Mat dilated;
  cv::dilate(valid, dilated, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(17, 17)));
  const cv::Mat feature_valid = as_bits(dilated) & (1 - exclusion_guard);
  const cv::Mat feature_mask = feature_valid * 255;

  std::vector<cv::Mat> feature_images = {gray};
  if (fraction < 0.08) {
    const cv::Mat chroma_inpainted = features::channel_max(colour_inpainted) - features::channel_min(colour_inpainted);
    cv::Mat clipped = cv::max(cv::min(chroma_inpainted, 255.0), 0.0);
    cv::Mat chroma_8u;
    clipped.convertTo(chroma_8u, CV_8U);  // whole numbers already: nothing is rounded
    feature_images.push_back(_masked_gray(chroma_8u, descriptor_support));
  }

  for (const cv::Mat& image : feature_images) {
    const util::SharedLoops shared(util::shares_loops(image.total()));
    const std::pair<cv::Ptr<cv::Feature2D>, int> detectors[] = {
        {cv::SIFT::create(256, 3, 0.01, 6, 1.2), cv::NORM_L2},
        {cv::ORB::create(256, 1.18f, 8, 5, 0, 2, cv::ORB::HARRIS_SCORE, 15, 5), cv::NORM_HAMMING},
    };
    for (const auto& [detector, norm] : detectors) {
      std::vector<cv::KeyPoint> keypoints;
      cv::Mat descriptors;
      detector->detectAndCompute(image, feature_mask, keypoints, descriptors);
      if (keypoints.empty() || descriptors.empty()) continue;
      banks.push_back(make_bank(keypoints, descriptors, norm, smooth_colour));
      if (norm == cv::NORM_L2) break;
    }
  }
  return banks;
}

}  // namespace korvel::matching::candidates
