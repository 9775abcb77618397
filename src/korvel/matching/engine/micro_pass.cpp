// The small-region pass: exact pixel copies inside each input unit, reported
// unless a match of the scan already shows the same pair of regions.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/matching/engine/crop_numbers.hpp"
#include "korvel/matching/engine/texts.hpp"
#include "korvel/matching/engine/verify.hpp"
#include "korvel/matching/engine/crops.hpp"
#include "korvel/matching/engine/items.hpp"
#include "korvel/matching/relations.hpp"
#include "korvel/util/memory.hpp"
#include "korvel/util/stop.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching::engine {

namespace {

bool reports_in_orientation(const ImageItem& a, const ImageItem& b, const ImageItem& micro_a,
                            const ImageItem& micro_b) {
  if (relations::_relation_provenance(a) != relations::_relation_provenance(micro_a)) return false;
  if (relations::_relation_provenance(b) != relations::_relation_provenance(micro_b)) return false;
  // The same pair of regions, or a block that lies at least half inside the
  // match's regions on both sides (a piece of a copy that is already shown).
  const bool same_regions =
      relations::_region_iou(a.region(), micro_a.region()) > 0.55 &&
      relations::_region_iou(b.region(), micro_b.region()) > 0.55;
  if (!same_regions && !(relations::_share_inside(micro_a.region(), a.region()) >= 0.5 &&
                         relations::_share_inside(micro_b.region(), b.region()) >= 0.5))
    return false;
  // Either test passed, so all four regions are present.
  const auto ca = *relations::_box_center(a.region());
  const auto cb = *relations::_box_center(b.region());
  const auto cma = *relations::_box_center(micro_a.region());
  const auto cmb = *relations::_box_center(micro_b.region());
  const double dx = (cb.first - ca.first) - (cmb.first - cma.first);
  const double dy = (cb.second - ca.second) - (cmb.second - cma.second);
  return std::hypot(dx, dy) < 3.0;
}

}  // namespace

bool already_reported(const Match& match, const ImageItem& micro_a, const ImageItem& micro_b) {
  return reports_in_orientation(*match.a, *match.b, micro_a, micro_b) ||
         reports_in_orientation(*match.b, *match.a, micro_a, micro_b);
}

std::string micro_explanation(std::int64_t area) {
  std::string text(texts::kMicroLead);
  text += std::to_string(area);
  text += texts::kMicroClosing;
  return text;
}

void small_region_pass(EngineState& state, const std::vector<ItemPtr>& inputs, std::vector<Match>& results,
                       const ProgressFn* progress) {
  const bool reporting = progress != nullptr && static_cast<bool>(*progress);
  const auto total = static_cast<std::int64_t>(inputs.size());
  if (reporting) (*progress)(kPhaseSmallRegions, 0, total);
  std::int64_t completed = 0;
  util::WorkingMemory own_memory;
  util::WorkingMemory& memory = working_memory(state, own_memory);
  for (const ItemPtr& item : inputs) {
    util::throw_if_stopped(state.stop);
    ++completed;
    // A unit too small for a content mask holds no 16-pixel block either.
    if (!too_small_to_verify(item, state)) {
      // The caches filled by verification make room for the unit's planes.
      const util::WorkingMemory::Lease lease =
          memory.acquire(static_cast<std::size_t>(unit_pixels(*item)) * util::StageBytesPerPixel::micro);
      const PreparedPtr prepared = prepare(state, item);
      const cv::Mat& rgb = prepared->rgb();
      const std::vector<BoxPair> copies = state.services.find_micro_copies(rgb, prepared->mask().valid);
      for (std::size_t index = 0; index < copies.size(); ++index) {
        const auto& [box_a, box_b] = copies[index];
        const crop_numbers::CropPair crops = crop_numbers::micro(index);
        ItemPtr micro_a = refine(item, rgb, box_a, crops.a);
        ItemPtr micro_b = refine(item, rgb, box_b, crops.b);
        bool reported = false;
        for (const Match& match : results) {
          if (already_reported(match, *micro_a, *micro_b)) {
            reported = true;
            break;
          }
        }
        if (reported) continue;
        const std::int64_t area = std::int64_t(box_a.x2 - box_a.x1) * std::int64_t(box_a.y2 - box_a.y1);
        const double coverage = double(area) / (double(rgb.rows) * double(rgb.cols));
        Evidence record(0.0, 0.0, 0.0, 1.0, 0.0, coverage, 1.0, 1.0);
        record.set_method(wording::Method::kMicroPixel);
        record.set_reason(wording::Reason::kMicroPixelConfirmed);
        record.registration_correlation = 1.0;
        record.gradient_correlation = 1.0;
        record.effective_coverage = coverage;
        results.push_back(Match{std::move(micro_a), std::move(micro_b), 1.0, wording::RiskGrade::kReview,
                                wording::Transformation::of(wording::RelationKind::kMicroPixel), std::move(record),
                                micro_explanation(area)});
      }
    }
    if (reporting) (*progress)(kPhaseSmallRegions, completed, total);
  }
}

}  // namespace korvel::matching::engine
