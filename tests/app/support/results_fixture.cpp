#include "app/support/results_fixture.hpp"

#include <QTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/app/results_page.hpp"
#include "korvel/app/scan_worker.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/util/stop.hpp"
#include "support/document_fixtures.hpp"
#include "support/textures.hpp"

namespace korvel::testing::app {

std::vector<ItemPtr> ScriptedBackend::discover(const std::vector<std::filesystem::path>& paths,
                                               std::vector<input::SkippedInput>& skipped) {
  return input::discover(paths, &skipped);
}

std::vector<Match> ScriptedBackend::scan(const std::vector<ItemPtr>& items, const korvel::app::ScanSettings& settings,
                                         const matching::ProgressFn& progress, std::stop_token stop,
                                         std::vector<input::SkippedInput>& skipped) {
  {
    const std::lock_guard lock(mutex_);
    last_ = settings;
  }
  ++scans;
  skipped.insert(skipped.end(), left_out.begin(), left_out.end());
  if (!on_scan) return {};
  return on_scan(items, [&](std::string_view phase, std::int64_t done, std::int64_t total) {
    util::throw_if_stopped(stop);
    progress(phase, done, total);
  });
}

korvel::app::ScanSettings ScriptedBackend::last_settings() const {
  const std::lock_guard lock(mutex_);
  return last_;
}

void write_png(const std::filesystem::path& path, const cv::Mat& rgb) {
  std::filesystem::create_directories(path.parent_path());
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  if (!cv::imwrite(path.string(), bgr)) throw std::runtime_error("cannot write " + path.string());
}

cv::Mat small_picture(std::uint64_t seed) { return make_texture(cv::Size(120, 90), seed); }

Match relation(const ItemPtr& a, const ItemPtr& b, double score, RiskGrade risk,
               const Transformation& transformation) {
  return Match{a, b, score, risk, transformation, Evidence(0.9, 0.9, 0.9, 0.9, 0.5, 0.5, 0.9, 0.5), "说明"};
}

Match review(const ItemPtr& a, const ItemPtr& b, double score, wording::FieldStrength strength) {
  Evidence e(0.9, 0.9, 0.9, 0.9, 0.5, 0.5, 0.9, 0.5);
  e.set_method(wording::Method::kFieldReview);
  e.set_strength(strength);
  return Match{a, b, score, RiskGrade::kFieldReview, Transformation::field_review(strength), e, "说明"};
}

std::vector<unsigned char> small_pdf(int pages) {
  PdfBuilder builder;
  for (int i = 0; i < pages; ++i) {
    PdfBuilder::Page page;
    page.width = 200;
    page.height = 120;
    page.content = "BT /F1 24 Tf 40 50 Td (" + std::to_string(i + 1) + ") Tj ET";
    builder.add_page(page);
  }
  return builder.bytes();
}

bool wait_for_pictures(korvel::app::MainWindow& window, int timeout_ms) {
  return QTest::qWaitFor([&] { return !window.results_page().loading(); }, timeout_ms);
}

bool wait_for_scan_end(korvel::app::MainWindow& window, int timeout_ms) {
  return QTest::qWaitFor(
      [&] { return !window.task_session.scan_running() && (!window.worker || window.worker->isFinished()); },
      timeout_ms);
}

}  // namespace korvel::testing::app
