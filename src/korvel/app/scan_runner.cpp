#include "korvel/app/scan_runner.hpp"

#include <exception>
#include <stdexcept>

#include "korvel/app/results_model.hpp"
#include "korvel/dedup_engine.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/util/memory.hpp"
#include "korvel/util/stop.hpp"

namespace korvel::app {

std::vector<ItemPtr> ScanBackend::discover(const std::vector<std::filesystem::path>& paths,
                                           std::vector<input::SkippedInput>& skipped) {
  return input::discover(paths, &skipped);
}

std::vector<Match> ScanBackend::scan(const std::vector<ItemPtr>& items, const ScanSettings& settings,
                                     const matching::ProgressFn& progress, std::stop_token stop,
                                     std::vector<input::SkippedInput>& skipped) {
  // No result limit: every relation that passes is shown.
  ScanOptions options = settings.options;
  options.max_results = 0;
  DedupEngine engine(options);
  std::vector<Match> found = engine.scan(items, progress, std::move(stop));
  const std::vector<input::SkippedInput>& left_out = engine.engine().skipped_inputs();
  skipped.insert(skipped.end(), left_out.begin(), left_out.end());
  return found;
}

bool ProgressThrottle::pass(const QString& phase, qint64 done, qint64 total) {
  using namespace std::chrono_literals;
  const auto now = clock_();
  const bool passes = !last_phase_ || *last_phase_ != phase || done == total || now - last_time_ >= 150ms;
  if (!passes) return false;
  last_phase_ = phase;
  last_time_ = now;
  return true;
}

ScanRunner::ScanRunner(std::shared_ptr<ScanBackend> backend, ScanSettings settings, ScanSink sink,
                       ProgressThrottle throttle, std::stop_token stop)
    : backend_(std::move(backend)),
      settings_(std::move(settings)),
      sink_(std::move(sink)),
      throttle_(std::move(throttle)),
      stop_(std::move(stop)) {}

void ScanRunner::report_progress(const QString& phase, qint64 done, qint64 total) {
  if (throttle_.pass(phase, done, total)) sink_.progress(phase, done, total);
}

void ScanRunner::run() {
  QString failure;
  try {
    // Too little memory to hold even one ordinary figure's work: refused
    // before anything is read, rather than ended by the system midway.
    if (const std::optional<std::uint64_t> offered = util::offered_memory_bytes();
        !util::enough_memory_to_scan(offered))
      throw std::runtime_error(util::too_little_memory_message(*offered));
    sink_.stage(QStringLiteral("正在安全读取文章和图片……"));
    util::throw_if_stopped(stop_);
    report_progress(QStringLiteral("读取文章和图片"), 0, 0);
    auto skipped = std::make_shared<std::vector<input::SkippedInput>>();
    auto items = std::make_shared<const std::vector<ItemPtr>>(backend_->discover(settings_.paths, *skipped));
    if (items->empty()) {
      // Nothing to scan: the inputs that could not be used, and why, are the
      // whole answer.
      QString message = QString::fromUtf8(scan_runner::kNoImages);
      if (!skipped->empty()) message += QStringLiteral("\n\n") + results::skipped_notice_text(*skipped, 10);
      throw std::runtime_error(message.toStdString());
    }
    util::throw_if_stopped(stop_);
    sink_.stage(QStringLiteral("已提取 ") + QString::number(items->size()) +
                QStringLiteral(" 个图像单元，正在逐对核验及小区域补充检测（不限制结果数量；大批量耗时较长）……"));
    std::vector<Match> found = backend_->scan(
        *items, settings_, [this](std::string_view phase, std::int64_t done, std::int64_t total) {
          report_progress(QString::fromUtf8(phase.data(), qsizetype(phase.size())), done, total);
        },
        stop_, *skipped);
    // A scan that ran to its end while the stop came is a stopped one all the
    // same: the window that asked for the stop is going away.
    util::throw_if_stopped(stop_);
    // Each match becomes one shared record: from here on views and reports
    // refer to the same objects.
    auto matches = std::make_shared<std::vector<MatchPtr>>();
    matches->reserve(found.size());
    for (Match& match : found) matches->push_back(std::make_shared<const Match>(std::move(match)));
    sink_.completed(std::move(items), std::move(matches), std::move(skipped));
    return;
  } catch (const util::Stopped&) {
    failure = QString::fromUtf8(scan_runner::kInterrupted);
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  } catch (...) {
    failure = QStringLiteral("未知错误");
  }
  sink_.failed(failure);
}

}  // namespace korvel::app
