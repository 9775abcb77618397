/*
 * Finds places in one RGB image whose pixels recur exactly at a shifted position.
 * find_micro_copies filters every 16 x 16 block position with window sums, drops blocks that look
 * like rendered graphics, and buckets the rest by a hash of a few samples. Blocks in one bucket
 * are compared byte by byte, and equal pairs are gathered by displacement. For each displacement
 * the textured blocks are painted into a mask, whose connected areas become larger box pairs where
 * the full rectangles match, or single block pairs where they do not.
 */
#include "korvel/matching/micro.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include <opencv2/imgproc.hpp>

namespace korvel::matching {
namespace micro {

// Entry (y, x) is the sum over the size x size window whose top left pixel is (y, x). Only windows
// fully inside count, so a plane of 20 rows and 16 columns with size 16 gives 5 x 1. `size` must
// not exceed either side.
cv::Mat _window_sum(const cv::Mat& values, int size) {
  cv::Mat as_float;
  values.convertTo(as_float, CV_32F);
  cv::Mat integral;
  cv::integral(as_float, integral, CV_64F);
  const int rows = values.rows - size + 1;
  const int cols = values.cols - size + 1;
  cv::Mat sums(rows, cols, CV_64F);
  for (int y = 0; y < rows; ++y) {
    const double* top = integral.ptr<double>(y);
    // The integral has one more row and column than the input, so y + size and x + size stay in
    // range at the last window.
    const double* bottom = integral.ptr<double>(y + size);
    double* out = sums.ptr<double>(y);
    for (int x = 0; x < cols; ++x) {
      out[x] = bottom[x + size] - top[x + size] - bottom[x] + top[x];
    }
  }
  return sums;
}

}  // namespace micro

namespace {

// The sample offsets in find_micro_copies reach 15 and the pair count of 480 follows from this
// size, so a new value has to be carried through to both.
constexpr int kSize = 16;

}  // namespace

namespace micro {

// True when the block has many identical neighbours and few distinct flat colours. Many identical
// neighbours with many flat colours give false, which keeps such a block as a candidate.
bool _rendered_block(const cv::Mat& rgb, const cv::Mat& flat, int x, int y, int identical_pairs) {
  if (identical_pairs < kMinIdenticalNeighbours) return false;
  // Flat pixels by colour on a coarse scale, so that a smooth gradient of
  // interface chrome counts as one colour or two.
  std::array<std::uint16_t, 512> counts{};
  int colours = 0;
  for (int row = y; row < y + kSize; ++row) {
    const cv::Vec3b* pixels = rgb.ptr<cv::Vec3b>(row);
    const uchar* flags = flat.ptr<uchar>(row);
    for (int column = x; column < x + kSize; ++column) {
      if (!flags[column]) continue;
      const cv::Vec3b& p = pixels[column];
      // Three bits per channel make 512 bins: (200, 90, 40) becomes 6, 2, 1 and lands in bin 6 +
      // 16 + 64 = 86.
      const int bin = (p[0] >> 5) | ((p[1] >> 5) << 3) | ((p[2] >> 5) << 6);
      // Testing for equality counts each colour once, at the moment it reaches the minimum; later
      // pixels of that colour change nothing.
      if (++counts[bin] == kMinFlatColourPixels && ++colours > kMaxFlatColours) return false;
    }
  }
  return true;
}

}  // namespace micro

namespace {

// Top left pixel of a 16 x 16 block.
struct Anchor {
  int x;
  int y;
};

// Per block, how many of its 480 pairs of horizontally or vertically
// neighbouring pixels have identical RGB values; and per pixel, whether it is
// identical to one of its four neighbours (a flat pixel).
cv::Mat identical_neighbours(const cv::Mat& rgb, cv::Mat& flat) {
  const int H = rgb.rows, W = rgb.cols;
  cv::Mat across = cv::Mat::zeros(H, W, CV_8U), down = cv::Mat::zeros(H, W, CV_8U);
  flat = cv::Mat::zeros(H, W, CV_8U);
  for (int y = 0; y < H; ++y) {
    const cv::Vec3b* row = rgb.ptr<cv::Vec3b>(y);
    const cv::Vec3b* next = y + 1 < H ? rgb.ptr<cv::Vec3b>(y + 1) : nullptr;
    uchar* a = across.ptr<uchar>(y);
    uchar* d = down.ptr<uchar>(y);
    uchar* f = flat.ptr<uchar>(y);
    uchar* f_next = next ? flat.ptr<uchar>(y + 1) : nullptr;
    for (int x = 0; x < W; ++x) {
      // The pair is recorded at its left pixel only, but both pixels become flat. Vertical pairs
      // are recorded at the upper pixel in the same way.
      if (x + 1 < W && row[x] == row[x + 1]) {
        a[x] = 1;
        f[x] = f[x + 1] = 1;
      }
      if (next && row[x] == next[x]) {
        d[x] = 1;
        f[x] = f_next[x] = 1;
      }
    }
  }
  cv::Mat ia, id;
  cv::integral(across, ia, CV_32S);
  cv::integral(down, id, CV_32S);
  const auto window = [](const cv::Mat& integral, int x, int y, int w, int h) {
    return integral.at<int>(y + h, x + w) - integral.at<int>(y, x + w) - integral.at<int>(y + h, x) +
           integral.at<int>(y, x);
  };
  // Pairs sit at their left or upper pixel, so the windows are one column or one row short: 15 x
  // 16 + 16 x 15 = 480. Pairs that cross the block's edge are left out, though `flat` does see
  // neighbours outside the block.
  cv::Mat counts(H - kSize + 1, W - kSize + 1, CV_32S);
  for (int y = 0; y < counts.rows; ++y) {
    int* out = counts.ptr<int>(y);
    for (int x = 0; x < counts.cols; ++x)
      out[x] = window(ia, x, y, kSize - 1, kSize) + window(id, x, y, kSize, kSize - 1);
  }
  return counts;
}

// Compares row by row, since rows of a Mat need not be contiguous. This is the exact test behind
// the hash, which different blocks may share.
bool blocks_equal(const cv::Mat& rgb, int x, int y, int u, int v) {
  for (int row = 0; row < kSize; ++row) {
    if (std::memcmp(rgb.ptr<uchar>(y + row) + 3 * x, rgb.ptr<uchar>(v + row) + 3 * u, 3 * kSize) != 0) return false;
  }
  return true;
}

// Takes the size from `a` alone and checks no bounds: `b` has to be as large, and both must lie
// inside the image.
bool regions_equal(const cv::Mat& rgb, const cv::Rect& a, const cv::Rect& b) {
  for (int row = 0; row < a.height; ++row) {
    if (std::memcmp(rgb.ptr<uchar>(a.y + row) + 3 * a.x, rgb.ptr<uchar>(b.y + row) + 3 * b.x,
                    static_cast<std::size_t>(3 * a.width)) != 0)
      return false;
  }
  return true;
}

// Fine detail and two-directional texture of one block, on the block alone.
bool is_seed(const cv::Mat& gray, int x, int y) {
  cv::Mat g;
  gray(cv::Rect(x, y, kSize, kSize)).convertTo(g, CV_32F);  // a new array: filters see only the block
  cv::Mat blurred;
  cv::GaussianBlur(g, blurred, cv::Size(0, 0), 1.2, 1.2);
  // What the blur removes is the fine detail; its standard deviation must reach 6 gray levels, so
  // smooth shading is rejected.
  const cv::Mat high = g - blurred;
  double sum = 0.0, sum_sq = 0.0;
  for (int r = 0; r < kSize; ++r) {
    const float* p = high.ptr<float>(r);
    for (int c = 0; c < kSize; ++c) sum += p[c];
  }
  const double mean = sum / (kSize * kSize);
  for (int r = 0; r < kSize; ++r) {
    const float* p = high.ptr<float>(r);
    for (int c = 0; c < kSize; ++c) sum_sq += (p[c] - mean) * (p[c] - mean);
  }
  if (std::sqrt(sum_sq / (kSize * kSize)) < 6.0) return false;

  cv::Mat gx, gy;
  cv::Sobel(g, gx, CV_32F, 1, 0, 3);
  cv::Sobel(g, gy, CV_32F, 0, 1, 3);
  float xx = 0.f, yy = 0.f, xy = 0.f;
  for (int r = 0; r < kSize; ++r) {
    const float* px = gx.ptr<float>(r);
    const float* py = gy.ptr<float>(r);
    for (int c = 0; c < kSize; ++c) {
      xx += px[c] * px[c];
      yy += py[c] * py[c];
      xy += px[c] * py[c];
    }
  }
  const double trace = double(xx) + double(yy);
  // The two eigenvalues of the gradient matrix are half of trace minus and plus this root.
  // Clamping at 0 guards the root against a negative argument.
  const double delta = std::sqrt(std::max(0.0, (double(xx) - yy) * (double(xx) - yy) + 4.0 * double(xy) * xy));
  const double lambda0 = (trace - delta) / 2.0;
  const double lambda1 = (trace + delta) / 2.0;
  // The weaker direction needs 15 % of the stronger: 1000 calls for at least 150. Straight stripes
  // have almost nothing in one direction and fail, and the floor of 1 makes a flat block fail too.
  return lambda0 >= 0.15 * std::max(1.0, lambda1);
}

}  // namespace

std::vector<BoxPair> find_micro_copies(const cv::Mat& rgb, const cv::Mat& valid) {
  using micro::_window_sum;
  std::vector<BoxPair> results;
  // Unsuitable input gives an empty result rather than an exception. The size checks also keep the
  // window sums from getting negative dimensions.
  if (rgb.empty() || rgb.dims != 2 || rgb.type() != CV_8UC3) return results;
  const int H = rgb.rows, W = rgb.cols;
  if (std::min(H, W) < kSize) return results;
  if (valid.empty() || valid.rows != H || valid.cols != W || valid.channels() != 1) return results;

  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  cv::Mat gray_f;
  gray.convertTo(gray_f, CV_32F);

  const double area = kSize * kSize;
  const cv::Mat mean = _window_sum(gray, kSize) / area;
  const cv::Mat squares = gray_f.mul(gray_f);
  // Variance as the mean of squares minus the squared mean; the limit of 144 below means a
  // deviation of 12 gray levels.
  const cv::Mat variance = _window_sum(squares, kSize) / area - mean.mul(mean);
  cv::Mat valid01;
  // Any nonzero value counts as valid, so 0/1 and 0/255 planes give the same sums.
  cv::compare(valid, 0, valid01, cv::CMP_NE);
  valid01 &= 1;
  const cv::Mat valid_sum = _window_sum(valid01, kSize);
  cv::Mat extreme = ((gray > 240) | (gray < 8)) & 1;
  const cv::Mat extreme_sum = _window_sum(extreme, kSize);

  cv::Mat gx, gy;
  cv::Sobel(gray_f, gx, CV_32F, 1, 0, 3);
  cv::Sobel(gray_f, gy, CV_32F, 0, 1, 3);
  const cv::Mat sxx = _window_sum(gx.mul(gx), kSize);
  const cv::Mat syy = _window_sum(gy.mul(gy), kSize);
  const cv::Mat sxy = _window_sum(gx.mul(gy), kSize);

  // Rendered graphics (text, interface chrome, charts, flat cells) are a few
  // flat colours and their anti-aliased edges, pixel-identical by
  // construction; camera texture carries noise, so neighbouring pixels rarely
  // agree exactly, and where they do (a mosaic of patches) the flat colours
  // are many. Only blocks of such texture can be copies worth a finding.
  cv::Mat flat;
  const cv::Mat identical = identical_neighbours(rgb, flat);

  // The limits are 250.88 and 38.4 of 256 pixels: at least 251 must be valid and at most 38 may be
  // nearly black or white.
  const double valid_limit = kSize * 0.98 * kSize;
  const double extreme_limit = kSize * 0.15 * kSize;
  std::vector<Anchor> blocks;
  for (int y = 0; y < mean.rows; ++y) {
    for (int x = 0; x < mean.cols; ++x) {
      if (!(valid_sum.at<double>(y, x) >= valid_limit && variance.at<double>(y, x) >= 144.0)) continue;
      if (!(extreme_sum.at<double>(y, x) < extreme_limit)) continue;
      if (micro::_rendered_block(rgb, flat, x, y, identical.at<int>(y, x))) continue;
      const double xx = sxx.at<double>(y, x), yy = syy.at<double>(y, x), xy = sxy.at<double>(y, x);
      const double trace = xx + yy;
      const double delta = std::sqrt(std::max(0.0, (xx - yy) * (xx - yy) + 4.0 * xy * xy));
      // The same ratio test as in is_seed, with both sides doubled to save the halving. Here the
      // gradients come from the whole image, so a block may pass and still fail is_seed, which
      // sees the block alone.
      if (trace - delta >= 0.15 * std::max(2.0, trace + delta)) blocks.push_back({x, y});
    }
  }
  if (blocks.size() < 2) return results;

  // Row and column offsets within the block. Equal blocks agree at all of them and so share a
  // hash.
  static constexpr int kSamples[9][2] = {{0, 0}, {0, 15}, {15, 0}, {15, 15}, {7, 7}, {3, 11}, {11, 3}, {4, 4}, {12, 12}};
  std::vector<std::uint64_t> hashes(blocks.size());
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    std::uint64_t h = 0;
    for (const auto& s : kSamples) {
      const cv::Vec3b& p = rgb.at<cv::Vec3b>(blocks[k].y + s[0], blocks[k].x + s[1]);
      const std::uint64_t c = std::uint64_t(p[0]) + (std::uint64_t(p[1]) << 8) + (std::uint64_t(p[2]) << 16);
      // Unsigned arithmetic wraps modulo 2^64 by definition, so the overflow is harmless and
      // repeatable.
      h = h * 1099511628211ULL + c;
    }
    hashes[k] = h;
  }
  std::vector<std::size_t> order(blocks.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return hashes[a] < hashes[b]; });

  std::map<std::pair<int, int>, std::vector<Anchor>> offsets;
  std::int64_t examinations = 0;
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && hashes[order[end]] == hashes[order[start]]) ++end;
    const std::size_t count = end - start;
    // A bucket of 4 blocks costs 6 pairs. A bucket that would exceed the remaining budget is
    // skipped whole, while later, smaller ones may still fit.
    const std::int64_t pairs = std::int64_t(count) * std::int64_t(count - 1) / 2;
    // Periodic texture makes huge buckets of identical blocks; they would cost
    // quadratic work without being copies, so they are left out.
    if (count >= 2 && count <= micro::kMaxBucketBlocks && examinations + pairs <= micro::kMaxPairExaminations) {
      examinations += pairs;
      for (std::size_t p = start; p < end; ++p) {
        for (std::size_t q = p + 1; q < end; ++q) {
          Anchor first = blocks[order[p]], second = blocks[order[q]];
          // Puts the upper block first, or the left one in the same row. Each pair then has one
          // displacement, with dy never negative, instead of being split between a shift and its
          // opposite.
          if (second.y < first.y || (second.y == first.y && second.x < first.x)) std::swap(first, second);
          // Skips blocks that overlap each other: a shift of (15, 15) is dropped, (16, 0) is kept.
          if (std::abs(first.x - second.x) < kSize && std::abs(first.y - second.y) < kSize) continue;
          if (!blocks_equal(rgb, first.x, first.y, second.x, second.y)) continue;
          offsets[{second.x - first.x, second.y - first.y}].push_back(first);
        }
      }
    }
    start = end;
  }

  for (auto& [displacement, anchors] : offsets) {
    const auto [dx, dy] = displacement;
    cv::Mat mask = cv::Mat::zeros(H, W, CV_8U);
    std::vector<Anchor> seeds;
    // The lattice origin takes the smallest x and the smallest y separately, so it need not be an
    // anchor itself.
    int anchor_x = anchors[0].x, anchor_y = anchors[0].y;
    for (const Anchor& a : anchors) {
      anchor_x = std::min(anchor_x, a.x);
      anchor_y = std::min(anchor_y, a.y);
    }
    const auto off_lattice = [&](const Anchor& a) { return (a.x - anchor_x) % 4 != 0 || (a.y - anchor_y) % 4 != 0; };
    // Anchors on the 4-pixel lattice go first. With anchors at x = 10 to 17 in one row, 10 and 14
    // paint columns 10 to 29, and 11 to 13 are then covered and need no is_seed call.
    std::stable_sort(anchors.begin(), anchors.end(), [&](const Anchor& p, const Anchor& q) {
      const bool op = off_lattice(p), oq = off_lattice(q);
      if (op != oq) return !op;
      if (p.y != q.y) return p.y < q.y;
      return p.x < q.x;
    });
    for (const Anchor& a : anchors) {
      const cv::Mat block = mask(cv::Rect(a.x, a.y, kSize, kSize));
      if (cv::countNonZero(block) == kSize * kSize) continue;
      if (!is_seed(gray, a.x, a.y)) continue;
      seeds.push_back(a);
      mask(cv::Rect(a.x, a.y, kSize, kSize)).setTo(1);
    }
    if (seeds.empty()) continue;
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    for (int label = 1; label < count; ++label) {
      const int x = stats.at<int>(label, cv::CC_STAT_LEFT), y = stats.at<int>(label, cv::CC_STAT_TOP);
      const int w = stats.at<int>(label, cv::CC_STAT_WIDTH), h = stats.at<int>(label, cv::CC_STAT_HEIGHT);
      // The bounding box may take in pixels that no seed covered, as in an L-shaped area, so the
      // full rectangle has to be compared again.
      const cv::Rect region_a(x, y, w, h), region_b(x + dx, y + dy, w, h);
      const cv::Rect image(0, 0, W, H);
      if ((region_b & image) == region_b && regions_equal(rgb, region_a, region_b)) {
        results.push_back({Box{x, y, x + w, y + h}, Box{x + dx, y + dy, x + dx + w, y + dy + h}});
        continue;
      }
      // When the rectangle does not match, each seed of this area is reported alone; blocks_equal
      // has already confirmed it. A seed's corner pixel is always painted, so its label tells the
      // area.
      for (const Anchor& s : seeds) {
        if (labels.at<int>(s.y, s.x) != label) continue;
        results.push_back({Box{s.x, s.y, s.x + kSize, s.y + kSize},
                           Box{s.x + dx, s.y + dy, s.x + dx + kSize, s.y + dy + kSize}});
      }
    }
  }
  return results;
}

}  // namespace korvel::matching
