// Feature banks of a prepared plane, their content-keyed cache and the mutual
// ratio matching of two banks.
#include "korvel/matching/geometry_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/matching/descriptor_search.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/opencv_loops.hpp"
#include "korvel/util/sha256.hpp"

namespace korvel::matching {
namespace geometry {

namespace {

// Integer division rounding toward minus infinity, where C++ division truncates toward zero. With
// divisor 18, -1 gives quotient 0 and remainder -1, which is lowered to -1. Plain truncation would
// put -17 to 17 in one double-width cell around zero.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

// Atomic because several threads may detect at once.
std::atomic<long> g_detections{0};

}  // namespace

// ---------------------------------------------------------------------------
// Feature banks

BankPtr _bank_from(const std::vector<cv::KeyPoint>& keypoints, const cv::Mat& descriptors, int norm) {
  // Under four keypoints the detector counts as having found nothing. Callers get a null bank,
  // which the matching answers with an empty result.
  if (descriptors.empty() || keypoints.size() < 4) return nullptr;
  // Row i of the descriptors must describe keypoint i, so a differing count makes the bank
  // unusable.
  if (static_cast<std::size_t>(descriptors.rows) != keypoints.size()) return nullptr;
  const int n = static_cast<int>(keypoints.size());
  auto bank = std::make_shared<FeatureBank>();
  bank->points.create(n, 2, CV_32F);
  bank->scales.create(n, 1, CV_32F);
  bank->angles.create(n, 1, CV_32F);
  for (int i = 0; i < n; ++i) {
    bank->points.at<float>(i, 0) = keypoints[i].pt.x;
    bank->points.at<float>(i, 1) = keypoints[i].pt.y;
    bank->scales.at<float>(i) = keypoints[i].size;
    bank->angles.at<float>(i) = keypoints[i].angle;
  }
  // SIFT's float descriptors hold whole numbers 0..255: kept as those bytes, a bank takes
  // a quarter of the memory and its searches give the same matches.
  bank->descriptors = norm == cv::NORM_L2 ? compact_descriptors(descriptors) : descriptors;
  bank->norm = norm;
  return bank;
}

// Runs SIFT and the chosen binary detector on the same plane and mask. Either returned bank may be
// null independently of the other.
Banks _feature_banks(const cv::Mat& gray, const cv::Mat& valid, BinaryDetector binary) {
  // Counted before any detector runs, so a detection that throws is counted too.
  g_detections.fetch_add(1);
  cv::Mat mask = valid * 255;  // detectors take a 0/255 detection mask
  cv::Ptr<cv::Feature2D> binary_detector;
  if (binary == BinaryDetector::Akaze) {
    binary_detector = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.0008f, 4, 4, cv::KAZE::DIFF_PM_G2);
  } else {
    binary_detector = cv::ORB::create(1800, 1.18f, 8, 9, 0, 2, cv::ORB::HARRIS_SCORE, 19, 6);
  }
  cv::Ptr<cv::Feature2D> sift = cv::SIFT::create(1800, 3, 0.008, 8, 1.2);
  // Slot 0 is SIFT and slot 1 the binary detector. The norm travels with each detector because it
  // decides whether the descriptors are compacted and how they are compared later.
  const std::pair<cv::Ptr<cv::Feature2D>, int> specs[] = {{sift, cv::NORM_L2}, {binary_detector, cv::NORM_HAMMING}};
  BankPtr slots[2];
  const util::SharedLoops shared(util::shares_loops(gray.total()));
  for (int i = 0; i < 2; ++i) {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    specs[i].first->detectAndCompute(gray, mask, keypoints, descriptors);
    slots[i] = _bank_from(keypoints, descriptors, specs[i].second);
  }
  // The mirrored bank stays null here; cached_banks_by_key fills it in.
  return Banks{slots[0], slots[1], nullptr};
}

namespace {

// Column j of a mirrored SIFT descriptor is column kMirror[j] of the original:
// the 4 x 4 cells swap rows and each cell's 8 orientation bins run backwards.
// A pure permutation, so every value (and every distance) stays exact.
const std::array<int, 128>& mirror_columns() {
  // Built once, on first use; initialization of a local static is thread-safe. Example: row 0,
  // cell 0, bin 1 (column 1) reads row 3, cell 0, bin 7, which is column 103. The % 8 keeps bin 0
  // in place. Applying the permutation twice restores the original order.
  static const std::array<int, 128> columns = [] {
    std::array<int, 128> out{};
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 8; ++k) out[(r * 4 + c) * 8 + k] = ((3 - r) * 4 + c) * 8 + (8 - k) % 8;
    return out;
  }();
  return columns;
}

}  // namespace

namespace {

// T must be the element type of `rows`, and `rows` must have 128 columns, since the pointers are
// read without checks. _reflected_sift_bank ensures both.
template <typename T>
cv::Mat permuted_columns(const cv::Mat& rows, const std::array<int, 128>& columns) {
  cv::Mat out(rows.rows, 128, rows.type());
  for (int i = 0; i < rows.rows; ++i) {
    const T* src = rows.ptr<T>(i);
    T* dst = out.ptr<T>(i);
    for (int j = 0; j < 128; ++j) dst[j] = src[columns[j]];
  }
  return out;
}

}  // namespace

// Null for a missing bank, a binary bank or an unexpected descriptor layout. The points stay in
// the unmirrored image's coordinates, so a match against the mirrored bank indexes the same
// keypoints as the SIFT bank.
BankPtr _reflected_sift_bank(const BankPtr& bank) {
  if (!bank || bank->norm != cv::NORM_L2 || bank->descriptors.cols != 128) return nullptr;
  const cv::Mat& old_rows = bank->descriptors;
  if (old_rows.type() != CV_32F && old_rows.type() != CV_8U) return nullptr;
  // Copying the bank copies only cv::Mat headers. Giving the copy a new descriptor matrix
  // therefore leaves the source bank untouched.
  auto out = std::make_shared<FeatureBank>(*bank);  // shares points, scales and angles
  out->descriptors = old_rows.type() == CV_8U ? permuted_columns<std::uint8_t>(old_rows, mirror_columns())
                                              : permuted_columns<float>(old_rows, mirror_columns());
  return out;
}

// ---------------------------------------------------------------------------
// Feature-bank cache

std::size_t BankKeyHash::operator()(const BankKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.digest);
  // Height fills the upper 32 bits and width the lower ones: a 2 x 3 plane gives 2 * 2^32 + 3. The
  // shifts of h mix this into the digest's hash.
  h ^= std::hash<long long>{}((static_cast<long long>(key.height) << 32) ^ key.width) + 0x9e3779b97f4a7c15ULL +
       (h << 6) + (h >> 2);
  return h;
}

// The sizes belong in the key because the digest sees only a run of bytes: a 2 x 8 and a 4 x 4
// plane can hold the same ones.
BankKey _bank_key(const cv::Mat& gray, const cv::Mat& valid) {
  // Hashing reads one unbroken run from `data`. A view into a larger image has gaps between its
  // rows, so it is copied first.
  const cv::Mat g = gray.isContinuous() ? gray : gray.clone();
  const cv::Mat v = valid.isContinuous() ? valid : valid.clone();
  util::Sha256 hash;
  hash.update(g.data, g.total() * g.elemSize());
  hash.update(v.data, v.total() * v.elemSize());
  return BankKey{gray.rows, gray.cols, hash.hex_digest()};
}

// The cost the cache charges per entry; null banks add nothing. Example: 1000 SIFT keypoints with
// byte descriptors take 8000 + 128000 + 4000 + 4000 bytes, the mirrored descriptors another
// 128000, and with the flat 128 that makes 272128.
std::size_t _bank_bytes(const Banks& banks) {
  std::size_t total = 128;
  for (const BankPtr& bank : {banks.sift, banks.binary}) {
    if (!bank) continue;
    for (const cv::Mat* m : {&bank->points, &bank->descriptors, &bank->scales, &bank->angles})
      total += m->total() * m->elemSize();
  }
  // The mirrored bank shares everything but its descriptors with the SIFT bank.
  if (banks.mirrored) total += banks.mirrored->descriptors.total() * banks.mirrored->descriptors.elemSize();
  return total;
}

namespace {

// `key` must be the content key of exactly these two planes, as a hit returns without looking at
// them. The returned copy shares ownership of its banks, so they outlive an eviction.
Banks cached_banks_by_key(BankCache& cache, BankKey key, const cv::Mat& gray, const cv::Mat& valid) {
  // An entry larger than the whole budget evicts everything, itself included.
  return *cache.get_or_create(
      std::move(key),
      [&] {
        // The detection's own working memory, whatever the caller's lease
        // covers: a bank evicted earlier is detected again here.
        const util::WorkingMemory::Lease lease =
            cache.memory ? cache.memory->acquire_leaf(gray.total() * util::StageBytesPerPixel::detection)
                         : util::WorkingMemory::Lease();
        // The key does not name the detector, so entries must all come from the same one, here the
        // default. The mirrored bank is added before the entry becomes const, which also lets
        // _bank_bytes count it.
        Banks banks = _feature_banks(gray, valid);
        banks.mirrored = _reflected_sift_bank(banks.sift);
        return std::make_shared<const Banks>(std::move(banks));
      },
      _bank_bytes, util::Oversized::EvictAll);
}

}  // namespace

// Hashes both planes on each call, even on a hit; the overload for a prepared plane reuses its
// stored key.
Banks cached_feature_banks_in(BankCache& cache, const cv::Mat& gray, const cv::Mat& valid) {
  return cached_banks_by_key(cache, _bank_key(gray, valid), gray, valid);
}

Banks cached_feature_banks_in(BankCache& cache, const GeometryPlane& plane) {
  return cached_banks_by_key(cache, plane.key, plane.image, plane.valid);
}

long detection_count() { return g_detections.load(); }

// ---------------------------------------------------------------------------
// Mutual ratio matching

namespace {

// The best neighbour must be clearly nearer than the second: 60 against 90 passes (limit 63), 65
// does not. The comparison is strict, so two exact hits at distance 0 fail, as does a query with
// fewer than two neighbours.
bool ratio_passes(const std::vector<cv::DMatch>& pair) {
  if (pair.size() != 2) return false;
  return static_cast<double>(pair[0].distance) < 0.7 * static_cast<double>(pair[1].distance);
}

// Puts x in the upper and y in the lower 32 bits. Without the mask a negative y would sign-extend
// and flip the bits of x.
std::int64_t pack(std::int64_t x, std::int64_t y) { return (x << 32) ^ (y & 0xffffffff); }

}  // namespace

// Returns matches with queryIdx in `left` and trainIdx in `right`, nearest first. `minimum`
// applies only to the forward ratio matches; later steps can leave fewer, even none.
std::vector<cv::DMatch> _mutual_ratio_matches(const BankPtr& left, const BankPtr& right, int minimum) {
  if (!left || !right) return {};
  if (std::min(left->descriptors.rows, right->descriptors.rows) < 4) return {};
  if (left->norm != right->norm) return {};
  // Descriptors of different widths or types cannot be compared at all (SIFT rows kept
  // as bytes beside rows that stayed floats can).
  if (!comparable_descriptors(left->descriptors, right->descriptors, left->norm)) return {};

  const auto forward = knn_match(left->descriptors, right->descriptors, 2, left->norm);
  std::vector<cv::DMatch> forward_good;
  for (const auto& pair : forward)
    if (ratio_passes(pair)) forward_good.push_back(pair[0]);
  if (static_cast<int>(forward_good.size()) < minimum) return {};

  // Only right rows chosen by a forward match can be mutual, so only they are searched back.
  // Several left rows may choose the same right row, hence the duplicates are removed.
  std::vector<int> reverse_rows;
  for (const auto& m : forward_good) reverse_rows.push_back(m.trainIdx);
  std::sort(reverse_rows.begin(), reverse_rows.end());
  reverse_rows.erase(std::unique(reverse_rows.begin(), reverse_rows.end()), reverse_rows.end());
  cv::Mat queries(static_cast<int>(reverse_rows.size()), right->descriptors.cols, right->descriptors.type());
  for (std::size_t i = 0; i < reverse_rows.size(); ++i)
    right->descriptors.row(reverse_rows[i]).copyTo(queries.row(static_cast<int>(i)));
  // Searches the whole left bank, not just the forward matches, so that the ratio test sees the
  // true second neighbour.
  const auto reverse = knn_match(queries, left->descriptors, 2, left->norm);
  // Holds (left row, right row), the order of the forward matches. A reverse queryIdx counts rows
  // of `queries` and must be translated: with reverse_rows {5, 9}, query 1 hitting left row 3 is
  // stored as (3, 9).
  std::set<std::pair<int, int>> reverse_good;
  for (const auto& pair : reverse)
    if (ratio_passes(pair)) reverse_good.emplace(pair[0].trainIdx, reverse_rows[pair[0].queryIdx]);

  std::vector<cv::DMatch> mutual;
  for (const auto& m : forward_good)
    if (reverse_good.count({m.queryIdx, m.trainIdx})) mutual.push_back(m);
  // The selection below is greedy, so nearer matches must come first. Breaking ties by index makes
  // the order, and thus the result, fully determined.
  std::sort(mutual.begin(), mutual.end(), [](const cv::DMatch& a, const cv::DMatch& b) {
    return std::tie(a.distance, a.queryIdx, a.trainIdx) < std::tie(b.distance, b.queryIdx, b.trainIdx);
  });

  // Whole-pixel positions already taken on each side. SIFT can report one spot several times with
  // different orientations, and such repeats would otherwise count as separate support.
  std::unordered_set<std::int64_t> used_a, used_b;
  std::map<std::array<std::int64_t, 4>, int> local_counts;
  std::vector<cv::DMatch> selected;
  for (const auto& m : mutual) {
    const std::int64_t ax = util::round_half_even(left->points.at<float>(m.queryIdx, 0));
    const std::int64_t ay = util::round_half_even(left->points.at<float>(m.queryIdx, 1));
    const std::int64_t bx = util::round_half_even(right->points.at<float>(m.trainIdx, 0));
    const std::int64_t by = util::round_half_even(right->points.at<float>(m.trainIdx, 1));
    if (used_a.count(pack(ax, ay)) || used_b.count(pack(bx, by))) continue;
    // Cells are 18 pixels wide and the key joins both sides: (20, 40) to (100, 7) gives {1, 2, 5,
    // 0}. The limit thus holds per pair of cells, so one source cell may still supply matches to
    // several target cells.
    const std::array<std::int64_t, 4> key{floor_div(ax, 18), floor_div(ay, 18), floor_div(bx, 18), floor_div(by, 18)};
    int& cell_count = local_counts[key];
    // At most three matches per cell pair keep one dense patch from dominating. This check comes
    // before the positions are recorded, so a dropped match does not block its pixels for a later
    // one.
    if (cell_count >= 3) continue;
    used_a.insert(pack(ax, ay));
    used_b.insert(pack(bx, by));
    ++cell_count;
    selected.push_back(m);
  }
  return selected;
}


}  // namespace geometry

}  // namespace korvel::matching
