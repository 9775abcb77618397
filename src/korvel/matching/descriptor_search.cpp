#include "korvel/matching/descriptor_search.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <immintrin.h>
#include <opencv2/features2d.hpp>

#include "korvel/matching/descriptor_search_internal.hpp"

namespace korvel::matching {

namespace descriptor_search {

namespace {

// -1: automatic; otherwise the forced SearchPath.
std::atomic<int> g_forced{-1};
std::atomic<long> g_kernel_searches{0};

// Every distance a kernel computed, query row by row.
struct Recorded {
  int train_rows = 0;
  std::vector<std::int32_t> distances;
};

void record(void* context, int, int count, const std::int32_t* distances, std::size_t stride) {
  auto& r = *static_cast<Recorded*>(context);
  for (int i = 0; i < count; ++i)
    r.distances.insert(r.distances.end(), distances + i * stride, distances + i * stride + r.train_rows);
}

// Whether `path` computes the distances the portable kernel computes, on a small
// fixed input with extremes and odd sizes. A path this machine cannot be tested on
// where it was built must prove itself here before it is chosen.
bool agrees_with_portable(SearchPath path) {
  constexpr int m = 11, n = 37, words = 8;
  std::vector<std::uint8_t> query(m * L2_COLUMNS), train(n * L2_COLUMNS);
  std::uint32_t state = 12345;
  const auto next = [&state] { return static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24); };
  for (auto& v : query) v = next();
  for (auto& v : train) v = next();
  std::fill_n(query.begin(), L2_COLUMNS, std::uint8_t{255});
  std::fill_n(train.begin(), L2_COLUMNS, std::uint8_t{0});
  const auto run = [&](SearchPath p) {
    Recorded l2{n, {}}, hamming{n, {}};
    l2_squared_distances(p, query.data(), m, train.data(), n, record, &l2);
    hamming_distances(p, query.data(), m, train.data(), n, words, record, &hamming);
    return std::pair(l2.distances, hamming.distances);
  };
  return run(path) == run(SearchPath::Portable);
}

SearchPath best_path() {
  static const SearchPath best = [] {
    for (SearchPath path : {SearchPath::Avx512Vnni, SearchPath::Avx2})
      if (cpu_supports(path) && agrees_with_portable(path)) return path;
    return SearchPath::Portable;
  }();
  return best;
}

// OpenCV keeps a train row's index in 18 bits; larger trains are its to refuse.
constexpr int MAX_TRAIN_ROWS = (1 << 18) - 1;

std::vector<std::vector<cv::DMatch>> opencv_match(const cv::Mat& query, const cv::Mat& train, int k, int norm) {
  cv::BFMatcher matcher(norm, false);
  std::vector<std::vector<cv::DMatch>> matches;
  matcher.knnMatch(query, train, matches, k);
  return matches;
}

// Copies float rows of whole numbers 0..255 into bytes at `out` (rows x cols, row
// after row); false at the first other value (fractions, negatives, NaN, infinities).
bool whole_bytes(const cv::Mat& rows, std::uint8_t* out) {
  for (int r = 0; r < rows.rows; ++r) {
    const float* p = rows.ptr<float>(r);
    std::uint8_t* dst = out + static_cast<std::size_t>(r) * rows.cols;
    for (int c = 0; c < rows.cols; ++c) {
      const float v = p[c];
      if (!(v >= 0.0f && v <= 255.0f)) return false;
      const int whole = static_cast<int>(v);
      if (static_cast<float>(whole) != v) return false;
      dst[c] = static_cast<std::uint8_t>(whole);
    }
  }
  return true;
}

// The same for rows of L2_COLUMNS floats, 32 at a time: the checks (ordered
// comparisons, so NaN fails) and the truncation are the scalar ones.
__attribute__((target("avx2"))) bool whole_bytes_avx2(const cv::Mat& rows, std::uint8_t* out) {
  static_assert(L2_COLUMNS % 32 == 0);
  const __m256 low = _mm256_setzero_ps();
  const __m256 high = _mm256_set1_ps(255.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int r = 0; r < rows.rows; ++r) {
    const float* p = rows.ptr<float>(r);
    std::uint8_t* dst = out + static_cast<std::size_t>(r) * L2_COLUMNS;
    for (int c = 0; c < L2_COLUMNS; c += 32) {
      __m256i whole[4];
      __m256 fine = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
      for (int g = 0; g < 4; ++g) {
        const __m256 v = _mm256_loadu_ps(p + c + 8 * g);
        whole[g] = _mm256_cvttps_epi32(v);
        const __m256 in_range = _mm256_and_ps(_mm256_cmp_ps(v, low, _CMP_GE_OQ), _mm256_cmp_ps(v, high, _CMP_LE_OQ));
        const __m256 exact = _mm256_cmp_ps(_mm256_cvtepi32_ps(whole[g]), v, _CMP_EQ_OQ);
        fine = _mm256_and_ps(fine, _mm256_and_ps(in_range, exact));
      }
      if (_mm256_movemask_ps(fine) != 0xff) return false;
      const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(whole[0], whole[1]),
                                                _mm256_packs_epi32(whole[2], whole[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + c), _mm256_permutevar8x32_epi32(bytes, order));
    }
  }
  return true;
}

bool whole_bytes(SearchPath path, const cv::Mat& rows, std::uint8_t* out) {
  if (path != SearchPath::Portable && rows.cols == L2_COLUMNS) return whole_bytes_avx2(rows, out);
  return whole_bytes(rows, out);
}

// Rows of L2_COLUMNS bytes holding `rows`' values: a byte matrix's own memory where it
// is continuous, else a copy in `storage`. Null where float rows hold other values
// than whole numbers 0..255.
const std::uint8_t* byte_rows(SearchPath path, const cv::Mat& rows, std::vector<std::uint8_t>& storage) {
  if (rows.type() == CV_8UC1 && rows.isContinuous()) return rows.ptr<std::uint8_t>(0);
  storage.resize(static_cast<std::size_t>(rows.rows) * L2_COLUMNS);
  if (rows.type() == CV_8UC1) {
    for (int r = 0; r < rows.rows; ++r)
      std::memcpy(storage.data() + static_cast<std::size_t>(r) * L2_COLUMNS, rows.ptr(r), L2_COLUMNS);
    return storage.data();
  }
  return whole_bytes(path, rows, storage.data()) ? storage.data() : nullptr;
}

// SIFT rows as a search takes them: 128 columns of floats or of the bytes they hold.
bool sift_rows(const cv::Mat& m) {
  return m.dims == 2 && (m.type() == CV_32FC1 || m.type() == CV_8UC1) && m.cols == L2_COLUMNS;
}

bool same_rows(const cv::Mat& a, const cv::Mat& b) {
  return a.data == b.data && a.rows == b.rows && a.cols == b.cols && a.type() == b.type() && a.step == b.step;
}

// Byte rows stand for the floats they hold: OpenCV's matcher is given floats.
cv::Mat as_floats(const cv::Mat& rows) {
  if (rows.type() != CV_8UC1) return rows;
  cv::Mat floats;
  rows.convertTo(floats, CV_32F);
  return floats;
}

// Binary rows zero-padded to whole 64-bit words (zero bytes on both sides add nothing).
std::vector<std::uint8_t> padded_words(const cv::Mat& rows, int words) {
  const std::size_t row_bytes = static_cast<std::size_t>(words) * 8;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(rows.rows) * row_bytes, 0);
  for (int r = 0; r < rows.rows; ++r) std::memcpy(out.data() + r * row_bytes, rows.ptr(r), rows.cols);
  return out;
}

struct Selection {
  int k = 0;  // min(k, train rows)
  int train_rows = 0;
  std::vector<std::vector<cv::DMatch>>* matches = nullptr;
};

// OpenCV's insertion rule over train rows in order: a distance enters only when
// strictly below the current k-th, after every equal one already kept. Distances are
// compared as the floats OpenCV compares (the square roots of distinct integers can
// coincide); the integer is a cheap necessary condition first, since the root is
// monotone.
// Offers row[j], j in [0, n), to offer(j, row[j]) in train order, except those
// not below `kept` (the k-th kept distance, which the offers may lower as they
// go): eight are compared with it at a time and only those below are offered.
// The offer must check again, as the k-th may have fallen within the eight.
template <typename Offer>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void offer_below(const std::int32_t* row, int n,
                                                                              const std::int32_t& kept, Offer&& offer) {
  const int whole = n - n % 8;
  int j = 0;
  for (; j < whole; j += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j));
    const __m256i below = _mm256_cmpgt_epi32(_mm256_set1_epi32(kept), v);
    auto bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(below)));
    while (bits != 0) {
      const int lane = __builtin_ctz(bits);
      bits &= bits - 1;
      offer(j + lane, row[j + lane]);
    }
  }
  for (; j < n; ++j) offer(j, row[j]);
}

struct L2Kept {
  float best[MAX_K];
  std::int32_t squares[MAX_K];
  int index[MAX_K];
};

// Train row j with squared distance v offered to the kept list.
inline void offer_l2(L2Kept& kept, int k, int j, std::int32_t v) {
  if (v >= kept.squares[k - 1]) return;
  const float d = std::sqrt(static_cast<float>(v));
  if (!(d < kept.best[k - 1])) return;
  int i = k - 2;
  for (; i >= 0 && kept.best[i] > d; --i) {
    kept.best[i + 1] = kept.best[i];
    kept.squares[i + 1] = kept.squares[i];
    kept.index[i + 1] = kept.index[i];
  }
  kept.best[i + 1] = d;
  kept.squares[i + 1] = v;
  kept.index[i + 1] = j;
}

L2Kept fresh_l2(int k) {
  L2Kept kept;
  std::fill_n(kept.best, k, FLT_MAX);
  std::fill_n(kept.squares, k, INT32_MAX);
  std::fill_n(kept.index, k, -1);
  return kept;
}

void keep_l2(const Selection& s, int query_row, const L2Kept& kept) {
  auto& list = (*s.matches)[static_cast<std::size_t>(query_row)];
  list.reserve(static_cast<std::size_t>(s.k));
  for (int i = 0; i < s.k; ++i) list.emplace_back(query_row, kept.index[i], 0, kept.best[i]);
}

void select_l2(void* context, int first, int count, const std::int32_t* distances, std::size_t stride) {
  const Selection& s = *static_cast<const Selection*>(context);
  for (int r = 0; r < count; ++r) {
    const std::int32_t* row = distances + r * stride;
    L2Kept kept = fresh_l2(s.k);
    for (int j = 0; j < s.train_rows; ++j) offer_l2(kept, s.k, j, row[j]);
    keep_l2(s, first + r, kept);
  }
}

// The same selection, offering only the distances below the k-th kept square.
__attribute__((target("avx2"))) void select_l2_avx2(void* context, int first, int count,
                                                     const std::int32_t* distances, std::size_t stride) {
  const Selection& s = *static_cast<const Selection*>(context);
  for (int r = 0; r < count; ++r) {
    L2Kept kept = fresh_l2(s.k);
    offer_below(distances + r * stride, s.train_rows, kept.squares[s.k - 1],
                [&](int j, std::int32_t v) { offer_l2(kept, s.k, j, v); });
    keep_l2(s, first + r, kept);
  }
}

// The same rule on integer distances, reported as floats as OpenCV converts them.
struct HammingKept {
  std::int32_t best[MAX_K];
  int index[MAX_K];
};

inline void offer_hamming(HammingKept& kept, int k, int j, std::int32_t d) {
  if (d >= kept.best[k - 1]) return;
  int i = k - 2;
  for (; i >= 0 && kept.best[i] > d; --i) {
    kept.best[i + 1] = kept.best[i];
    kept.index[i + 1] = kept.index[i];
  }
  kept.best[i + 1] = d;
  kept.index[i + 1] = j;
}

HammingKept fresh_hamming(int k) {
  HammingKept kept;
  std::fill_n(kept.best, k, INT32_MAX);
  std::fill_n(kept.index, k, -1);
  return kept;
}

void keep_hamming(const Selection& s, int query_row, const HammingKept& kept) {
  auto& list = (*s.matches)[static_cast<std::size_t>(query_row)];
  list.reserve(static_cast<std::size_t>(s.k));
  for (int i = 0; i < s.k; ++i) list.emplace_back(query_row, kept.index[i], 0, static_cast<float>(kept.best[i]));
}

void select_hamming(void* context, int first, int count, const std::int32_t* distances, std::size_t stride) {
  const Selection& s = *static_cast<const Selection*>(context);
  for (int r = 0; r < count; ++r) {
    const std::int32_t* row = distances + r * stride;
    HammingKept kept = fresh_hamming(s.k);
    for (int j = 0; j < s.train_rows; ++j) offer_hamming(kept, s.k, j, row[j]);
    keep_hamming(s, first + r, kept);
  }
}

// The same selection, offering only the distances below the k-th kept one.
__attribute__((target("avx2"))) void select_hamming_avx2(void* context, int first, int count,
                                                          const std::int32_t* distances, std::size_t stride) {
  const Selection& s = *static_cast<const Selection*>(context);
  for (int r = 0; r < count; ++r) {
    HammingKept kept = fresh_hamming(s.k);
    offer_below(distances + r * stride, s.train_rows, kept.best[s.k - 1],
                [&](int j, std::int32_t d) { offer_hamming(kept, s.k, j, d); });
    keep_hamming(s, first + r, kept);
  }
}

}  // namespace

long kernel_searches() { return g_kernel_searches.load(); }

}  // namespace descriptor_search

cv::Mat compact_descriptors(const cv::Mat& descriptors) {
  using namespace descriptor_search;
  if (descriptors.dims != 2 || descriptors.type() != CV_32FC1 || descriptors.cols != L2_COLUMNS ||
      descriptors.empty())
    return descriptors;
  cv::Mat bytes(descriptors.rows, L2_COLUMNS, CV_8UC1);
  const SearchPath path = cpu_supports(SearchPath::Avx2) ? SearchPath::Avx2 : SearchPath::Portable;
  return whole_bytes(path, descriptors, bytes.ptr<std::uint8_t>(0)) ? bytes : descriptors;
}

bool comparable_descriptors(const cv::Mat& a, const cv::Mat& b, int norm) {
  using namespace descriptor_search;
  return a.cols == b.cols && (a.type() == b.type() || (norm == cv::NORM_L2 && sift_rows(a) && sift_rows(b)));
}

std::vector<std::vector<cv::DMatch>> knn_match(const cv::Mat& query, const cv::Mat& train, int k, int norm) {
  using namespace descriptor_search;
  const bool l2_rows = norm == cv::NORM_L2 && sift_rows(query) && sift_rows(train);
  const auto opencv = [&] {
    return l2_rows ? opencv_match(as_floats(query), as_floats(train), k, norm) : opencv_match(query, train, k, norm);
  };
  const SearchPath path = descriptor_search_path();
  const bool shapes_fit = path != SearchPath::OpenCv && query.dims == 2 && train.dims == 2 && !query.empty() &&
                          !train.empty() && comparable_descriptors(query, train, norm) && k >= 1 && k <= MAX_K &&
                          train.rows <= MAX_TRAIN_ROWS;
  if (!shapes_fit) return opencv();

  std::vector<std::vector<cv::DMatch>> matches(static_cast<std::size_t>(query.rows));
  Selection selection{std::min(k, train.rows), train.rows, &matches};
  if (l2_rows) {
    std::vector<std::uint8_t> q_storage, t_storage;
    const std::uint8_t* q = byte_rows(path, query, q_storage);
    // A search of a matrix against itself (the internal-copy searches) converts it once.
    const std::uint8_t* t = q != nullptr && same_rows(query, train) ? q : byte_rows(path, train, t_storage);
    if (q == nullptr || t == nullptr) return opencv();
    l2_squared_distances(path, q, query.rows, t, train.rows, path == SearchPath::Portable ? select_l2 : select_l2_avx2,
                         &selection);
    ++g_kernel_searches;
    return matches;
  }
  if (norm == cv::NORM_HAMMING && query.type() == CV_8UC1) {
    const int words = (query.cols + 7) / 8;
    const std::vector<std::uint8_t> q = padded_words(query, words), t = padded_words(train, words);
    hamming_distances(path, q.data(), query.rows, t.data(), train.rows, words,
                      path == SearchPath::Portable ? select_hamming : select_hamming_avx2, &selection);
    ++g_kernel_searches;
    return matches;
  }
  return opencv();
}

SearchPath descriptor_search_path() {
  const int forced = descriptor_search::g_forced.load(std::memory_order_relaxed);
  return forced >= 0 ? static_cast<SearchPath>(forced) : descriptor_search::best_path();
}

std::string_view search_path_name(SearchPath path) {
  switch (path) {
    case SearchPath::OpenCv:
      return "opencv";
    case SearchPath::Portable:
      return "portable";
    case SearchPath::Avx2:
      return "avx2";
    case SearchPath::Avx512Vnni:
      return "avx512-vnni";
  }
  return "unknown";
}

std::vector<SearchPath> available_search_paths() {
  std::vector<SearchPath> paths;
  for (SearchPath p : {SearchPath::OpenCv, SearchPath::Portable, SearchPath::Avx2, SearchPath::Avx512Vnni})
    if (descriptor_search::cpu_supports(p)) paths.push_back(p);
  return paths;
}

void force_search_path(std::optional<SearchPath> path) {
  if (path && !descriptor_search::cpu_supports(*path))
    throw std::invalid_argument("force_search_path: this CPU cannot run " + std::string(search_path_name(*path)));
  descriptor_search::g_forced.store(path ? static_cast<int>(*path) : -1, std::memory_order_relaxed);
}

}  // namespace korvel::matching
