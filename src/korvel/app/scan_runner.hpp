#pragma once
// The work of one scan without a thread: discovery, then the scan pipeline,
// told to the caller through four callbacks, and the throttle that keeps
// progress traffic to the window bounded. ScanWorker runs this on its own
// thread; tests drive it directly with a scripted backend and clock.
//
// Errors: run() catches everything the backend throws and ends in exactly one
// failed(message) with no completed(); a std::exception gives its what(),
// anything else "未知错误". The backend is called on the caller's thread.
//
// Stopping: the run's stop token (the window is closing) goes to the backend,
// whose scan ends at its next stop check with util::Stopped. A run whose stop
// was requested before it published its results ends in failed() with
// kInterrupted, never in completed(), even when the backend returned results.
// Progress reports never throw.
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/app/task_lists.hpp"
#include "korvel/matching/engine.hpp"
#include "korvel/scan_options.hpp"

namespace korvel::app {

// What one scan is given: the inputs and the user's choices.
struct ScanSettings {
  std::vector<std::filesystem::path> paths;
  ScanOptions options;
};

// Discovery and the scan pipeline; replaced by tests. The default backend
// calls input::discover and a new DedupEngine per scan with the settings'
// options (no result limit whatever their max_results, no policy of its own), which throws util::Stopped once `stop` is requested.
// Each appends to `skipped` what it did not examine: discovery the inputs that
// gave no unit, the scan the units its engine left out.
// Used by one scan at a time per call, from the scan's thread; the default one
// keeps no state and serves any number of threads.
class ScanBackend {
 public:
  virtual ~ScanBackend() = default;
  virtual std::vector<ItemPtr> discover(const std::vector<std::filesystem::path>& paths,
                                        std::vector<input::SkippedInput>& skipped);
  virtual std::vector<Match> scan(const std::vector<ItemPtr>& items, const ScanSettings& settings,
                                  const matching::ProgressFn& progress, std::stop_token stop,
                                  std::vector<input::SkippedInput>& skipped);
};

// Passes a report on when its phase differs from the last one passed on (the
// first always passes), when done == total, or when at least 150 ms have gone
// by since the last report passed on. The clock is read on every call.
class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressThrottle(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  bool pass(const QString& phase, qint64 done, qint64 total);

 private:
  Clock clock_;
  std::optional<QString> last_phase_;
  std::chrono::steady_clock::time_point last_time_{};
};

// What a run tells its caller, in emission order.
struct ScanSink {
  std::function<void(const QString&)> stage;
  std::function<void(const QString&, qint64, qint64)> progress;
  std::function<void(ItemList, MatchList, SkippedList)> completed;
  std::function<void(const QString&)> failed;
};

class ScanRunner {
 public:
  // `stop` ends the run early (see the file comment).
  ScanRunner(std::shared_ptr<ScanBackend> backend, ScanSettings settings, ScanSink sink,
             ProgressThrottle throttle = ProgressThrottle(), std::stop_token stop = {});

  // The whole scan; see the file comment.
  void run();
  // The pipeline's progress callback (throttled, then sink.progress).
  void report_progress(const QString& phase, qint64 done, qint64 total);

 private:
  std::shared_ptr<ScanBackend> backend_;
  ScanSettings settings_;
  ScanSink sink_;
  ProgressThrottle throttle_;
  std::stop_token stop_;
};

namespace scan_runner {
inline constexpr const char* kNoImages =
    "没有找到可检测图像。PDF 纯文字页、DOCX 小图标和无效媒体会自动忽略；本程序不进行文字查重。";
// The failure of a stopped run.
inline constexpr const char* kInterrupted = "任务已中断：窗口正在关闭。";
}  // namespace scan_runner

}  // namespace korvel::app
