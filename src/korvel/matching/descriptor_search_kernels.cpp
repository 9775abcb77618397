// Distance kernels of the exact descriptor search, one per instruction set. Each is
// compiled for its own target by attribute, so the program as a whole still runs on
// any x86-64 CPU; the dispatcher only calls a kernel the CPU supports.
//
// Every kernel produces exact integers. The L2 kernels form |q|^2 + |t|^2 - 2 q.t:
// with byte values and 128 columns every product, partial sum and norm stays below
// 2^24, so 16-bit multiply-adds with 32-bit sums (AVX2) and 8-bit dot products with
// 32-bit sums (VNNI) are exact in any order.
#include "korvel/matching/descriptor_search_internal.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvel::matching::descriptor_search {

namespace {

// Query rows computed together (portable and Hamming; AVX2 and VNNI have their own),
// and train rows per packed block.
constexpr int ROWS = 4;
constexpr int LANES = 16;
constexpr int AVX2_ROWS = 6;
constexpr int VNNI_ROWS = 8;
constexpr int GROUPS = L2_COLUMNS / 4;  // four bytes per 32-bit lane in a VNNI dot product
constexpr int PAIRS = L2_COLUMNS / 2;   // two 16-bit columns per 32-bit lane in an AVX2 multiply-add

std::int32_t squared_norm(const std::uint8_t* row) {
  std::int32_t sum = 0;
  for (int d = 0; d < L2_COLUMNS; ++d) sum += std::int32_t(row[d]) * std::int32_t(row[d]);
  return sum;
}

std::int32_t byte_sum(const std::uint8_t* row) {
  std::int32_t sum = 0;
  for (int d = 0; d < L2_COLUMNS; ++d) sum += row[d];
  return sum;
}

// Columns 2p and 2p + 1 of a row as the low and high 16 bits of one word.
std::uint32_t column_pair(const std::uint8_t* row, int p) {
  return std::uint32_t(row[2 * p]) | (std::uint32_t(row[2 * p + 1]) << 16);
}

std::size_t padded(int n) { return (static_cast<std::size_t>(n) + LANES - 1) / LANES * LANES; }

// ---- portable ---------------------------------------------------------------

void l2_portable(const std::uint8_t* query, int m, const std::uint8_t* train, int n, DistanceSink sink, void* context) {
  const std::size_t stride = static_cast<std::size_t>(n);
  std::vector<std::int32_t> out(ROWS * stride);
  for (int first = 0; first < m; first += ROWS) {
    const int count = std::min(ROWS, m - first);
    for (int r = 0; r < count; ++r) {
      const std::uint8_t* q = query + static_cast<std::size_t>(first + r) * L2_COLUMNS;
      std::int32_t* row = out.data() + r * stride;
      for (int j = 0; j < n; ++j) {
        const std::uint8_t* t = train + static_cast<std::size_t>(j) * L2_COLUMNS;
        std::int32_t sum = 0;
        for (int d = 0; d < L2_COLUMNS; ++d) {
          const std::int32_t diff = std::int32_t(q[d]) - std::int32_t(t[d]);
          sum += diff * diff;
        }
        row[j] = sum;
      }
    }
    sink(context, first, count, out.data(), stride);
  }
}

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Bit count without the popcnt instruction (what the compiler's builtin would call).
int count_bits(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

struct SoftwareCount {
  [[gnu::always_inline]] static int of(std::uint64_t x) { return count_bits(x); }
};
struct BuiltinCount {
  [[gnu::always_inline]] static int of(std::uint64_t x) { return __builtin_popcountll(x); }
};

// Hamming distances, 4 query rows against each train row in turn; `Words` > 0 fixes
// the row width at compile time (ORB's 32 and AKAZE's 61 bytes are 4 and 8 words).
// Inlined into each caller, so the builtin count compiles to the caller's target
// instruction.
template <class Count, int Words>
[[gnu::always_inline]] inline void hamming_rows(const std::uint8_t* query, int m, const std::uint8_t* train, int n,
                                                int words, DistanceSink sink, void* context) {
  if constexpr (Words > 0) words = Words;
  const std::size_t stride = static_cast<std::size_t>(n);
  const std::size_t row_bytes = static_cast<std::size_t>(words) * 8;
  std::vector<std::int32_t> out(ROWS * stride);
  // The block's query rows, the last repeated to fill a short block.
  std::vector<std::uint8_t> q(ROWS * row_bytes);
  for (int first = 0; first < m; first += ROWS) {
    const int count = std::min(ROWS, m - first);
    for (int r = 0; r < ROWS; ++r)
      std::memcpy(q.data() + r * row_bytes,
                  query + static_cast<std::size_t>(first + std::min(r, count - 1)) * row_bytes, row_bytes);
    for (int j = 0; j < n; ++j) {
      const std::uint8_t* t = train + static_cast<std::size_t>(j) * row_bytes;
      int sum[ROWS] = {};
#pragma GCC unroll 8
      for (int w = 0; w < words; ++w) {
        const std::uint64_t tw = load_word(t + 8 * w);
#pragma GCC unroll 4
        for (int r = 0; r < ROWS; ++r) sum[r] += Count::of(load_word(q.data() + r * row_bytes + 8 * w) ^ tw);
      }
#pragma GCC unroll 4
      for (int r = 0; r < ROWS; ++r) out[r * stride + j] = sum[r];
    }
    sink(context, first, count, out.data(), stride);
  }
}

template <class Count>
[[gnu::always_inline]] inline void hamming_any_width(const std::uint8_t* query, int m, const std::uint8_t* train, int n,
                                                     int words, DistanceSink sink, void* context) {
  switch (words) {
    case 4:
      return hamming_rows<Count, 4>(query, m, train, n, words, sink, context);
    case 8:
      return hamming_rows<Count, 8>(query, m, train, n, words, sink, context);
    default:
      return hamming_rows<Count, 0>(query, m, train, n, words, sink, context);
  }
}

void hamming_portable(const std::uint8_t* query, int m, const std::uint8_t* train, int n, int words, DistanceSink sink,
                      void* context) {
  hamming_any_width<SoftwareCount>(query, m, train, n, words, sink, context);
}

// ---- popcnt (AVX2 and AVX-512 machines) ---------------------------------------

__attribute__((target("popcnt"))) void hamming_popcnt(const std::uint8_t* query, int m, const std::uint8_t* train,
                                                      int n, int words, DistanceSink sink, void* context) {
  hamming_any_width<BuiltinCount>(query, m, train, n, words, sink, context);
}

// ---- AVX2 ----------------------------------------------------------------------

// Hamming distances of rows of `Vectors` 32-byte vectors (ORB's 4 and AKAZE's 8
// words), 4 query rows against each train row in turn: the bits of each byte
// counted by nibble lookup (at most 8 a byte, 16 over two vectors), summed per
// row by vpsadbw, and the four rows' sums gathered into one 128-bit vector.
template <int Vectors>
__attribute__((target("avx2"))) void hamming_avx2_rows(const std::uint8_t* query, int m, const std::uint8_t* train,
                                                       int n, DistanceSink sink, void* context) {
  static_assert(ROWS == 4);
  constexpr std::size_t row_bytes = Vectors * 32;
  const std::size_t stride = static_cast<std::size_t>(n);
  std::vector<std::int32_t> out(ROWS * stride);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i bits = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2,
                                        3, 2, 3, 3, 4);
  const __m256i zero = _mm256_setzero_si256();
  for (int first = 0; first < m; first += ROWS) {
    const int count = std::min(ROWS, m - first);
    __m256i q[ROWS][Vectors];
    for (int r = 0; r < ROWS; ++r) {
      const std::uint8_t* row = query + static_cast<std::size_t>(first + std::min(r, count - 1)) * row_bytes;
      for (int v = 0; v < Vectors; ++v) q[r][v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * v));
    }
    for (int j = 0; j < n; ++j) {
      const std::uint8_t* t = train + static_cast<std::size_t>(j) * row_bytes;
      __m256i tv[Vectors];
      for (int v = 0; v < Vectors; ++v) tv[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 32 * v));
      __m256i sums[ROWS];
#pragma GCC unroll 4
      for (int r = 0; r < ROWS; ++r) {
        __m256i counts = zero;
        for (int v = 0; v < Vectors; ++v) {
          const __m256i x = _mm256_xor_si256(q[r][v], tv[v]);
          const __m256i low = _mm256_shuffle_epi8(bits, _mm256_and_si256(x, nibble));
          const __m256i high = _mm256_shuffle_epi8(bits, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
          counts = _mm256_add_epi8(counts, _mm256_add_epi8(low, high));
        }
        sums[r] = _mm256_sad_epu8(counts, zero);
      }
      // Rows 0 and 1 in the low and high halves of each 64-bit sum, 2 and 3
      // likewise, then the four 64-bit parts of each added together.
      const __m256i first_pair = _mm256_or_si256(sums[0], _mm256_slli_epi64(sums[1], 32));
      const __m256i second_pair = _mm256_or_si256(sums[2], _mm256_slli_epi64(sums[3], 32));
      const __m256i halves = _mm256_add_epi64(_mm256_unpacklo_epi64(first_pair, second_pair),
                                              _mm256_unpackhi_epi64(first_pair, second_pair));
      const __m128i totals = _mm_add_epi64(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
      out[j] = _mm_cvtsi128_si32(totals);
      out[stride + j] = _mm_extract_epi32(totals, 1);
      out[2 * stride + j] = _mm_extract_epi32(totals, 2);
      out[3 * stride + j] = _mm_extract_epi32(totals, 3);
    }
    sink(context, first, count, out.data(), stride);
  }
}

__attribute__((target("avx2,popcnt"))) void hamming_avx2(const std::uint8_t* query, int m, const std::uint8_t* train,
                                                         int n, int words, DistanceSink sink, void* context) {
  switch (words) {
    case 4:
      return hamming_avx2_rows<1>(query, m, train, n, sink, context);
    case 8:
      return hamming_avx2_rows<2>(query, m, train, n, sink, context);
    default:
      return hamming_popcnt(query, m, train, n, words, sink, context);
  }
}


// Train packed as [block][column pair][lane] 32-bit words, each holding columns 2p
// and 2p + 1 of one train row as two 16-bit numbers (absent rows zero). One 16-bit
// multiply-add (vpmaddwd) gives 16 train rows two columns each, summed exactly in
// 32-bit lanes; 4 query rows x 16 train rows per step, eight accumulators.
// One step of AVX2_ROWS query rows against the 16 train rows of block `words`:
// the squared distances, written to `out` (row r at r * stride). The inner step
// is written out by hand: the compiler, left to itself, broadcasts every row
// first and then moves or spills the accumulators at each column pair, which
// costs a quarter of the time. Twelve accumulators, the two halves of the train
// block and two temporaries take the sixteen vector registers.
__attribute__((target("avx2"))) [[gnu::always_inline]] inline void l2_avx2_block(
    const std::uint32_t (&q)[AVX2_ROWS][PAIRS], const std::int32_t (&query_norms)[AVX2_ROWS],
    const std::uint32_t* words, const std::int32_t* norms, std::int32_t* out, std::size_t stride) {
  static_assert(AVX2_ROWS == 6 && PAIRS * sizeof(std::uint32_t) == 256);  // the row offsets below
  const __m256i zero = _mm256_setzero_si256();
  __m256i l0 = zero, l1 = zero, l2 = zero, l3 = zero, l4 = zero, l5 = zero;
  __m256i h0 = zero, h1 = zero, h2 = zero, h3 = zero, h4 = zero, h5 = zero;
  for (int p = 0; p < PAIRS; ++p) {
    const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(words + p * LANES));
    const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(words + p * LANES + 8));
    __m256i t, u;
    __asm__(
      "vpbroadcastd 0(%[q]), %[t]\n\t"
      "vpmaddwd %[lo], %[t], %[u]\n\t"
      "vpaddd %[u], %[l0], %[l0]\n\t"
      "vpmaddwd %[hi], %[t], %[t]\n\t"
      "vpaddd %[t], %[h0], %[h0]\n\t"
      "vpbroadcastd 256(%[q]), %[t]\n\t"
      "vpmaddwd %[lo], %[t], %[u]\n\t"
      "vpaddd %[u], %[l1], %[l1]\n\t"
      "vpmaddwd %[hi], %[t], %[t]\n\t"
      "vpaddd %[t], %[h1], %[h1]\n\t"
      "vpbroadcastd 512(%[q]), %[t]\n\t"
      "vpmaddwd %[lo], %[t], %[u]\n\t"
      "vpaddd %[u], %[l2], %[l2]\n\t"
      "vpmaddwd %[hi], %[t], %[t]\n\t"
      "vpaddd %[t], %[h2], %[h2]\n\t"
      "vpbroadcastd 768(%[q]), %[t]\n\t"
      "vpmaddwd %[lo], %[t], %[u]\n\t"
      "vpaddd %[u], %[l3], %[l3]\n\t"
      "vpmaddwd %[hi], %[t], %[t]\n\t"
      "vpaddd %[t], %[h3], %[h3]\n\t"
      "vpbroadcastd 1024(%[q]), %[t]\n\t"
      "vpmaddwd %[lo], %[t], %[u]\n\t"
      "vpaddd %[u], %[l4], %[l4]\n\t"
      "vpmaddwd %[hi], %[t], %[t]\n\t"
      "vpaddd %[t], %[h4], %[h4]\n\t"
      "vpbroadcastd 1280(%[q]), %[t]\n\t"
      "vpmaddwd %[lo], %[t], %[u]\n\t"
      "vpaddd %[u], %[l5], %[l5]\n\t"
      "vpmaddwd %[hi], %[t], %[t]\n\t"
      "vpaddd %[t], %[h5], %[h5]\n\t"
      : [l0] "+x"(l0), [l1] "+x"(l1), [l2] "+x"(l2), [l3] "+x"(l3), [l4] "+x"(l4), [l5] "+x"(l5), [h0] "+x"(h0), [h1] "+x"(h1), [h2] "+x"(h2), [h3] "+x"(h3), [h4] "+x"(h4), [h5] "+x"(h5), [t] "=&x"(t), [u] "=&x"(u)
      : [lo] "x"(lo), [hi] "x"(hi), [q] "r"(&q[0][p])
      : "memory");
  }
  const __m256i norms_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(norms));
  const __m256i norms_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(norms + 8));
  const __m256i acc_lo[AVX2_ROWS] = {l0, l1, l2, l3, l4, l5};
  const __m256i acc_hi[AVX2_ROWS] = {h0, h1, h2, h3, h4, h5};
#pragma GCC unroll 8
  for (int r = 0; r < AVX2_ROWS; ++r) {
    const __m256i qn = _mm256_set1_epi32(query_norms[r]);
    const __m256i lo = _mm256_sub_epi32(_mm256_add_epi32(qn, norms_lo), _mm256_slli_epi32(acc_lo[r], 1));
    const __m256i hi = _mm256_sub_epi32(_mm256_add_epi32(qn, norms_hi), _mm256_slli_epi32(acc_hi[r], 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * stride), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * stride + 8), hi);
  }
}

// Train packed as [block][column pair][lane] 32-bit words, each holding columns 2p
// and 2p + 1 of one train row as two 16-bit numbers (absent rows zero). One 16-bit
// multiply-add (vpmaddwd) gives 16 train rows two columns each, summed exactly in
// 32-bit lanes; AVX2_ROWS query rows x 16 train rows per step.
__attribute__((target("avx2"))) void l2_avx2(const std::uint8_t* query, int m, const std::uint8_t* train, int n,
                                             DistanceSink sink, void* context) {
  const std::size_t stride = padded(n);
  const std::size_t blocks = stride / LANES;
  // 32-byte aligned, so that every train load is an aligned one.
  std::vector<std::uint32_t> packed_storage(stride * PAIRS + 8, 0);
  std::uint32_t* packed = packed_storage.data();
  while (reinterpret_cast<std::uintptr_t>(packed) % 32 != 0) ++packed;
  std::vector<std::int32_t> train_norms(stride, 0);
  for (int j = 0; j < n; ++j) {
    const std::uint8_t* t = train + static_cast<std::size_t>(j) * L2_COLUMNS;
    std::uint32_t* block = packed + static_cast<std::size_t>(j / LANES) * PAIRS * LANES + j % LANES;
    for (int p = 0; p < PAIRS; ++p) block[p * LANES] = column_pair(t, p);
    train_norms[j] = squared_norm(t);
  }

  std::vector<std::int32_t> out(AVX2_ROWS * stride);
  std::uint32_t q[AVX2_ROWS][PAIRS];
  std::int32_t query_norms[AVX2_ROWS];
  for (int first = 0; first < m; first += AVX2_ROWS) {
    const int count = std::min(AVX2_ROWS, m - first);
    for (int r = 0; r < AVX2_ROWS; ++r) {
      const std::uint8_t* row = query + static_cast<std::size_t>(first + std::min(r, count - 1)) * L2_COLUMNS;
      for (int p = 0; p < PAIRS; ++p) q[r][p] = column_pair(row, p);
      query_norms[r] = squared_norm(row);
    }
    for (std::size_t b = 0; b < blocks; ++b)
      l2_avx2_block(q, query_norms, packed + b * PAIRS * LANES, train_norms.data() + b * LANES,
                    out.data() + b * LANES, stride);
    sink(context, first, count, out.data(), stride);
  }
}

// ---- AVX-512 VNNI ----------------------------------------------------------------

// Train packed as [block][group of 4 columns][lane][4 bytes] of t - 128 (signed), so
// one unsigned-by-signed byte dot product covers 16 train rows and 4 columns; the
// shift is undone with 128 * sum(q). 8 query rows x 16 train rows per step.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void l2_avx512_vnni(const std::uint8_t* query, int m,
                                                                           const std::uint8_t* train, int n,
                                                                           DistanceSink sink, void* context) {
  const std::size_t stride = padded(n);
  const std::size_t blocks = stride / LANES;
  std::vector<std::int8_t> packed(stride * L2_COLUMNS, 0);
  std::vector<std::int32_t> train_norms(stride, 0);
  for (int j = 0; j < n; ++j) {
    const std::uint8_t* t = train + static_cast<std::size_t>(j) * L2_COLUMNS;
    std::int8_t* block = packed.data() + static_cast<std::size_t>(j / LANES) * L2_COLUMNS * LANES;
    for (int d = 0; d < L2_COLUMNS; ++d)
      block[(static_cast<std::size_t>(d / 4) * LANES + j % LANES) * 4 + d % 4] = std::int8_t(int(t[d]) - 128);
    train_norms[j] = squared_norm(t);
  }

  std::vector<std::int32_t> out(VNNI_ROWS * stride);
  alignas(64) std::uint8_t q[VNNI_ROWS][L2_COLUMNS];
  std::int32_t query_norms[VNNI_ROWS], shifts[VNNI_ROWS];
  for (int first = 0; first < m; first += VNNI_ROWS) {
    const int count = std::min(VNNI_ROWS, m - first);
    for (int r = 0; r < VNNI_ROWS; ++r) {
      const std::uint8_t* row = query + static_cast<std::size_t>(first + std::min(r, count - 1)) * L2_COLUMNS;
      std::memcpy(q[r], row, L2_COLUMNS);
      query_norms[r] = squared_norm(row);
      shifts[r] = 128 * byte_sum(row);
    }
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::int8_t* p = packed.data() + b * L2_COLUMNS * LANES;
      __m512i acc[VNNI_ROWS];
#pragma GCC unroll 8
      for (int r = 0; r < VNNI_ROWS; ++r) acc[r] = _mm512_setzero_si512();
      for (int g = 0; g < GROUPS; ++g) {
        const __m512i w = _mm512_loadu_si512(p + static_cast<std::size_t>(g) * LANES * 4);
#pragma GCC unroll 8
        for (int r = 0; r < VNNI_ROWS; ++r) {
          std::int32_t four;
          std::memcpy(&four, &q[r][g * 4], 4);
          acc[r] = _mm512_dpbusd_epi32(acc[r], _mm512_set1_epi32(four), w);
        }
      }
      const __m512i norms = _mm512_loadu_si512(train_norms.data() + b * LANES);
#pragma GCC unroll 8
      for (int r = 0; r < VNNI_ROWS; ++r) {
        const __m512i dot = _mm512_add_epi32(acc[r], _mm512_set1_epi32(shifts[r]));
        const __m512i sum =
            _mm512_sub_epi32(_mm512_add_epi32(_mm512_set1_epi32(query_norms[r]), norms), _mm512_add_epi32(dot, dot));
        _mm512_storeu_si512(out.data() + r * stride + b * LANES, sum);
      }
    }
    sink(context, first, count, out.data(), stride);
  }
}

}  // namespace

bool cpu_supports(SearchPath path) {
  __builtin_cpu_init();
  switch (path) {
    case SearchPath::OpenCv:
    case SearchPath::Portable:
      return true;
    case SearchPath::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    case SearchPath::Avx512Vnni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("popcnt");
  }
  return false;
}

void l2_squared_distances(SearchPath path, const std::uint8_t* query, int m, const std::uint8_t* train, int n,
                          DistanceSink sink, void* context) {
  switch (path) {
    case SearchPath::Portable:
      return l2_portable(query, m, train, n, sink, context);
    case SearchPath::Avx2:
      return l2_avx2(query, m, train, n, sink, context);
    case SearchPath::Avx512Vnni:
      return l2_avx512_vnni(query, m, train, n, sink, context);
    case SearchPath::OpenCv:
      break;
  }
  throw std::invalid_argument("l2_squared_distances: not a computing path");
}

void hamming_distances(SearchPath path, const std::uint8_t* query, int m, const std::uint8_t* train, int n, int words,
                       DistanceSink sink, void* context) {
  switch (path) {
    case SearchPath::Portable:
      return hamming_portable(query, m, train, n, words, sink, context);
    case SearchPath::Avx2:
      return hamming_avx2(query, m, train, n, words, sink, context);
    case SearchPath::Avx512Vnni:
      return hamming_popcnt(query, m, train, n, words, sink, context);
    case SearchPath::OpenCv:
      break;
  }
  throw std::invalid_argument("hamming_distances: not a computing path");
}

}  // namespace korvel::matching::descriptor_search
