// Channel-registration fall-backs for dark pairs that geometry cannot verify.
#include <algorithm>
#include <string>

#include "korvel/matching/engine/crop_numbers.hpp"
#include "korvel/matching/engine/texts.hpp"
#include "korvel/matching/engine/verify.hpp"
#include "korvel/matching/engine/crops.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/stop.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching::engine {

namespace {

// Inclusive limit on the larger of the two medians: 45 and 30 pass, 46 and 10 do not.
constexpr double kDarkMedian = 45.0;

// Texture registrations name channels 0 to 2; anything else is a fault of the
// verifier and throws std::out_of_range.
std::string channel_letter(int channel) {
  // A negative channel turns into a huge index in the cast, so the one bounds check of at()
  // refuses it as well.
  return std::string(1, texts::kChannelLetters.at(static_cast<std::size_t>(channel)));
}

}  // namespace

// Correlation is written as a fraction with three decimals, the overlap as a percentage with one:
// a signal_iou of 0.875 reads 87.5%.
std::string sparse_explanation(const SparseRegistration& fit) {
  std::string text(texts::kSparseLead);
  text += std::to_string(fit.objects);
  text += texts::kSparseObjects;
  text += util::fixed_text(fit.correlation, 3);
  text += texts::kSparseIou;
  text += util::fixed_text(fit.signal_iou * 100.0, 1) + "%";
  text += texts::kSparseClosing;
  return text;
}

std::string texture_explanation(const TextureRegistration& texture) {
  std::string text = channel_letter(texture.channel_a);
  text += texts::kChannelArrow;
  text += channel_letter(texture.channel_b);
  text += texts::kTextureLead;
  text += std::to_string(texture.tiles);
  text += texts::kTextureTiles;
  text += util::fixed_text(texture.correlation, 3);
  text += texts::kTextureGradient;
  text += util::fixed_text(texture.gradient, 3);
  text += texts::kTextureClosing;
  return text;
}

// Appends to `accepted` only when it arrives empty, so a pair that already has a match keeps it
// alone. Sparse registration is tried first, and texture registration runs only if that gives
// nothing.
void channel_fallbacks(EngineState& state, const CandidatePair& candidate, const PreparedItem& first,
                       const PreparedItem& second, std::vector<Match>& accepted) {
  // Both images must be dark (RGB medians), unlike the fluorescence planes of
  // the geometric walk, which need only one dark gray image.
  const bool dark_pair = accepted.empty() && std::max(first.rgb_median(), second.rgb_median()) <= kDarkMedian;
  if (!dark_pair) return;
  const EngineServices& services = state.services;

  for (const SparseRegistration& fit : services.verify_sparse_channels(first.rgb(), second.rgb())) {
    // The lower measure decides: correlation 0.91 with overlap 0.78 gives 0.78, used both in the
    // record and as the match's score.
    const double weakest = std::min(fit.correlation, fit.signal_iou);
    // Arguments follow the order used in evidence(): the zeros fill the two hashes, the histogram,
    // the inlier confidence and the edge similarity, none of which is measured on this path.
    Evidence record(0.0, 0.0, 0.0, candidate.coarse_score, 0.0, fit.coverage, 0.0, weakest);
    record.effective_coverage = fit.coverage;
    record.set_reason(wording::Reason::kSparseChannelConfirmed);
    record.set_method(wording::Method::kSparseChannel);
    record.validated_objects = fit.objects;
    record.registration_correlation = fit.correlation;
    record.minimum_object_correlation = fit.minimum_correlation;
    record.signal_iou = fit.signal_iou;
    std::string explanation = sparse_explanation(fit);
    // Cuts from the pixels already decoded. A 960 by 960 box in a 1000 by 1000 picture reaches the
    // 92 % limit, so the candidate itself is shown and the crop number goes unused.
    ItemPtr shown_a = refine(candidate.a, first.rgb(), fit.box_a, crop_numbers::kSparseCrops.a);
    ItemPtr shown_b = refine(candidate.b, second.rgb(), fit.box_b, crop_numbers::kSparseCrops.b);
    accepted.push_back(Match{std::move(shown_a), std::move(shown_b), weakest, wording::RiskGrade::kReview,
                             wording::Transformation::of(wording::RelationKind::kSparseChannel), std::move(record),
                             std::move(explanation)});
  }
  if (!accepted.empty()) return;

  // Looks at the token between the two searches, so a stop requested during the sparse one ends
  // the scan before the texture one starts.
  util::throw_if_stopped(state.stop);
  const std::optional<TextureRegistration> texture = services.verify_channel_texture(first.rgb(), second.rgb());
  if (!texture) return;
  // The gradient takes the weakest-measure place here, while the match below is scored by
  // correlation: 0.80 and 0.60 give a match of 0.80 whose record holds 0.60.
  Evidence record(0.0, 0.0, 0.0, candidate.coarse_score, 0.0, texture->coverage, 0.0, texture->gradient);
  record.gradient_correlation = texture->gradient;
  record.effective_coverage = texture->coverage;
  record.set_reason(wording::Reason::kChannelTextureConfirmed);
  record.set_method(wording::Method::kChannelTexture);
  record.registration_correlation = texture->correlation;
  record.validated_tiles = texture->tiles;
  record.registration_peak_margin = texture->peak_margin;
  // Built before anything is appended, so a channel outside the letters throws with `accepted`
  // still empty.
  std::string explanation = texture_explanation(*texture);
  ItemPtr shown_a = refine(candidate.a, first.rgb(), texture->box_a, crop_numbers::kTextureCrops.a);
  ItemPtr shown_b = refine(candidate.b, second.rgb(), texture->box_b, crop_numbers::kTextureCrops.b);
  accepted.push_back(Match{std::move(shown_a), std::move(shown_b), texture->correlation, wording::RiskGrade::kReview,
                           wording::Transformation::of(wording::RelationKind::kChannelTexture), std::move(record),
                           std::move(explanation)});
}

}  // namespace korvel::matching::engine
