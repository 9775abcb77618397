/*
 * Measures boxes, compares and hashes image units, and turns units, evidence and matches into JSON
 * or display text. Serialisation nests: a match calls as_dict on its units and its evidence, and
 * absent optional fields of a unit become JSON null through small helpers. Evidence holds its
 * decision as either a coded reason or a free rejection code, and the setters keep one of the two
 * in force. The verification method stored in the evidence selects which metrics the text line
 * shows.
 */
#include "korvel/models.hpp"

#include <algorithm>

#include "korvel/util/numeric.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/wording.hpp"

namespace korvel {

// Each side is clamped before multiplying, so a box inverted on both axes, such as (5, 5, 2, 2),
// gives 0 and not (-3) * (-3) = 9. Widening before the subtraction keeps extreme coordinates from
// overflowing int.
std::int64_t box_area(const Box& box) {
  return std::max<std::int64_t>(0, std::int64_t(box.x2) - box.x1) * std::max<std::int64_t>(0, std::int64_t(box.y2) - box.y1);
}

// The overlap runs from the larger start to the smaller end on each axis. Ends are exclusive, so
// (0, 0, 10, 10) and (10, 0, 20, 10) touch with width 0 and share nothing; a negative width or
// height also counts as 0.
std::int64_t box_intersection(const Box& first, const Box& second) {
  const std::int64_t width = std::int64_t(std::min(first.x2, second.x2)) - std::max(first.x1, second.x1);
  const std::int64_t height = std::int64_t(std::min(first.y2, second.y2)) - std::max(first.y1, second.y1);
  return std::max<std::int64_t>(0, width) * std::max<std::int64_t>(0, height);
}

// (0, 0, 10, 10) and (5, 0, 15, 10) share 50 of 100 + 100 - 50 = 150 pixels, giving 0.333. Two
// empty boxes give 0 / 1 = 0, not a division by zero.
double box_iou(const Box& first, const Box& second) {
  const std::int64_t inter = box_intersection(first, second);
  const std::int64_t uni = box_area(first) + box_area(second) - inter;
  return static_cast<double>(inter) / static_cast<double>(std::max<std::int64_t>(1, uni));
}

// Containment scores 1.0 whatever the size difference: a 10 x 10 box inside a 100 x 100 one gives
// 100 / 100 here but only 0.01 in box_iou. If either box is empty the result is 0.
double box_intersection_over_smaller(const Box& first, const Box& second) {
  const std::int64_t inter = box_intersection(first, second);
  const std::int64_t smaller = std::min(box_area(first), box_area(second));
  return static_cast<double>(inter) / static_cast<double>(std::max<std::int64_t>(1, smaller));
}

namespace {

// Folds one value into the running seed. The old seed takes part through its shifts, so the order
// of calls matters and must stay fixed.
void hash_combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
util::Json optional_json(const std::optional<T>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}

// Writes the corners in the order x1, y1, x2, y2, with x2 and y2 still exclusive.
util::Json box_json(const std::optional<Box>& box) {
  if (!box) return nullptr;
  return util::Json::array({box->x1, box->y1, box->x2, box->y2});
}

util::Json size_json(const std::optional<PixelSize>& size) {
  if (!size) return nullptr;
  return util::Json::array({size->width, size->height});
}

}  // namespace

// The fields compared here must stay in step with hash_value, because equal units have to hash
// equally in unordered containers. Two units that differ only in image_bytes are equal.
bool operator==(const ImageItem& a, const ImageItem& b) {
  const ImageItemFields& x = a.f_;
  const ImageItemFields& y = b.f_;
  return x.id == y.id && util::paths_equal(x.source, y.source) && x.display_name == y.display_name &&
         x.page == y.page && x.parent_id == y.parent_id && x.region == y.region &&
         x.source_size == y.source_size;
}

std::size_t hash_value(const ImageItem& item) {
  const ImageItemFields& f = item.fields();
  std::size_t seed = std::hash<std::string>{}(f.id);
  // Uses the path hash that pairs with util::paths_equal; hashing the raw path text could separate
  // units that operator== treats as equal.
  hash_combine(seed, util::path_hash(f.source));
  hash_combine(seed, std::hash<std::string>{}(f.display_name));
  // An absent optional still mixes in a fixed marker. A present value may collide with a marker,
  // which costs only an extra comparison since equality decides.
  hash_combine(seed, f.page ? std::hash<int>{}(*f.page) : 0x51ed);
  hash_combine(seed, f.parent_id ? std::hash<std::string>{}(*f.parent_id) : 0x7a3);
  if (f.region) {
    for (int v : {f.region->x1, f.region->y1, f.region->x2, f.region->y2}) hash_combine(seed, std::hash<int>{}(v));
  } else {
    hash_combine(seed, 0x3c1);
  }
  if (f.source_size) {
    hash_combine(seed, std::hash<int>{}(f.source_size->width));
    hash_combine(seed, std::hash<int>{}(f.source_size->height));
  } else {
    hash_combine(seed, 0x9d);
  }
  return seed;
}

std::ostream& operator<<(std::ostream& out, const ImageItem& item) {
  const ImageItemFields& f = item.f_;
  out << "ImageItem(id=" << f.id << ", source=" << util::native_text(f.source)
      << ", display_name=" << f.display_name << ", page=";
  if (f.page) out << *f.page; else out << "None";
  out << ", parent_id=" << (f.parent_id ? *f.parent_id : std::string("None")) << ", region=";
  if (f.region) out << "(" << f.region->x1 << ", " << f.region->y1 << ", " << f.region->x2 << ", " << f.region->y2 << ")";
  else out << "None";
  out << ", source_size=";
  if (f.source_size) out << "(" << f.source_size->width << ", " << f.source_size->height << ")";
  else out << "None";
  return out << ")";
}

util::Json ImageItem::as_dict() const {
  util::Json j = util::Json::object();
  j["id"] = f_.id;
  j["source"] = util::native_text(f_.source);
  j["display_name"] = f_.display_name;
  j["page"] = optional_json(f_.page);
  j["parent_id"] = optional_json(f_.parent_id);
  j["region"] = box_json(f_.region);
  j["source_size"] = size_json(f_.source_size);
  return j;
}

// kOther doubles as "no coded reason", so the text then comes from rejection_, which is empty on
// fresh evidence.
std::string Evidence::decision_reason() const {
  return reason_ == wording::Reason::kOther ? rejection_ : wording::reason_code(reason_);
}

void Evidence::set_reason(wording::Reason reason) {
  reason_ = reason;
  // Drops any earlier rejection code. Otherwise it would resurface if the reason were kOther, and
  // it would make otherwise equal evidence compare unequal, since the defaulted operator==
  // includes rejection_.
  rejection_.clear();
}

void Evidence::set_rejection(std::string code) {
  // Resetting the reason lets decision_reason() return the new code; a reason set earlier would
  // hide it.
  reason_ = wording::Reason::kOther;
  rejection_ = std::move(code);
}

// Reason, method and strength are written as their text, not as enum values. An unset strength
// gives an empty string, not null.
util::Json Evidence::as_dict() const {
  util::Json j = util::Json::object();
  j["phash_similarity"] = phash_similarity;
  j["dhash_similarity"] = dhash_similarity;
  j["histogram_similarity"] = histogram_similarity;
  j["local_confidence"] = local_confidence;
  j["inlier_ratio"] = inlier_ratio;
  j["coverage"] = coverage;
  j["edge_similarity"] = edge_similarity;
  j["weakest_evidence"] = weakest_evidence;
  j["keypoints_a"] = keypoints_a;
  j["keypoints_b"] = keypoints_b;
  j["inlier_count"] = inlier_count;
  j["dispersion"] = dispersion;
  j["cycle_error"] = cycle_error;
  j["gradient_correlation"] = gradient_correlation;
  j["residual_similarity"] = residual_similarity;
  j["effective_coverage"] = effective_coverage;
  j["decision_reason"] = decision_reason();
  j["verification_method"] = verification_method();
  j["validated_objects"] = validated_objects;
  j["registration_correlation"] = registration_correlation;
  j["minimum_object_correlation"] = minimum_object_correlation;
  j["signal_iou"] = signal_iou;
  j["validated_tiles"] = validated_tiles;
  j["registration_peak_margin"] = registration_peak_margin;
  util::Json pairs = util::Json::array();
  for (const auto& p : detail_pairs) pairs.push_back(util::Json::array({p[0], p[1], p[2], p[3]}));
  j["detail_pairs"] = std::move(pairs);
  j["field_strength"] = field_strength();
  j["field_rotation"] = field_rotation;
  util::Json regions = util::Json::array();
  // Inner lists keep their own lengths, unlike detail_pairs, whose entries have exactly four
  // numbers.
  for (const auto& r : field_regions) {
    util::Json tuple = util::Json::array();
    for (double v : r) tuple.push_back(v);
    regions.push_back(std::move(tuple));
  }
  j["field_regions"] = std::move(regions);
  return j;
}

util::Json Match::as_dict() const {
  util::Json j = util::Json::object();
  j["a"] = a ? a->as_dict() : util::Json(nullptr);
  j["b"] = b ? b->as_dict() : util::Json(nullptr);
  j["score"] = score;
  j["risk"] = risk();
  j["transformation"] = transformation();
  j["evidence"] = evidence.as_dict();
  j["explanation"] = explanation;
  return j;
}

// Scores and evidence metrics compare exactly, without tolerance, so a NaN in any of them makes a
// match unequal even to itself.
bool operator==(const Match& x, const Match& y) {
  const auto same_unit = [](const ItemPtr& p, const ItemPtr& q) {
    // Must come before the dereference below: if either pointer is null, the units are equal only
    // when both are.
    if (!p || !q) return !p && !q;
    // The pointer test is a shortcut for a shared unit; separate objects with equal fields still
    // match.
    return p == q || *p == *q;
  };
  return same_unit(x.a, y.a) && same_unit(x.b, y.b) && x.score == y.score && x.grade_ == y.grade_ &&
         x.transform_ == y.transform_ && x.evidence == y.evidence && x.explanation == y.explanation;
}

namespace {

std::string plain(std::int64_t v) { return std::to_string(v); }
std::string fixed(double v, int digits) { return util::fixed_text(v, digits); }
// Takes a fraction and scales it before rounding, so digits counts decimals of the percentage:
// 0.875 with one digit gives "87.5%".
std::string percent(double v, int digits) {
  const double scaled = v * 100.0;
  return util::fixed_text(scaled, digits) + "%";
}

}  // namespace

// Only the method decides; risk grade and strength are not consulted.
bool is_field_review(const Match& match) { return match.evidence.method() == wording::Method::kFieldReview; }

// Several fields serve more than one method, so the branch fixes their meaning and scale:
// validated_tiles is shown out of 16 for a field review but out of 9 for channel texture. A method
// without its own branch gets the pHash and RANSAC line at the end.
std::string format_evidence_metrics(const Evidence& e) {
  using wording::Method;
  const Method m = e.method();
  if (m == Method::kFieldReview) {
    // Correlations appear here as plain three-decimal numbers, not percentages, and the text
    // itself says the value is not a duplication rate.
    return "同视野直接核验 · 证据" + e.field_strength() + " | 形态相关 " + fixed(e.registration_correlation, 3) +
           " （非重复率） | 去趋势结构相关 " + fixed(e.gradient_correlation, 3) + " | 支持分块 " +
           plain(e.validated_tiles) + "/16 | 信号交并比 " + fixed(e.signal_iou, 3) + " | 循环误差 " +
           fixed(e.cycle_error, 2) + "（192像素核验尺度） | 旋转初值 " + plain(e.field_rotation) + "°";
  }
  if (m == Method::kMicroPixel) {
    // Coverage here is the share of the analysed picture's area, shown with two decimals where the
    // other methods use one; 0.0012 reads "0.12%".
    return "局部 RGB 像素完全一致 | 占当前分析图面积 " + percent(e.coverage, 2) + " | 需人工核对";
  }
  if (m == Method::kSparseChannel) {
    return "配准信号对象 " + plain(e.validated_objects) + " | 对象像素相关 " + percent(e.registration_correlation, 1) +
           " | 信号交并比 " + percent(e.signal_iou, 1) + " | 空间支持覆盖 " + percent(e.coverage, 1);
  }
  if (m == Method::kChannelTexture) {
    return "验证分块 " + plain(e.validated_tiles) + "/9 | 像素相关 " + percent(e.registration_correlation, 1) +
           " | 双方向梯度相关 " + percent(e.gradient_correlation, 1) + " | 定位覆盖 " + percent(e.coverage, 1);
  }
  return "pHash " + percent(e.phash_similarity, 1) + " | RANSAC 内点 " + percent(e.inlier_ratio, 1) + " | 有效覆盖 " +
         percent(e.coverage, 1) + " | 边缘证据 " + percent(e.edge_similarity, 1);
}

}  // namespace korvel
