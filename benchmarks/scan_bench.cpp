// One complete scan of generated multi-panel figures of about one megapixel
// each (3 x 2 textured panels between white gutters), some panels reused
// across figures shifted, turned or mirrored, as a paper's figures would be.
// Each iteration scans the same figures with one worker and with one worker
// per hardware thread and reports both wall times side by side, their ratio
// and the process's peak resident memory; it fails if the two scans differ.
//
// BM_ScanPaper scans a generated paper (PDF, see tools/example_paper.hpp) the
// way a user does, `korvel scan paper.pdf --json` in a child process, and
// reports its user CPU, wall time and peak resident memory. With
// KORVEL_BASELINE_CLI naming an earlier build's `korvel`, that one scans the
// same file in the same run first, its figures are reported beside the
// current ones, and the benchmark fails if the two JSON documents differ.
// KORVEL_CLI overrides the current program (default: ../korvel next to this
// benchmark). BM_ScanPeakMemory scans the 50-figure paper and a document of 30
// vector-drawn pages (each rendered whole, tools/example_paper.hpp) the same
// way, once confined to one core (one worker) and once on every core, and
// reports each run's peak resident memory: the scan's budget, not the number
// of workers, decides it. BM_ScanPaperWorkers scans the paper's units in this process with
// one and with eight workers, each with a fresh engine (cold caches), and fails
// if the two differ.
// Slow on purpose (every admissible pair is verified, the one-worker scan of
// 24 figures takes many minutes): run it by hand, e.g.
//   build/release/benchmarks/scan_bench --benchmark_filter=/4
//   KORVEL_BASELINE_CLI=/path/to/old/korvel build/release/benchmarks/scan_bench
//       --benchmark_filter="ScanPaper/12|ScanSmallPictures"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/matching/engine/state.hpp"
#include "korvel/models.hpp"
#include "korvel/util/json_writer.hpp"
#include "korvel/util/parallel.hpp"
#include "example_paper.hpp"

namespace {

std::vector<korvel::ItemPtr> figures(int count) {
  std::vector<korvel::ItemPtr> items;
  for (int k = 0; k < count; ++k) {
    korvel::ImageItemFields f;
    f.id = "figure-" + std::to_string(k + 1);
    f.source = "/bench/" + f.id + ".png";
    f.display_name = f.id;
    const cv::Mat rgb = korvel::tools::paper_figure(k);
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

// Scans `items` with one worker and with `workers`, each iteration side by side;
// fails the benchmark when the two JSON documents differ. Returns the last
// iteration's seconds for one and for `workers` workers.
std::pair<double, double> one_against(benchmark::State& state, const std::vector<korvel::ItemPtr>& items,
                                      std::size_t workers, std::size_t& matches) {
  double one_seconds = 0.0, many_seconds = 0.0;
  for (auto _ : state) {
    const auto [one_time, one_json] = timed_scan(items, 1, matches);
    const auto [many_time, many_json] = timed_scan(items, workers, matches);
    if (one_json != many_json) {
      state.SkipWithError("the scans with one and with more workers differ");
      break;
    }
    one_seconds = one_time;
    many_seconds = many_time;
    state.SetIterationTime(one_time + many_time);
  }
  return {one_seconds, many_seconds};
}

void BM_ScanFigures(benchmark::State& state) {
  const auto items = figures(static_cast<int>(state.range(0)));
  const std::size_t all = korvel::util::hardware_workers();
  std::size_t matches = 0;
  const auto [one_seconds, all_seconds] = one_against(state, items, all, matches);
  state.counters["figures"] = double(items.size());
  state.counters["matches"] = double(matches);
  state.counters["workers"] = double(all);
  state.counters["one_worker_s"] = one_seconds;
  state.counters["all_workers_s"] = all_seconds;
  state.counters["speedup"] = all_seconds > 0.0 ? one_seconds / all_seconds : 0.0;
  state.counters["peak_rss_MiB"] = peak_resident_mib();
}
BENCHMARK(BM_ScanFigures)->Arg(4)->Arg(8)->Arg(24)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

namespace fs = std::filesystem;

// What one child scan took and printed.
struct ChildScan {
  double user_s = 0.0;
  double system_s = 0.0;
  double wall_s = 0.0;
  double peak_mib = 0.0;
  int status = -1;
  std::string json;
};

// `program scan FILE --json` run in `folder`, its standard output kept; with
// `one_core`, confined to the first processor it may run on (so with one worker).
ChildScan run_cli(const fs::path& program, const fs::path& folder, const fs::path& file, bool one_core = false) {
  ChildScan out;
  const fs::path captured = folder / "scan-output.json";
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    if (one_core) {
      cpu_set_t allowed;
      CPU_ZERO(&allowed);
      if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(127);
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
      CPU_ZERO(&allowed);
      CPU_SET(first, &allowed);
      if (sched_setaffinity(0, sizeof allowed, &allowed) != 0) _exit(127);
    }
    const int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    const std::string p = program.string(), f = file.string();
    execl(p.c_str(), p.c_str(), "scan", f.c_str(), "--json", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) return out;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return out;
  out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.user_s = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
  out.system_s = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
  out.peak_mib = double(usage.ru_maxrss) / 1024.0;
  std::ifstream in(captured, std::ios::binary);
  out.json.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

fs::path paper_file(const fs::path& folder, int figures) {
  const fs::path path = folder / ("paper-" + std::to_string(figures) + ".pdf");
  const std::vector<unsigned char> bytes = korvel::tools::paper_pdf(figures);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

fs::path vector_document(const fs::path& folder, int pages) {
  const fs::path path = folder / ("vector-" + std::to_string(pages) + ".pdf");
  const std::vector<unsigned char> bytes = korvel::tools::vector_pages_pdf(pages);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

fs::path bench_folder() {
  const fs::path folder = fs::temp_directory_path() / ("korvel-scan-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  return folder;
}

fs::path current_cli() {
  if (const char* given = std::getenv("KORVEL_CLI")) return given;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "korvel";
}

void report_child(benchmark::State& state, const std::string& prefix, const ChildScan& scan) {
  state.counters[prefix + "_user_s"] = scan.user_s;
  state.counters[prefix + "_sys_s"] = scan.system_s;
  state.counters[prefix + "_wall_s"] = scan.wall_s;
  state.counters[prefix + "_peak_MiB"] = scan.peak_mib;
}

// Scans `input` with the current program (and first with the baseline's, when
// KORVEL_BASELINE_CLI names one) and reports both; fails when the JSON differs.
void side_by_side(benchmark::State& state, const fs::path& folder, const fs::path& input) {
  const char* baseline = std::getenv("KORVEL_BASELINE_CLI");
  std::optional<ChildScan> before;
  ChildScan after;
  for (auto _ : state) {
    if (baseline) {
      before = run_cli(baseline, folder, input);
      if (before->status != 0) {
        state.SkipWithError("the baseline scan failed");
        break;
      }
    }
    after = run_cli(current_cli(), folder, input);
    if (after.status != 0) {
      state.SkipWithError("the scan failed");
      break;
    }
    if (before && before->json != after.json) {
      state.SkipWithError("the JSON of the baseline and of the current scan differ");
      break;
    }
    state.SetIterationTime(after.wall_s + (before ? before->wall_s : 0.0));
  }
  report_child(state, "after", after);
  if (before) {
    report_child(state, "before", *before);
    state.counters["user_ratio"] = before->user_s > 0.0 ? after.user_s / before->user_s : 0.0;
    state.counters["wall_ratio"] = before->wall_s > 0.0 ? after.wall_s / before->wall_s : 0.0;
  }
}

void BM_ScanPaper(benchmark::State& state) {
  const fs::path folder = bench_folder();
  const fs::path paper = paper_file(folder, static_cast<int>(state.range(0)));
  side_by_side(state, folder, paper);
  state.counters["figures"] = double(state.range(0));
  fs::remove_all(folder);
}
BENCHMARK(BM_ScanPaper)->Arg(12)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A folder of `count` small distinct pictures (48 x 48: a few coloured discs
// on a dark ground with a little noise, each from its own seed), none a copy
// of another: every pair is verified and none is kept, so the pairs' own
// costs, not the findings, decide the time.
fs::path small_pictures(const fs::path& folder, int count) {
  const fs::path pictures = folder / "small";
  fs::create_directories(pictures);
  for (int k = 0; k < count; ++k) {
    cv::RNG rng(static_cast<std::uint64_t>(k) + 1);
    cv::Mat rgb(48, 48, CV_8UC3, cv::Scalar(30, 30, 30));
    for (int disc = 0; disc < 8; ++disc) {
      const cv::Point centre(rng.uniform(0, 48), rng.uniform(0, 48));
      const cv::Vec3b colour(static_cast<std::uint8_t>(rng.uniform(0, 256)), static_cast<std::uint8_t>(rng.uniform(0, 256)),
                             static_cast<std::uint8_t>(rng.uniform(0, 256)));
      const int radius = rng.uniform(3, 12);
      for (int y = 0; y < rgb.rows; ++y)
        for (int x = 0; x < rgb.cols; ++x)
          if ((x - centre.x) * (x - centre.x) + (y - centre.y) * (y - centre.y) < radius * radius)
            rgb.at<cv::Vec3b>(y, x) = colour;
    }
    cv::Mat noise(rgb.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 20);
    cv::add(rgb, noise, rgb);
    char name[32];
    std::snprintf(name, sizeof name, "picture-%04d.png", k);
    const korvel::Bytes bytes = korvel::imageio::encode_png(rgb);
    std::ofstream(pictures / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  return pictures;
}

void BM_ScanSmallPictures(benchmark::State& state) {
  const fs::path folder = bench_folder();
  const fs::path pictures = small_pictures(folder, static_cast<int>(state.range(0)));
  side_by_side(state, folder, pictures);
  state.counters["pictures"] = double(state.range(0));
  fs::remove_all(folder);
}
BENCHMARK(BM_ScanSmallPictures)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Arguments: the document (0: the 50-figure paper, 1: 30 vector-drawn pages)
// and the workers (1: confined to one core, 0: every core).
void BM_ScanPeakMemory(benchmark::State& state) {
  const fs::path folder = bench_folder();
  const fs::path document = state.range(0) == 0 ? paper_file(folder, 50) : vector_document(folder, 30);
  const bool one_core = state.range(1) == 1;
  ChildScan scan;
  for (auto _ : state) {
    scan = run_cli(current_cli(), folder, document, one_core);
    if (scan.status != 0) {
      state.SkipWithError("the scan failed");
      break;
    }
    state.SetIterationTime(scan.wall_s);
  }
  state.SetLabel(std::string(state.range(0) == 0 ? "paper-50" : "vector-30") + (one_core ? ", one worker" : ", all workers"));
  report_child(state, "scan", scan);
  fs::remove_all(folder);
}
BENCHMARK(BM_ScanPeakMemory)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_ScanPaperWorkers(benchmark::State& state) {
  const fs::path folder = bench_folder();
  const std::vector<korvel::ItemPtr> items =
      korvel::input::discover({paper_file(folder, static_cast<int>(state.range(0)))});
  std::size_t matches = 0;
  const auto [one_seconds, eight_seconds] = one_against(state, items, 8, matches);
  state.counters["units"] = double(items.size());
  state.counters["matches"] = double(matches);
  state.counters["one_worker_s"] = one_seconds;
  state.counters["eight_workers_s"] = eight_seconds;
  fs::remove_all(folder);
}
BENCHMARK(BM_ScanPaperWorkers)->Arg(12)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
