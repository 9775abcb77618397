// The small-region pass: exact pixel copies inside each input unit, reported
// unless a match of the scan already shows the same pair of regions.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/matching/engine/crop_numbers.hpp"
#include "korvel/matching/engine/texts.hpp"
#include "korvel/matching/engine/verify.hpp"
#include "korvel/matching/engine/crops.hpp"
#include "korvel/matching/engine/items.hpp"
#include "korvel/matching/relations.hpp"
#include "korvel/util/memory.hpp"
#include "korvel/util/parallel.hpp"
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

namespace {

// One input unit's exact copies, found on a worker: each as its two regions'
// units, with the copied area and its share of the unit.
struct MicroCopy {
  ItemPtr a, b;
  std::int64_t area = 0;
  double coverage = 0.0;
};

std::vector<MicroCopy> micro_copies_of(EngineState& state, util::WorkingMemory& memory, const ItemPtr& item) {
  // The caches filled by verification make room for the unit's planes.
  const util::WorkingMemory::Lease lease =
      memory.acquire(static_cast<std::size_t>(unit_pixels(*item)) * util::StageBytesPerPixel::micro);
  const PreparedPtr prepared = prepare(state, item);
  const cv::Mat& rgb = prepared->rgb();
  const std::vector<BoxPair> copies = state.services.find_micro_copies(rgb, prepared->mask().valid);
  std::vector<MicroCopy> found;
  for (std::size_t index = 0; index < copies.size(); ++index) {
    const auto& [box_a, box_b] = copies[index];
    const crop_numbers::CropPair crops = crop_numbers::micro(index);
    const std::int64_t area = std::int64_t(box_a.x2 - box_a.x1) * std::int64_t(box_a.y2 - box_a.y1);
    found.push_back(MicroCopy{refine(item, rgb, box_a, crops.a), refine(item, rgb, box_b, crops.b), area,
                              double(area) / (double(rgb.rows) * double(rgb.cols))});
  }
  return found;
}

}  // namespace

void small_region_pass(EngineState& state, const std::vector<ItemPtr>& inputs, std::vector<Match>& results,
                       const ProgressFn* progress) {
  const bool reporting = progress != nullptr && static_cast<bool>(*progress);
  const auto total = static_cast<std::int64_t>(inputs.size());
  if (reporting) (*progress)(kPhaseSmallRegions, 0, total);
  util::WorkingMemory own_memory;
  util::WorkingMemory& memory = working_memory(state, own_memory);
  // The units are searched side by side; what each found is taken back in
  // input order, so that a copy is checked against the matches and the copies
  // of the units before it exactly as one unit after another would.
  std::size_t next = 0;
  std::int64_t completed = 0;
  util::ordered_pipeline(
      state.workers,
      [&]() -> std::optional<std::pair<ItemPtr, bool>> {
        if (next >= inputs.size()) return std::nullopt;
        const ItemPtr& item = inputs[next++];
        // A unit too small for a content mask holds no 16-pixel block either.
        return std::pair(item, too_small_to_verify(item, state));
      },
      [&](std::pair<ItemPtr, bool>& task) {
        return task.second ? std::vector<MicroCopy>{} : micro_copies_of(state, memory, task.first);
      },
      [&](std::vector<MicroCopy>& found) {
        for (MicroCopy& copy : found) {
          bool reported = false;
          for (const Match& match : results) {
            if (already_reported(match, *copy.a, *copy.b)) {
              reported = true;
              break;
            }
          }
          if (reported) continue;
          Evidence record(0.0, 0.0, 0.0, 1.0, 0.0, copy.coverage, 1.0, 1.0);
          record.set_method(wording::Method::kMicroPixel);
          record.set_reason(wording::Reason::kMicroPixelConfirmed);
          record.registration_correlation = 1.0;
          record.gradient_correlation = 1.0;
          record.effective_coverage = copy.coverage;
          results.push_back(Match{std::move(copy.a), std::move(copy.b), 1.0, wording::RiskGrade::kReview,
                                  wording::Transformation::of(wording::RelationKind::kMicroPixel), std::move(record),
                                  micro_explanation(copy.area)});
        }
        if (reporting) (*progress)(kPhaseSmallRegions, ++completed, total);
      },
      state.stop);
}

}  // namespace korvel::matching::engine
