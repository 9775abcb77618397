#pragma once
// The typed codes of a finding and their words. A match's risk grade, its
// verification method, the decision reason of its evidence and the kind of
// relation its transformation names travel between the engine, the
// consolidation, the policy, the reports and the window as the codes below.
// The records keep the words that files and users see (Match::risk,
// Match::transformation, Evidence::verification_method, ...); this module is
// the one place that turns a code into its word and reads a word back into its
// code. Every other module asks these functions instead of comparing or
// searching the words itself.
//
// Words are read exactly as this module writes them; a text it does not know
// reads as the `kOther` code. Nothing here throws or keeps state; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/models.hpp"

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
// The grade a risk text names; any other text is kOther.
RiskGrade risk_grade(std::string_view risk);

// Rank of a grade where relations are ordered by risk: 低 0, 待复核 1, 中 2,
// 高 3; every other grade ranks with 待复核.
int risk_priority(RiskGrade grade);

// The label of a risk text in reports: the grade and "风险" ("高风险"), while
// "待复核" stands alone. A text of no known grade is labelled the same way.
std::string risk_label(std::string_view risk);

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
Method method_of(std::string_view code);
inline Method method_of(const Evidence& evidence) { return method_of(evidence.verification_method); }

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
Reason reason_of(std::string_view code);

// ---- Same-field-of-view evidence strengths ---------------------------------------

enum class FieldStrength : std::uint8_t { kStrong, kMedium, kWeak, kFailed };

// "强", "中", "弱", "未通过".
std::string strength_text(FieldStrength strength);
// The strength a text names; any other text reads as kFailed.
FieldStrength field_strength(std::string_view text);
// 强 3, 中 2, 弱 1, 未通过 0.
int strength_rank(FieldStrength strength);
// Whether the strength links two panels into one set: 强 or 中.
bool links_panels(FieldStrength strength);

// ---- Relation kinds and their transformation texts ---------------------------------

enum class RelationKind : std::uint8_t {
  kInset,           // "局部区域与放大插图对应"
  kSparseChannel,   // "同色通道局部配准"
  kChannelTexture,  // "跨色通道局部纹理（需核对）"
  kMicroPixel,      // "小区域像素一致（需核对）"
  kRegistration,    // "跨通道共注册（需核对图注）"
};

// The transformation text of a relation of this kind.
std::string transformation_text(RelationKind kind);

// A geometric copy: "单图内部 affine 几何复用" inside one image, "homography
// 几何复用" between images, with "镜像 · " in front of a mirrored copy. `model`
// is the geometric model's own name ("affine", "homography").
std::string geometry_transformation_text(std::string_view model, bool same_image, bool mirrored);

// A same-field-of-view review: "同视野／跨通道对应 · 证据" + the strength's text.
std::string field_review_transformation(std::string_view strength);

// What a transformation text says about its relation. The engine's own texts
// and those of matches made elsewhere are read by the same words.
struct TransformationMarks {
  bool cross_channel = false;        // "跨通道": a cross-channel registration (or review)
  bool co_registration = false;      // "共注册"
  bool channel_panel = false;        // "复合图单通道"
  bool dense_channel_panel = false;  // "复合图密集同色通道"
  bool channel_in_merge = false;     // "单通道与 Merge"
  bool same_view = false;            // "可能为同一视野"
  // Labelled as a registration of channels: cross-channel or co-registration.
  bool registration() const { return cross_channel || co_registration; }
};
TransformationMarks read_transformation(std::string_view transformation);

// The key by which consolidation compares the models of two relations: the
// text folded to lower case with every run of Unicode white space made one
// blank and the ends trimmed; when that holds a model's name ("homography",
// "affine", "similarity", "单应", "仿射", "相似", checked in this order), the
// name alone.
std::string transform_signature(std::string_view transformation);

// The transformation as the window shows it: every "affine" becomes
// "仿射变换", then every "homography" "透视变换".
std::string display_transformation(std::string_view transformation);

}  // namespace korvel::wording
