// find_micro_copies on a 2-megapixel figure with one copied patch.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "korvel/matching/micro.hpp"

static void BM_FindMicroCopies(benchmark::State& state) {
  cv::Mat rgb(1200, 1700, CV_8UC3);
  // The upper bound is exclusive, so the channels hold 70 to 180; the fixed seed repeats the same
  // noise.
  cv::RNG(7).fill(rgb, cv::RNG::UNIFORM, cv::Scalar::all(70), cv::Scalar::all(181));
  // The copy lies 800 pixels right and 600 down, clear of its source.
  rgb(cv::Rect(100, 100, 60, 60)).copyTo(rgb(cv::Rect(900, 700, 60, 60)));
  const cv::Mat valid = cv::Mat::ones(rgb.size(), CV_8U);
  for (auto _ : state) benchmark::DoNotOptimize(korvel::matching::find_micro_copies(rgb, valid));
}
BENCHMARK(BM_FindMicroCopies)->Unit(benchmark::kMillisecond);
