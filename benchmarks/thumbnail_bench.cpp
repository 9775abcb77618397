// Thumbnails of large originals: every overview cell and report picture shrinks
// a whole decoded original, up to the intake's 120-megapixel limit.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "korvel/visualization/drawing.hpp"

namespace {

cv::Mat noise(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(12345);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// Original of (width, height) into an overview cell of two originals.
void BM_ThumbnailIntoOverviewCell(benchmark::State& state) {
  const cv::Mat image = noise(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(korvel::visualization::thumbnail(image, {946, 770}));
  state.SetItemsProcessed(state.iterations() * image.total());
}
BENCHMARK(BM_ThumbnailIntoOverviewCell)->Args({2000, 1500})->Args({6000, 4000})->Args({12000, 10000})->Unit(benchmark::kMillisecond);

}  // namespace
