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

cv::Mat make_blob_texture(cv::Size size, std::uint64_t seed) {
  const int width = size.width, height = size.height;
  cv::RNG rng(seed);
  cv::Mat rgb(height, width, CV_8UC3);
  rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(rgb, rgb, cv::Size(0, 0), 2.0);
  for (int i = 0; i < 40; ++i) {
    const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Size axes(rng.uniform(2, std::max(3, width / 6)), rng.uniform(2, std::max(3, height / 6)));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    cv::ellipse(rgb, centre, axes, rng.uniform(0, 180), 0, 360, colour, cv::FILLED, cv::LINE_8);
  }
  return rgb;
}

cv::Mat make_cloud_texture(cv::Size size, std::uint64_t seed) {
  const int width = size.width, height = size.height;
  cv::Mat noise(height / 8 + 1, width / 8 + 1, CV_8UC3);
  cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::Mat large;
  cv::resize(noise, large, size, 0, 0, cv::INTER_CUBIC);
  cv::Mat fine(height, width, CV_8UC3);
  cv::RNG(seed + 1).fill(fine, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(12));
  return large + fine;
}

cv::Mat make_gray_cloud_texture(cv::Size size, std::uint64_t seed) {
  const int width = size.width, height = size.height;
  cv::Mat coarse(height / 6 + 1, width / 6 + 1, CV_8U);
  cv::RNG(seed).fill(coarse, cv::RNG::UNIFORM, 30, 200);
  cv::Mat g;
  cv::resize(coarse, g, size, 0, 0, cv::INTER_CUBIC);
  cv::Mat fine(height, width, CV_8U);
  cv::RNG(seed + 5).fill(fine, cv::RNG::UNIFORM, 0, 25);
  return g + fine;
}

cv::Mat make_shape_texture(cv::Size size, std::uint64_t seed) {
  const int width = size.width, height = size.height;
  cv::RNG rng(seed);
  cv::Mat image(height, width, CV_8U, cv::Scalar(128));
  const int shapes = std::max(40, height * width / 900);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Scalar colour(rng.uniform(0, 256));
    switch (rng.uniform(0, 4)) {
      case 0:
        cv::circle(image, centre, rng.uniform(2, 16), colour, cv::FILLED, cv::LINE_AA);
        break;
      case 1:
        cv::ellipse(image, centre, cv::Size(rng.uniform(3, 20), rng.uniform(2, 10)), rng.uniform(0, 180), 0, 360,
                    colour, cv::FILLED, cv::LINE_AA);
        break;
      case 2: {
        const cv::Point corner(centre.x + rng.uniform(3, 25), centre.y + rng.uniform(3, 25));
        cv::rectangle(image, centre, corner, colour, cv::FILLED);
        break;
      }
      default: {
        const cv::Point end(centre.x + rng.uniform(-30, 30), centre.y + rng.uniform(-30, 30));
        cv::line(image, centre, end, colour, rng.uniform(1, 4), cv::LINE_AA);
        break;
      }
    }
  }
  cv::GaussianBlur(image, image, cv::Size(0, 0), 1.0);
  cv::Mat noise(height, width, CV_16S);
  rng.fill(noise, cv::RNG::NORMAL, 0, 3);
  cv::Mat wide;
  image.convertTo(wide, CV_16S);
  wide += noise;
  wide.convertTo(image, CV_8U);
  return image;
}

cv::Mat make_spotted_texture(cv::Size size, std::uint64_t seed) {
  cv::RNG rng(seed);
  cv::Mat noise(size, CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat smooth;
  cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2.5);
  cv::normalize(smooth, smooth, 0, 200, cv::NORM_MINMAX);
  for (int i = 0; i < 6; ++i) {
    const cv::Point centre(rng.uniform(10, size.width - 10), rng.uniform(10, size.height - 10));
    const cv::Scalar colour(rng.uniform(120, 256), rng.uniform(0, 256), rng.uniform(60, 256));
    cv::circle(smooth, centre, rng.uniform(6, 14), colour, cv::FILLED);
  }
  return smooth;
}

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
