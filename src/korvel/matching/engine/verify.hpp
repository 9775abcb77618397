#pragma once
// Pair verification of the matching engine: how one queued candidate becomes
// zero or more reported matches (geometry on the image planes, dense
// confirmation, evidence and score, channel fall-backs for dark pairs, the
// zoomed-inset path), the small-region pass over exact pixel copies and the
// colour recall of the budgeted scan.
//
// Contract shared by everything here:
// - A scan runs verify_candidate (and so the geometric walk, the evidence, the
//   fall-backs and the inset path) for several queue entries at once, one entry
//   per worker thread. These functions therefore reach shared state only
//   through what is safe from any thread: prepare(), same_internal_group(),
//   audit_rejection() and state.services. small_region_pass and colour_recall
//   run on the scanning thread.
// - Pixels are obtained only through prepare() and outside calls only through
//   state.services, so tests can script every neighbour.
// - A rejected pair is no error: it yields no match and, where said, an audit
//   record (audit_rejection()). Nothing is caught: errors of decoding, of a
//   verifier, of cropping or of the progress callback reach the caller, and the
//   audit records appended before the error stay. Once the scan's stop is
//   requested (state.stop), util::Stopped is thrown before the next verifier.
// - Matches hold the units they show (whole units or verified crops) by
//   shared pointer; each match owns its Evidence by value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/matching/candidates.hpp"
#include "korvel/matching/channel_texture.hpp"
#include "korvel/matching/dense.hpp"
#include "korvel/matching/engine/state.hpp"
#include "korvel/matching/geometry.hpp"
#include "korvel/matching/sparse.hpp"
#include "korvel/models.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching::engine {

// ---- Stage entry points ------------------------------------------------------

// Everything one candidate yields: the pair's own verified matches, then the
// matches of the zoom sources found for a nested pair of regions of one figure.
// Internal candidates are passed as CandidatePair{a, b, coarse_score, 1.0, 1.0, reason}.
std::vector<Match> verify_candidate(EngineState& state, const CandidatePair& candidate);

// Exact pixel copies inside each input unit, appended to `results` unless a
// match already there reports the same pair of regions. Reports the phase
// "小区域补充检测" through `progress` when it is given and not empty.
void small_region_pass(EngineState& state, const std::vector<ItemPtr>& inputs, std::vector<Match>& results,
                       const ProgressFn* progress);

// Candidate pairs of dark multi-channel units whose channel patterns line up
// under a small shift ("colour-phase-recall"); empty for 8 units or fewer.
std::vector<CandidatePair> colour_recall(EngineState& state, const std::vector<ItemPtr>& items);

// Appends a metric-free Evidence with this decision_reason to the audit.
void audit_geometry_rejection(EngineState& state, std::string_view reason);

// ---- Geometric verification ---------------------------------------------------

// Whose explanation a verified geometric model gets: a pair's own, or that of
// an enlarged copy of part of a figure (an inset relation, for review).
enum class GeometryUse { kPair, kInset };

// The verified geometric matches of one pair (gray planes, then the
// fluorescence planes when either image is dark), followed by the channel
// fall-backs when nothing was accepted and both images are dark. `use` words
// the explanations of the geometric matches.
std::vector<Match> verify_geometry_candidate(EngineState& state, const CandidatePair& candidate,
                                             GeometryUse use = GeometryUse::kPair);

// Whether the model turns, mirrors, shears or unevenly scales the copy:
// sqrt|det L| not finite or < 1e-9, or ||L/s - I||_F > 0.28. (Turned copies
// are shown by their verified regions like any other.)
bool orientation_changed(const GeometryResult& geometry);

// Whether the model mirrors the copy: det(M) times the projective denominator
// at the centre of box_a is negative.
bool is_reflected(const GeometryResult& geometry);

// Score of an accepted model before the floor (raw model values, not the
// calibrated evidence ratio).
double geometry_score(double coarse_score, const GeometryResult& geometry, const DenseEvidence& dense);

// The lowest score a confirmed model may have: max(0.55, threshold - 0.12).
double score_floor(double threshold);

// High or medium in accuracy mode, for review in balanced mode.
wording::RiskGrade geometry_risk(Mode mode, const GeometryResult& geometry, const DenseEvidence& dense);

// "单图内部 affine 几何复用", "homography 几何复用", with "镜像 · " in front of a mirror.
wording::Transformation geometry_transformation(bool same_image, const GeometryResult& geometry);

// The explanation of a confirmed geometric model: the checks and numbers, then
// the mode's closing sentence. An inset relation closes in accuracy mode with
// the strict pixel review instead of the automatic confirmation, and in every
// mode with the caution that an enlargement may be normal.
std::string geometry_explanation(bool same_image, const GeometryResult& geometry, const DenseEvidence& dense,
                                 Mode mode, GeometryUse use = GeometryUse::kPair);

// ---- Dense confirmation --------------------------------------------------------

// The model handed to dense confirmation: matrix_ba replaced by the inverse of
// matrix_ab (bottom-right element 1), no point pairs; `geometry` itself when
// matrix_ab is singular.
GeometryResult dense_geometry(const GeometryResult& geometry);

// Whether a model is strong enough for the one smoothed retry after an
// "annotation-only" refusal.
bool strong_geometry(const GeometryResult& geometry, Mode mode);

// Dense confirmation of one model between two prepared units, retried once on
// 7 x 7 Gaussian-smoothed copies when a strong model is refused as
// "annotation-only" (the second answer stands). The prepared pixels are not changed.
DenseEvidence confirm_dense(EngineState& state, const PreparedItem& first, const PreparedItem& second,
                            const GeometryResult& geometry, Mode mode);

// ---- Evidence ------------------------------------------------------------------

// The evidence record of one walked model (hash, histogram and edge likeness of
// the two whole units, the model's numbers, the dense signals).
Evidence evidence(EngineState& state, const CandidatePair& candidate, const GeometryResult& geometry,
                  const DenseEvidence& dense);

// 1 - mean |difference| / 255 of the two Canny(55, 150) edge maps, each resized
// to 128 x 128 with INTER_AREA. Gray planes of any sizes.
double edge_similarity(const cv::Mat& first, const cv::Mat& second);

// ---- Channel fall-backs ----------------------------------------------------------

// Appends the sparse-channel matches (or, without any, at most one
// channel-texture match) of a dark pair to `accepted`; runs only when
// `accepted` is empty and both RGB medians are 45 or less.
void channel_fallbacks(EngineState& state, const CandidatePair& candidate, const PreparedItem& first,
                       const PreparedItem& second, std::vector<Match>& accepted);

std::string sparse_explanation(const SparseRegistration& fit);
std::string texture_explanation(const TextureRegistration& texture);

// ---- Zoomed insets ------------------------------------------------------------------

// The matches of the zoom sources of a nested pair of regions of one figure
// (empty when the pair does not nest), as inset relations for review.
std::vector<Match> inset_matches(EngineState& state, const CandidatePair& candidate);
// The unit of the pair that inset_matches() searches for enlarged copies of
// the other (whose crops it verifies), or null when it searches nothing.
const ItemPtr* inset_parent(EngineState& state, const CandidatePair& candidate);

// ---- Small-region pass ------------------------------------------------------------

// Whether `match` already reports the copy pair (micro_a, micro_b): same
// provenances, region IoU above 0.55 on both sides and displacements within
// 3 pixels, in either orientation of the match.
bool already_reported(const Match& match, const ImageItem& micro_a, const ImageItem& micro_b);

std::string micro_explanation(std::int64_t area);

}  // namespace korvel::matching::engine
