// The retrieval run: index every unit once, score every admissible pair, rank
// and spread the candidates.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvel/matching/candidates.hpp"
#include "korvel/matching/candidates_internal.hpp"
#include "korvel/matching/pair_enumeration.hpp"
#include "korvel/util/memory.hpp"
#include "korvel/util/parallel.hpp"
#include "korvel/util/stop.hpp"

namespace korvel::matching {

namespace {

constexpr std::string_view kPhaseFeatures = "提取图片特征";
constexpr std::string_view kPhaseIndex = "建立比对索引";

// Signals of one run keyed by the ordered pair of pyramid keys, least recently
// used first out. Safe for several threads: a signal is computed outside the
// lock (two threads may compute one key at once; both get the same value, as a
// signal depends only on the two pyramids that the keys name).
class SignalMemo {
 public:
  template <typename Compute>
  PairSignal get(const std::string& key_a, const std::string& key_b, Compute&& compute) {
    std::string key = key_a;
    key.push_back('\n');  // cache keys are hexadecimal: the separator cannot occur in them
    key += key_b;
    {
      std::lock_guard lock(mutex_);
      if (auto hit = index_.find(key); hit != index_.end()) {
        order_.splice(order_.end(), order_, hit->second);
        return hit->second->second;
      }
    }
    PairSignal signal = compute();
    std::lock_guard lock(mutex_);
    if (index_.count(key) != 0) return signal;
    order_.emplace_back(key, signal);
    index_.emplace(std::move(key), std::prev(order_.end()));
    if (order_.size() > candidates::SIGNAL_MEMO_CAPACITY) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    return signal;
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, PairSignal>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, PairSignal>>::iterator> index_;
};

// What one task of the run produced, or the error that ended it.
template <typename Value>
struct Outcome {
  Value value{};
  std::exception_ptr error;
};

bool same_page(const ImageItem& a, const ImageItem& b) { return a.page() == b.page(); }

// Same file, same page, and one is the other's direct parent.
bool own_parent(const ImageItem& a, const ImageItem& b) {
  if (a.source() != b.source() || !same_page(a, b)) return false;
  return (a.parent_id() && *a.parent_id() == b.id()) || (b.parent_id() && *b.parent_id() == a.id());
}

}  // namespace

std::vector<CandidatePair> retrieve_candidates(const std::vector<ItemPtr>& items, Mode mode,
                                               std::int64_t max_pairs, const ItemPredicate& pair_allowed,
                                               const RetrievalProgress& progress, std::size_t workers,
                                               DescriptorCache* cache, util::WorkingMemory* memory,
                                               const std::stop_token& stop) {
  if (!wording::known_mode(mode)) throw std::invalid_argument("mode must be 'accuracy' or 'balanced'");
  if (max_pairs < 0) throw std::invalid_argument("max_pairs must not be negative");
  if (max_pairs == 0 || items.size() < 2) return {};
  const auto report = [&](std::string_view phase, std::int64_t done, std::int64_t total) {
    if (progress) progress(phase, done, total);
  };

  // Image pass: each distinct instance once, on the workers; the records are
  // taken back in item order.
  const auto count = static_cast<std::int64_t>(items.size());
  std::vector<bool> first_instance(items.size(), false);
  {
    std::unordered_set<const ImageItem*> seen_objects;
    for (std::size_t k = 0; k < items.size(); ++k) first_instance[k] = seen_objects.insert(items[k].get()).second;
  }
  std::vector<candidates::ImageRecord> records;
  std::int64_t next_position = 0;
  std::int64_t reported = 0;
  util::WorkingMemory own_memory;
  util::WorkingMemory& budget = memory ? *memory : own_memory;
  // The records keep every unit's pyramid until the pairs are chosen, whatever
  // the descriptor cache keeps: held in the working memory meanwhile, from the
  // moment a record is made. So the records that wait for an earlier, slower
  // unit are counted too, and the units may run as far ahead of it as the
  // budget allows: one page that takes a minute no longer idles the workers
  // once a few dozen later units are done.
  struct Indexed {
    std::optional<candidates::ImageRecord> record;
    util::WorkingMemory::Lease held;
  };
  std::vector<util::WorkingMemory::Lease> records_held;
  util::ordered_pipeline(
      workers,
      [&]() -> std::optional<std::int64_t> {
        if (next_position >= count) return std::nullopt;
        return next_position++;
      },
      [&](std::int64_t position) {
        Outcome<Indexed> out;
        try {
          const ItemPtr& item = items[static_cast<std::size_t>(position)];
          if (!first_instance[static_cast<std::size_t>(position)]) return out;
          std::optional<candidates::ImageRecord> record;
          {
            // Indexing runs before anything but its own pyramids is cached, and
            // what those take is counted as it is cached: where the machine
            // offers it, the part of the caches' floor they do not hold yet is room.
            const util::WorkingMemory::Lease lease = budget.acquire(
                static_cast<std::size_t>(pair_enumeration::_unit_estimate(*item) / 10) * util::StageBytesPerPixel::indexing,
                util::WorkingMemory::Floor::Spare);
            util::throw_if_stopped(stop);  // a stop may have come while this unit waited for room
            const BytesPtr bytes = candidates::_image_bytes(*item);
            const cv::Mat rgb = candidates::_read_rgb(*item, *bytes);
            if (std::min(rgb.rows, rgb.cols) < 3) return out;
            util::throw_if_stopped(stop);
            const cv::Mat annotations = candidates::_chromatic_annotation_groups(rgb);
            const ContentMaskPtr mask = candidates::_retrieval_mask(rgb, nullptr, annotations);
            util::throw_if_stopped(stop);
            const bool proposal_features = candidates::_needs_proposal_features(rgb, *mask, annotations);
            PyramidOptions options;
            options.proposal_features = proposal_features;
            if (proposal_features) options.proposal_annotations = annotations;
            options.decoded_rgb = rgb;
            options.cache = cache;
            options.stop = stop;
            record = candidates::ImageRecord{candidates::_item_sort_key(*item, *bytes), item,
                                             DescriptorPyramid::from_item(*item, *mask, options)};
          }
          if (record->pyramid) out.value.held = budget.hold(pyramid_bytes(*record->pyramid));
          out.value.record = std::move(record);
        } catch (...) {
          out.error = std::current_exception();
        }
        return out;
      },
      [&](Outcome<Indexed>& out) {
        // Reported as the unit's turn begins, as if the units were read one by one.
        report(kPhaseFeatures, reported++, count);
        if (out.error) std::rethrow_exception(out.error);
        if (out.value.record) {
          records_held.push_back(std::move(out.value.held));
          records.push_back(std::move(*out.value.record));
        }
        // What a worker freed after indexing a large picture stays with its
        // thread otherwise; handed back, the peak is that of the work in flight.
        if (workers > 1) util::return_free_memory_beyond();
      },
      stop, std::max<std::size_t>(workers, items.size()));
  const auto record_count = static_cast<std::int64_t>(records.size());
  report(kPhaseFeatures, count, count);
  report(kPhaseIndex, 0, std::max<std::int64_t>(0, record_count - 1));

  candidates::order_records(records);

  // Pair pass over every i < j in record order, row by row on the workers; the
  // rows are joined in row order, so the pairs keep their order of creation.
  SignalMemo signals;
  std::vector<candidates::RankedPair> ranked;
  std::int64_t next_row = 0;
  std::int64_t rows_done = 0;
  util::ordered_pipeline(
      workers,
      [&]() -> std::optional<std::int64_t> {
        if (next_row + 1 >= record_count) return std::nullopt;
        return next_row++;
      },
      [&](std::int64_t i) {
        Outcome<std::vector<candidates::RankedPair>> out;
        try {
          const candidates::ImageRecord& a = records[static_cast<std::size_t>(i)];
          for (std::int64_t j = i + 1; j < record_count; ++j) {
            util::throw_if_stopped(stop);
            const candidates::ImageRecord& b = records[static_cast<std::size_t>(j)];
            if (own_parent(*a.item, *b.item)) continue;
            if (pair_allowed && !pair_allowed(*a.item, *b.item)) continue;
            const PairSignal signal = signals.get(a.pyramid->cache_key, b.pyramid->cache_key, [&] {
              return candidates::_strongest_signal(*a.pyramid, *b.pyramid, mode);
            });
            if (auto candidate = candidates::candidate_from_signal(a.item, b.item, signal))
              out.value.push_back(candidates::RankedPair{std::move(*candidate), a.key, b.key});
          }
        } catch (...) {
          out.error = std::current_exception();
        }
        return out;
      },
      [&](Outcome<std::vector<candidates::RankedPair>>& out) {
        if (out.error) std::rethrow_exception(out.error);
        for (candidates::RankedPair& pair : out.value) ranked.push_back(std::move(pair));
        report(kPhaseIndex, ++rows_done, record_count - 1);
      },
      stop);

  candidates::rank_pairs(ranked);
  std::vector<CandidatePair> ordered;
  ordered.reserve(ranked.size());
  for (candidates::RankedPair& entry : ranked) ordered.push_back(std::move(entry.candidate));
  return spread_candidates(ordered, max_pairs);
}

}  // namespace korvel::matching
