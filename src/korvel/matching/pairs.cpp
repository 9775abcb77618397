// Point pairs as fractions of the two shown units.
#include "korvel/matching/pairs.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "korvel/input/loader.hpp"

namespace korvel::matching {

namespace pairs {

Frame frame(const ImageItem& original, const ImageItem& result) {
  // Regions of a verified unit and of a unit cut from it share the top-level
  // image's coordinates; a whole image sits at the origin.
  const Box origin = original.region() ? *original.region() : Box{};
  if (result.region()) {
    const Box& r = *result.region();
    return Frame{double(r.x1 - origin.x1), double(r.y1 - origin.y1), double(r.x2 - r.x1), double(r.y2 - r.y1)};
  }
  const cv::Mat pixels = input::open_image(result);
  return Frame{0.0, 0.0, double(pixels.cols), double(pixels.rows)};
}

}  // namespace pairs

std::vector<PointPair> normalize_pairs(std::span<const PointPair> point_pairs, const ImageItem& original_a,
                                       const ImageItem& original_b, const ImageItem& result_a,
                                       const ImageItem& result_b) {
  const pairs::Frame fa = pairs::frame(original_a, result_a);
  const pairs::Frame fb = pairs::frame(original_b, result_b);
  if (std::min({fa.width, fa.height, fb.width, fb.height}) <= 0) return {};
  const auto inside = [](double v) { return std::isfinite(v) && v >= 0.0 && v < 1.0; };
  std::vector<PointPair> kept;
  for (const PointPair& p : point_pairs) {
    const PointPair n{(p[0] - fa.x) / fa.width, (p[1] - fa.y) / fa.height, (p[2] - fb.x) / fb.width,
                      (p[3] - fb.y) / fb.height};
    if (!std::all_of(n.begin(), n.end(), inside)) continue;
    kept.push_back(n);
    if (kept.size() == pairs::kMaxPairs) break;
  }
  return kept;
}

}  // namespace korvel::matching
