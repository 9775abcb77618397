// Dense confirmation of a 768 x 768 RGB pair in which B is A shifted by a few
// pixels, once with 8-bit inputs and once with real-valued ones, and the
// preparation of the aligned pair on its own.
#include <benchmark/benchmark.h>

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/matching/dense_internal.hpp"

namespace {

using korvel::Box;
using korvel::matching::Mode;
using korvel::matching::GeometryResult;

cv::Mat make_texture(cv::Size size, std::uint64_t seed) {
  cv::RNG rng(seed);
  cv::Mat image(size, CV_8UC3);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 2.5);
  // One disc per 2000 pixels, so the 774 x 772 scene gets 298. They are drawn after the blur and
  // keep hard edges over the smooth noise.
  for (int i = 0; i < size.area() / 2000; ++i) {
    const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    cv::circle(image, centre, rng.uniform(4, 20), colour, cv::FILLED);
  }
  return image;
}

struct Pair {
  cv::Mat a, b, mask_a, mask_b;
  GeometryResult geometry;
};

// Built on the first call and then shared read-only, so no benchmark times the generation and the
// fixed seed gives each one the same pixels.
const Pair& shifted_pair() {
  static const Pair pair = [] {
    constexpr int side = 768;
    constexpr int dx = 6;
    constexpr int dy = 4;
    // The scene is larger by the shift, 774 x 772, so that B's window, which starts at (6, 4),
    // still fits inside it.
    const cv::Mat scene = make_texture(cv::Size(side + dx, side + dy), 11);
    Pair p;
    // Cloning gives each crop its own continuous buffer instead of a view that keeps the wider row
    // stride of the scene.
    p.a = scene(cv::Rect(0, 0, side, side)).clone();
    p.b = scene(cv::Rect(dx, dy, side, side)).clone();
    p.mask_a = cv::Mat::ones(p.a.size(), CV_8UC1);
    p.mask_b = cv::Mat::ones(p.b.size(), CV_8UC1);
    GeometryResult& g = p.geometry;
    // A at (x, y) is B at (x - dx, y - dy).
    g.model = "affine";
    // Pixel (6, 4) of A lands on (0, 0) of B; the second matrix is the exact inverse and must
    // change together with the first.
    g.matrix_ab = {{{1, 0, -dx}, {0, 1, -dy}, {0, 0, 1}}};
    g.matrix_ba = {{{1, 0, dx}, {0, 1, dy}, {0, 0, 1}}};
    // Read as corners, both boxes span the same 762 x 764 overlap, each in its own image's
    // coordinates.
    g.box_a = Box{dx, dy, side, side};
    g.box_b = Box{0, 0, side - dx, side - dy};
    // These scores are set by hand, as no geometry search runs here.
    g.inlier_count = 200;
    g.inlier_ratio = 0.9;
    g.coverage = 0.8;
    g.dispersion = 9;
    g.median_error = 0.5;
    g.cycle_error = 0.5;
    return p;
  }();
  return pair;
}

void BM_ConfirmDense8Bit(benchmark::State& state) {
  const Pair& pair = shifted_pair();
  std::string reason;
  for (auto _ : state) {
    auto evidence = korvel::matching::confirm_dense(pair.a, pair.b, pair.geometry, pair.mask_a, pair.mask_b,
                                                    Mode::kAccuracy);
    benchmark::DoNotOptimize(evidence);
    // Kept from the last iteration, so the label tells which outcome was timed.
    reason = evidence.reason;
  }
  state.SetLabel(reason);
}
BENCHMARK(BM_ConfirmDense8Bit)->Unit(benchmark::kMillisecond);

void BM_ConfirmDenseFloat(benchmark::State& state) {
  const Pair& pair = shifted_pair();
  cv::Mat a, b;
  // Converted without scaling and before the timed loop: the values stay 0 to 255 and only the
  // depth changes.
  pair.a.convertTo(a, CV_32F);
  pair.b.convertTo(b, CV_32F);
  for (auto _ : state) {
    auto evidence = korvel::matching::confirm_dense(a, b, pair.geometry, pair.mask_a, pair.mask_b, Mode::kAccuracy);
    benchmark::DoNotOptimize(evidence);
  }
}
BENCHMARK(BM_ConfirmDenseFloat)->Unit(benchmark::kMillisecond);

// The aligned pair alone (input checks, 8-bit inputs, warps, joint support).
void BM_DensePrepare8Bit(benchmark::State& state) {
  const Pair& pair = shifted_pair();
  for (auto _ : state) {
    // Takes the same inputs as BM_ConfirmDense8Bit, so the two times can be compared directly.
    auto prepared =
        korvel::matching::dense::_prepare(pair.a, pair.b, pair.geometry, pair.mask_a, pair.mask_b, Mode::kAccuracy);
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_DensePrepare8Bit)->Unit(benchmark::kMillisecond);

}  // namespace
