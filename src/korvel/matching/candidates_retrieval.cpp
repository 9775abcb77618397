// The retrieval run: index every unit once, score every admissible pair, rank
// and spread the candidates.
#include <algorithm>
#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvel/matching/candidates.hpp"
#include "korvel/matching/candidates_internal.hpp"

namespace korvel::matching {

namespace {

constexpr std::string_view kPhaseFeatures = "提取图片特征";
constexpr std::string_view kPhaseIndex = "建立比对索引";

// Signals of one run keyed by the ordered pair of pyramid keys, least recently
// used first out.
class SignalMemo {
 public:
  template <typename Compute>
  const PairSignal& get(const std::string& key_a, const std::string& key_b, Compute&& compute) {
    std::string key = key_a;
    key.push_back('\n');  // cache keys are hexadecimal: the separator cannot occur in them
    key += key_b;
    if (auto hit = index_.find(key); hit != index_.end()) {
      order_.splice(order_.end(), order_, hit->second);
      return hit->second->second;
    }
    PairSignal signal = compute();
    order_.emplace_back(key, std::move(signal));
    index_.emplace(std::move(key), std::prev(order_.end()));
    if (order_.size() > candidates::SIGNAL_MEMO_CAPACITY) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    return order_.back().second;
  }

 private:
  std::list<std::pair<std::string, PairSignal>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, PairSignal>>::iterator> index_;
};

bool same_page(const ImageItem& a, const ImageItem& b) { return a.page() == b.page(); }

// Same file, same page, and one is the other's direct parent.
bool own_parent(const ImageItem& a, const ImageItem& b) {
  if (a.source() != b.source() || !same_page(a, b)) return false;
  return (a.parent_id() && *a.parent_id() == b.id()) || (b.parent_id() && *b.parent_id() == a.id());
}

}  // namespace

std::vector<CandidatePair> retrieve_candidates(const std::vector<ItemPtr>& items, const std::string& mode,
                                               std::int64_t max_pairs, const ItemPredicate& pair_allowed,
                                               const RetrievalProgress& progress) {
  if (mode != "accuracy" && mode != "balanced") throw std::invalid_argument("mode must be 'accuracy' or 'balanced'");
  if (max_pairs < 0) throw std::invalid_argument("max_pairs must not be negative");
  if (max_pairs == 0 || items.size() < 2) return {};
  const auto report = [&](std::string_view phase, std::int64_t done, std::int64_t total) {
    if (progress) progress(phase, done, total);
  };

  // Image pass: each distinct instance once.
  const auto count = static_cast<std::int64_t>(items.size());
  std::vector<candidates::ImageRecord> records;
  std::unordered_set<const ImageItem*> seen_objects;
  for (std::int64_t position = 0; position < count; ++position) {
    report(kPhaseFeatures, position, count);
    const ItemPtr& item = items[static_cast<std::size_t>(position)];
    if (!seen_objects.insert(item.get()).second) continue;
    const BytesPtr bytes = candidates::_image_bytes(*item);
    const cv::Mat rgb = candidates::_read_rgb(*item, *bytes);
    if (std::min(rgb.rows, rgb.cols) < 3) continue;
    const cv::Mat annotations = candidates::_chromatic_annotation_groups(rgb);
    const ContentMaskPtr mask = candidates::_retrieval_mask(rgb, nullptr, annotations);
    const bool proposal_features = candidates::_needs_proposal_features(rgb, *mask, annotations);
    PyramidOptions options;
    options.proposal_features = proposal_features;
    if (proposal_features) options.proposal_annotations = annotations;
    options.decoded_rgb = rgb;
    records.push_back(candidates::ImageRecord{candidates::_item_sort_key(*item, *bytes), item,
                                              DescriptorPyramid::from_item(*item, *mask, options)});
  }
  const auto record_count = static_cast<std::int64_t>(records.size());
  report(kPhaseFeatures, count, count);
  report(kPhaseIndex, 0, std::max<std::int64_t>(0, record_count - 1));

  candidates::order_records(records);

  // Pair pass over every i < j in record order.
  SignalMemo signals;
  std::vector<candidates::RankedPair> ranked;
  for (std::int64_t i = 0; i + 1 < record_count; ++i) {
    const candidates::ImageRecord& a = records[static_cast<std::size_t>(i)];
    for (std::int64_t j = i + 1; j < record_count; ++j) {
      const candidates::ImageRecord& b = records[static_cast<std::size_t>(j)];
      if (own_parent(*a.item, *b.item)) continue;
      if (pair_allowed && !pair_allowed(*a.item, *b.item)) continue;
      const PairSignal& signal = signals.get(a.pyramid->cache_key, b.pyramid->cache_key, [&] {
        return candidates::_strongest_signal(*a.pyramid, *b.pyramid, mode);
      });
      if (auto candidate = candidates::candidate_from_signal(a.item, b.item, signal))
        ranked.push_back(candidates::RankedPair{std::move(*candidate), a.key, b.key});
    }
    report(kPhaseIndex, i + 1, record_count - 1);
  }

  candidates::rank_pairs(ranked);
  std::vector<CandidatePair> ordered;
  ordered.reserve(ranked.size());
  for (candidates::RankedPair& entry : ranked) ordered.push_back(std::move(entry.candidate));
  return spread_candidates(ordered, max_pairs);
}

}  // namespace korvel::matching
