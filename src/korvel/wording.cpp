/*
 * Translates codes into words and back, and composes the text of a transformation. Codes and words
 * are paired in constant tables searched from the top; a code without a row gives an empty word, a
 * word without a row gives nullopt, and callers test for these results. transformation_text and
 * display_transformation share text_with_model and differ in the model name they hand it. No state
 * is kept between calls.
 */
#include "korvel/wording.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "korvel/models.hpp"

namespace korvel::wording {

namespace {

// A code and its word, in one table per kind of code, so that writing and
// reading a word can never disagree.
template <typename Code, std::size_t N>
using Words = std::array<std::pair<Code, std::string_view>, N>;

// Returns an owned string, empty for a code without a row. display_transformation relies on that
// to detect a model without a display name, so no row should hold an empty word.
template <typename Code, std::size_t N>
std::string word_of(const Words<Code, N>& words, Code code) {
  for (const auto& [known, word] : words) {
    if (known == code) return std::string(word);
  }
  return {};
}

// The count must equal the number of rows. A larger one compiles, but the spare pairs hold an
// empty word, and find_code would then match empty text to a code.
constexpr Words<Mode, 2> kModeWords{{
    {Mode::kAccuracy, "accuracy"},
    {Mode::kBalanced, "balanced"},
}};

// Wider than kModeWords: article, cross and local can be requested but are not modes, so mode_of
// gives nullopt for them and canonical_mode reduces them to one of the two.
constexpr Words<RequestedMode, 5> kRequestedModeWords{{
    {RequestedMode::kAccuracy, "accuracy"},
    {RequestedMode::kBalanced, "balanced"},
    {RequestedMode::kArticle, "article"},
    {RequestedMode::kCross, "cross"},
    {RequestedMode::kLocal, "local"},
}};

// Like word_of without the copy. The view points into a string literal of the table, so it stays
// valid after the call.
template <typename Code, std::size_t N>
std::string_view view_of(const Words<Code, N>& words, Code code) {
  for (const auto& [known, word] : words) {
    if (known == code) return word;
  }
  return {};
}

// Compares the exact text: "Accuracy" or a word with a space around it is not found.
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

// Geometry and field review have no row because text_with_model composes their text from the model
// or the strength.
constexpr Words<RelationKind, 5> kKindWords{{
    {RelationKind::kInset, "局部区域与放大插图对应"},
    {RelationKind::kSparseChannel, "同色通道局部配准"},
    {RelationKind::kChannelTexture, "跨色通道局部纹理（需核对）"},
    {RelationKind::kMicroPixel, "小区域像素一致（需核对）"},
    {RelationKind::kRegistration, "跨通道共注册（需核对图注）"},
}};

// The spaces inside these pieces are the separators of the joined text; trimming one runs two
// words together.
constexpr std::string_view kInternalTransformPrefix = "单图内部 ";
constexpr std::string_view kTransformSuffix = " 几何复用";
constexpr std::string_view kMirrorPrefix = "镜像 · ";  // U+00B7 between two spaces
constexpr std::string_view kFieldReviewTransformation = "同视野／跨通道对应 · 证据";
constexpr std::string_view kMarkSeparator = " · ";

// The words of the marks, in the order the text names them.
constexpr std::array<std::pair<bool TransformationMarks::*, std::string_view>, 6> kMarkWords{{
    {&TransformationMarks::cross_channel, "跨通道"},
    {&TransformationMarks::co_registration, "共注册"},
    {&TransformationMarks::channel_panel, "复合图单通道"},
    {&TransformationMarks::dense_channel_panel, "复合图密集同色通道"},
    {&TransformationMarks::channel_in_merge, "单通道与 Merge"},
    {&TransformationMarks::same_view, "可能为同一视野"},
}};

// The geometric models' names as the window shows them.
constexpr Words<std::string_view, 2> kModelDisplayWords{{
    {"affine", "仿射变换"},
    {"homography", "透视变换"},
}};

// Builds the text from left to right. A mirrored geometry within one image, with model "affine"
// and the cross_channel mark, gives "镜像 · 单图内部 affine 几何复用 · 跨通道". Mirroring, same image and the
// model appear for geometry alone, while marks are appended to all kinds.
std::string text_with_model(const Transformation& t, std::string_view model) {
  std::string text;
  switch (t.kind) {
    case RelationKind::kGeometry:
      if (t.mirrored) text += kMirrorPrefix;
      if (t.same_image) text += kInternalTransformPrefix;
      text += model;
      text += kTransformSuffix;
      break;
    case RelationKind::kFieldReview:
      text = std::string(kFieldReviewTransformation) + strength_text(t.strength);
      break;
    default:
      text = word_of(kKindWords, t.kind);
      break;
  }
  for (const auto& [mark, word] : kMarkWords) {
    // Reads the flag through a member pointer, so the order of the words is that of the table; a
    // new mark needs a row there to show up.
    if (t.marks.*mark) {
      text += kMarkSeparator;
      text += word;
    }
  }
  return text;
}

}  // namespace

std::string_view mode_word(Mode mode) { return view_of(kModeWords, mode); }
std::string_view requested_mode_word(RequestedMode mode) { return view_of(kRequestedModeWords, mode); }
// Rests on view_of returning an empty view for a value outside the table, such as one cast from an
// unknown number.
bool known_mode(Mode mode) { return !mode_word(mode).empty(); }
std::optional<Mode> mode_of(std::string_view word) { return find_code(kModeWords, word); }
std::optional<RequestedMode> requested_mode_of(std::string_view word) { return find_code(kRequestedModeWords, word); }

// high_precision matters for kLocal alone. There is no default case, so a compiler that warns
// about unhandled enumerators will point out a new one; until handled, it would end in accuracy.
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

// The unknown argument counts just for words missing from the table: "local" without high
// precision gives balanced either way, while "fast" gives accuracy or throws.
Mode canonical_mode(std::string_view word, bool high_precision, UnknownMode unknown) {
  const std::optional<RequestedMode> requested = requested_mode_of(word);
  if (requested) return canonical_mode(*requested, high_precision);
  if (unknown == UnknownMode::kAccuracy) return Mode::kAccuracy;
  throw std::invalid_argument("mode must be accuracy, balanced, article, cross or local");
}

std::string risk_text(RiskGrade grade) { return word_of(kRiskWords, grade); }

int risk_priority(RiskGrade grade) {
  switch (grade) {
    case RiskGrade::kLow: return 0;
    case RiskGrade::kMedium: return 2;
    case RiskGrade::kHigh: return 3;
    // Both review grades rank between low and medium: low 0, review 1, medium 2, high 3.
    default: return 1;
  }
}

std::string risk_label(RiskGrade grade) {
  // The word for this grade is a complete label by itself; the suffix turns "高" into "高风险".
  if (grade == RiskGrade::kReview) return risk_text(grade);
  return risk_text(grade) + "风险";
}

// The pointers are dereferenced unchecked, so the list must hold no null.
RiskCounts count_risks(const std::vector<MatchPtr>& matches) {
  RiskCounts counts;
  for (const MatchPtr& match : matches) {
    switch (match->grade()) {
      case RiskGrade::kHigh: ++counts.high; break;
      case RiskGrade::kMedium: ++counts.medium; break;
      case RiskGrade::kLow: ++counts.low; break;
      case RiskGrade::kReview: ++counts.review; break;
      // Field reviews are left out, so the four counts can add up to less than the number of
      // matches.
      default: break;
    }
  }
  return counts;
}

std::string method_code(Method method) { return word_of(kMethodCodes, method); }

std::string reason_code(Reason reason) { return word_of(kReasonCodes, reason); }

std::string strength_text(FieldStrength strength) { return word_of(kStrengthWords, strength); }

int strength_rank(FieldStrength strength) {
  switch (strength) {
    case FieldStrength::kStrong: return 3;
    case FieldStrength::kMedium: return 2;
    case FieldStrength::kWeak: return 1;
    // kFailed and values outside the enum rank lowest.
    default: return 0;
  }
}

// True for exactly the strengths that strength_rank puts at 2 or above; keep the two in step.
bool links_panels(FieldStrength strength) {
  return strength == FieldStrength::kStrong || strength == FieldStrength::kMedium;
}

// Does not set kind, so the struct's default has to be kGeometry for the model to appear in the
// text.
Transformation Transformation::geometry(std::string model, bool same_image, bool mirrored) {
  Transformation t;
  t.model = std::move(model);
  t.same_image = same_image;
  t.mirrored = mirrored;
  return t;
}

// Sets nothing but the kind. For geometry or field review the other two factories also fill in the
// model or strength that the text needs.
Transformation Transformation::of(RelationKind kind) {
  Transformation t;
  t.kind = kind;
  return t;
}

Transformation Transformation::field_review(FieldStrength strength) {
  Transformation t;
  t.kind = RelationKind::kFieldReview;
  t.strength = strength;
  return t;
}

bool Transformation::cross_channel() const {
  // These two kinds count as cross-channel by nature, even when the mark is not set.
  return kind == RelationKind::kRegistration || kind == RelationKind::kFieldReview || marks.cross_channel;
}

// Wider than cross_channel(): whatever that accepts is accepted here, plus the co_registration
// mark.
bool Transformation::registration() const { return cross_channel() || marks.co_registration; }

std::string transformation_text(const Transformation& transformation) {
  return text_with_model(transformation, transformation.model);
}

bool same_model(const Transformation& first, const Transformation& second) {
  if (first.kind != second.kind) return false;
  // Geometry is compared by model name alone: a mirrored affine and a plain one are the same
  // model, whatever their marks.
  if (first.kind == RelationKind::kGeometry) return first.model == second.model;
  // Two field reviews must agree in strength as well as in marks; for the remaining kinds the
  // marks decide.
  if (first.kind == RelationKind::kFieldReview && first.strength != second.strength) return false;
  return first.marks == second.marks;
}

std::string display_transformation(const Transformation& transformation) {
  // Kept in a named local because the view passed below may point into it. "affine" is shown as
  // "仿射变换 几何复用"; a model without a display name appears under its own name.
  const std::string shown = word_of(kModelDisplayWords, std::string_view(transformation.model));
  return text_with_model(transformation, shown.empty() ? std::string_view(transformation.model) : shown);
}

}  // namespace korvel::wording
