#pragma once
// Records for the report tests: image units and matches built by hand, with
// generated pictures where a writer has to open them.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/input/loader.hpp"
#include "korvel/models.hpp"
#include "support/textures.hpp"

namespace korvel::testing {

inline Evidence plain_evidence(double value = 0.9) {
  return Evidence(value, value, value, value, value, value, value, value);
}

// A copy candidate of this grade, or with Method::kFieldReview a review (of
// this strength, or of none).
inline MatchPtr make_match(ItemPtr a, ItemPtr b, double score, wording::RiskGrade risk,
                           wording::Method method = wording::Method::kFeatureGeometry,
                           std::optional<wording::FieldStrength> strength = std::nullopt,
                           std::string explanation = "区域重复") {
  Evidence evidence = plain_evidence();
  evidence.set_method(method);
  if (strength) evidence.set_strength(*strength);
  return std::make_shared<const Match>(Match{std::move(a), std::move(b), score, risk,
                                             wording::Transformation::geometry("affine", false, false),
                                             std::move(evidence), std::move(explanation)});
}

// A unit that names a file but is never opened (a recorded size and no bytes).
inline ItemPtr named_item(const std::string& id, const std::filesystem::path& source,
                          std::optional<Box> region = std::nullopt, std::optional<PixelSize> size = std::nullopt,
                          std::optional<int> page = std::nullopt, std::optional<std::string> parent = std::nullopt,
                          std::string display_name = "") {
  ImageItemFields f;
  f.id = id;
  f.source = source;
  f.display_name = display_name.empty() ? source.filename().string() : display_name;
  f.page = page;
  f.parent_id = std::move(parent);
  f.region = region;
  f.source_size = size;
  return std::make_shared<const ImageItem>(std::move(f));
}

// Inputs a task did not examine, as discovery and the engine report them: a
// file, a unit inside a file, and a name with markup characters.
inline std::vector<input::SkippedInput> skipped_inputs(const std::filesystem::path& folder) {
  return {{folder / "broken.png", "", "无法解码图片", nullptr},
          {folder / "scan.tif", "第 2 帧", "无法解码 TIFF", nullptr},
          {folder / "a&<b>\"c\".png", "", "文件不存在", nullptr}};
}

// Writes an RGB picture as a PNG file.
inline void write_png(const std::filesystem::path& path, const cv::Mat& rgb) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  if (!cv::imwrite(path.string(), bgr)) throw std::runtime_error("test PNG not written");
}

}  // namespace korvel::testing
