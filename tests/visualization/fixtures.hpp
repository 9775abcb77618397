#pragma once
// Hand-built units and matches for the drawing tests.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/models.hpp"

namespace korvel::testing {

// Evidence of a hand-built match, set by chained calls:
// MatchSpec().with_method(Method::kFieldReview).with_strength(FieldStrength::kStrong).
struct MatchSpec {
  wording::RiskGrade risk = wording::RiskGrade::kHigh;
  wording::Method method = wording::Method::kFeatureGeometry;
  std::vector<std::array<double, 4>> pairs;
  std::vector<std::vector<double>> regions;
  std::optional<wording::FieldStrength> strength;

  MatchSpec& with_risk(wording::RiskGrade v) { risk = v; return *this; }
  MatchSpec& with_method(wording::Method v) { method = v; return *this; }
  MatchSpec& with_pairs(std::vector<std::array<double, 4>> v) { pairs = std::move(v); return *this; }
  MatchSpec& with_regions(std::vector<std::vector<double>> v) { regions = std::move(v); return *this; }
  MatchSpec& with_strength(std::optional<wording::FieldStrength> v) { strength = v; return *this; }
};

inline MatchSpec review_spec(std::optional<wording::FieldStrength> strength = std::nullopt) {
  return MatchSpec()
      .with_risk(wording::RiskGrade::kFieldReview)
      .with_method(wording::Method::kFieldReview)
      .with_strength(strength);
}

inline MatchPtr make_match(ItemPtr a, ItemPtr b, const MatchSpec& match_spec = {}) {
  Evidence e(0.9, 0.9, 0.9, 0.9, 0.5, 0.5, 0.9, 0.5);
  e.set_method(match_spec.method);
  e.detail_pairs = match_spec.pairs;
  e.field_regions = match_spec.regions;
  if (match_spec.strength) e.set_strength(*match_spec.strength);
  return std::make_shared<const Match>(Match{std::move(a), std::move(b), 0.9, match_spec.risk,
                                             wording::Transformation::geometry("affine", false, false), e, "说明"});
}

// A unit of a file read from `source` (no bytes).
inline ItemPtr file_unit(const std::string& id, const std::string& source, std::optional<int> page = std::nullopt,
                         std::optional<PixelSize> size = std::nullopt) {
  ImageItemFields f;
  f.id = id;
  f.source = source;
  f.display_name = id;
  f.page = page;
  f.source_size = size;
  return std::make_shared<const ImageItem>(std::move(f));
}

// A panel or crop of `parent`: same source and page, the parent's id, a region.
inline ItemPtr region_of(const ItemPtr& parent, const std::string& id, Box region) {
  return std::make_shared<const ImageItem>(parent->with([&](ImageItemFields& f) {
    f.id = id;
    f.parent_id = parent->parent_id() ? *parent->parent_id() : parent->id();
    f.region = region;
    f.image_bytes = nullptr;
  }));
}

// The same as a stage would cut it: the crop of `parent_rgb` as PNG bytes.
inline ItemPtr crop_of(const ItemPtr& parent, const std::string& id, Box region, const cv::Mat& parent_rgb) {
  const cv::Mat crop = parent_rgb(cv::Rect(region.x1, region.y1, region.width(), region.height())).clone();
  auto bytes = std::make_shared<const Bytes>(imageio::encode_png(crop));
  return std::make_shared<const ImageItem>(region_of(parent, id, region)->with([&](ImageItemFields& f) {
    f.image_bytes = bytes;
  }));
}

}  // namespace korvel::testing
