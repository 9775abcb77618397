#include "support/textures.hpp"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

namespace korvel::testing {

namespace {

cv::Mat textured(cv::Size size, std::uint64_t seed, int type) {
  cv::RNG rng(seed);
  cv::Mat image(size, type);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
  const int width = size.width;
  const int height = size.height;
  for (int i = 0; i < 60; ++i) {
    const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Size axes(rng.uniform(3, std::max(4, width / 8)), rng.uniform(3, std::max(4, height / 8)));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    cv::ellipse(image, centre, axes, rng.uniform(0, 180), 0, 360, colour, cv::FILLED, cv::LINE_8);
  }
  return image;
}

}  // namespace

cv::Mat make_texture(cv::Size size, std::uint64_t seed) { return textured(size, seed, CV_8UC3); }

cv::Mat make_gray_texture(cv::Size size, std::uint64_t seed) { return textured(size, seed, CV_8UC1); }

cv::Mat ones_mask(cv::Size size) { return cv::Mat::ones(size, CV_8UC1); }

cv::Mat zeros_mask(cv::Size size) { return cv::Mat::zeros(size, CV_8UC1); }

ItemPtr item_of(const cv::Mat& rgb, const std::string& id, std::optional<std::string> source) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<std::uint8_t> encoded;
  if (!cv::imencode(".png", bgr, encoded)) throw std::runtime_error("test image could not be encoded");
  ImageItemFields fields;
  fields.id = id;
  fields.source = source ? *source : "/nowhere/" + id + ".png";
  fields.display_name = id;
  fields.image_bytes = std::make_shared<const Bytes>(encoded.begin(), encoded.end());
  return std::make_shared<const ImageItem>(std::move(fields));
}

}  // namespace korvel::testing
