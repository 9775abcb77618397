#pragma once
// Cross-channel texture check: do two dark, multi-channel pictures show the
// same local texture in different colour channels (for instance one micrograph
// shown in green and the same recoloured into red)? Square tiles of the first
// picture's dominant channel are searched for in the second picture's dominant
// channel by normalised template matching and confirmed by a unique peak,
// gradient correlation and a 3 x 3 block check.
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/matching/preparation_cache.hpp"
#include "korvel/models.hpp"

namespace korvel::matching {

// One confirmed tile; boxes in the pixels of the respective input picture.
struct TextureRegistration {
  int channel_a = 0;           // dominant channel of `a`: 0 red, 1 green, 2 blue
  int channel_b = 0;           // dominant channel of `b`, never equal to channel_a
  double correlation = 0.0;    // normalised correlation of the tile at its peak
  double gradient = 0.0;       // smaller of the horizontal and vertical gradient correlations
  int tiles = 0;               // good blocks of the 3 x 3 block check (6 to 9)
  double peak_margin = 0.0;    // peak minus the best score outside the exclusion square
  double coverage = 0.0;       // smaller share of a work plane that the tile covers
  Box box_a;
  Box box_b;
  friend bool operator==(const TextureRegistration&, const TextureRegistration&) = default;
};

// The best confirmed tile of `a` found in `b` (8-bit RGB pictures of any size),
// or nothing. Tiles are cut from `a` and searched for in `b`.
struct ChannelMemos;
std::optional<TextureRegistration> verify_channel_texture(const cv::Mat& a, const cv::Mat& b,
                                                          ChannelMemos* memos = nullptr);

namespace channel_texture {

// A picture reduced to its texture signal at work size (longer side <= 320).
struct TexturePreparation {
  cv::Mat plane;   // CV_32FC1: the dominant channel, smoothed (values 0..255)
  cv::Mat valid;   // CV_8UC1 0/1: usable work pixels
  int channel = 0; // dominant channel: 0 red, 1 green, 2 blue
  double scale = 1.0;  // work pixels per input pixel
};
using TexturePreparationPtr = std::shared_ptr<const std::optional<TexturePreparation>>;

// The preparation of a dark picture of at least 120 x 120 pixels, or nothing;
// memoised by content in the session's memos when given. Shared and read-only.
TexturePreparationPtr _prepare(const cv::Mat& rgb, ChannelMemos* memos = nullptr);
inline constexpr std::size_t PREPARATION_MEMO_BYTES = 16777216;
std::size_t preparation_cost(const std::optional<TexturePreparation>& value);

// Pearson correlation of two equally sized arrays; 0.0 when either population
// standard deviation is below 0.05, and when the element counts differ.
double _corr(const cv::Mat& a, const cv::Mat& b);

// Tile side for a work plane of this size: max(64, round(0.42 * min side)).
int _tile_side(int height, int width);
// Distinct tile starts along an axis of `extent` pixels, ascending.
std::vector<int> _tile_starts(int extent, int side);

// Share of usable pixels (0/1 mask `valid`) under every side x side position,
// CV_32F of (rows - side + 1) x (cols - side + 1), each window's count divided
// by side x side.
cv::Mat _support_share(const cv::Mat& valid, int side);

}  // namespace channel_texture

}  // namespace korvel::matching
