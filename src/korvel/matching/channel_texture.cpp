/*
 * Looks for one patch of texture that two pictures show in different colour channels. Each picture
 * is first reduced to a small, lightly blurred plane of its dominant channel plus a mask of usable
 * pixels; these preparations go through the caller's memos when given. Tiles of the first plane
 * are then slid over the second, and a match must pass a chain of tests on score, uniqueness,
 * gradients and blocks. The tile with the highest correlation wins, and its boxes are returned in
 * the coordinates of the input pictures. An empty result means that a picture was unsuitable or
 * that no tile passed.
 */
#include "korvel/matching/channel_texture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>

#include <opencv2/imgproc.hpp>

#include "korvel/features/pixels.hpp"
#include "korvel/matching/masks.hpp"
#include "korvel/matching/session_caches.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel::matching {

namespace channel_texture {
namespace {

// kMinSide applies to the input picture, kWorkSide to the longer side after shrinking. Tile sizes
// and line lengths further down are in work pixels.
constexpr int kMinSide = 120;
constexpr double kMaxMedian = 45.0;
constexpr double kWorkSide = 320.0;
constexpr std::uint8_t kBrightInk = 180;
constexpr double kMinUsableShare = 0.3;

int rounded(double value) { return static_cast<int>(util::round_half_even(value)); }

// Mean and population standard deviation of all elements, two-pass in double.
std::pair<double, double> mean_and_stddev(const cv::Mat& m) {
  // reshape to a single row needs continuous memory, which a crop of a larger matrix does not
  // have; its clone does.
  const cv::Mat plain = m.isContinuous() ? m : m.clone();
  cv::Mat values;
  plain.reshape(1, 1).convertTo(values, CV_64F);
  const double* v = values.ptr<double>(0);
  const std::size_t n = values.total();
  if (n == 0) return {0.0, 0.0};
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += v[i];
  mean /= static_cast<double>(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += (v[i] - mean) * (v[i] - mean);
  return {mean, std::sqrt(sum / static_cast<double>(n))};
}

double stddev(const cv::Mat& m) { return mean_and_stddev(m).second; }

// Empty when the picture is too small, too bright in the median, too elongated or has too little
// usable area. The size and median tests come first, before any resampling.
std::optional<TexturePreparation> compute_preparation(const cv::Mat& rgb, ChannelMemos* memos) {
  const int height = rgb.rows;
  const int width = rgb.cols;
  if (std::min(height, width) < kMinSide) return std::nullopt;
  if (cached_median(rgb, memos ? &memos->medians : nullptr) > kMaxMedian) return std::nullopt;

  // Pictures are only shrunk: 640 x 480 gets scale 0.5 and becomes 320 x 240, while 200 x 150
  // stays as it is. The scale is kept in the result so that boxes can be mapped back.
  const double scale = std::min(1.0, kWorkSide / static_cast<double>(std::max(height, width)));
  const int ws = rounded(width * scale);
  const int hs = rounded(height * scale);
  // A very elongated picture can round a work side to 0: nothing to compare.
  if (ws < 1 || hs < 1) return std::nullopt;
  cv::Mat small;
  cv::resize(rgb, small, cv::Size(ws, hs), 0, 0, cv::INTER_AREA);

  cv::Mat valid = masks::_perimeter(cv::Size(ws, hs));

  // Long bright straight lines (rules, axes, frames) are not texture.
  const cv::Mat ink = (features::channel_max(small) > kBrightInk) & 1;
  // Each element's length follows the side along it.
  const cv::Mat widened = masks::_long_line_zone(ink, std::max(25, ws / 4), std::max(25, hs / 4));
  valid.setTo(0, widened != 0);
  // The mean of the mask is read as a share, which needs a mask of 0 and 1; a mask of 0 and 255
  // would pass this test almost regardless.
  if (cv::mean(valid)[0] < kMinUsableShare) return std::nullopt;

  // Dominant channel: the largest total excess over the pixel's dimmest channel.
  const cv::Mat dimmest = features::channel_min(small);
  // A pixel of (90, 20, 30) adds 70, 0 and 10, and a grey one adds nothing, so brightness alone
  // does not favour a channel.
  std::array<std::int64_t, 3> totals{};
  for (int y = 0; y < hs; ++y) {
    const cv::Vec3b* px = small.ptr<cv::Vec3b>(y);
    const std::uint8_t* low = dimmest.ptr<std::uint8_t>(y);
    const std::uint8_t* ok = valid.ptr<std::uint8_t>(y);
    for (int x = 0; x < ws; ++x) {
      if (!ok[x]) continue;
      for (int c = 0; c < 3; ++c) totals[c] += px[x][c] - low[x];
    }
  }
  // The strict comparison gives ties to the lower index; a wholly grey picture ends with channel
  // 0.
  int channel = 0;
  for (int c = 1; c < 3; ++c)
    if (totals[c] > totals[channel]) channel = c;

  cv::Mat channel8;
  cv::extractChannel(small, channel8, channel);
  const auto [text_like, border_like] = masks::_annotation_components(channel8, valid);
  (void)border_like;
  // Runs after the channel is chosen, because the text is searched for in that channel. It changes
  // only the mask: the plane keeps its values there, so users of the plane must consult the mask.
  valid.setTo(0, text_like != 0);

  cv::Mat raw;
  // Float keeps the fractions that the blur produces; in 8 bits, faint texture would be rounded
  // away.
  channel8.convertTo(raw, CV_32F);
  cv::Mat plane;
  cv::GaussianBlur(raw, plane, cv::Size(3, 3), 1.0, 1.0);
  return TexturePreparation{plane, valid, channel, scale};
}

// Population standard deviation below this makes a correlation meaningless.
constexpr double kMinCorrSpread = 0.05;

}  // namespace

// Cost of one cached preparation. A refusal costs just a value; a full one adds up the record,
// both matrices and the two scalars, channel and scale. A new field in the preparation needs its
// share here.
std::size_t preparation_cost(const std::optional<TexturePreparation>& value) {
  using namespace preparation_cache;
  if (!value) return kValueCost;
  return kRecordCost + _size(value->plane) + _size(value->valid) + kValueCost + kValueCost;
}

// The pointer leads to an optional, so a refusal is a result that can be shared like any other.
// Callers therefore test the optional behind the pointer.
TexturePreparationPtr _prepare(const cv::Mat& rgb, ChannelMemos* memos) {
  if (!memos) return std::make_shared<const std::optional<TexturePreparation>>(compute_preparation(rgb, nullptr));
  return memos->texture_preparations(rgb, {}, [&] { return compute_preparation(rgb, memos); });
}

// Pearson correlation over all elements, in double. Only the element counts must agree, not the
// shapes. Mismatched, empty or nearly flat input gives 0, which fails the thresholds of the caller
// below.
double _corr(const cv::Mat& a, const cv::Mat& b) {
  if (a.total() * a.channels() != b.total() * b.channels() || a.total() == 0) return 0.0;
  const cv::Mat pa = a.isContinuous() ? a : a.clone();
  const cv::Mat pb = b.isContinuous() ? b : b.clone();
  cv::Mat va, vb;
  pa.reshape(1, 1).convertTo(va, CV_64F);
  pb.reshape(1, 1).convertTo(vb, CV_64F);
  const auto [mean_a, sd_a] = mean_and_stddev(va);
  const auto [mean_b, sd_b] = mean_and_stddev(vb);
  // Dividing by a tiny deviation would turn rounding noise into a high correlation.
  if (std::min(sd_a, sd_b) < kMinCorrSpread) return 0.0;
  const double* x = va.ptr<double>(0);
  const double* y = vb.ptr<double>(0);
  const std::size_t n = va.total();
  double cov = 0.0;
  for (std::size_t i = 0; i < n; ++i) cov += (x[i] - mean_a) * (y[i] - mean_b);
  cov /= static_cast<double>(n);
  return cov / (sd_a * sd_b);
}

// 42 % of the shorter side, at least 64: a 320 x 240 plane gets 101. The minimum can exceed a
// narrow plane, so the caller has to check the fit.
int _tile_side(int height, int width) {
  return std::max(64, rounded(0.42 * std::min(height, width)));
}

// Places tiles at 18, 50 and 82 % of the free span: extent 320 with side 101 gives 39, 110 and
// 180. The set merges equal starts, so a span of 0 yields just 0. The extent must not be below the
// side, or the starts turn negative.
std::vector<int> _tile_starts(int extent, int side) {
  std::set<int> starts;
  for (double f : {0.18, 0.5, 0.82}) starts.insert(rounded((extent - side) * f));
  return {starts.begin(), starts.end()};
}

// Each output value is the valid share of the window whose top left corner lies there. The map has
// the size of a matchTemplate score map for the same tile, so it can mask those scores directly.
cv::Mat _support_share(const cv::Mat& valid, int side) {
  cv::Mat valid_float;
  valid.convertTo(valid_float, CV_32F);
  cv::Mat share;
  cv::matchTemplate(valid_float, cv::Mat::ones(side, side, CV_32F), share, cv::TM_CCORR);
  // Divided element by element: Mat /= n multiplies by a rounded 1 / n, which puts
  // an exact 97 % (6208 of 80 x 80) below the 0.97 gate.
  const float pixels = static_cast<float>(side) * static_cast<float>(side);
  share.forEach<float>([pixels](float& value, const int*) { value /= pixels; });
  return share;
}

}  // namespace channel_texture

namespace {

constexpr double kMinShare = 0.97;
constexpr double kMinPatchSpread = 1.25;
constexpr double kMinDetailSpread = 0.65;
constexpr double kMinPeak = 0.91;
constexpr double kMinMargin = 0.07;
constexpr double kMinGradient = 0.8;
constexpr double kMinBlockCorr = 0.9;
constexpr int kMinGoodBlocks = 6;

// Dividing by the work scale undoes the shrinking: 39 at scale 0.5 becomes 78.
Box scaled_box(int x1, int y1, int x2, int y2, double scale) {
  auto back = [scale](int v) { return static_cast<int>(util::round_half_even(v / scale)); };
  return Box{back(x1), back(y1), back(x2), back(y2)};
}

}  // namespace

std::optional<TextureRegistration> verify_channel_texture(const cv::Mat& a, const cv::Mat& b, ChannelMemos* memos) {
  using channel_texture::_corr;
  const auto pa = channel_texture::_prepare(a, memos);
  const auto pb = channel_texture::_prepare(b, memos);
  if (!*pa || !*pb) return std::nullopt;
  const channel_texture::TexturePreparation& prep_a = **pa;
  const channel_texture::TexturePreparation& prep_b = **pb;
  // Equal dominant channels end the search, however similar the textures are.
  if (prep_a.channel == prep_b.channel) return std::nullopt;

  const cv::Mat& x = prep_a.plane;
  const cv::Mat& y = prep_b.plane;
  const int ah = x.rows, aw = x.cols, bh = y.rows, bw = y.cols;
  const double rw = static_cast<double>(aw) / bw;
  const double rh = static_cast<double>(ah) / bh;
  // Tiles are compared without rescaling, so the planes must be close in size: widths of 320 and
  // 280 give 1.14 and pass.
  if (!(0.85 < rw && rw < 1.18 && 0.85 < rh && rh < 1.18)) return std::nullopt;

  const int side = channel_texture::_tile_side(ah, aw);
  // The side follows the first plane, and the second may be smaller. There the tile must be
  // strictly smaller, so that it can move in both directions.
  if (side >= std::min(bh, bw) || side > std::min(ah, aw)) return std::nullopt;
  const double tile_pixels = static_cast<double>(side) * side;

  // Depends only on the second picture and the tile side, so one map serves all tiles.
  const cv::Mat unsupported = channel_texture::_support_share(prep_b.valid, side) < kMinShare;

  std::optional<TextureRegistration> best;
  for (int top : channel_texture::_tile_starts(ah, side)) {
    for (int left : channel_texture::_tile_starts(aw, side)) {
      const cv::Rect tile(left, top, side, side);
      if (cv::mean(prep_a.valid(tile))[0] < kMinShare) continue;
      // Own copy: filters must not read the plane around the tile.
      const cv::Mat patch = x(tile).clone();
      if (channel_texture::stddev(patch) < kMinPatchSpread) continue;
      cv::Mat blurred;
      cv::GaussianBlur(patch, blurred, cv::Size(0, 0), 3.0);
      // A smooth shading passes the spread test above but nearly vanishes once its own blur is
      // subtracted; only fine detail survives.
      if (channel_texture::stddev(patch - blurred) < kMinDetailSpread) continue;

      cv::Mat scores;
      cv::matchTemplate(y, patch, scores, cv::TM_CCOEFF_NORMED);
      // -1 is the lowest normalised score, so a position with too few valid pixels cannot win. If
      // none is supported, the peak is -1 and the tile drops out.
      scores.setTo(-1.0f, unsupported);
      double peak = 0.0;
      cv::Point loc;
      cv::minMaxLoc(scores, nullptr, &peak, nullptr, &loc);
      if (peak < kMinPeak) continue;

      const int radius = std::max(8, side / 6);
      // Blanks the surroundings of the peak to find the best score elsewhere. A repeating pattern
      // scores almost as high one period away, so its margin is too small to fix a position.
      cv::Mat outside = scores.clone();
      const int r0 = std::max(0, loc.y - radius), r1 = std::min(scores.rows - 1, loc.y + radius);
      const int c0 = std::max(0, loc.x - radius), c1 = std::min(scores.cols - 1, loc.x + radius);
      outside(cv::Rect(c0, r0, c1 - c0 + 1, r1 - r0 + 1)).setTo(-1.0f);
      double outside_peak = 0.0;
      cv::minMaxLoc(outside, nullptr, &outside_peak);
      const double margin = peak - outside_peak;
      if (margin < kMinMargin) continue;

      const cv::Mat q = y(cv::Rect(loc.x, loc.y, side, side)).clone();
      cv::Mat pdx, pdy, qdx, qdy;
      cv::Sobel(patch, pdx, CV_32F, 1, 0);
      cv::Sobel(q, qdx, CV_32F, 1, 0);
      cv::Sobel(patch, pdy, CV_32F, 0, 1);
      cv::Sobel(q, qdy, CV_32F, 0, 1);
      // The weaker direction decides. Stripes running along one axis leave the other derivative
      // flat, for which _corr returns 0.
      const double gradient = std::min(_corr(pdx, qdx), _corr(pdy, qdy));
      if (gradient < kMinGradient) continue;

      int good = 0;
      std::array<bool, 3> rows_seen{}, cols_seen{};
      for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
          // Multiplying before dividing makes the blocks cover the tile fully: side 101 is cut at
          // 0, 33, 67 and 101.
          const int y0 = row * side / 3, y1 = (row + 1) * side / 3;
          const int x0 = col * side / 3, x1 = (col + 1) * side / 3;
          const cv::Rect block(x0, y0, x1 - x0, y1 - y0);
          if (_corr(patch(block), q(block)) >= kMinBlockCorr) {
            ++good;
            rows_seen[row] = true;
            cols_seen[col] = true;
          }
        }
      }
      // Six good blocks could be two full rows with the third failing; requiring each row and
      // column rejects such a partial match.
      const bool spread = std::all_of(rows_seen.begin(), rows_seen.end(), [](bool v) { return v; }) &&
                          std::all_of(cols_seen.begin(), cols_seen.end(), [](bool v) { return v; });
      if (good < kMinGoodBlocks || !spread) continue;

      TextureRegistration record;
      record.channel_a = prep_a.channel;
      record.channel_b = prep_b.channel;
      record.correlation = peak;
      record.gradient = gradient;
      // The number of agreeing blocks in this one tile, 6 to 9, not a number of tiles.
      record.tiles = good;
      record.peak_margin = margin;
      // The smaller of the tile's shares in the two planes: side 101 in 320 x 240 is about 0.13.
      record.coverage = std::min(tile_pixels / (static_cast<double>(aw) * ah),
                                 tile_pixels / (static_cast<double>(bw) * bh));
      record.box_a = scaled_box(left, top, left + side, top + side, prep_a.scale);
      record.box_b = scaled_box(loc.x, loc.y, loc.x + side, loc.y + side, prep_b.scale);
      // On equal correlation the earlier tile stays, in order from top to bottom and left to
      // right.
      if (!best || record.correlation > best->correlation) best = record;
    }
  }
  return best;
}

}  // namespace korvel::matching
