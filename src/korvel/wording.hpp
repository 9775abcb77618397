#pragma once
// The typed codes of a finding and their words. A match's risk grade and
// transformation, its evidence's verification method, decision reason and
// field strength are held as the codes below (Match, Evidence); the texts that
// files and users see (Match::risk(), Match::transformation(),
// Evidence::verification_method(), ...) are written from them by this module,
// the one place that holds the words. Nothing reads a word back into a code:
// modules compare the codes. The mode words are the exception, as they come in
// from the command line and the settings.
//
// Nothing here throws (but canonical_mode when asked to) or keeps state; any
// thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {
struct Match;
using MatchPtr = std::shared_ptr<const Match>;
}  // namespace korvel

namespace korvel::wording {

// ---- Scan modes ----------------------------------------------------------------

// The verification mode: which thresholds the verifiers apply. A value outside
// the two enumerators is an unknown mode (see known_mode).
enum class Mode : std::uint8_t { kAccuracy, kBalanced };

// The mode a front end asks for: a verification mode, or one of the command
// line's scope words, which the engine maps to a verification mode.
enum class RequestedMode : std::uint8_t { kAccuracy, kBalanced, kArticle, kCross, kLocal };

// What canonical_mode does with a word that names none of the five modes.
enum class UnknownMode : std::uint8_t {
  kRefuse,    // throw "mode must be accuracy, balanced, article, cross or local"
  kAccuracy,  // take it as "accuracy"
};

// "accuracy", "balanced"; a value outside the enumerators has no word ("").
std::string_view mode_word(Mode mode);
// "accuracy", "balanced", "article", "cross", "local".
std::string_view requested_mode_word(RequestedMode mode);
// Whether the value is one of the two enumerators.
bool known_mode(Mode mode);
// The mode a word names, compared exactly (case and blanks count).
std::optional<Mode> mode_of(std::string_view word);
std::optional<RequestedMode> requested_mode_of(std::string_view word);

// The verification mode of a request: accuracy for accuracy, article and
// cross; balanced for balanced; for local, accuracy with high precision and
// balanced without.
Mode canonical_mode(RequestedMode requested, bool high_precision);
// The same for a mode word; a word outside the five is handled as the caller
// chooses.
Mode canonical_mode(std::string_view word, bool high_precision, UnknownMode unknown);

// ---- Risk grades -----------------------------------------------------------

enum class RiskGrade : std::uint8_t { kHigh, kMedium, kLow, kReview, kFieldReview, kOther };

// "高", "中", "低", "待复核", "同视野核验"; kOther has no word ("").
std::string risk_text(RiskGrade grade);

// Rank of a grade where relations are ordered by risk: 低 0, 待复核 1, 中 2,
// 高 3; every other grade ranks with 待复核.
int risk_priority(RiskGrade grade);

// The label of a grade in reports: its text and "风险" ("高风险"), while
// "待复核" stands alone.
std::string risk_label(RiskGrade grade);

// How many matches carry each of the four copy grades; any other risk counts
// under none.
struct RiskCounts {
  std::int64_t high = 0;
  std::int64_t medium = 0;
  std::int64_t low = 0;
  std::int64_t review = 0;
  std::int64_t total() const { return high + medium + low + review; }
  friend bool operator==(const RiskCounts&, const RiskCounts&) = default;
};
RiskCounts count_risks(const std::vector<MatchPtr>& matches);

// ---- Verification methods ----------------------------------------------------

enum class Method : std::uint8_t {
  kFeatureGeometry,
  kInsetGeometry,
  kMicroPixel,
  kSparseChannel,
  kChannelTexture,
  kFieldReview,
  kLocalTranslationReview,
  kOther,
};

// "feature-geometry", "inset-geometry", "micro-pixel", "sparse-channel",
// "channel-texture", "field-review", "local-translation-review"; kOther: "".
std::string method_code(Method method);

// ---- Decision reasons ------------------------------------------------------------

// The reasons that pass a decision from one stage to the next (the rejection
// codes each stage writes into its audit are plain output of that stage).
enum class Reason : std::uint8_t {
  kAccuracyConfirmed,
  kBalancedReview,
  kMicroPixelConfirmed,
  kSparseChannelConfirmed,
  kChannelTextureConfirmed,
  kSameFieldDirectReview,
  kScoreBelowThreshold,
  kOther,
};

// "accuracy-confirmed", "balanced-review", "micro-pixel-confirmed",
// "sparse-channel-confirmed", "channel-texture-confirmed",
// "same-field-direct-review", "score-below-threshold"; kOther: "".
std::string reason_code(Reason reason);

// ---- Same-field-of-view evidence strengths ---------------------------------------

enum class FieldStrength : std::uint8_t { kStrong, kMedium, kWeak, kFailed };

// "强", "中", "弱", "未通过".
std::string strength_text(FieldStrength strength);
// 强 3, 中 2, 弱 1, 未通过 0.
int strength_rank(FieldStrength strength);
// Whether the strength links two panels into one set: 强 or 中.
bool links_panels(FieldStrength strength);

// ---- Relation kinds and their transformation texts ---------------------------------

enum class RelationKind : std::uint8_t {
  kGeometry,        // a geometric copy: "[镜像 · ][单图内部 ]<model> 几何复用"
  kInset,           // "局部区域与放大插图对应"
  kSparseChannel,   // "同色通道局部配准"
  kChannelTexture,  // "跨色通道局部纹理（需核对）"
  kMicroPixel,      // "小区域像素一致（需核对）"
  kRegistration,    // "跨通道共注册（需核对图注）"
  kFieldReview,     // "同视野／跨通道对应 · 证据" + the strength's text
};

// Marks a relation made outside the engine may carry beside its kind (the
// engine's own kinds carry what they mean in the kind itself). Each mark adds
// its word to the transformation text: " · " and the word.
struct TransformationMarks {
  bool cross_channel = false;        // "跨通道": a cross-channel registration (or review)
  bool co_registration = false;      // "共注册"
  bool channel_panel = false;        // "复合图单通道"
  bool dense_channel_panel = false;  // "复合图密集同色通道"
  bool channel_in_merge = false;     // "单通道与 Merge"
  bool same_view = false;            // "可能为同一视野"
  friend bool operator==(const TransformationMarks&, const TransformationMarks&) = default;
};

// What a relation's transformation is. Its text is written from it
// (transformation_text); nothing reads a text back into it.
struct Transformation {
  RelationKind kind = RelationKind::kGeometry;
  std::string model;        // kGeometry: the geometric model's own name ("affine", "homography")
  bool same_image = false;  // kGeometry: a copy inside one image
  bool mirrored = false;    // kGeometry: a mirrored copy
  FieldStrength strength = FieldStrength::kFailed;  // kFieldReview: the evidence's strength
  TransformationMarks marks;

  static Transformation geometry(std::string model, bool same_image, bool mirrored);
  static Transformation of(RelationKind kind);
  static Transformation field_review(FieldStrength strength);

  // A cross-channel relation: a registration, a same-field review or a
  // relation marked so.
  bool cross_channel() const;
  // Labelled as a registration of channels: cross-channel or co-registration.
  bool registration() const;

  friend bool operator==(const Transformation&, const Transformation&) = default;
};

// The transformation's text, as files and reports show it.
std::string transformation_text(const Transformation& transformation);

// Whether consolidation takes two relations for the same model: two geometric
// copies of one model (mirror and same-image marks aside), or two relations of
// one other kind (same-field reviews of one strength) and the same marks.
bool same_model(const Transformation& first, const Transformation& second);

// The transformation as the window shows it: the text with the model's name
// "affine" shown as "仿射变换" and "homography" as "透视变换".
std::string display_transformation(const Transformation& transformation);

}  // namespace korvel::wording
