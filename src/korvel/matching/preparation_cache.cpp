/*
 * Turns an array's content and arguments into a lookup key and memoises medians under such keys.
 * array_key hashes the bytes, ArrayKeyHash folds digest and arguments into a table hash, and
 * cached_median runs compute_median directly or through the memo. The table hash leaves out shape
 * and depth, which key equality still compares.
 */
#include "korvel/matching/preparation_cache.hpp"

#include <array>
#include <cstring>
#include <span>
#include <stdexcept>

#include "korvel/features/byte_counts.hpp"
#include "korvel/matching/channel_texture.hpp"
#include "korvel/matching/sparse.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/sha256.hpp"

namespace korvel::matching {

std::size_t ArrayKeyHash::operator()(const ArrayKey& key) const {
  // The digest is uniformly distributed already; mix in the arguments.
  std::size_t h = std::hash<std::string>{}(key.digest);
  // Multiplying before each xor makes the order of the arguments count.
  for (std::int64_t arg : key.args) h = h * 1000003u ^ std::hash<std::int64_t>{}(arg);
  return h;
}

ArrayKey array_key(const cv::Mat& array, std::vector<std::int64_t> args) {
  ArrayKey key;
  for (int d = 0; d < array.dims; ++d) key.shape.push_back(array.size[d]);
  if (array.channels() > 1) key.shape.push_back(array.channels());
  key.depth = array.depth();
  key.args = std::move(args);

  util::Sha256 sha;
  // An empty array feeds no bytes, so the digest is that of empty input and only shape, depth and
  // arguments tell such keys apart.
  if (array.total() != 0) {
    if (array.isContinuous()) {
      sha.update(array.data, array.total() * array.elemSize());
    } else if (array.dims == 2) {
      const std::size_t row_bytes = static_cast<std::size_t>(array.cols) * array.elemSize();
      for (int r = 0; r < array.rows; ++r) sha.update(array.ptr(r), row_bytes);
    } else {
      const cv::Mat copy = array.clone();
      sha.update(copy.data, copy.total() * copy.elemSize());
    }
  }
  key.digest = sha.hex_digest();
  return key;
}

namespace preparation_cache {
std::size_t _size(const cv::Mat& array) { return array.total() * array.elemSize() + kArrayCost; }
}  // namespace preparation_cache

namespace {

double compute_median(const cv::Mat& array) {
  const std::size_t count = array.total() * static_cast<std::size_t>(array.channels());
  if (count == 0) throw std::invalid_argument("median of an empty array");
  if (array.depth() == CV_8U && array.dims == 2) {
    // A histogram gives both middle order statistics without sorting.
    return util::histogram_median(features::byte_counts(array), 0, static_cast<std::int64_t>(count));
  }
  // Reshaping to a single row needs continuous data, so a sub-image view is cloned first.
  const cv::Mat plain = array.isContinuous() ? array : array.clone();
  cv::Mat values;
  plain.reshape(1, 1).convertTo(values, CV_64F);
  return util::median(std::span<const double>(values.ptr<double>(0), count));
}

}  // namespace

// With the entry charge a median costs 64 + 192 = 256 bytes, so MEDIAN_MEMO_BYTES has room for
// 4096.
std::size_t median_cost(const double&) { return preparation_cache::kValueCost; }

double cached_median(const cv::Mat& array, ArrayMemo<double>* memo) {
  if (!memo) return compute_median(array);
  return *(*memo)(array, {}, [&] { return compute_median(array); });
}

}  // namespace korvel::matching
