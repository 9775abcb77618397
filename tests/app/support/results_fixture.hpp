#pragma once
// Helpers of the results tests: a scan backend scripted by the test, small PNG
// files, hand-built matches, a one-page-per-entry PDF and a window whose scan
// can be waited for.
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/support/app_fixture.hpp"
#include "korvel/app/scan_runner.hpp"
#include "korvel/models.hpp"

namespace korvel::testing::app {

// Discovery and scan answered by the test's functions (default: the real
// discovery and no matches). Runs on the worker thread: the functions must only
// read what they capture; the backend records the settings of its last scan.
// A scripted scan honours a stop as the engine does at its checks: the
// progress callback it is given throws util::Stopped once the stop is requested.
// Discovery reports what it skipped; a scan reports `left_out` as the units
// its engine left out.
class ScriptedBackend : public korvel::app::ScanBackend {
 public:
  std::vector<ItemPtr> discover(const std::vector<std::filesystem::path>& paths,
                                std::vector<input::SkippedInput>& skipped) override;
  std::vector<Match> scan(const std::vector<ItemPtr>& items, const korvel::app::ScanSettings& settings,
                          const matching::ProgressFn& progress, std::stop_token stop,
                          std::vector<input::SkippedInput>& skipped) override;

  std::function<std::vector<Match>(const std::vector<ItemPtr>&, const matching::ProgressFn&)> on_scan;
  korvel::app::ScanSettings last_settings() const;
  std::atomic<int> scans{0};
  std::vector<input::SkippedInput> left_out;  // set before the scan starts

 private:
  mutable std::mutex mutex_;
  korvel::app::ScanSettings last_;
};

// Writes an RGB picture as PNG (parent folders created).
void write_png(const std::filesystem::path& path, const cv::Mat& rgb);
// A 120 x 90 picture of seeded texture.
cv::Mat small_picture(std::uint64_t seed);

using wording::RiskGrade;
using wording::Transformation;

// A copy candidate between a and b, an affine copy unless told.
Match relation(const ItemPtr& a, const ItemPtr& b, double score, RiskGrade risk,
               const Transformation& transformation = Transformation::geometry("affine", false, false));
// A same-field-of-view review between a and b of this strength.
Match review(const ItemPtr& a, const ItemPtr& b, double score, wording::FieldStrength strength);

// A PDF of `pages` pages, each showing its number.
std::vector<unsigned char> small_pdf(int pages);

// Waits until every picture of the results page has been drawn; false on timeout.
bool wait_for_pictures(korvel::app::MainWindow& window, int timeout_ms = 60000);

// Waits until the window's scan has ended and its thread is gone; false on timeout.
bool wait_for_scan_end(korvel::app::MainWindow& window, int timeout_ms = 60000);

}  // namespace korvel::testing::app
