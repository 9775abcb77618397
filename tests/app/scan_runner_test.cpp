// One scan's work and its progress throttle, driven directly and on the worker thread.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>

#include "app/support/app_fixture.hpp"
#include "app/support/results_fixture.hpp"
#include "korvel/app/report_actions.hpp"
#include "korvel/app/scan_runner.hpp"
#include "korvel/app/scan_worker.hpp"
#include "korvel/reports/report_generator.hpp"
#include "korvel/util/stop.hpp"
#include "support/gate.hpp"

namespace {

using namespace korvel;
using namespace korvel::app;
using namespace korvel::testing::app;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Follows a scan from input paths to its single outcome, either one completion or one failure. The
// runner discovers image units, hands them to a backend scripted by the test, and passes stages,
// throttled progress and the result to a sink that records them. The same path is then driven
// through the worker thread, where results arrive as Qt signals and need a running event loop. A
// test scripts the backend before the run starts and reads the recordings afterwards. Copying a
// finished report and rendering PDF pages are checked separately at the end.
TEST(ProgressThrottle, PassesNewPhasesFinishedCountsAndEvery150ms) {
  Clock::time_point now{};
  // The lambda reads now by reference, so assigning to it moves the throttle's time and the test
  // never has to sleep.
  ProgressThrottle throttle([&] { return now; });
  const QString phase = QStringLiteral("核验");
  const struct {
    std::chrono::milliseconds at;
    const char* phase;
    qint64 done, total;
    bool passes;
  } steps[] = {
      {0ms, "核验", 5, 100, true},     // the first report always passes
      {50ms, "核验", 6, 100, false},   // too soon
      {149ms, "核验", 7, 100, false},  // still counted from the first, not from the dropped one
      {150ms, "核验", 8, 100, true},   // exactly 0.15 s passes
      {160ms, "核验", 100, 100, true}, // done == total
      {161ms, "核验", 0, 0, true},     // no countable length: always
      {162ms, "核验", 0, 0, true},
      {163ms, "整理", 1, 100, true},   // a new phase
      {164ms, "整理", 2, 100, false},
  };
  // The rows share one throttle and must stay in order, because each verdict depends on the last
  // report that passed. The row at 164 ms is dropped since 163 ms passed in the same phase; with a
  // fresh throttle per row, each would pass as a first report.
  for (const auto& step : steps) {
    now = Clock::time_point(step.at);
    EXPECT_EQ(throttle.pass(QString::fromUtf8(step.phase), step.done, step.total), step.passes) << step.at.count();
  }
}

struct Recorded {
  std::vector<QString> stages, failures;
  std::vector<std::tuple<QString, qint64, qint64>> reports;
  ItemList items;
  MatchList matches;
  SkippedList skipped;
  int completions = 0;
  // The callbacks write into this object through a captured pointer, so it has to outlive the
  // runner. Nothing here is locked: it suits runs made directly on the test's own thread.
  ScanSink sink() {
    return {[this](const QString& s) { stages.push_back(s); },
            [this](const QString& p, qint64 d, qint64 t) { reports.emplace_back(p, d, t); },
            [this](ItemList i, MatchList m, SkippedList s) {
              // Counted apart from the stored lists, because a second completion would overwrite
              // them without a trace.
              ++completions;
              items = std::move(i);
              matches = std::move(m);
              skipped = std::move(s);
            },
            [this](const QString& f) { failures.push_back(f); }};
  }
};

class Runner : public ::testing::Test {
 protected:
  // Writes p0.png, p1.png and so on into the same "in" folder on each call, so calling it again
  // within a test rewrites those files and does not add a second set. With 0 the folder exists but
  // is empty.
  std::filesystem::path folder_with(int pictures) {
    const auto dir = fspath(tmp.path()) / "in";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < pictures; ++i) write_png(dir / ("p" + std::to_string(i) + ".png"), small_picture(i + 1));
    return dir;
  }
  QTemporaryDir tmp;
  // Shared with the runner, so a test can still read the scan count and the settings used after
  // the run.
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  Recorded seen;
};

TEST_F(Runner, NoImageUnitFailsWithTheNoImageText) {
  const auto dir = folder_with(0);
  // Makes the folder non-empty while still holding nothing that can be scanned.
  write_file(dir / "notes.txt");
  ScanRunner runner(backend, ScanSettings{{dir}}, seen.sink());
  runner.run();
  // Only the reading stage is announced: the run ends before the stage that precedes the backend
  // call.
  EXPECT_EQ(seen.stages, (std::vector<QString>{QStringLiteral("正在安全读取文章和图片……")}));
  ASSERT_EQ(seen.reports.size(), 1u);
  EXPECT_EQ(seen.reports[0], std::make_tuple(QStringLiteral("读取文章和图片"), qint64(0), qint64(0)));
  // The message names what could not be used, and why.
  EXPECT_EQ(seen.failures, (std::vector<QString>{QString::fromUtf8(scan_runner::kNoImages) +
                                                 QStringLiteral("\n\n已跳过 1 个输入（未检查）：\n") + qpath(dir) +
                                                 QStringLiteral("：文件夹中没有支持的文件")}));
  EXPECT_EQ(seen.completions, 0);
  EXPECT_EQ(backend->scans, 0);
}

TEST_F(Runner, CompletionCarriesWhatDiscoveryAndThenTheScanLeftOut) {
  const auto dir = folder_with(2);
  const auto missing = dir.parent_path() / "missing.png";
  // Stands for an input the backend gives up on during the scan, after discovery had accepted it.
  backend->left_out = {{dir / "p1.png", "", "内存不足，无法分析此图像", nullptr}};
  ScanRunner runner(backend, ScanSettings{{dir, missing}}, seen.sink());
  runner.run();
  ASSERT_EQ(seen.completions, 1) << (seen.failures.empty() ? "" : seen.failures[0].toStdString());
  ASSERT_NE(seen.skipped, nullptr);
  std::vector<std::string> lines;
  for (const auto& s : *seen.skipped) lines.push_back(skipped_input_line(s));
  // Discovery's entry comes first and the scan's is appended after it, so the order follows the
  // run.
  EXPECT_EQ(lines, (std::vector<std::string>{missing.string() + "：文件或文件夹不存在",
                                             (dir / "p1.png").string() + "：内存不足，无法分析此图像"}));
  EXPECT_EQ(seen.items->size(), 2u) << "the units themselves stay as discovery gave them";

  // Nothing left out: an empty list, never a missing one.
  Recorded clean;
  // The backend is reused for the second run, so its scripted omission must be cleared first.
  backend->left_out.clear();
  ScanRunner plain(backend, ScanSettings{{dir}}, clean.sink());
  plain.run();
  ASSERT_NE(clean.skipped, nullptr);
  EXPECT_TRUE(clean.skipped->empty());
}

TEST_F(Runner, CompletesWithTheDiscoveredUnitsAndSharedMatches) {
  backend->on_scan = [](const std::vector<ItemPtr>& items, const matching::ProgressFn& progress) {
    progress("逐对核验", 1, 3);
    progress("逐对核验", 2, 3);  // dropped: same phase at once
    progress("逐对核验", 3, 3);
    return std::vector<Match>{relation(items[0], items[1], 0.9, RiskGrade::kHigh)};
  };
  // The values are set explicitly, and read back from the backend below, to show that the options
  // travel through the runner unchanged.
  ScanSettings settings{{folder_with(3)},
                        {.threshold = 0.55, .mode = wording::RequestedMode::kBalanced, .high_precision = false,
                         .cross = false}};
  ScanRunner runner(backend, settings, seen.sink());
  runner.run();
  ASSERT_EQ(seen.completions, 1);
  EXPECT_TRUE(seen.failures.empty());
  ASSERT_EQ(seen.stages.size(), 2u);
  EXPECT_EQ(seen.stages[1], QStringLiteral("已提取 3 个图像单元，正在逐对核验及小区域补充检测（不限制结果数量；大批量耗时较长）……"));
  EXPECT_EQ(seen.items->size(), 3u);
  ASSERT_EQ(seen.matches->size(), 1u);
  // Compares addresses, not contents: a match must refer to the very unit in the items list, so a
  // copied unit would fail here.
  EXPECT_EQ((*seen.matches)[0]->a.get(), (*seen.items)[0].get());  // the discovered units themselves
  // Discovery's 0/0 report, then 1/3 as a new phase, then 3/3 because done equals total; 2/3
  // follows too quickly and is dropped.
  EXPECT_EQ(seen.reports.size(), 3u);
  const ScanSettings used = backend->last_settings();
  EXPECT_EQ(used.options.threshold, 0.55);
  EXPECT_EQ(used.options.mode, wording::RequestedMode::kBalanced);
  EXPECT_FALSE(used.options.high_precision);
  EXPECT_FALSE(used.options.cross);
}

TEST_F(Runner, EveryFailureEndsInOneFailedReport) {
  // Three kinds of exception: one with a text, one whose text is empty, and one that does not
  // derive from std::exception and so has no text to pass on, which gets the generic message.
  const struct {
    std::function<void()> raise;
    const char* message;
  } cases[] = {{[] { throw std::runtime_error("引擎错误"); }, "引擎错误"},
               {[] { throw std::runtime_error(""); }, ""},
               {[] { throw 42; }, "未知错误"}};
  for (const auto& c : cases) {
    Recorded local;
    backend->on_scan = [&](const std::vector<ItemPtr>&, const matching::ProgressFn&) -> std::vector<Match> {
      c.raise();
      return {};
    };
    ScanRunner runner(backend, ScanSettings{{folder_with(2)}}, local.sink());
    runner.run();
    // Comparing the whole vector also proves there was exactly one report. For the empty text that
    // means one empty string, which is not the same as no failure at all.
    EXPECT_EQ(local.failures, (std::vector<QString>{QString::fromUtf8(c.message)}));
    EXPECT_EQ(local.completions, 0);
  }
}

// A backend that sees the run's stop token, as the real one does: it reports
// progress after the stop (which must not throw), then honours the stop or not.
class TokenBackend : public ScanBackend {
 public:
  std::function<std::vector<Match>(const std::vector<ItemPtr>&, const matching::ProgressFn&, std::stop_token)> on_scan;
  std::vector<Match> scan(const std::vector<ItemPtr>& items, const ScanSettings&, const matching::ProgressFn& progress,
                          std::stop_token stop, std::vector<input::SkippedInput>&) override {
    // Counted before the script runs, so a scan that ends by throwing is still included.
    ++scans;
    return on_scan(items, progress, std::move(stop));
  }
  // Atomic because scan() runs on the worker's thread when a ScanWorker drives this backend.
  std::atomic<int> scans{0};
};

TEST_F(Runner, AStoppedRunFailsAsInterruptedAndNeverPublishes) {
  // The stop takes effect at three points: inside the backend, after a backend that ignored it
  // returned matches, and before discovery. All three must give the same interrupted failure.
  const struct {
    const char* name;
    bool stop_before_run;
    bool backend_honours_stop;
  } cases[] = {{"honoured inside the scan", false, true},
               {"scan returned results all the same", false, false},
               {"stopped before discovery", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded local;
    std::stop_source stop;
    auto token_backend = std::make_shared<TokenBackend>();
    bool progress_threw = false;
    token_backend->on_scan = [&](const std::vector<ItemPtr>& items, const matching::ProgressFn& progress,
                                 std::stop_token token) -> std::vector<Match> {
      progress("逐对核验", 1, 10);
      stop.request_stop();
      EXPECT_TRUE(token.stop_requested());
      // Caught here because the runner turns an exception from the scan into a failure report,
      // which would hide where it came from.
      try {
        progress("小区域补充检测", 0, 5);
        progress("整理", 0, 0);
      } catch (...) {
        progress_threw = true;
      }
      if (c.backend_honours_stop) korvel::util::throw_if_stopped(token);
      // Reached only when the backend ignores the stop. The runner has to look at the token again
      // after the scan, or these matches would be published.
      return {relation(items[0], items[1], 0.9, RiskGrade::kHigh)};
    };
    if (c.stop_before_run) stop.request_stop();
    ScanRunner runner(token_backend, ScanSettings{{folder_with(2)}}, local.sink(), ProgressThrottle(),
                      stop.get_token());
    runner.run();
    EXPECT_FALSE(progress_threw);
    EXPECT_EQ(local.completions, 0);
    EXPECT_EQ(local.failures, (std::vector<QString>{QString::fromUtf8(scan_runner::kInterrupted)}));
    EXPECT_EQ(token_backend->scans, c.stop_before_run ? 0 : 1);
    // The reports made after the stop still reached the sink.
    if (!c.stop_before_run) EXPECT_EQ(local.reports.size(), 4u);
  }
}

// The window's stop reaches the scan on the worker thread through the token
// alone: the scan below reports no progress while it waits.
TEST_F(Runner, RequestStopEndsTheWorkersScanWithoutAProgressReport) {
  auto token_backend = std::make_shared<TokenBackend>();
  korvel::testing::Gate waiting;
  token_backend->on_scan = [&](const std::vector<ItemPtr>&, const matching::ProgressFn&,
                               std::stop_token token) -> std::vector<Match> {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    waiting.arrive();
    // The predicate is constantly false, so a notification or spurious wake-up cannot end the
    // wait; only a stop request can. A stop that comes between arrive() and this line is not lost,
    // since the wait checks the token first. The mutex is local and guards no data; the wait
    // merely requires a lock.
    stopped.wait(lock, token, [] { return false; });
    // The wait returns normally on a stop, so this is what turns it into the exception that ends
    // the scan.
    korvel::util::throw_if_stopped(token);
    return {};
  };
  ScanWorker worker({qpath(folder_with(2))}, korvel::ScanOptions{}, token_backend);
  std::vector<QString> failures;
  int completions = 0;
  // Lives on the test's thread, so signals emitted from the worker thread are queued to it and the
  // lambdas can touch plain local variables.
  QObject receiver;
  QObject::connect(&worker, &ScanWorker::failed, &receiver, [&](const QString& message) { failures.push_back(message); });
  QObject::connect(&worker, &ScanWorker::completed, &receiver, [&](ItemList, MatchList) { ++completions; });
  worker.start();
  // Makes sure the backend is already inside the scan; an earlier stop could end the run before it
  // got there and test something else.
  waiting.wait_for_arrivals(1);
  worker.request_stop();
  ASSERT_TRUE(worker.wait(20000));
  // The thread has finished by now, but its queued signal is delivered only when this thread's
  // event loop runs, which qWaitFor does.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !failures.empty(); }, 5000));
  EXPECT_EQ(failures, (std::vector<QString>{QString::fromUtf8(scan_runner::kInterrupted)}));
  EXPECT_EQ(completions, 0);
}

TEST_F(Runner, WorkerThreadDeliversItsSignalsOnTheGuiThread) {
  backend->on_scan = [](const std::vector<ItemPtr>& items, const matching::ProgressFn& progress) {
    progress("逐对核验", 1, 1);
    return std::vector<Match>{relation(items[0], items[1], 0.9, RiskGrade::kHigh)};
  };
  ScanWorker worker({qpath(folder_with(2))}, korvel::ScanOptions{}, backend);
  std::vector<QThread*> threads;
  std::vector<QString> order;
  QObject receiver;
  QObject::connect(&worker, &ScanWorker::stage, &receiver, [&](const QString&) {
    threads.push_back(QThread::currentThread());
    order.push_back(QStringLiteral("stage"));
  });
  QObject::connect(&worker, &ScanWorker::progress, &receiver, [&](const QString&, qint64, qint64) {
    order.push_back(QStringLiteral("progress"));
  });
  // Doubles as the sign that completion arrived: it stays 0 until then and ends at 3, for two
  // units and one match.
  size_t count = 0;
  QObject::connect(&worker, &ScanWorker::completed, &receiver, [&](ItemList items, MatchList matches) {
    threads.push_back(QThread::currentThread());
    count = items->size() + matches->size();
    order.push_back(QStringLiteral("completed"));
  });
  worker.start();
  ASSERT_TRUE(worker.wait(20000));
  // wait() blocks without handling events, so none of the slots has run until this point.
  ASSERT_TRUE(QTest::qWaitFor([&] { return count > 0; }, 5000));
  EXPECT_EQ(count, 3u);
  for (QThread* t : threads) EXPECT_EQ(t, QThread::currentThread());
  // The first progress entry is discovery's own report; the second is the backend's 1/1, which
  // passes as a new phase.
  EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("stage"), QStringLiteral("progress"), QStringLiteral("stage"),
                                         QStringLiteral("progress"), QStringLiteral("completed")}));
}

TEST(ReportCopy, CopiesWithTimestampsAndNeverDestroysTheReport) {
  QTemporaryDir tmp;
  const auto root = fspath(tmp.path());
  const auto report = root / "r" / "korvel-report.pdf";
  write_file(report, "PDF-BYTES");
  // A fixed time unlike the moment of copying, so an equal time on the target shows it was carried
  // over and not set by the write.
  const auto old_time = std::filesystem::file_time_type(std::chrono::seconds(1'600'000'000));
  std::filesystem::last_write_time(report, old_time);

  const auto target = root / "copies" / "mine.pdf";
  // The target already exists and is one byte longer than the report, so leftovers of the old
  // content would show up in the comparison.
  write_file(target, "older copy");
  app::reports::copy_report(report, target);
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PDF-BYTES");
  EXPECT_EQ(std::filesystem::last_write_time(target), old_time);

  // The report itself, also through a link, is refused and stays whole.
  EXPECT_THROW(app::reports::copy_report(report, report), std::runtime_error);
  // The link's path differs from the report's but leads to the same file, so comparing path names
  // would not be enough to protect it.
  std::filesystem::create_symlink(report, root / "link.pdf");
  EXPECT_THROW(app::reports::copy_report(report, root / "link.pdf"), std::runtime_error);
  EXPECT_EQ(std::filesystem::file_size(report), 9u);

  // A target that cannot be written fails and leaves no stray file behind.
  write_file(root / "blocker");
  // "blocker" is a regular file, so nothing can be created beneath it.
  EXPECT_THROW(app::reports::copy_report(report, root / "blocker" / "x.pdf"), std::filesystem::filesystem_error);
  EXPECT_THROW(app::reports::copy_report(root / "missing.pdf", root / "copies" / "y.pdf"), std::filesystem::filesystem_error);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root / "copies")) ++files;
  // Only mine.pdf remains: the copy from a missing source must not leave y.pdf or a partial file
  // in this folder.
  EXPECT_EQ(files, 1u);
}

TEST(PdfPages, EveryPageOfAnyPdfBecomesOnePng) {
  QTemporaryDir tmp;
  const auto path = fspath(tmp.path()) / "three.pdf";
  const auto bytes = small_pdf(3);
  write_file(path, std::string(bytes.begin(), bytes.end()));
  const auto pngs = app::reports::pdf_page_pngs(path);
  ASSERT_EQ(pngs.size(), 3u);
  QImage page;
  ASSERT_TRUE(page.loadFromData(pngs[0], "PNG"));
  EXPECT_EQ(page.size(), QSize(250, 150));  // 200 x 120 points at 1.25
  EXPECT_FALSE(page.hasAlphaChannel());
  write_file(fspath(tmp.path()) / "broken.pdf", "not a pdf");
  // An unreadable file has to raise an error, since an empty list would look like a document
  // without pages.
  EXPECT_THROW(app::reports::pdf_page_pngs(fspath(tmp.path()) / "broken.pdf"), std::exception);
}

}  // namespace
