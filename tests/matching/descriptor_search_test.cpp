// The exact descriptor search against OpenCV's brute-force matcher, call by call:
// the same neighbours, the same float distances bit for bit, the same order among
// ties, on every instruction-set path this machine runs; everything the exactness
// argument does not cover must reach OpenCV itself.
#include "korvel/matching/descriptor_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/matching/descriptor_search_internal.hpp"
#include "korvel/util/json_writer.hpp"
#include "support/real_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

namespace korvel::matching {
namespace {

using Lists = std::vector<std::vector<cv::DMatch>>;

// What a call gave: its lists, or that it threw.
struct Outcome {
  // In nearest-first order, one list for each query row.
  Lists lists;
  bool threw = false;
};

// The reference answer. Exceptions become a flag, so calls that OpenCV rejects can be compared
// like the others.
Outcome opencv(const cv::Mat& query, const cv::Mat& train, int k, int norm) {
  Outcome out;
  try {
    // The false turns cross-checking off, so a query keeps its k nearest rows even where the match
    // is not mutual.
    cv::BFMatcher matcher(norm, false);
    matcher.knnMatch(query, train, out.lists, k);
  } catch (const cv::Exception&) {
    out.threw = true;
  }
  return out;
}

// Only cv::Exception is caught, as in opencv(). An exception of another type escapes and fails the
// test.
Outcome searched(const cv::Mat& query, const cv::Mat& train, int k, int norm) {
  Outcome out;
  try {
    out.lists = knn_match(query, train, k, norm);
  } catch (const cv::Exception&) {
    out.threw = true;
  }
  return out;
}

// Empty when both agree exactly, otherwise where they first differ.
std::string difference(const Outcome& expected, const Outcome& actual) {
  // The flag is compared first, then the lengths, so the indexing below stays within both results.
  if (expected.threw != actual.threw) return expected.threw ? "OpenCV threw, the search did not" : "the search threw";
  if (expected.lists.size() != actual.lists.size())
    return "list count " + std::to_string(expected.lists.size()) + " vs " + std::to_string(actual.lists.size());
  for (std::size_t q = 0; q < expected.lists.size(); ++q) {
    const auto& e = expected.lists[q];
    const auto& a = actual.lists[q];
    if (e.size() != a.size()) return "query " + std::to_string(q) + ": length differs";
    for (std::size_t i = 0; i < e.size(); ++i) {
      // Comparing the bits is stricter than comparing floats: 0.0 and -0.0 would differ. Since
      // ranks are compared in place, two tied neighbours in swapped order count as a difference as
      // well.
      if (e[i].queryIdx != a[i].queryIdx || e[i].trainIdx != a[i].trainIdx || e[i].imgIdx != a[i].imgIdx ||
          std::bit_cast<std::uint32_t>(e[i].distance) != std::bit_cast<std::uint32_t>(a[i].distance))
        return "query " + std::to_string(q) + " rank " + std::to_string(i) + ": OpenCV (" +
               std::to_string(e[i].trainIdx) + ", " + std::to_string(e[i].distance) + ") vs (" +
               std::to_string(a[i].trainIdx) + ", " + std::to_string(a[i].distance) + ")";
    }
  }
  return "";
}

// Forces a path for one scope.
class ForcedPath {
 public:
  explicit ForcedPath(std::optional<SearchPath> path) { force_search_path(path); }
  // This goes back to the default choice, not to a path that was forced before. When scopes are
  // nested, the end of the inner one also ends the outer one's effect.
  ~ForcedPath() { force_search_path(std::nullopt); }
  // A copy would run the destructor a second time and lift the force while the first object is
  // still in scope.
  ForcedPath(const ForcedPath&) = delete;
  ForcedPath& operator=(const ForcedPath&) = delete;
};

// Compares the search on the current path with OpenCV and checks whether the kernel
// (rather than OpenCV) answered.
void expect_same(const cv::Mat& query, const cv::Mat& train, int k, int norm, bool by_kernel,
                 const std::string& label) {
  const Outcome expected = opencv(query, train, k, norm);
  // The counter is read right before the search, and the difference must be exactly 1 or 0. Equal
  // lists alone would not show who answered, because a search handed on to OpenCV agrees with it
  // trivially.
  const long before = descriptor_search::kernel_searches();
  const Outcome actual = searched(query, train, k, norm);
  EXPECT_EQ(difference(expected, actual), "") << label;
  EXPECT_EQ(descriptor_search::kernel_searches() - before, by_kernel ? 1 : 0) << label;
}

// Whole numbers in [low, high) stored as `type`.
cv::Mat random_bytes(int rows, int cols, int type, int low, int high, std::uint64_t seed) {
  // The values are drawn as integers and converted afterwards, so they are whole in each type, and
  // one seed gives the same numbers as floats and as bytes.
  cv::Mat whole(rows, cols, CV_32S), m;
  cv::RNG rng(seed);
  // The upper bound is exclusive: 0 and 256 give 0 to 255. With no rows there is nothing to fill.
  if (rows > 0) rng.fill(whole, cv::RNG::UNIFORM, low, high);
  whole.convertTo(m, type);
  return m;
}

// SIFT-like rows: mostly small whole numbers with a few large ones.
cv::Mat sift_like(int rows, std::uint64_t seed) {
  cv::Mat m(rows, descriptor_search::L2_COLUMNS, CV_32F);
  cv::RNG rng(seed);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < m.cols; ++c) {
      // The 0.0 and 1.0 select the double overload; with integers, uniform(0, 1) would return 0
      // each time. About 40% of the values become 0, 55% fall in 0 to 39 and 5% in 40 to 255.
      const double u = rng.uniform(0.0, 1.0);
      m.at<float>(r, c) = u < 0.4 ? 0.0f : u < 0.95 ? float(rng.uniform(0, 40)) : float(rng.uniform(40, 256));
    }
  return m;
}

// ---- every computing path --------------------------------------------------

class EveryPath : public ::testing::TestWithParam<SearchPath> {
 protected:
  // A skip here returns before a path is forced, and the test body does not run. TearDown then
  // resets an empty optional, which does nothing.
  void SetUp() override {
    if (!descriptor_search::cpu_supports(GetParam()))
      GTEST_SKIP() << "this CPU cannot run " << search_path_name(GetParam());
    forced_.emplace(GetParam());
  }
  void TearDown() override { forced_.reset(); }
  // Optional because the path is known only in SetUp. ForcedPath cannot be copied or moved, so
  // emplace builds it in place.
  std::optional<ForcedPath> forced_;
};

// Train sizes below k ask for more neighbours than there are rows, and k itself is the size that
// just fills a list. The max keeps the train from being empty at k = 1.
TEST_P(EveryPath, RandomWholeNumberRowsForEveryKAndAwkwardSizes) {
  for (int k = 1; k <= descriptor_search::MAX_K; ++k)
    for (int m : {1, 5, 17})
      for (int n : {1, std::max(1, k - 1), k, 17, 37}) {
        // Different sizes and k draw from different seeds, and the offsets below keep query and
        // train from being the same rows.
        const std::uint64_t seed = 1000 * k + 10 * m + n;
        const cv::Mat query = random_bytes(m, 128, CV_32F, 0, 256, seed);
        const cv::Mat train = random_bytes(n, 128, CV_32F, 0, 256, seed + 7);
        expect_same(query, train, k, cv::NORM_L2, true,
                    "uniform k=" + std::to_string(k) + " " + std::to_string(m) + "x" + std::to_string(n));
        expect_same(sift_like(m, seed), sift_like(n, seed + 3), k, cv::NORM_L2, true,
                    "sift-like k=" + std::to_string(k));
      }
  // Blocks of work do not divide these sizes; the default matcher norm is L2 too.
  expect_same(sift_like(203, 5), sift_like(301, 6), 2, cv::NORM_L2, true, "203 x 301");
  // Views into wider matrices: rows not contiguous.
  const cv::Mat wide = random_bytes(40, 300, CV_32F, 0, 256, 9);
  // The views are 128 columns cut out of 300, so the next row starts 300 values later. Code that
  // steps by the row width would read the neighbouring columns.
  expect_same(wide.colRange(3, 131), wide(cv::Rect(160, 5, 128, 30)), 3, cv::NORM_L2, true, "views");
  const cv::Mat wide_bytes = random_bytes(40, 300, CV_8U, 0, 256, 10);
  expect_same(wide_bytes.colRange(3, 64), wide_bytes(cv::Rect(200, 5, 61, 30)), 3, cv::NORM_HAMMING, true,
              "binary views");
}

TEST_P(EveryPath, TiesDuplicatesAndExtremesKeepOpenCvsOrder) {
  // Five distinct rows, each four times, interleaved: every distance comes four times.
  const cv::Mat distinct = random_bytes(5, 128, CV_32F, 0, 256, 41);
  cv::Mat repeated(20, 128, CV_32F);
  // Row r equals rows r + 5, r + 10 and so on, so copies of one row are never adjacent. Where they
  // tie, the lower train index has to come first.
  for (int r = 0; r < 20; ++r) distinct.row(r % 5).copyTo(repeated.row(r));
  // Only 0 and 255: distances from few values, many equal, the largest possible too.
  cv::Mat extremes = random_bytes(23, 128, CV_32F, 0, 2, 43) * 255.0f;
  // Row 0 against rows 1 and 2 gives the largest squared distance possible, 128 x 255 x 255 =
  // 8,323,200, and the two equal rows make it a tie.
  extremes.row(0).setTo(0.0f);
  extremes.row(1).setTo(255.0f);
  extremes.row(2).setTo(255.0f);
  // Permutations of one multiset against a constant query: all at one distance.
  cv::Mat permuted(9, 128, CV_32F);
  cv::RNG rng(47);
  std::vector<float> values(128);
  // The values 0, 2, up to 254 are distinct and stay within a byte.
  for (int c = 0; c < 128; ++c) values[c] = float(c * 2);
  for (int r = 0; r < 9; ++r) {
    // A Fisher-Yates shuffle. It goes on from the previous row's order, but each row still holds
    // the same 128 values.
    for (int c = 127; c > 0; --c) std::swap(values[c], values[rng.uniform(0, c + 1)]);
    for (int c = 0; c < 128; ++c) permuted.at<float>(r, c) = values[c];
  }
  // Against a constant query the squared distance is the sum of (v - 100) squared over the same
  // values in another order. All nine train rows therefore tie, and the answer must be rows 0, 1,
  // 2 and so on.
  const cv::Mat constant(3, 128, CV_32F, cv::Scalar(100.0f));

  for (int k = 1; k <= descriptor_search::MAX_K; ++k) {
    const std::string at = " k=" + std::to_string(k);
    expect_same(repeated, repeated, k, cv::NORM_L2, true, "duplicates" + at);
    expect_same(distinct, repeated, k, cv::NORM_L2, true, "rows found four times" + at);
    expect_same(extremes, extremes, k, cv::NORM_L2, true, "0/255" + at);
    expect_same(constant, permuted, k, cv::NORM_L2, true, "one distance" + at);
  }
}

TEST_P(EveryPath, DistinctSquaresWithOneFloatRootAreTies) {
  // Near the largest distances two different integers can share a float square root;
  // OpenCV then sees a tie and keeps the lower train row first.
  constexpr int base = 126 * 255 * 255;
  // Against a zero query, 126 columns of 255 give 8,193,150, and x and y add their squares. Near a
  // root of 2862, neighbouring integers have roots about 0.000175 apart, while floats there are
  // about 0.000244 apart, so some neighbours must round to one float. The integers are below 2^24,
  // so the conversion to float is exact and the collision comes from the root.
  std::map<int, std::pair<int, int>> sums;  // squared distance -> (x, y)
  for (int x = 0; x < 256; ++x)
    for (int y = x; y < 256; ++y) sums.emplace(base + x * x + y * y, std::pair(x, y));
  std::optional<std::pair<int, int>> pair;
  // The map is sorted by sum, so comparing each entry with the next is enough to find two that
  // share a root.
  for (auto it = sums.begin(); std::next(it) != sums.end() && !pair; ++it)
    if (std::sqrt(float(it->first)) == std::sqrt(float(std::next(it)->first)))
      pair = std::pair(it->first, std::next(it)->first);
  ASSERT_TRUE(pair) << "no two sums share a root";

  // Builds a train row whose squared distance to the zero query is the given sum. It must be a key
  // of sums, because operator[] would otherwise insert a pair of zeros.
  auto row_at = [&](int squared) {
    cv::Mat row(1, 128, CV_32F, cv::Scalar(255.0f));
    row.at<float>(0, 0) = float(sums[squared].first);
    row.at<float>(0, 1) = float(sums[squared].second);
    return row;
  };
  const cv::Mat query = cv::Mat::zeros(1, 128, CV_32F);
  cv::Mat train;
  // The larger integer first: ordered by integers the smaller would come first.
  cv::vconcat(std::vector<cv::Mat>{row_at(pair->second), row_at(pair->first), row_at(pair->second)}, train);
  // With k = 1, a search that ranks by integers would return row 1 instead of row 0, so the
  // mistake already shows at the smallest k.
  for (int k = 1; k <= 3; ++k) expect_same(query, train, k, cv::NORM_L2, true, "shared root k=" + std::to_string(k));
  const Lists lists = knn_match(query, train, 2, cv::NORM_L2);
  ASSERT_EQ(lists.at(0).size(), 2u);
  // Row 0 holds the larger integer and still comes first: the float distances are equal, so the
  // row index decides.
  EXPECT_EQ(lists[0][0].trainIdx, 0);
  EXPECT_EQ(lists[0][1].trainIdx, 1);
}

TEST_P(EveryPath, BinaryDescriptorsOfEveryWidth) {
  // Widths such as 3, 61 and 100 are not multiples of 8, so a kernel working in wider words has
  // leftover bytes to handle.
  for (int width : {1, 3, 8, 32, 61, 64, 100})
    for (int k = 1; k <= descriptor_search::MAX_K; ++k) {
      const std::string at = " width=" + std::to_string(width) + " k=" + std::to_string(k);
      const std::uint64_t seed = 31 * width + k;
      expect_same(random_bytes(13, width, CV_8U, 0, 256, seed), random_bytes(29, width, CV_8U, 0, 256, seed + 1), k,
                  cv::NORM_HAMMING, true, "random" + at);
      // Bytes 0 and 1 only: few distinct distances, ties everywhere.
      const cv::Mat sparse = random_bytes(19, width, CV_8U, 0, 2, seed + 2);
      // Two such bytes differ in at most one bit, so the distance runs from 0 to the width. At
      // width 1 only 0 and 1 are possible, and nearly everything ties.
      expect_same(sparse, sparse, k, cv::NORM_HAMMING, true, "ties" + at);
      // For k above 1 the train has k - 1 rows, so the list must end early instead of being
      // padded.
      expect_same(sparse.rowRange(0, 1), sparse.rowRange(0, std::max(1, k - 1)), k, cv::NORM_HAMMING, true,
                  "short train" + at);
    }
}

TEST_P(EveryPath, RealSiftAndAkazeDescriptors) {
  const cv::Mat rgb = testing::make_texture(cv::Size(360, 280), 11);
  cv::Mat gray, turned;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  // Turning by 17 degrees and shrinking to 0.9 gives a second view with related but different
  // descriptors, so the distances between the two sets vary.
  cv::warpAffine(gray, turned, cv::getRotationMatrix2D(cv::Point2f(180, 140), 17.0, 0.9), gray.size());

  std::vector<cv::KeyPoint> points;
  cv::Mat first, second;
  cv::SIFT::create()->detectAndCompute(gray, cv::noArray(), points, first);
  cv::SIFT::create()->detectAndCompute(turned, cv::noArray(), points, second);
  // Without enough rows the comparisons below would say little, so the test stops here.
  ASSERT_GE(first.rows, 100);
  ASSERT_GE(second.rows, 100);
  for (const cv::Mat* d : {&first, &second})
    for (int r = 0; r < d->rows; ++r)
      for (int c = 0; c < d->cols; ++c) {
        // The kernel relies on SIFT writing whole numbers from 0 to 255 into its floats. If that
        // stopped being true, the searches would go to OpenCV; this check names the value that
        // caused it.
        const float v = d->at<float>(r, c);
        ASSERT_TRUE(v >= 0 && v <= 255 && v == std::floor(v)) << "SIFT wrote " << v;
      }
  expect_same(first, second, 2, cv::NORM_L2, true, "sift pair");
  expect_same(second, first, 2, cv::NORM_L2, true, "sift pair reversed");
  // Each row finds itself at distance 0, followed by its nearest relatives.
  expect_same(first, first, 7, cv::NORM_L2, true, "sift self");

  cv::Mat binary_first, binary_second;
  cv::AKAZE::create()->detectAndCompute(gray, cv::noArray(), points, binary_first);
  cv::AKAZE::create()->detectAndCompute(turned, cv::noArray(), points, binary_second);
  ASSERT_GE(binary_first.rows, 20);
  expect_same(binary_first, binary_second, 2, cv::NORM_HAMMING, true, "akaze pair");
  // ORB overwrites the AKAZE matrices, which are no longer needed. The key points are overwritten
  // on each call too; only descriptors are compared.
  cv::ORB::create()->detectAndCompute(gray, cv::noArray(), points, binary_first);
  cv::ORB::create()->detectAndCompute(turned, cv::noArray(), points, binary_second);
  ASSERT_GE(binary_first.rows, 20);
  expect_same(binary_first, binary_second, 2, cv::NORM_HAMMING, true, "orb pair");
}

TEST_P(EveryPath, SiftRowsKeptAsBytesGiveWhatTheirFloatsGive) {
  const cv::Mat rgb = testing::make_texture(cv::Size(300, 240), 12);
  cv::Mat gray, turned;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  cv::warpAffine(gray, turned, cv::getRotationMatrix2D(cv::Point2f(150, 120), -23.0, 1.1), gray.size());
  std::vector<cv::KeyPoint> points;
  cv::Mat first, second;
  cv::SIFT::create()->detectAndCompute(gray, cv::noArray(), points, first);
  cv::SIFT::create()->detectAndCompute(turned, cv::noArray(), points, second);
  // From here each descriptor set exists twice, as floats and as bytes with the same values, so
  // the two forms can be mixed freely below.
  const cv::Mat first_bytes = compact_descriptors(first), second_bytes = compact_descriptors(second);
  ASSERT_EQ(first_bytes.type(), CV_8U);
  ASSERT_EQ(second_bytes.type(), CV_8U);

  // OpenCV always gets the floats, while the search gets whichever form is being tested. This
  // separates it from expect_same, which gives both the same matrices.
  const auto expect_floats_result = [](const cv::Mat& query, const cv::Mat& train, const cv::Mat& query_floats,
                                       const cv::Mat& train_floats, int k, bool by_kernel, const std::string& label) {
    const Outcome expected = opencv(query_floats, train_floats, k, cv::NORM_L2);
    const long before = descriptor_search::kernel_searches();
    EXPECT_EQ(difference(expected, searched(query, train, k, cv::NORM_L2)), "") << label;
    EXPECT_EQ(descriptor_search::kernel_searches() - before, by_kernel ? 1 : 0) << label;
  };
  expect_floats_result(first_bytes, second_bytes, first, second, 2, true, "bytes against bytes");
  expect_floats_result(first_bytes, second, first, second, 2, true, "bytes against floats");
  expect_floats_result(second, first_bytes, second, first, 2, true, "floats against bytes");
  expect_floats_result(first_bytes, first_bytes, first, first, 7, true, "bytes against themselves");
  const cv::Mat wide = random_bytes(30, 300, CV_8U, 0, 256, 13);
  cv::Mat wide_floats;
  wide.convertTo(wide_floats, CV_32F);
  // The byte and float views cover the same columns of equal matrices, so the row step is tested
  // for both element sizes.
  expect_floats_result(wide.colRange(3, 131), wide.colRange(170, 298), wide_floats.colRange(3, 131),
                       wide_floats.colRange(170, 298), 3, true, "byte views");
  // A float row the kernel cannot take beside bytes: OpenCV answers, on floats.
  cv::Mat fraction = second.clone();
  // The entry was a whole number, so adding 0.5 leaves a fraction in one cell. That one cell sends
  // the whole search to OpenCV.
  fraction.at<float>(3, 40) += 0.5f;
  expect_floats_result(first_bytes, fraction, first, fraction, 2, false, "bytes against a fraction");
  {
    // The end of this scope restores the default path and not the one SetUp forced, so a check
    // that needs the tested path belongs above it.
    const ForcedPath opencv_only(SearchPath::OpenCv);
    expect_floats_result(first_bytes, second_bytes, first, second, 2, false, "bytes, OpenCV forced");
    expect_floats_result(first_bytes, second, first, second, 9, false, "bytes and floats, k = 9");
  }
}

TEST(CompactDescriptors, WholeSiftFloatsBecomeBytesAndEverythingElseStaysAsItIs) {
  const cv::Mat whole = random_bytes(9, 128, CV_32F, 0, 256, 21);
  const cv::Mat bytes = compact_descriptors(whole);
  ASSERT_EQ(bytes.type(), CV_8U);
  cv::Mat back;
  bytes.convertTo(back, CV_32F);
  // The round trip has to give back each value exactly; a largest difference of 0 rules out
  // rounding and clipping.
  EXPECT_EQ(cv::norm(back, whole, cv::NORM_INF), 0.0);
  EXPECT_EQ(compact_descriptors(whole.rowRange(2, 7)).rows, 5);

  cv::Mat fraction = whole.clone(), negative = whole.clone(), nan = whole.clone();
  // The odd values sit in the last cell, the first cell and the middle, so a scan that stops early
  // or skips an edge is caught.
  fraction.at<float>(8, 127) = 1.5f;
  negative.at<float>(0, 0) = -1.0f;
  nan.at<float>(4, 60) = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat narrow = random_bytes(4, 64, CV_32F, 0, 256, 22);
  const cv::Mat binary = random_bytes(4, 61, CV_8U, 0, 256, 23);
  for (const cv::Mat* kept : std::vector<const cv::Mat*>{&fraction, &negative, &nan, &narrow, &binary, &bytes}) {
    const cv::Mat out = compact_descriptors(*kept);
    // Equal data pointers show that the matrix is handed back without copying, and so without
    // altering it. The list includes bytes, so compacting twice changes nothing more.
    EXPECT_EQ(out.data, kept->data);
    EXPECT_EQ(out.type(), kept->type());
  }
  EXPECT_TRUE(compact_descriptors(cv::Mat()).empty());
}

TEST_P(EveryPath, EverythingElseReachesOpenCv) {
  const cv::Mat whole = random_bytes(6, 128, CV_32F, 0, 256, 3);
  // Works on a clone, so each case differs from whole in a single cell. The defaults put it in row
  // 4, column 77, away from the edges.
  auto with = [&](float value, int row = 4, int column = 77) {
    cv::Mat m = whole.clone();
    m.at<float>(row, column) = value;
    return m;
  };
  struct Case {
    std::string name;
    cv::Mat query, train;
    int k;
    int norm;
  };
  const cv::Mat bytes = random_bytes(6, 32, CV_8U, 0, 256, 5);
  // Each entry breaks one of the kernel's conditions: whole values from 0 to 255, 128 float
  // columns under L2, bytes under Hamming, a supported k, rows on both sides, matching types and
  // widths, one channel. Floats near 255 are about 0.000015 apart, so 255.0001f really lies above
  // the limit. Some of these calls may throw, and then the search has to throw as well.
  const std::vector<Case> cases = {
      {"a fraction", with(0.5f), whole, 2, cv::NORM_L2},
      {"a fraction in the train", whole, with(254.5f), 2, cv::NORM_L2},
      {"negative", with(-1.0f), whole, 2, cv::NORM_L2},
      {"above 255", whole, with(256.0f), 2, cv::NORM_L2},
      {"NaN", with(std::numeric_limits<float>::quiet_NaN()), whole, 2, cv::NORM_L2},
      {"a fraction in the first column", with(3.25f, 0, 0), whole, 2, cv::NORM_L2},
      {"NaN in the last column", whole, with(std::numeric_limits<float>::quiet_NaN(), 5, 127), 2, cv::NORM_L2},
      {"just above 255 in a block's last column", with(255.0001f, 2, 31), whole, 2, cv::NORM_L2},
      {"infinity", whole, with(std::numeric_limits<float>::infinity()), 2, cv::NORM_L2},
      {"64 columns", random_bytes(5, 64, CV_32F, 0, 256, 7), random_bytes(9, 64, CV_32F, 0, 256, 8), 2, cv::NORM_L2},
      {"bytes under L2", bytes, bytes, 2, cv::NORM_L2},
      {"floats under Hamming", whole, whole, 2, cv::NORM_HAMMING},
      {"Hamming2", bytes, bytes, 2, cv::NORM_HAMMING2},
      {"L1", whole, whole, 2, cv::NORM_L1},
      {"k = 9", whole, whole, 9, cv::NORM_L2},
      {"k = 0", whole, whole, 0, cv::NORM_L2},
      {"empty query", cv::Mat(0, 128, CV_32F), whole, 2, cv::NORM_L2},
      {"empty train", whole, cv::Mat(), 2, cv::NORM_L2},
      {"empty float train", whole, cv::Mat(0, 128, CV_32F), 2, cv::NORM_L2},
      {"both empty", cv::Mat(), cv::Mat(), 2, cv::NORM_L2},
      {"types differ", whole, bytes, 2, cv::NORM_L2},
      {"widths differ", bytes, bytes.colRange(0, 16).clone(), 2, cv::NORM_HAMMING},
      {"two channels", cv::Mat(4, 64, CV_32FC2, cv::Scalar(1, 2)), cv::Mat(4, 64, CV_32FC2, cv::Scalar(3, 4)), 2,
       cv::NORM_L2},
  };
  for (const Case& c : cases) expect_same(c.query, c.train, c.k, c.norm, false, c.name);
}

INSTANTIATE_TEST_SUITE_P(Paths, EveryPath,
                         ::testing::Values(SearchPath::Portable, SearchPath::Avx2, SearchPath::Avx512Vnni),
                         [](const auto& info) {
                           // A googletest name may hold only letters, digits and underscores, so
                           // the hyphen has to go: avx512-vnni becomes avx512vnni.
                           std::string name(search_path_name(info.param));
                           std::erase(name, '-');
                           return name;
                         });

// ---- choosing the path -----------------------------------------------------

TEST(DescriptorSearchPath, BestAvailableByDefaultAndForcible) {
  const std::vector<SearchPath> available = available_search_paths();
  ASSERT_GE(available.size(), 2u);
  EXPECT_EQ(available[0], SearchPath::OpenCv);
  EXPECT_EQ(available[1], SearchPath::Portable);
  // The list runs from the plain OpenCV path upwards, so its last entry is the default. This holds
  // only while nothing is forced, which the destructor of ForcedPath ensures between tests.
  EXPECT_EQ(descriptor_search_path(), available.back());
  std::cout << "descriptor search path: " << search_path_name(descriptor_search_path()) << "\n";

  for (SearchPath path : {SearchPath::Avx2, SearchPath::Avx512Vnni}) {
    // Paths this CPU supports are passed over, because forcing them is allowed. Where both are
    // supported, the loop checks nothing.
    if (descriptor_search::cpu_supports(path)) continue;
    EXPECT_THROW(force_search_path(path), std::invalid_argument);
  }
  {
    const ForcedPath off(SearchPath::OpenCv);
    EXPECT_EQ(descriptor_search_path(), SearchPath::OpenCv);
    expect_same(sift_like(9, 1), sift_like(11, 2), 2, cv::NORM_L2, false, "forced to OpenCV");
  }
  // The inner scope has ended, so the default must be back.
  EXPECT_EQ(descriptor_search_path(), available.back());
  EXPECT_EQ(search_path_name(SearchPath::Avx512Vnni), "avx512-vnni");
}

// ---- a whole scan ----------------------------------------------------------

TEST(DescriptorSearchScan, WholeScanIsTheSameWithTheKernelOffAndOnEveryPath) {
  testing::TempDir dir;
  // Runs a scan on one path, returns its matches as JSON text, and reports through searches how
  // many the kernel answered meanwhile. The force ends with the call, so runs do not affect each
  // other.
  auto scan_json = [&](SearchPath path, long* searches) {
    const ForcedPath forced(path);
    const long before = descriptor_search::kernel_searches();
    const testing::RealScan scan = testing::scan_generated_figures(dir.path());
    *searches = descriptor_search::kernel_searches() - before;
    util::Json document = util::Json::array();
    for (const MatchPtr& m : scan.matches) document.push_back(m->as_dict());
    return util::write_json(document, util::JsonLayout::Indented);
  };
  long searches = 0;
  // The run without the kernel is the reference for the rest. The zero count shows that the kernel
  // stayed out of it.
  const std::string off = scan_json(SearchPath::OpenCv, &searches);
  EXPECT_EQ(searches, 0);
  // Guards against an empty comparison: without a match of this kind, the documents could agree
  // without descriptor results reaching them.
  EXPECT_NE(off.find("feature-geometry"), std::string::npos);
  for (SearchPath path : available_search_paths()) {
    if (path == SearchPath::OpenCv) continue;
    // Equal text means the same matches in the same order with the same written values. The count
    // below shows that the kernel took part, so the equality is not OpenCV agreeing with itself.
    EXPECT_EQ(scan_json(path, &searches), off) << search_path_name(path);
    EXPECT_GT(searches, 0) << search_path_name(path);
  }
}

}  // namespace
}  // namespace korvel::matching
