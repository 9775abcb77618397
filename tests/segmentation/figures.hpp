#pragma once
// Small generated figures for the panel tests, handed over as PNG image units.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/models.hpp"

namespace figures {

inline cv::Mat white(int width, int height) {
  return cv::Mat(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
}

// Uniform random values in [lo, hi] inside `area`; with `colour` every channel
// gets its own values, otherwise the pixel is gray.
inline void noise(cv::Mat& rgb, const cv::Rect& area, int lo, int hi, std::uint64_t seed,
                  bool colour = false) {
  cv::RNG rng(seed);
  cv::Mat roi = rgb(area);
  for (int r = 0; r < roi.rows; ++r) {
    for (int c = 0; c < roi.cols; ++c) {
      auto& px = roi.at<cv::Vec3b>(r, c);
      if (colour) {
        px = cv::Vec3b(static_cast<uchar>(rng.uniform(lo, hi + 1)),
                       static_cast<uchar>(rng.uniform(lo, hi + 1)),
                       static_cast<uchar>(rng.uniform(lo, hi + 1)));
      } else {
        const auto v = static_cast<uchar>(rng.uniform(lo, hi + 1));
        px = cv::Vec3b(v, v, v);
      }
    }
  }
}

inline void fill(cv::Mat& rgb, const cv::Rect& area, int value) {
  rgb(area).setTo(cv::Scalar(value, value, value));
}

inline korvel::BytesPtr encode_png(const cv::Mat& rgb) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<std::uint8_t> out;
  cv::imencode(".png", bgr, out);
  return std::make_shared<const korvel::Bytes>(std::move(out));
}

// A whole-figure unit carrying the figure as PNG bytes.
inline korvel::ImageItem unit(const cv::Mat& rgb, std::string id = "fig",
                              std::string name = "figure.png",
                              std::optional<korvel::Box> region = std::nullopt,
                              std::optional<korvel::PixelSize> source_size = std::nullopt,
                              std::optional<int> page = std::nullopt) {
  korvel::ImageItemFields f;
  f.id = std::move(id);
  f.source = "/data/" + name;
  f.display_name = std::move(name);
  f.page = page;
  f.image_bytes = encode_png(rgb);
  f.region = region;
  f.source_size = source_size;
  return korvel::ImageItem(std::move(f));
}

}  // namespace figures
