#pragma once
// The records every stage of a scan hands on: image units, evidence and matches.
#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "korvel/util/json_writer.hpp"
#include "korvel/wording.hpp"

namespace korvel {

// Pixel box (x1, y1, x2, y2); x2 and y2 lie one past the box.
struct Box {
  int x1 = 0;
  int y1 = 0;
  int x2 = 0;
  int y2 = 0;
  int width() const { return x2 - x1; }
  int height() const { return y2 - y1; }
  std::int64_t area() const { return std::int64_t(x2 - x1) * std::int64_t(y2 - y1); }
  // Coordinate by coordinate: x1, then y1, x2, y2.
  friend auto operator<=>(const Box&, const Box&) = default;
  // "(x1, y1, x2, y2)", for diagnostics.
  friend std::ostream& operator<<(std::ostream& out, const Box& b) {
    return out << "(" << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2 << ")";
  }
};

// Box measures in 64-bit arithmetic. An empty or inverted box has area 0.
std::int64_t box_area(const Box& box);
// Pixels two boxes share (0 when they do not meet).
std::int64_t box_intersection(const Box& first, const Box& second);
// Intersection over union, the union counted as at least 1.
double box_iou(const Box& first, const Box& second);
// Intersection over the smaller area, that area counted as at least 1.
double box_intersection_over_smaller(const Box& first, const Box& second);

// Pixel size (width, height) of a unit as its reader found it.
struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Encoded image bytes, shared and never copied.
using Bytes = std::vector<std::uint8_t>;
using BytesPtr = std::shared_ptr<const Bytes>;

// The eight fields of an image unit, in field order; used to make and to copy units.
struct ImageItemFields {
  std::string id;
  std::filesystem::path source;
  std::string display_name;
  std::optional<int> page;
  BytesPtr image_bytes;  // null when the unit is read from `source`
  std::optional<std::string> parent_id;
  std::optional<Box> region;
  std::optional<PixelSize> source_size;
};

// One immutable image unit. Equality and hashing cover every field but
// `image_bytes`; `source` compares as the platform compares file names.
// Units travel as ItemPtr: where stages need identity they compare pointers.
class ImageItem {
 public:
  explicit ImageItem(ImageItemFields fields) : f_(std::move(fields)) {}
  ImageItem(std::string id, std::filesystem::path source, std::string display_name)
      : f_{std::move(id), std::move(source), std::move(display_name), {}, {}, {}, {}, {}} {}

  const std::string& id() const { return f_.id; }
  const std::filesystem::path& source() const { return f_.source; }
  const std::string& display_name() const { return f_.display_name; }
  const std::optional<int>& page() const { return f_.page; }
  const BytesPtr& image_bytes() const { return f_.image_bytes; }
  bool has_bytes() const { return f_.image_bytes && !f_.image_bytes->empty(); }
  const std::optional<std::string>& parent_id() const { return f_.parent_id; }
  const std::optional<Box>& region() const { return f_.region; }
  const std::optional<PixelSize>& source_size() const { return f_.source_size; }
  const ImageItemFields& fields() const { return f_; }

  // A new unit with some fields changed: item.with([](ImageItemFields& f) { f.page = 2; }).
  template <typename Change>
  ImageItem with(Change&& change) const {
    ImageItemFields copy = f_;
    change(copy);
    return ImageItem(std::move(copy));
  }

  // Nested form: id, source (native path text), display_name, page, parent_id,
  // region, source_size; absent values as null; no image bytes.
  util::Json as_dict() const;

  friend bool operator==(const ImageItem& a, const ImageItem& b);
  friend std::ostream& operator<<(std::ostream& out, const ImageItem& item);

 private:
  ImageItemFields f_;
};

using ItemPtr = std::shared_ptr<const ImageItem>;

std::size_t hash_value(const ImageItem& item);

// Every metric value and verdict code of one detected duplication.
struct Evidence {
  Evidence(double phash_similarity, double dhash_similarity, double histogram_similarity,
           double local_confidence, double inlier_ratio, double coverage, double edge_similarity,
           double weakest_evidence)
      : phash_similarity(phash_similarity),
        dhash_similarity(dhash_similarity),
        histogram_similarity(histogram_similarity),
        local_confidence(local_confidence),
        inlier_ratio(inlier_ratio),
        coverage(coverage),
        edge_similarity(edge_similarity),
        weakest_evidence(weakest_evidence) {}

  double phash_similarity;
  double dhash_similarity;
  double histogram_similarity;
  double local_confidence;
  double inlier_ratio;
  double coverage;
  double edge_similarity;
  double weakest_evidence;
  std::int64_t keypoints_a = 0;
  std::int64_t keypoints_b = 0;
  std::int64_t inlier_count = 0;
  double dispersion = 0.0;
  double cycle_error = 999.0;
  double gradient_correlation = 0.0;
  double residual_similarity = 0.0;
  double effective_coverage = 0.0;
  std::int64_t validated_objects = 0;
  double registration_correlation = 0.0;
  double minimum_object_correlation = 0.0;
  double signal_iou = 0.0;
  std::int64_t validated_tiles = 0;
  double registration_peak_margin = 0.0;
  // (x on A, y on A, x on B, y on B) as fractions of the units' width and height.
  std::vector<std::array<double, 4>> detail_pairs;
  std::int64_t field_rotation = 0;
  std::vector<std::vector<double>> field_regions;

  // The reason of the decision that passes the evidence on, and its text
  // (empty while none is set).
  wording::Reason reason() const { return reason_; }
  std::string decision_reason() const;
  void set_reason(wording::Reason reason);
  // A stage's own rejection code, kept in the audit and read by no later
  // stage: the text is the code, reason() is kOther.
  void set_rejection(std::string code);

  // The verification method (feature geometry unless set) and its code text.
  wording::Method method() const { return method_; }
  std::string verification_method() const { return wording::method_code(method_); }
  void set_method(wording::Method method) { method_ = method; }

  // A same-field-of-view review's strength and its text; empty for any other
  // evidence.
  const std::optional<wording::FieldStrength>& strength() const { return strength_; }
  std::string field_strength() const { return strength_ ? wording::strength_text(*strength_) : std::string(); }
  void set_strength(wording::FieldStrength strength) { strength_ = strength; }

  util::Json as_dict() const;
  friend bool operator==(const Evidence&, const Evidence&) = default;

 private:
  wording::Reason reason_ = wording::Reason::kOther;
  std::string rejection_;
  wording::Method method_ = wording::Method::kFeatureGeometry;
  std::optional<wording::FieldStrength> strength_;
};

// One reported pair of image units.
struct Match {
  Match(ItemPtr a, ItemPtr b, double score, wording::RiskGrade grade, wording::Transformation transform,
        Evidence evidence, std::string explanation)
      : a(std::move(a)),
        b(std::move(b)),
        score(score),
        evidence(std::move(evidence)),
        explanation(std::move(explanation)),
        grade_(grade),
        transform_(std::move(transform)) {}

  ItemPtr a;
  ItemPtr b;
  double score = 0.0;
  Evidence evidence;
  std::string explanation;

  // The risk grade and its text ("高", "中", "低", "待复核", "同视野核验";
  // empty for kOther).
  wording::RiskGrade grade() const { return grade_; }
  std::string risk() const { return wording::risk_text(grade_); }
  void set_grade(wording::RiskGrade grade) { grade_ = grade; }

  // What the relation's transformation is, and its text.
  const wording::Transformation& transform() const { return transform_; }
  std::string transformation() const { return wording::transformation_text(transform_); }
  void set_transformation(wording::Transformation transform) { transform_ = std::move(transform); }

  // Nested form with the keys a, b, score, risk, transformation, evidence,
  // explanation; shares nothing with the match.
  util::Json as_dict() const;

  // Units compare by value (a null unit equals only a null unit).
  friend bool operator==(const Match& x, const Match& y);

 private:
  wording::RiskGrade grade_ = wording::RiskGrade::kOther;
  wording::Transformation transform_;
};

using MatchPtr = std::shared_ptr<const Match>;

// One line of Chinese text naming the metrics that matter for the record's kind
// of verification.
std::string format_evidence_metrics(const Evidence& e);

// Whether the match is a same-field-of-view review (its verification method
// is the review's), not a copy candidate.
bool is_field_review(const Match& match);

}  // namespace korvel

template <>
struct std::hash<korvel::ImageItem> {
  std::size_t operator()(const korvel::ImageItem& item) const { return korvel::hash_value(item); }
};
