// The engine's seam bound to the real functions of their modules.
#include "korvel/matching/engine/services.hpp"

#include <memory>

#include "korvel/input/loader.hpp"
#include "korvel/matching/engine/verify.hpp"
#include "korvel/matching/inset.hpp"
#include "korvel/matching/pairs.hpp"
#include "korvel/segmentation/proposals.hpp"

namespace korvel::matching::engine {

// Builds the table of calls through which the engine reaches its modules. Slots that keep nothing
// just forward their arguments, while the caching ones also pass in parts of one session made
// here. Each call makes new caches, but copies of one table share them, since copying a slot
// copies its shared pointer. The last three slots lead back into the engine's own stages, which
// call other slots in turn, as colour_recall does with open_image and recall_planes.
EngineServices default_services() {
  EngineServices s;
  // The lambdas capture this pointer by value, so the caches outlive this function and stay alive
  // as long as a slot or s.session refers to them.
  const std::shared_ptr<SessionCaches> session = std::make_shared<SessionCaches>();
  // The slots that keep anything between pairs share the session's caches;
  // `session` lets the engine clear them.
  s.session = session;
  s.open_image = [](const ImageItem& item) { return input::open_image(item); };
  s.build_scientific_mask = [](const cv::Mat& rgb) { return matching::build_scientific_mask(rgb); };
  s.extract = [](const cv::Mat& rgb) { return features::extract(rgb); };
  s.geometry_plane = [](const cv::Mat& gray, const cv::Mat& mask) { return matching::geometry_plane(gray, mask); };
  s.verify_geometry = [session](const GeometryPlane& a, const GeometryPlane& b, Mode mode) {
    return matching::verify_geometry(a, b, mode, session->banks);
  };
  s.confirm_dense = [](const cv::Mat& ra, const cv::Mat& rb, const GeometryResult& g, const cv::Mat& ma,
                       const cv::Mat& mb, Mode mode) {
    return matching::confirm_dense(ra, rb, g, ma, mb, mode);
  };
  // The channels cache given here is also the one behind verify_channel_texture and recall_planes,
  // so clearing it affects all three.
  s.verify_sparse_channels = [session](const cv::Mat& a, const cv::Mat& b) {
    return matching::verify_sparse_channels(a, b, &session->channels);
  };
  s.verify_channel_texture = [session](const cv::Mat& a, const cv::Mat& b) {
    return matching::verify_channel_texture(a, b, &session->channels);
  };
  s.find_micro_copies = [](const cv::Mat& rgb, const cv::Mat& valid) { return matching::find_micro_copies(rgb, valid); };
  s.propose_panels = [](const ImageItem& figure) { return segmentation::propose_panels(figure); };
  s.propose_internal_candidates = [](const ImageItem& item, Mode mode) {
    return matching::propose_internal_candidates(item, mode);
  };
  s.retrieve_candidates = [session](const std::vector<ItemPtr>& items, Mode mode,
                                   std::int64_t max_pairs, const PairPredicate& allowed, const ProgressFn& progress,
                                   std::size_t workers, const std::stop_token& stop) {
    // The raw addresses stay valid for the whole call because the slot holds its own share of the
    // session.
    return matching::retrieve_candidates(items, mode, max_pairs, allowed, progress, workers, &session->descriptors,
                                         &session->memory, stop);
  };
  s.propose_zoom_sources = [](const cv::Mat& gray, const cv::Mat& inset, const cv::Mat& valid, const Box& excluded) {
    return matching::propose_zoom_sources(gray, inset, valid, excluded);
  };
  s.normalize_pairs = [](std::span<const PointPair> pairs, const ImageItem& oa, const ImageItem& ob,
                         const ImageItem& ra, const ImageItem& rb) {
    return korvel::matching::normalize_pairs(pairs, oa, ob, ra, rb);
  };
  s.recall_planes = [session](const cv::Mat& rgb) { return matching::recall_planes(rgb, &session->channels); };
  s.recall_score = [](const RecallPlanes& a, const RecallPlanes& b) { return matching::recall_score(a, b); };
  // The returned pairs are positions in planes, so a caller must keep its units in the same order;
  // colour_recall does so and asks for 12 neighbours.
  s.phase_neighbor_pairs = [](std::span<const RecallPlanes> planes, int neighbors) {
    return matching::phase_neighbor_pairs(planes, neighbors);
  };
  // The state arrives as an argument and is not captured, so the table is tied to no engine and
  // can be stored inside the state it serves.
  s.verify_candidate = [](EngineState& state, const CandidatePair& candidate) {
    return engine::verify_candidate(state, candidate);
  };
  // The scan passes its gathered matches as results and closes over that same vector afterwards,
  // so what this stage changes there reaches the final order. progress is null when the scan has
  // no callback.
  s.small_region_pass = [](EngineState& state, const std::vector<ItemPtr>& inputs, std::vector<Match>& results,
                           const ProgressFn* progress) { engine::small_region_pass(state, inputs, results, progress); };
  s.colour_recall = [](EngineState& state, const std::vector<ItemPtr>& analysis_items) {
    return engine::colour_recall(state, analysis_items);
  };
  // Every slot is filled by now, so the scan's tests for an empty slot skip nothing with this
  // table.
  return s;
}

}  // namespace korvel::matching::engine
