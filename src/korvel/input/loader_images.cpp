// Image files and TIFF frames become units without decoding pixels; any unit
// opens as upright 8-bit RGB.
#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <opencv2/imgproc.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/intake_limits.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/paths.hpp"

namespace korvel::input {

namespace {

constexpr int kMaxTiffFrames = 512;

bool is_tiff_suffix(const std::string& suffix) { return suffix == ".tiff" || suffix == ".tif"; }

std::string file_name_text(const std::filesystem::path& path) {
  return util::native_text(path.filename());
}

// The size of the regular file at `path`. The file is opened without
// blocking and then tested, so that a FIFO or device put where a file was is
// refused at once instead of being waited on.
std::uintmax_t regular_file_size(const std::filesystem::path& path) {
#ifdef _WIN32
  return std::filesystem::file_size(path);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw std::filesystem::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
  struct stat status {};
  const int rc = ::fstat(fd, &status);
  const int code = errno;
  ::close(fd);
  if (rc != 0)
    throw std::filesystem::filesystem_error("cannot read file", path, std::error_code(code, std::generic_category()));
  if (!S_ISREG(status.st_mode)) throw imageio::NotRegularFile("not a regular file: " + path.string());
  return static_cast<std::uintmax_t>(status.st_size);
#endif
}

[[noreturn]] void refuse_size() { throw InputError("像素尺寸超过安全限制"); }

// Runs one decoder step; its refusals and the damage it finds become this
// file's InputError with `message`, while failures of the operating system
// and this intake's own InputErrors pass unchanged.
template <typename Step>
auto translated(const char* message, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const InputError&) {
    throw;
  } catch (const imageio::UnrecognizedImage&) {
    throw InputError(message, std::current_exception());
  } catch (const imageio::DecompressionBomb&) {
    throw InputError(message, std::current_exception());
  } catch (const imageio::TruncatedImage&) {
    throw InputError(message, std::current_exception());
  } catch (const imageio::ImageDataError&) {
    throw InputError(message, std::current_exception());
  }
}

ItemPtr plain_unit(const std::filesystem::path& path, std::int64_t width, std::int64_t height) {
  ImageItemFields fields;
  fields.id = loader::_id(path);
  fields.source = path;
  fields.display_name = file_name_text(path);
  fields.source_size = PixelSize{static_cast<int>(width), static_cast<int>(height)};
  return std::make_shared<const ImageItem>(std::move(fields));
}

// Units of a TIFF file of more than one frame, or empty for a single frame.
std::vector<ItemPtr> tiff_frames(const std::filesystem::path& path) {
  return translated("无法解码 TIFF", [&] {
    std::vector<ItemPtr> units;
    imageio::Image image = imageio::Image::open_file(path);
    const int count = image.info().frame_count;
    if (count <= 1) return units;
    if (count > kMaxTiffFrames) throw InputError("TIFF 超过 512 帧，请分批导出");
    const std::string name = file_name_text(path);
    for (int i = 0; i < count; ++i) {
      image.select_frame(i);
      const imageio::FrameInfo frame = image.frame();
      if (loader::limits::exceeds_max_pixels(frame)) refuse_size();
      // Each frame becomes a unit of its own: its data must be there.
      image.verify_frame();
      ImageItemFields fields;
      fields.id = loader::_id(path, std::int64_t{i});
      fields.source = path;
      fields.display_name = name + " · TIFF 第 " + std::to_string(i + 1) + " 帧";
      fields.page = i + 1;
      fields.source_size = PixelSize{static_cast<int>(frame.width), static_cast<int>(frame.height)};
      units.push_back(std::make_shared<const ImageItem>(std::move(fields)));
    }
    return units;
  });
}

ItemPtr plain_image(const std::filesystem::path& path, const char* message) {
  return translated(message, [&] {
    imageio::Image image = imageio::Image::open_file(path);
    const imageio::FrameInfo frame = image.frame();
    if (loader::limits::exceeds_max_pixels(frame)) refuse_size();
    image.verify();
    return plain_unit(path, frame.width, frame.height);
  });
}

// High-range gray stretched between robust percentiles of a strided sample.
cv::Mat stretch_gray(const cv::Mat& grid) {
  const int height = grid.rows, width = grid.cols;
  const int row_step = std::max(1, height / 1000);
  const int col_step = std::max(1, width / 1000);
  std::vector<double> sample;
  for (int y = 0; y < height; y += row_step) {
    const float* row = grid.ptr<float>(y);
    for (int x = 0; x < width; x += col_step)
      if (std::isfinite(row[x])) sample.push_back(row[x]);
  }
  if (sample.empty()) throw InputError("灰度图没有有限像素");
  double low = util::percentile(sample, 0.5);
  double high = util::percentile(sample, 99.5);
  if (high <= low) {
    const auto [min, max] = std::minmax_element(sample.begin(), sample.end());
    low = *min;
    high = *max;
  }
  cv::Mat gray(height, width, CV_8UC1, cv::Scalar(0));
  if (high > low) {
    // Multiplied before dividing: with a precomputed 255 / (high - low) a
    // value exactly at high can land just below 255 and truncate to 254.
    const double range = high - low;
    for (int y = 0; y < height; ++y) {
      const float* in = grid.ptr<float>(y);
      std::uint8_t* out = gray.ptr<std::uint8_t>(y);
      for (int x = 0; x < width; ++x) {
        if (!std::isfinite(in[x])) continue;
        const double v = std::clamp((in[x] - low) * 255.0 / range, 0.0, 255.0);
        out[x] = static_cast<std::uint8_t>(v);  // truncation toward zero
      }
    }
  }
  cv::Mat rgb;
  cv::cvtColor(gray, rgb, cv::COLOR_GRAY2RGB);
  return rgb;
}

// Straight-alpha RGBA over opaque white, source-over with 8-bit alpha.
cv::Mat onto_white(const cv::Mat& rgba) {
  cv::Mat rgb(rgba.rows, rgba.cols, CV_8UC3);
  for (int y = 0; y < rgba.rows; ++y) {
    const std::uint8_t* in = rgba.ptr<std::uint8_t>(y);
    std::uint8_t* out = rgb.ptr<std::uint8_t>(y);
    for (int x = 0; x < rgba.cols; ++x, in += 4, out += 3) {
      const int a = in[3];
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((a * in[c] + (255 - a) * 255 + 127) / 255);
    }
  }
  return rgb;
}

}  // namespace

namespace loader {

// Every pixel kind to upright 8-bit RGB.
cv::Mat scientific_rgb(const imageio::DecodedImage& decoded) {
  const cv::Mat upright = imageio::apply_orientation(decoded.pixels, decoded.orientation);
  if (imageio::is_high_range(decoded.kind)) return stretch_gray(upright);
  if (imageio::has_alpha(decoded.kind)) return onto_white(upright);
  return upright;
}

}  // namespace loader

std::vector<ItemPtr> load_file(const std::filesystem::path& path, std::vector<SkippedInput>* skipped) {
  if (regular_file_size(path) == 0) throw InputError("零字节文件");
  const std::string suffix = loader::suffix_of(path);
  if (suffix == ".pdf") return loader::_load_pdf(path, skipped);
  if (suffix == ".docx") return loader::_load_docx(path, skipped);
  const bool tiff = is_tiff_suffix(suffix);
  if (tiff) {
    std::vector<ItemPtr> frames = tiff_frames(path);
    if (!frames.empty()) return frames;
  }
  return {plain_image(path, tiff ? "无法解码 TIFF" : "无法解码图片")};
}

cv::Mat open_image(const ImageItem& item) {
  const bool from_bytes = item.has_bytes();
  imageio::Image image = from_bytes ? imageio::Image::open_bytes(*item.image_bytes())
                                    : imageio::Image::open_file(item.source());
  if (!from_bytes && is_tiff_suffix(loader::suffix_of(item.source())) && item.page() && *item.page() != 0)
    image.select_frame(*item.page() - 1);
  if (loader::limits::exceeds_max_pixels(image.frame())) refuse_size();
  return loader::scientific_rgb(image.decode());
}

}  // namespace korvel::input
