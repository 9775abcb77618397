// The PDF report's cost per picture: every picture is reduced to at most
// 1800 x 1200 pixels and embedded without lossy re-compression (Flate), so the
// writer's deflate of each picture dominates a report with many relations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <QGuiApplication>
#include <opencv2/imgproc.hpp>

#include "korvel/reports/flow_layout.hpp"
#include "korvel/reports/report_generator_pdf.hpp"

namespace {

void ensure_gui() {
  static std::unique_ptr<QGuiApplication> app;
  if (QGuiApplication::instance()) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "pdf-report-bench";
  static char* argv[] = {name, nullptr};
  app = std::make_unique<QGuiApplication>(argc, argv);
}

// A photo-like picture: smoothed noise compresses about as badly as a micrograph.
cv::Mat picture(int width, int height, int seed) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
  return image;
}

// N overview-sized pictures (1800 x 900), one per page, laid out and written.
void BM_PdfLosslessPictures(benchmark::State& state) {
  ensure_gui();
  korvel::reports::Story story;
  for (int i = 0; i < state.range(0); ++i) {
    story.push_back(korvel::report_generator::_pdf_pil(picture(2000, 1000, i), korvel::reports::mm(176),
                                                       korvel::reports::mm(180)));
    story.push_back(korvel::reports::PageBreak{});
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const auto document = korvel::reports::write_pdf(story, {}, {}, "bench");
    bytes = document.bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["pdf_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PdfLosslessPictures)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// Reducing and converting one large original into a picture element.
void BM_PdfPictureElement(benchmark::State& state) {
  const cv::Mat image = picture(6000, 4000, 1);
  for (auto _ : state) benchmark::DoNotOptimize(korvel::report_generator::_pdf_pil(image));
}
BENCHMARK(BM_PdfPictureElement)->Unit(benchmark::kMillisecond);

}  // namespace
