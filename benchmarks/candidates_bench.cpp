// DescriptorPyramid::from_item for a 1024 x 768 unit held as PNG bytes: the
// first call builds the pyramid, later calls with the same content are answered
// from the process-wide cache.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "example_paper.hpp"
#include "korvel/matching/candidates.hpp"
#include "korvel/matching/masks.hpp"

namespace {

using korvel::ImageItem;
using korvel::ImageItemFields;
using korvel::matching::ContentMask;
using korvel::matching::DescriptorPyramid;

struct Unit {
  std::shared_ptr<const ImageItem> item;
  ContentMask mask;
};

const Unit& png_unit() {
  static const Unit unit = [] {
    const cv::Mat rgb = korvel::tools::texture(cv::Size(1024, 768), 5, 120);
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<std::uint8_t> encoded;
    cv::imencode(".png", bgr, encoded);
    ImageItemFields fields;
    fields.id = "bench";
    fields.source = "/nowhere/bench.png";
    fields.display_name = "bench";
    fields.image_bytes = std::make_shared<const korvel::Bytes>(encoded.begin(), encoded.end());
    Unit u;
    u.item = std::make_shared<const ImageItem>(std::move(fields));
    u.mask = korvel::matching::build_scientific_mask(rgb);
    return u;
  }();
  return unit;
}

void BM_PyramidFromItemCached(benchmark::State& state) {
  const Unit& unit = png_unit();
  benchmark::DoNotOptimize(DescriptorPyramid::from_item(*unit.item, unit.mask));  // fills the cache
  for (auto _ : state) {
    auto pyramid = DescriptorPyramid::from_item(*unit.item, unit.mask);
    benchmark::DoNotOptimize(pyramid);
  }
}
BENCHMARK(BM_PyramidFromItemCached)->Unit(benchmark::kMillisecond);

}  // namespace
