// The zoomed-inset path: a region of a figure lying almost wholly inside a
// larger region of the same figure is searched for in the larger one as an
// enlarged copy of part of it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/matching/engine/crop_numbers.hpp"
#include "korvel/matching/engine/verify.hpp"
#include "korvel/matching/engine/crops.hpp"
#include "korvel/matching/relations.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching::engine {

namespace {

// (x2 - x1) * (y2 - y1) without clamping: a degenerate region gives 0 or less.
std::int64_t region_area(const Box& box) { return std::int64_t(box.x2 - box.x1) * std::int64_t(box.y2 - box.y1); }

std::int64_t overlap_area(const Box& first, const Box& second) {
  const std::int64_t width = std::max(0, std::min(first.x2, second.x2) - std::max(first.x1, second.x1));
  const std::int64_t height = std::max(0, std::min(first.y2, second.y2) - std::max(first.y1, second.y1));
  return width * height;
}

}  // namespace

const ItemPtr* inset_parent(EngineState& state, const CandidatePair& candidate) {
  if (!same_internal_group(state, *candidate.a, *candidate.b)) return nullptr;
  if (!candidate.a->region() || !candidate.b->region()) return nullptr;

  // The strictly larger region is the parent; equal areas make b the parent.
  const std::int64_t area_a = region_area(*candidate.a->region());
  const std::int64_t area_b = region_area(*candidate.b->region());
  const ItemPtr& parent = area_a > area_b ? candidate.a : candidate.b;
  const ItemPtr& inset = area_a > area_b ? candidate.b : candidate.a;
  const Box& parent_region = *parent->region();
  const Box& inset_region = *inset->region();
  const std::int64_t inset_area = region_area(inset_region);
  const std::int64_t parent_area = region_area(parent_region);
  if (inset_area <= 0) return nullptr;
  if (double(overlap_area(parent_region, inset_region)) / double(inset_area) < 0.9) return nullptr;
  if (double(inset_area) / double(std::max<std::int64_t>(1, parent_area)) > 0.6) return nullptr;
  return &parent;
}

std::vector<Match> inset_matches(EngineState& state, const CandidatePair& candidate) {
  std::vector<Match> found;
  const ItemPtr* found_parent = inset_parent(state, candidate);
  if (!found_parent) return found;
  const ItemPtr& parent = *found_parent;
  const ItemPtr& inset = parent == candidate.a ? candidate.b : candidate.a;
  const Box& parent_region = *parent->region();
  const Box& inset_region = *inset->region();

  const PreparedPtr parent_prepared = prepare(state, parent);
  const PreparedPtr inset_prepared = prepare(state, inset);
  const Box excluded{inset_region.x1 - parent_region.x1, inset_region.y1 - parent_region.y1,
                     inset_region.x2 - parent_region.x1, inset_region.y2 - parent_region.y1};
  const std::vector<Box> sources = state.services.propose_zoom_sources(
      parent_prepared->gray(), inset_prepared->gray(), parent_prepared->mask().valid, excluded);

  for (std::size_t k = 0; k < sources.size(); ++k) {
    const ItemPtr crop = crop_item(*parent, parent_prepared->rgb(), sources[k], crop_numbers::inset(k));
    const CandidatePair proposal{crop, inset, candidate.coarse_score, 1.0, 1.0, "nested-zoom-recall"};
    for (Match& match :
         filter_same_source_overlaps(verify_geometry_candidate(state, proposal, GeometryUse::kInset))) {
      // Channel registrations say nothing about an enlargement.
      if (match.evidence.method() != wording::Method::kFeatureGeometry) continue;
      match.evidence.set_method(wording::Method::kInsetGeometry);
      match.set_grade(wording::RiskGrade::kReview);
      match.set_transformation(wording::Transformation::of(wording::RelationKind::kInset));
      found.push_back(std::move(match));
    }
  }
  return found;
}

}  // namespace korvel::matching::engine
