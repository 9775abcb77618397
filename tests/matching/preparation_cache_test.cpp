#include "korvel/matching/preparation_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvel/matching/channel_texture.hpp"
#include "korvel/matching/session_caches.hpp"
#include "korvel/matching/sparse.hpp"
#include "support/gate.hpp"

using korvel::matching::ArrayMemo;
using korvel::matching::cached_median;

namespace {

// A memo of plain numbers whose values cost 64 bytes (entries 256).
std::size_t number_cost(const double&) { return 64; }
// A memo of arrays: element bytes + 128 (entries + 192).
std::size_t mat_cost(const cv::Mat& m) { return korvel::matching::preparation_cache::_size(m); }

cv::Mat bytes_mat(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  for (std::size_t i = 0; i < m.total() * m.elemSize(); ++i) m.data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return m;
}

}  // namespace

TEST(ArrayMemo, KeysByContentNotByObject) {
  ArrayMemo<double> memo(1 << 20, &number_cost);
  int calls = 0;
  auto call = [&](const cv::Mat& m, std::vector<std::int64_t> args = {}) {
    return memo(m, std::move(args), [&] { return double(++calls); });
  };

  // A sub-image view (not continuous), its clone and a fresh equal array share one entry.
  cv::Mat big = bytes_mat(10, 12, CV_8UC3);
  cv::Mat view = big(cv::Rect(2, 3, 5, 4));
  ASSERT_FALSE(view.isContinuous());
  const auto first = call(view);
  EXPECT_EQ(call(view.clone()), first);
  cv::Mat rebuilt(4, 5, CV_8UC3);
  view.copyTo(rebuilt);
  EXPECT_EQ(call(rebuilt), first);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(memo.size(), 1u);

  // Everything below differs in one key part and gets an entry of its own.
  calls = 0;
  memo.cache_clear();
  const cv::Mat u8 = bytes_mat(3, 4, CV_8UC1);
  cv::Mat s8(3, 4, CV_8SC1, u8.data);     // same bytes, signed
  cv::Mat u8_2x6 = u8.reshape(1, 2);      // same bytes, 2 x 6
  cv::Mat f32, f64;
  u8.convertTo(f32, CV_32F);              // same values, float
  u8.convertTo(f64, CV_64F);
  const cv::Mat c3 = u8.reshape(3, 1);    // 1 x 4 x 3: same bytes, channels
  for (const cv::Mat& m : {u8, s8, u8_2x6, f32, f64, c3}) call(m);
  EXPECT_EQ(calls, 6);
  call(u8, {0});
  call(u8, {1});
  call(u8, {2});
  EXPECT_EQ(calls, 9);
  call(u8, {1});
  EXPECT_EQ(calls, 9);
  EXPECT_EQ(memo.size(), 9u);
}

TEST(ArrayMemo, ChargesBytesAndEvictsLeastRecentlyUsed) {
  // Each value is a 100-byte array: cost 100 + 128 + 192 = 420.
  ArrayMemo<cv::Mat> memo(1260, &mat_cost);
  int calls = 0;
  auto call = [&](int seed) {
    return memo(cv::Mat(1, 1, CV_8U, cv::Scalar(seed)), {}, [&] {
      ++calls;
      return cv::Mat(10, 10, CV_8U, cv::Scalar(seed));
    });
  };
  call(1);
  call(2);
  call(3);
  EXPECT_EQ(memo.used(), 1260u);  // exactly the budget: nothing evicted (strict test)
  EXPECT_EQ(memo.size(), 3u);
  call(1);                         // hit: 1 becomes the most recently used
  EXPECT_EQ(calls, 3);
  call(4);                         // evicts 2, the least recently used
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(memo.used(), 1260u);
  calls = 0;
  call(1);
  call(3);
  call(4);
  EXPECT_EQ(calls, 0);
  call(2);
  EXPECT_EQ(calls, 1);

  memo.cache_clear();
  EXPECT_EQ(memo.used(), 0u);
  EXPECT_EQ(memo.size(), 0u);
  call(1);
  EXPECT_EQ(calls, 2);
}

TEST(ArrayMemo, ValueAtOrOverTheBudget) {
  const cv::Mat key(1, 1, CV_8U, cv::Scalar(9));
  struct Case {
    std::size_t max_bytes;
    int value_bytes;
    bool stored;
  };
  // Entry cost = value bytes + 128 + 192.
  for (const Case& c : {Case{1000, 680, true}, Case{1000, 681, false}, Case{255, 0, false}}) {
    SCOPED_TRACE(c.max_bytes);
    ArrayMemo<cv::Mat> memo(c.max_bytes, &mat_cost);
    int calls = 0;
    auto make = [&] {
      ++calls;
      return cv::Mat(1, c.value_bytes, CV_8U, cv::Scalar(1));
    };
    // Something small first, to see whether the big value evicts it.
    memo(cv::Mat(1, 1, CV_8U, cv::Scalar(1)), {}, [] { return cv::Mat(); });
    const std::size_t before = memo.used();
    const auto first = memo(key, {}, make);
    const auto second = memo(key, {}, make);
    if (c.stored) {
      EXPECT_EQ(first, second);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(memo.size(), 1u);  // everything else was evicted for it
      EXPECT_EQ(memo.used(), c.max_bytes);
    } else {
      EXPECT_NE(first, second);
      EXPECT_EQ(calls, 2);
      EXPECT_EQ(memo.used(), before);
    }
  }
}

TEST(ArrayMemo, AbsentResultsAreMemoisedAndFailuresStoreNothing) {
  ArrayMemo<std::optional<int>> memo(1 << 20, [](const std::optional<int>&) -> std::size_t { return 64; });
  const cv::Mat key(2, 2, CV_8U, cv::Scalar(4));
  int calls = 0;
  auto absent = [&] {
    ++calls;
    return std::optional<int>();
  };
  EXPECT_FALSE(memo(key, {}, absent)->has_value());
  EXPECT_FALSE(memo(key, {}, absent)->has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(memo.used(), 256u);

  const cv::Mat other(2, 2, CV_8U, cv::Scalar(5));
  EXPECT_THROW(memo(other, {}, []() -> std::optional<int> { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(memo.size(), 1u);
  // The lock was released: another thread can use the memo.
  std::thread([&] { EXPECT_EQ(*memo(other, {}, [] { return std::optional<int>(7); }), 7); }).join();
  EXPECT_EQ(memo.size(), 2u);
}

TEST(ArrayMemo, ConcurrentCallersOfOneKeyComputeItOnce) {
  ArrayMemo<double> memo(1 << 20, &number_cost);
  const cv::Mat key(3, 3, CV_8U, cv::Scalar(1));
  const cv::Mat other(3, 3, CV_8U, cv::Scalar(2));
  korvel::testing::Gate computing;
  std::atomic<int> calls_b{0};
  std::atomic<bool> answered_b{false};
  ArrayMemo<double>::Pointer got_a, got_b;
  std::thread ta([&] { got_a = memo(key, {}, [&] { computing.arrive_and_wait(); return 1.0; }); });
  computing.wait_for_arrivals(1);  // the first caller is now computing the key
  std::thread tb([&] {
    got_b = memo(key.clone(), {}, [&] { ++calls_b; return 2.0; });
    answered_b = true;
  });
  // The first computation stays open until the second caller waits for it (or,
  // were the memo to compute the key again, has computed or got its answer).
  while (memo.waiters(key) == 0 && calls_b.load() == 0 && !answered_b.load()) std::this_thread::yield();
  EXPECT_EQ(memo.waiters(key), 1u);
  // Another key is answered while the first is still being computed.
  EXPECT_EQ(*memo(other, {}, [] { return 3.0; }), 3.0);
  computing.open();
  ta.join();
  tb.join();
  EXPECT_EQ(calls_b.load(), 0);
  EXPECT_EQ(got_a, got_b);  // the one value, shared
  EXPECT_EQ(*got_b, 1.0);
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_EQ(memo.used(), 512u);
}

TEST(ArrayMemo, ClearDuringComputationLandsInTheEmptyMap) {
  ArrayMemo<double> memo(1 << 20, &number_cost);
  for (int i = 0; i < 3; ++i) memo(cv::Mat(1, 1, CV_8U, cv::Scalar(i)), {}, [] { return 0.0; });
  const cv::Mat key(1, 1, CV_8U, cv::Scalar(50));
  memo(key, {}, [&] {
    memo.cache_clear();  // as the clear-session action from another thread would
    return 1.0;
  });
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.used(), 256u);
}

TEST(CachedMedian, AllElementsTogether) {
  struct Case {
    cv::Mat array;
    double median;
  };
  cv::Mat rgb(1, 2, CV_8UC3);
  rgb.at<cv::Vec3b>(0, 0) = {0, 10, 20};
  rgb.at<cv::Vec3b>(0, 1) = {30, 40, 255};  // six samples: (20 + 30) / 2
  const cv::Mat odd = (cv::Mat_<std::uint8_t>(1, 5) << 9, 1, 7, 3, 5);
  const cv::Mat half = (cv::Mat_<std::uint8_t>(2, 2) << 45, 46, 0, 200);
  const cv::Mat floats = (cv::Mat_<float>(1, 4) << 0.5f, -1.0f, 2.0f, 8.0f);
  cv::Mat big(6, 6, CV_8U, cv::Scalar(100));
  big(cv::Rect(1, 1, 3, 1)).setTo(1);
  const cv::Mat view = big(cv::Rect(1, 1, 3, 2));  // 1, 1, 1, 100, 100, 100
  ArrayMemo<double> memo(korvel::matching::MEDIAN_MEMO_BYTES, &korvel::matching::median_cost);
  for (const Case& c : {Case{rgb, 25.0}, Case{odd, 5.0}, Case{half, 45.5}, Case{floats, 1.25}, Case{view, 50.5}}) {
    EXPECT_DOUBLE_EQ(cached_median(c.array), c.median);
    EXPECT_DOUBLE_EQ(cached_median(c.array, &memo), c.median);
    // A clone is answered from the memo: the memo is not asked to compute.
    int computed = 0;
    const auto stored = memo(c.array.clone(), {}, [&] {
      ++computed;
      return -1.0;
    });
    EXPECT_EQ(computed, 0);
    EXPECT_DOUBLE_EQ(*stored, c.median);
  }
  EXPECT_EQ(memo.size(), 5u);
  EXPECT_THROW(cached_median(cv::Mat()), std::invalid_argument);
}

TEST(ChannelCaches, ClearEmptiesAllThree) {
  namespace m = korvel::matching;
  m::SessionCaches session;
  m::ChannelMemos* memos = &session.channels;
  // Cheap entries in every memo: a bright picture is refused before any mask work.
  const cv::Mat bright(130, 130, CV_8UC3, cv::Scalar(200, 200, 200));
  cached_median(bright, &memos->medians);
  EXPECT_FALSE(*m::channel_texture::_prepare(bright, memos));
  const cv::Mat grey(90, 90, CV_8UC3, cv::Scalar(20, 20, 20));
  EXPECT_FALSE(*m::sparse::_prepare(grey, 1, memos));
  EXPECT_GT(memos->medians.size(), 0u);
  EXPECT_EQ(memos->texture_preparations.size(), 1u);
  EXPECT_EQ(memos->sparse_planes.size(), 1u);

  session.clear();
  EXPECT_EQ(memos->medians.used(), 0u);
  EXPECT_EQ(memos->texture_preparations.used(), 0u);
  EXPECT_EQ(memos->sparse_planes.used(), 0u);
  EXPECT_EQ(session.entries(), 0u);
}
