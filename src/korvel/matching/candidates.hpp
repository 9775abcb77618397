#pragma once
// Candidate indexing and pair scoring. Every image unit is described once, under
// its retrieval mask, as a DescriptorPyramid (global descriptors at three scales,
// window and mask-shape descriptors, keypoint banks found after annotation ink is
// painted out); two pyramids give a pair signal that ranks the pair among the
// retrieval candidates. Finished pyramids stay in a process-wide cache (at most
// 96 records, least recently used out; single-flight per key; never destroyed).
//
// Every function may be called from several threads at once. Argument errors are
// std::invalid_argument with the texts given below; read and decoding errors of
// an image unit pass through unchanged.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "korvel/features/classical.hpp"
#include "korvel/matching/masks.hpp"
#include "korvel/models.hpp"
#include "korvel/wording.hpp"
#include "korvel/util/lru_cache.hpp"
#include "korvel/util/memory.hpp"

namespace korvel::matching {

using wording::Mode;

// Compact global descriptors of one picture: the whole image at one scale, a
// window of it, or the shape of its content mask.
struct ScaleDescriptor {
  double scale = 1.0;  // resampling factor of a level; 0.5 for windows, 0.45 for the mask shape
  features::Hash phash{};
  features::Hash dhash{};
  std::array<float, 64> gradient_histogram{};  // 4 x 4 cells x 4 orientations; unit length or zero
  double edge_density = 0.0;
  std::array<float, 3> chroma_statistics{};  // mean, population std, 85th percentile of chroma / 255
  double information_ratio = 0.0;
  double structure_strength = 0.0;
  double source_coverage = 0.0;
};

// (height, width) of a picture.
struct ImageShape {
  int height = 0;
  int width = 0;
  friend bool operator==(const ImageShape&, const ImageShape&) = default;
};

// The keypoints one detector found in one picture. Immutable: the arrays are
// cloned on construction and only handed out as const references, so a cached
// bank is never written through a shared cv::Mat header.
class LocalFeatureBank {
 public:
  // points: N x 2 CV_32F (x, y); descriptors: N rows; colours: N x 3 CV_32F or
  // empty for none. Throws std::invalid_argument when the row counts differ.
  LocalFeatureBank(const cv::Mat& points, const cv::Mat& descriptors, int norm, ImageShape image_shape,
                   const cv::Mat& colours = cv::Mat());

  const cv::Mat& points() const { return points_; }
  const cv::Mat& descriptors() const { return descriptors_; }
  int norm() const { return norm_; }
  const ImageShape& image_shape() const { return image_shape_; }
  bool has_colours() const { return !colours_.empty(); }
  const cv::Mat& colours() const { return colours_; }  // empty when the bank has none
  int size() const { return points_.rows; }

 private:
  cv::Mat points_;
  cv::Mat descriptors_;
  int norm_;
  ImageShape image_shape_;
  cv::Mat colours_;
};

// Options of DescriptorPyramid::from_item.
class DescriptorCache;

struct PyramidOptions {
  bool proposal_features = false;
  // Annotation marks digested into the key in proposal mode (nonzero is set).
  std::optional<cv::Mat> proposal_annotations = std::nullopt;
  // The item's picture as candidates::_read_rgb returns it, when already decoded.
  std::optional<cv::Mat> decoded_rgb = std::nullopt;
  // The pyramids of the scan session, looked in and filled; without one the
  // pyramid is built for this call only.
  DescriptorCache* cache = nullptr;
  // The scan's stop: once it is requested, building ends with util::Stopped
  // between two of its steps, and nothing is cached.
  std::stop_token stop = {};
};

class DescriptorPyramid;
using PyramidPtr = std::shared_ptr<const DescriptorPyramid>;

// Everything retrieval knows of one image unit under one content mask. Built
// only by from_item; pyramids with equal keys are one and the same record.
class DescriptorPyramid {
 public:
  std::string cache_key;  // 64 lower-case hexadecimal characters
  std::vector<ScaleDescriptor> levels;
  std::vector<ScaleDescriptor> local_levels;
  std::vector<LocalFeatureBank> local_features;
  bool mask_risk = false;
  double valid_coverage = 0.0;

  // The unit's pyramid under `mask`, from the cache when its key is held.
  // Throws std::invalid_argument "decoded_rgb must have shape (height, width, 3)",
  // "ContentMask shape must match the source image" or "proposal annotation shape
  // must match the source image"; read and decoding errors pass through.
  static PyramidPtr from_item(const ImageItem& item, const ContentMask& mask, const PyramidOptions& options = {});
};

// The bytes a pyramid holds (what its cache entry is charged).
std::size_t pyramid_bytes(const DescriptorPyramid& pyramid);

// Pyramids by key, the least recently used dropped beyond a fixed number of
// entries. A scan session owns one (see session_caches.hpp).
class DescriptorCache : public util::LruCache<std::string, DescriptorPyramid> {
 public:
  DescriptorCache();
};

// One retrieved pair with its coarse score and the code of its winning signal.
struct CandidatePair {
  ItemPtr a;
  ItemPtr b;
  double coarse_score = 0.0;
  double scale_a = 1.0;
  double scale_b = 1.0;
  std::string reason;
  friend bool operator==(const CandidatePair& x, const CandidatePair& y);
};

// The value in which every pair scorer reports: (score, scale_a, scale_b, reason).
struct PairSignal {
  double score = -1.0;
  double scale_a = 1.0;
  double scale_b = 1.0;
  std::string reason;
  friend bool operator==(const PairSignal&, const PairSignal&) = default;
};
inline const PairSignal NO_SIGNAL{-1.0, 1.0, 1.0, ""};

// Source key of an image unit: (source text, page, parent_id when set and not
// empty, else id). A figure and the panels cut from it share one key.
using SourceKey = std::tuple<std::string, std::optional<int>, std::string>;
SourceKey source_key(const ImageItem& item);

// Cuts `ranked` (best first) to `budget` pairs, first taking, in rank order, the
// pairs whose sources are all still uncovered, then topping up in rank order;
// returns the chosen pairs in rank order. Any record with ItemPtr fields a and b serves.
template <typename Pair>
std::vector<Pair> spread_candidates(const std::vector<Pair>& ranked, std::int64_t budget) {
  if (budget <= 0) return {};
  if (static_cast<std::int64_t>(ranked.size()) <= budget) return ranked;
  const std::size_t limit = static_cast<std::size_t>(budget);
  std::set<SourceKey> covered;
  std::vector<bool> taken(ranked.size(), false);
  std::size_t count = 0;
  for (std::size_t i = 0; i < ranked.size() && count < limit; ++i) {
    SourceKey ka = source_key(*ranked[i].a);
    SourceKey kb = source_key(*ranked[i].b);
    if (covered.count(ka) != 0 || covered.count(kb) != 0) continue;
    taken[i] = true;
    ++count;
    covered.insert(std::move(ka));
    covered.insert(std::move(kb));
  }
  for (std::size_t i = 0; i < ranked.size() && count < limit; ++i) {
    if (taken[i]) continue;
    taken[i] = true;
    ++count;
  }
  std::vector<Pair> selected;
  selected.reserve(count);
  for (std::size_t i = 0; i < ranked.size(); ++i)
    if (taken[i]) selected.push_back(ranked[i]);
  return selected;
}

// Progress callback of the retrieval run: (phase, done, total).
using RetrievalProgress = std::function<void(std::string_view phase, std::int64_t done, std::int64_t total)>;
// Whether two units (in record order) may be compared.
using ItemPredicate = std::function<bool(const ImageItem&, const ImageItem&)>;

// The retrieval run: every distinct unit instance indexed once (units under 3 px
// on a side are left out), every admissible pair scored, the pairs with a
// positive score ranked and spread over their sources, at most `max_pairs` of
// them. Throws std::invalid_argument "mode must be 'accuracy' or 'balanced'"
// (tested first) or "max_pairs must not be negative"; errors of indexing,
// scoring, the predicate or the callback pass through.
// Units are indexed and rows of pairs scored on up to `workers` threads (the
// predicate is then called from several of them at once); the result, the
// progress reports (made on the calling thread only) and the error raised (that
// of the first failing unit or row) are the same for any number of workers.
// Indexing a unit counts against `memory` (a budget of its own when none). A
// stop requested through `stop` ends the run with util::Stopped between two
// units or two pairs.
std::vector<CandidatePair> retrieve_candidates(const std::vector<ItemPtr>& items, Mode mode,
                                               std::int64_t max_pairs, const ItemPredicate& pair_allowed = {},
                                               const RetrievalProgress& progress = {}, std::size_t workers = 1,
                                               DescriptorCache* cache = nullptr, util::WorkingMemory* memory = nullptr,
                                               const std::stop_token& stop = {});

namespace candidates {

// ---- steps of a retrieval -------------------------------------------------

// The item's own bytes when it has them (even empty), else the whole file at
// `source`. A file that cannot be read throws std::filesystem::filesystem_error.
BytesPtr _image_bytes(const ImageItem& item);
// The item's picture as 8-bit RGB (CV_8UC3); `image_bytes` plays no part in decoding.
cv::Mat _read_rgb(const ImageItem& item, const Bytes& image_bytes);

// The order in which units are paired: id, bytes digest, source, name, page,
// parent, region.
struct ItemSortKey {
  std::string id;
  std::string bytes_digest;
  std::string source;
  std::string display_name;
  std::int64_t page = -1;
  std::string parent_id;
  std::vector<int> region;
  friend auto operator<=>(const ItemSortKey&, const ItemSortKey&) = default;
  friend bool operator==(const ItemSortKey&, const ItemSortKey&) = default;
};
ItemSortKey _item_sort_key(const ImageItem& item, const Bytes& image_bytes);

// One image unit of a retrieval: its sort key, the unit and its pyramid.
struct ImageRecord {
  ItemSortKey key;
  ItemPtr item;
  PyramidPtr pyramid;
};
// Stable ascending sort by sort key: the order in which units are paired.
void order_records(std::vector<ImageRecord>& records);

// A retrieved pair with the sort keys of its two units.
struct RankedPair {
  CandidatePair candidate;
  ItemSortKey key_a;
  ItemSortKey key_b;
};
// Ranked-pair order: higher coarse score first, then the sort key of a, of b,
// the smaller scale_a, scale_b, and the reason by code point.
bool ranked_before(const RankedPair& x, const RankedPair& y);
// Stable sort into ranked-pair order.
void rank_pairs(std::vector<RankedPair>& pairs);

// The retrieval record of a pair signal: its score rounded to 8 decimals, scales
// and reason copied; none for a score of 0.0 or less.
std::optional<CandidatePair> candidate_from_signal(const ItemPtr& a, const ItemPtr& b, const PairSignal& signal);

// ---- annotation marks, retrieval mask, proposal test ----------------------

// Stacked coloured text labels (a colour-coded legend) with their margins, CV_8UC1 0/1.
cv::Mat _chromatic_annotation_groups(const cv::Mat& rgb);

// The retrieval mask: `base_mask` itself when nothing changes. Without a base
// mask, build_scientific_mask of `rgb` is the base; without confirmed
// annotations, _chromatic_annotation_groups of `rgb`.
ContentMaskPtr _retrieval_mask(const cv::Mat& rgb, const ContentMaskPtr& base_mask = nullptr,
                               const std::optional<cv::Mat>& confirmed_annotations = std::nullopt);

bool _needs_proposal_features(const cv::Mat& rgb, const ContentMask& mask,
                              const std::optional<cv::Mat>& confirmed_annotations = std::nullopt);

// ---- pair signals ----------------------------------------------------------

// Keypoint score of a source bank against a target bank (null: no bank): 0.0 or
// a value up to 0.985.
double _local_feature_similarity(const LocalFeatureBank* a, const LocalFeatureBank* b);

// The pair's strongest signal, or NO_SIGNAL when the pair is not a candidate.
PairSignal _strongest_signal(const DescriptorPyramid& a, const DescriptorPyramid& b, Mode mode);

}  // namespace candidates
}  // namespace korvel::matching
