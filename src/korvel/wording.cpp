#include "korvel/wording.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "korvel/util/paths.hpp"
#include "korvel/util/text.hpp"

namespace korvel::wording {

namespace {

// A code and its word, in one table per kind of code, so that writing and
// reading a word can never disagree.
template <typename Code, std::size_t N>
using Words = std::array<std::pair<Code, std::string_view>, N>;

template <typename Code, std::size_t N>
std::string word_of(const Words<Code, N>& words, Code code) {
  for (const auto& [known, word] : words) {
    if (known == code) return std::string(word);
  }
  return {};
}

template <typename Code, std::size_t N>
Code code_of(const Words<Code, N>& words, std::string_view text, Code other) {
  for (const auto& [code, word] : words) {
    if (word == text) return code;
  }
  return other;
}

constexpr Words<Mode, 2> kModeWords{{
    {Mode::kAccuracy, "accuracy"},
    {Mode::kBalanced, "balanced"},
}};

constexpr Words<RequestedMode, 5> kRequestedModeWords{{
    {RequestedMode::kAccuracy, "accuracy"},
    {RequestedMode::kBalanced, "balanced"},
    {RequestedMode::kArticle, "article"},
    {RequestedMode::kCross, "cross"},
    {RequestedMode::kLocal, "local"},
}};

template <typename Code, std::size_t N>
std::string_view view_of(const Words<Code, N>& words, Code code) {
  for (const auto& [known, word] : words) {
    if (known == code) return word;
  }
  return {};
}

template <typename Code, std::size_t N>
std::optional<Code> find_code(const Words<Code, N>& words, std::string_view text) {
  for (const auto& [code, word] : words) {
    if (word == text) return code;
  }
  return std::nullopt;
}

constexpr Words<RiskGrade, 5> kRiskWords{{
    {RiskGrade::kHigh, "高"},
    {RiskGrade::kMedium, "中"},
    {RiskGrade::kLow, "低"},
    {RiskGrade::kReview, "待复核"},
    {RiskGrade::kFieldReview, "同视野核验"},
}};

constexpr Words<Method, 7> kMethodCodes{{
    {Method::kFeatureGeometry, "feature-geometry"},
    {Method::kInsetGeometry, "inset-geometry"},
    {Method::kMicroPixel, "micro-pixel"},
    {Method::kSparseChannel, "sparse-channel"},
    {Method::kChannelTexture, "channel-texture"},
    {Method::kFieldReview, "field-review"},
    {Method::kLocalTranslationReview, "local-translation-review"},
}};

constexpr Words<Reason, 7> kReasonCodes{{
    {Reason::kAccuracyConfirmed, "accuracy-confirmed"},
    {Reason::kBalancedReview, "balanced-review"},
    {Reason::kMicroPixelConfirmed, "micro-pixel-confirmed"},
    {Reason::kSparseChannelConfirmed, "sparse-channel-confirmed"},
    {Reason::kChannelTextureConfirmed, "channel-texture-confirmed"},
    {Reason::kSameFieldDirectReview, "same-field-direct-review"},
    {Reason::kScoreBelowThreshold, "score-below-threshold"},
}};

constexpr Words<FieldStrength, 4> kStrengthWords{{
    {FieldStrength::kStrong, "强"},
    {FieldStrength::kMedium, "中"},
    {FieldStrength::kWeak, "弱"},
    {FieldStrength::kFailed, "未通过"},
}};

constexpr Words<RelationKind, 5> kKindWords{{
    {RelationKind::kInset, "局部区域与放大插图对应"},
    {RelationKind::kSparseChannel, "同色通道局部配准"},
    {RelationKind::kChannelTexture, "跨色通道局部纹理（需核对）"},
    {RelationKind::kMicroPixel, "小区域像素一致（需核对）"},
    {RelationKind::kRegistration, "跨通道共注册（需核对图注）"},
}};

constexpr std::string_view kInternalTransformPrefix = "单图内部 ";
constexpr std::string_view kTransformSuffix = " 几何复用";
constexpr std::string_view kMirrorPrefix = "镜像 · ";  // U+00B7 between two spaces
constexpr std::string_view kFieldReviewTransformation = "同视野／跨通道对应 · 证据";

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Length of the Unicode white-space character at text[i], or 0.
std::size_t whitespace_length(const std::string& text, std::size_t i) {
  const auto at = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned c = at(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(i + 1) == 0x80) {
    const unsigned d = at(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view mode_word(Mode mode) { return view_of(kModeWords, mode); }
std::string_view requested_mode_word(RequestedMode mode) { return view_of(kRequestedModeWords, mode); }
bool known_mode(Mode mode) { return !mode_word(mode).empty(); }
std::optional<Mode> mode_of(std::string_view word) { return find_code(kModeWords, word); }
std::optional<RequestedMode> requested_mode_of(std::string_view word) { return find_code(kRequestedModeWords, word); }

Mode canonical_mode(RequestedMode requested, bool high_precision) {
  switch (requested) {
    case RequestedMode::kBalanced:
      return Mode::kBalanced;
    case RequestedMode::kLocal:
      return high_precision ? Mode::kAccuracy : Mode::kBalanced;
    case RequestedMode::kAccuracy:
    case RequestedMode::kArticle:
    case RequestedMode::kCross:
      break;
  }
  return Mode::kAccuracy;
}

Mode canonical_mode(std::string_view word, bool high_precision, UnknownMode unknown) {
  const std::optional<RequestedMode> requested = requested_mode_of(word);
  if (requested) return canonical_mode(*requested, high_precision);
  if (unknown == UnknownMode::kAccuracy) return Mode::kAccuracy;
  throw std::invalid_argument("mode must be accuracy, balanced, article, cross or local");
}

std::string risk_text(RiskGrade grade) { return word_of(kRiskWords, grade); }

RiskGrade risk_grade(std::string_view risk) { return code_of(kRiskWords, risk, RiskGrade::kOther); }

int risk_priority(RiskGrade grade) {
  switch (grade) {
    case RiskGrade::kLow: return 0;
    case RiskGrade::kMedium: return 2;
    case RiskGrade::kHigh: return 3;
    default: return 1;
  }
}

std::string risk_label(std::string_view risk) {
  if (risk_grade(risk) == RiskGrade::kReview) return std::string(risk);
  return std::string(risk) + "风险";
}

RiskCounts count_risks(const std::vector<MatchPtr>& matches) {
  RiskCounts counts;
  for (const MatchPtr& match : matches) {
    switch (risk_grade(match->risk)) {
      case RiskGrade::kHigh: ++counts.high; break;
      case RiskGrade::kMedium: ++counts.medium; break;
      case RiskGrade::kLow: ++counts.low; break;
      case RiskGrade::kReview: ++counts.review; break;
      default: break;
    }
  }
  return counts;
}

std::string method_code(Method method) { return word_of(kMethodCodes, method); }

Method method_of(std::string_view code) { return code_of(kMethodCodes, code, Method::kOther); }

std::string reason_code(Reason reason) { return word_of(kReasonCodes, reason); }

Reason reason_of(std::string_view code) { return code_of(kReasonCodes, code, Reason::kOther); }

std::string strength_text(FieldStrength strength) { return word_of(kStrengthWords, strength); }

FieldStrength field_strength(std::string_view text) {
  return code_of(kStrengthWords, text, FieldStrength::kFailed);
}

int strength_rank(FieldStrength strength) {
  switch (strength) {
    case FieldStrength::kStrong: return 3;
    case FieldStrength::kMedium: return 2;
    case FieldStrength::kWeak: return 1;
    default: return 0;
  }
}

bool links_panels(FieldStrength strength) {
  return strength == FieldStrength::kStrong || strength == FieldStrength::kMedium;
}

std::string transformation_text(RelationKind kind) { return word_of(kKindWords, kind); }

std::string geometry_transformation_text(std::string_view model, bool same_image, bool mirrored) {
  std::string text;
  if (mirrored) text += kMirrorPrefix;
  if (same_image) text += kInternalTransformPrefix;
  text += model;
  text += kTransformSuffix;
  return text;
}

std::string field_review_transformation(std::string_view strength) {
  return std::string(kFieldReviewTransformation) + std::string(strength);
}

TransformationMarks read_transformation(std::string_view t) {
  TransformationMarks marks;
  marks.cross_channel = contains(t, "跨通道");
  marks.co_registration = contains(t, "共注册");
  marks.channel_panel = contains(t, "复合图单通道");
  marks.dense_channel_panel = contains(t, "复合图密集同色通道");
  marks.channel_in_merge = contains(t, "单通道与 Merge");
  marks.same_view = contains(t, "可能为同一视野");
  return marks;
}

std::string transform_signature(std::string_view transformation) {
  const std::string lowered = util::fold_case(transformation);
  std::string text;
  bool pending_blank = false;
  for (std::size_t i = 0; i < lowered.size();) {
    if (const std::size_t ws = whitespace_length(lowered, i)) {
      pending_blank = !text.empty();
      i += ws;
      continue;
    }
    if (pending_blank) text.push_back(' ');
    pending_blank = false;
    text.push_back(lowered[i++]);
  }
  for (const char* marker : {"homography", "affine", "similarity", "单应", "仿射", "相似"}) {
    if (text.find(marker) != std::string::npos) return marker;
  }
  return text;
}

std::string display_transformation(std::string_view transformation) {
  std::string text(transformation);
  util::replace_all(text, "affine", "仿射变换");
  util::replace_all(text, "homography", "透视变换");
  return text;
}

}  // namespace korvel::wording
