// The exact descriptor search against OpenCV's brute-force matcher, side by side:
// 1,800 x 1,800 SIFT descriptors of two generated textures (k = 2) and 1,800 x 1,800
// binary descriptors of AKAZE's width (61 bytes, k = 2), on every path this CPU runs;
// the SIFT rows also as the bytes a scan's feature banks keep.
// OpenCV runs on one thread, as it does during a scan ("OpenCvThreads" shows its
// default pool for reference). Every run first checks that both give the same lists.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <stdexcept>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/matching/descriptor_search.hpp"
#include "korvel/matching/descriptor_search_internal.hpp"

namespace {

using korvel::matching::SearchPath;
using Lists = std::vector<std::vector<cv::DMatch>>;

constexpr int COUNT = 1800;

cv::Mat texture(std::uint64_t seed) {
  cv::RNG rng(seed);
  cv::Mat image(900, 900, CV_8U, cv::Scalar(128));
  for (int i = 0; i < 1400; ++i) {
    const cv::Point centre(rng.uniform(0, image.cols), rng.uniform(0, image.rows));
    cv::circle(image, centre, rng.uniform(2, 14), cv::Scalar(rng.uniform(0, 256)), cv::FILLED, cv::LINE_AA);
  }
  cv::GaussianBlur(image, image, cv::Size(0, 0), 1.0);
  return image;
}

cv::Mat sift_descriptors(std::uint64_t seed) {
  std::vector<cv::KeyPoint> points;
  cv::Mat descriptors;
  cv::SIFT::create(COUNT)->detectAndCompute(texture(seed), cv::noArray(), points, descriptors);
  if (descriptors.rows < COUNT) throw std::runtime_error("too few SIFT keypoints for the benchmark");
  return descriptors.rowRange(0, COUNT).clone();
}

cv::Mat binary_descriptors(std::uint64_t seed) {
  cv::Mat d(COUNT, 61, CV_8U);
  cv::RNG(seed).fill(d, cv::RNG::UNIFORM, 0, 256);
  return d;
}

struct Inputs {
  cv::Mat query, train;
  int norm;
};

const Inputs& sift() {
  static const Inputs inputs{sift_descriptors(1), sift_descriptors(2), cv::NORM_L2};
  return inputs;
}
// The same SIFT rows kept as bytes, as the feature banks of a scan hold them.
const Inputs& sift_bytes() {
  static const Inputs inputs{korvel::matching::compact_descriptors(sift().query),
                             korvel::matching::compact_descriptors(sift().train), cv::NORM_L2};
  return inputs;
}
const Inputs& binary() {
  static const Inputs inputs{binary_descriptors(3), binary_descriptors(4), cv::NORM_HAMMING};
  return inputs;
}

Lists opencv(const Inputs& in) {
  cv::BFMatcher matcher(in.norm, false);
  Lists lists;
  matcher.knnMatch(in.query, in.train, lists, 2);
  return lists;
}

bool same(const Lists& a, const Lists& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t q = 0; q < a.size(); ++q) {
    if (a[q].size() != b[q].size()) return false;
    for (std::size_t i = 0; i < a[q].size(); ++i)
      if (a[q][i].trainIdx != b[q][i].trainIdx ||
          std::bit_cast<std::uint32_t>(a[q][i].distance) != std::bit_cast<std::uint32_t>(b[q][i].distance))
        return false;
  }
  return true;
}

// `reference`: the inputs OpenCV's lists are taken from (the floats of byte rows).
void run_kernel(benchmark::State& state, const Inputs& in, const Inputs& reference) {
  const auto path = static_cast<SearchPath>(state.range(0));
  if (!korvel::matching::descriptor_search::cpu_supports(path)) {
    state.SkipWithError("this CPU cannot run this path");
    return;
  }
  cv::setNumThreads(1);
  korvel::matching::force_search_path(path);
  const long before = korvel::matching::descriptor_search::kernel_searches();
  if (!same(korvel::matching::knn_match(in.query, in.train, 2, in.norm), opencv(reference)) ||
      korvel::matching::descriptor_search::kernel_searches() != before + 1) {
    state.SkipWithError("the search differs from OpenCV's matcher");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(korvel::matching::knn_match(in.query, in.train, 2, in.norm));
  korvel::matching::force_search_path(std::nullopt);
  state.SetLabel(std::string(korvel::matching::search_path_name(path)));
  state.counters["distances/s"] =
      benchmark::Counter(double(in.query.rows) * in.train.rows, benchmark::Counter::kIsIterationInvariantRate);
}

void run_opencv(benchmark::State& state, const Inputs& in, int threads) {
  const int saved = cv::getNumThreads();
  cv::setNumThreads(threads);
  for (auto _ : state) benchmark::DoNotOptimize(opencv(in));
  state.SetLabel("threads " + std::to_string(cv::getNumThreads()));
  cv::setNumThreads(saved);
  state.counters["distances/s"] =
      benchmark::Counter(double(in.query.rows) * in.train.rows, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SiftKernel(benchmark::State& state) { run_kernel(state, sift(), sift()); }
void BM_SiftBytesKernel(benchmark::State& state) { run_kernel(state, sift_bytes(), sift()); }
void BM_SiftOpenCv(benchmark::State& state) { run_opencv(state, sift(), 1); }
void BM_SiftOpenCvThreads(benchmark::State& state) { run_opencv(state, sift(), -1); }
void BM_BinaryKernel(benchmark::State& state) { run_kernel(state, binary(), binary()); }
void BM_BinaryOpenCv(benchmark::State& state) { run_opencv(state, binary(), 1); }

const std::vector<std::int64_t> PATHS = {static_cast<std::int64_t>(SearchPath::Portable),
                                         static_cast<std::int64_t>(SearchPath::Avx2),
                                         static_cast<std::int64_t>(SearchPath::Avx512Vnni)};

BENCHMARK(BM_SiftOpenCv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiftKernel)->ArgsProduct({PATHS})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiftBytesKernel)->ArgsProduct({PATHS})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiftOpenCvThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinaryOpenCv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryKernel)->ArgsProduct({PATHS})->Unit(benchmark::kMillisecond);

}  // namespace
