#pragma once
// The matching engine's one seam: every call the engine makes to another
// module goes through EngineServices, so stages can be driven by scripted
// fakes. default_services() wires the real functions to a new set of session
// caches (`session`), which the engine owns through its services: nothing
// derived from the user's images outlives the engine or survives its clear.
// While a scan runs on several workers, the services must be safe to call
// concurrently (the real ones are); scripted fakes that are not must run with
// one worker.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/features/classical.hpp"
#include "korvel/matching/candidates.hpp"
#include "korvel/matching/channel_texture.hpp"
#include "korvel/matching/dense.hpp"
#include "korvel/matching/engine.hpp"
#include "korvel/matching/geometry.hpp"
#include "korvel/matching/internal.hpp"
#include "korvel/matching/masks.hpp"
#include "korvel/matching/micro.hpp"
#include "korvel/matching/session_caches.hpp"
#include "korvel/matching/sparse.hpp"
#include "korvel/models.hpp"

namespace korvel::matching::engine {

struct EngineState;

using PointPair = std::array<double, 4>;  // (xa, ya, xb, yb) or normalised (ua, va, ub, vb)
using PairPredicate = std::function<bool(const ImageItem&, const ImageItem&)>;

struct EngineServices {
  // Decoding, masks and global features (used by prepare and the crops).
  std::function<cv::Mat(const ImageItem&)> open_image;
  std::function<ContentMask(const cv::Mat& rgb)> build_scientific_mask;
  std::function<features::Features(const cv::Mat& rgb)> extract;

  // The caches of the scan session, shared by the slots below that keep
  // anything between pairs; may be null (a scripted engine keeps nothing).
  std::shared_ptr<SessionCaches> session;

  // Verifiers. geometry_plane() is each plane's share, made once per prepared
  // plane; verify_geometry() compares two of them.
  std::function<GeometryPlanePtr(const cv::Mat& gray, const cv::Mat& mask)> geometry_plane;
  std::function<std::vector<GeometryResult>(const GeometryPlane& a, const GeometryPlane& b, Mode mode)>
      verify_geometry;
  std::function<DenseEvidence(const cv::Mat& rgb_a, const cv::Mat& rgb_b, const GeometryResult& geometry,
                              const cv::Mat& mask_a, const cv::Mat& mask_b, Mode mode)>
      confirm_dense;
  std::function<std::vector<SparseRegistration>(const cv::Mat& a, const cv::Mat& b)> verify_sparse_channels;
  std::function<std::optional<TextureRegistration>(const cv::Mat& a, const cv::Mat& b)> verify_channel_texture;
  std::function<std::vector<BoxPair>(const cv::Mat& rgb, const cv::Mat& valid)> find_micro_copies;

  // Analysis items and candidates.
  std::function<std::vector<ItemPtr>(const ImageItem& figure)> propose_panels;
  std::function<std::vector<InternalCandidate>(const ImageItem& item, Mode mode)>
      propose_internal_candidates;
  // `workers` threads may score pairs at once (pair_allowed is then called
  // concurrently); `stop` is the scan's stop token.
  std::function<std::vector<CandidatePair>(const std::vector<ItemPtr>& items, Mode mode,
                                           std::int64_t max_pairs, const PairPredicate& pair_allowed,
                                           const ProgressFn& progress, std::size_t workers,
                                           const std::stop_token& stop)>
      retrieve_candidates;
  std::function<std::vector<Box>(const cv::Mat& gray, const cv::Mat& inset, const cv::Mat& valid,
                                 const Box& excluded)>
      propose_zoom_sources;
  std::function<std::vector<PointPair>(std::span<const PointPair> pairs, const ImageItem& original_a,
                                       const ImageItem& original_b, const ImageItem& result_a,
                                       const ImageItem& result_b)>
      normalize_pairs;

  // Colour recall planes (budgeted mode).
  std::function<RecallPlanes(const cv::Mat& rgb)> recall_planes;
  std::function<double(const RecallPlanes& first, const RecallPlanes& second)> recall_score;
  std::function<std::vector<std::pair<int, int>>(std::span<const RecallPlanes> planes, int neighbors)>
      phase_neighbor_pairs;

  // The engine's own verification stages. A scan skips an empty slot: it then
  // verifies nothing, runs no small-region pass or recalls no colour pairs.
  std::function<std::vector<Match>(EngineState&, const CandidatePair&)> verify_candidate;
  std::function<void(EngineState&, const std::vector<ItemPtr>& inputs, std::vector<Match>& results,
                     const ProgressFn* progress)>
      small_region_pass;
  std::function<std::vector<CandidatePair>(EngineState&, const std::vector<ItemPtr>& analysis_items)>
      colour_recall;
};

// Every slot bound to the real function of its module.
EngineServices default_services();

}  // namespace korvel::matching::engine
