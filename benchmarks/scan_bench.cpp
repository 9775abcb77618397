// One complete scan of generated multi-panel figures of about one megapixel
// each (3 x 2 textured panels between white gutters), some panels reused
// across figures shifted, turned or mirrored, as a paper's figures would be.
// Each iteration scans the same figures with one worker and with one worker
// per hardware thread and reports both wall times side by side, their ratio
// and the process's peak resident memory; it fails if the two scans differ.
// Slow on purpose (every admissible pair is verified, the one-worker scan of
// 24 figures takes many minutes): run it by hand, e.g.
//   build/release/benchmarks/scan_bench --benchmark_filter=/4
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/matching/engine_internal.hpp"
#include "korvel/models.hpp"
#include "korvel/util/json_writer.hpp"
#include "korvel/util/parallel.hpp"

namespace {

constexpr int kPanelWidth = 380;
constexpr int kPanelHeight = 400;
constexpr int kGutter = 12;

cv::Mat texture(cv::Size size, std::uint64_t seed) {
  cv::RNG rng(seed);
  cv::Mat image(size, CV_8UC3);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
  for (int i = 0; i < 90; ++i) {
    const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const cv::Size axes(rng.uniform(3, size.width / 8), rng.uniform(3, size.height / 8));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    cv::ellipse(image, centre, axes, rng.uniform(0, 180), 0, 360, colour, cv::FILLED, cv::LINE_8);
  }
  return image;
}

// Figure k: six panels; every fourth figure reuses a panel of the figure
// before it (shifted, turned by 90 degrees or mirrored).
cv::Mat figure(int k) {
  const int width = kGutter * 4 + kPanelWidth * 3, height = kGutter * 3 + kPanelHeight * 2;
  cv::Mat rgb(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int p = 0; p < 6; ++p) {
    // Panels are cut from slightly larger textures, so a later figure can reuse
    // a neighbouring window of the same texture.
    cv::Mat panel = texture({kPanelWidth + 20, kPanelHeight + 20}, std::uint64_t(1000 * k + p + 1))(
                        cv::Rect(0, 0, kPanelWidth, kPanelHeight))
                        .clone();
    if (k % 4 == 3 && p == 4) {
      cv::Mat reused = texture({kPanelWidth + 20, kPanelHeight + 20}, std::uint64_t(1000 * (k - 1) + 2));
      switch ((k / 4) % 3) {
        case 0: panel = reused(cv::Rect(11, 7, kPanelWidth, kPanelHeight)).clone(); break;
        case 1: cv::rotate(reused(cv::Rect(0, 0, kPanelHeight, kPanelWidth)), panel, cv::ROTATE_90_CLOCKWISE); break;
        default: cv::flip(reused(cv::Rect(0, 0, kPanelWidth, kPanelHeight)), panel, 1); break;
      }
    }
    cv::rectangle(panel, cv::Rect(0, 0, kPanelWidth, kPanelHeight), cv::Scalar(20, 20, 20), 1, cv::LINE_8);
    const int x = kGutter + (p % 3) * (kPanelWidth + kGutter), y = kGutter + (p / 3) * (kPanelHeight + kGutter);
    panel.copyTo(rgb(cv::Rect(x, y, kPanelWidth, kPanelHeight)));
  }
  return rgb;
}

std::vector<korvel::ItemPtr> figures(int count) {
  std::vector<korvel::ItemPtr> items;
  for (int k = 0; k < count; ++k) {
    korvel::ImageItemFields f;
    f.id = "figure-" + std::to_string(k + 1);
    f.source = "/bench/" + f.id + ".png";
    f.display_name = f.id;
    const cv::Mat rgb = figure(k);
    f.source_size = korvel::PixelSize{rgb.cols, rgb.rows};  // as intake records it
    f.image_bytes = std::make_shared<const korvel::Bytes>(korvel::imageio::encode_png(rgb));
    items.push_back(std::make_shared<const korvel::ImageItem>(std::move(f)));
  }
  return items;
}

double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Wall time of one scan with `workers` threads, and the results as JSON.
std::pair<double, std::string> timed_scan(const std::vector<korvel::ItemPtr>& items, std::size_t workers,
                                          std::size_t& matches) {
  korvel::matching::engine::EngineState engine;
  engine.workers = workers;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<korvel::Match> found = korvel::matching::engine::scan(engine, items);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  korvel::util::Json document = korvel::util::Json::array();
  for (const korvel::Match& m : found) document.push_back(m.as_dict());
  for (const korvel::Evidence& e : engine.rejection_audit) document.push_back(e.as_dict());
  matches = found.size();
  return {seconds, korvel::util::write_json(document, korvel::util::JsonLayout::OneLine)};
}

void BM_ScanFigures(benchmark::State& state) {
  const auto items = figures(static_cast<int>(state.range(0)));
  const std::size_t all = korvel::util::hardware_workers();
  std::size_t matches = 0;
  double one_seconds = 0.0, all_seconds = 0.0;
  for (auto _ : state) {
    const auto [one_time, one_json] = timed_scan(items, 1, matches);
    const auto [all_time, all_json] = timed_scan(items, all, matches);
    if (one_json != all_json) {
      state.SkipWithError("the scans with one and with all workers differ");
      break;
    }
    one_seconds = one_time;
    all_seconds = all_time;
    state.SetIterationTime(one_time + all_time);
  }
  state.counters["figures"] = double(items.size());
  state.counters["matches"] = double(matches);
  state.counters["workers"] = double(all);
  state.counters["one_worker_s"] = one_seconds;
  state.counters["all_workers_s"] = all_seconds;
  state.counters["speedup"] = all_seconds > 0.0 ? one_seconds / all_seconds : 0.0;
  state.counters["peak_rss_MiB"] = peak_resident_mib();
}
BENCHMARK(BM_ScanFigures)->Arg(4)->Arg(8)->Arg(24)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
