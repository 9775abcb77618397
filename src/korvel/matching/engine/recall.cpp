// Colour recall of the budgeted scan: dark multi-channel units whose channel
// patterns agree under a small shift become extra candidate pairs.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "korvel/matching/engine/verify.hpp"
#include "korvel/matching/engine/items.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/stop.hpp"

namespace korvel::matching::engine {

namespace {

// Finds extra candidate pairs for the budgeted scan by comparing units through small colour
// thumbnails. Units that are large enough are opened, reduced and turned into recall planes; a
// neighbour search over all the planes then names index pairs, and those that are allowed and
// score high enough are returned. Nothing is verified here: verify_selection still drops pairs
// with small units and applies the geometry budget.
constexpr int kMinimumSide = 80;
constexpr int kThumbnailSide = 320;
constexpr double kMinimumRecallScore = 0.3;

// Fits the image within 320 x 320 keeping its aspect; never enlarges.
cv::Mat thumbnail(const cv::Mat& rgb) {
  const int longer = std::max(rgb.cols, rgb.rows);
  if (longer <= kThumbnailSide) return rgb;
  const int shorter = std::min(rgb.cols, rgb.rows);
  // The shorter side scales with the longer: 1000 x 333 gives 333 * 320 / 1000 = 106.56, so 107. A
  // strip of 60000 x 80 gives 0.43, which rounds to 0, and the floor of 1 keeps the target size
  // from being empty.
  const auto reduced = static_cast<int>(
      std::max<std::int64_t>(1, util::round_half_even(double(shorter) * kThumbnailSide / double(longer))));
  const cv::Size size = rgb.cols >= rgb.rows ? cv::Size(kThumbnailSide, reduced) : cv::Size(reduced, kThumbnailSide);
  cv::Mat small;
  cv::resize(rgb, small, size, 0, 0, cv::INTER_AREA);
  return small;
}

}  // namespace

std::vector<CandidatePair> colour_recall(EngineState& state, const std::vector<ItemPtr>& items) {
  std::vector<CandidatePair> results;
  // Up to 8 units, retrieved_pairs has already added every admissible pair, so there is nothing
  // left to recall.
  if (items.size() <= 8) return results;
  const EngineServices& services = state.services;

  std::vector<ItemPtr> units;
  std::vector<RecallPlanes> planes;
  for (const ItemPtr& item : items) {
    util::throw_if_stopped(state.stop);
    const cv::Mat rgb = services.open_image(*item);
    if (std::min(rgb.cols, rgb.rows) < kMinimumSide) continue;
    RecallPlanes found = services.recall_planes(thumbnail(rgb));
    if (found.empty()) continue;
    // Both vectors grow together, so an index into planes names the same unit in units even after
    // skipped items.
    units.push_back(item);
    planes.push_back(std::move(found));
  }

  for (const auto& [i, j] : services.phase_neighbor_pairs(planes, 12)) {
    util::throw_if_stopped(state.stop);
    const auto first = static_cast<std::size_t>(i), second = static_cast<std::size_t>(j);
    const ItemPtr& a = units[first];
    const ItemPtr& b = units[second];
    if (!pair_allowed(state, *a, *b)) continue;
    const double score = services.recall_score(planes[first], planes[second]);
    if (score >= kMinimumRecallScore) results.push_back(CandidatePair{a, b, score, 1.0, 1.0, "colour-phase-recall"});
  }
  return results;
}

}  // namespace korvel::matching::engine
