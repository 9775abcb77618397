// One verification of two 1-megapixel images that share a copied region,
// with the feature banks computed afresh (cold) and taken from the cache (warm).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/matching/geometry_internal.hpp"

namespace {

namespace g = korvel::matching::geometry;
using korvel::matching::Mode;

cv::Mat make_texture(std::uint64_t seed, int height, int width) {
  cv::RNG rng(seed);
  cv::Mat image(height, width, CV_8U, cv::Scalar(128));
  const int shapes = height * width / 900;
  for (int i = 0; i < shapes; ++i) {
    const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Scalar colour(rng.uniform(0, 256));
    if (rng.uniform(0, 2) == 0) {
      cv::circle(image, centre, rng.uniform(2, 16), colour, cv::FILLED, cv::LINE_AA);
    } else {
      const cv::Point end(centre.x + rng.uniform(-30, 30), centre.y + rng.uniform(-30, 30));
      cv::line(image, centre, end, colour, rng.uniform(1, 4), cv::LINE_AA);
    }
  }
  cv::GaussianBlur(image, image, cv::Size(0, 0), 1.0);
  return image;
}

struct Pair {
  cv::Mat a, b, mask_a, mask_b;
};

const Pair& megapixel_pair() {
  static const Pair pair = [] {
    Pair p;
    p.a = make_texture(1, 1000, 1000);
    p.b = make_texture(2, 1000, 1000);
    p.a(cv::Rect(100, 150, 400, 400)).copyTo(p.b(cv::Rect(480, 420, 400, 400)));
    p.mask_a = cv::Mat(p.a.size(), CV_8U, cv::Scalar(255));
    p.mask_b = cv::Mat(p.b.size(), CV_8U, cv::Scalar(255));
    return p;
  }();
  return pair;
}

void BM_VerifyGeometryCold(benchmark::State& state) {
  const Pair& pair = megapixel_pair();
  // Without a cache of its own every call detects both images' features.
  for (auto _ : state) {
    auto results = korvel::matching::verify_geometry(pair.a, pair.b, pair.mask_a, pair.mask_b, Mode::kAccuracy);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_VerifyGeometryCold)->Unit(benchmark::kMillisecond);

void BM_VerifyGeometryWarm(benchmark::State& state) {
  const Pair& pair = megapixel_pair();
  // The planes and banks made once, as a scan makes them once per image.
  g::BankCache banks;
  const auto plane_a = korvel::matching::geometry_plane(pair.a, pair.mask_a);
  const auto plane_b = korvel::matching::geometry_plane(pair.b, pair.mask_b);
  korvel::matching::verify_geometry(*plane_a, *plane_b, Mode::kAccuracy, banks);
  for (auto _ : state) {
    auto results = korvel::matching::verify_geometry(*plane_a, *plane_b, Mode::kAccuracy, banks);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_VerifyGeometryWarm)->Unit(benchmark::kMillisecond);

}  // namespace
