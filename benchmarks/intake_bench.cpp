// Intake of crafted files: time, and the memory that stays held, as the
// hostile part grows. Each file is made here and written to a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/pdf/document.hpp"
#include "pdf_objects.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

fs::path write_temp(const std::string& name, const Bytes& bytes) {
  const fs::path dir = fs::temp_directory_path() / ("korvel-intake-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

Bytes pdf_with_content(const std::string& content) {
  return korvel::tools::pdf_from_objects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << >> >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"});
}

// Bytes the recorded drawings of a page hold.
std::size_t held_bytes(const korvel::pdf::PageContent& content) {
  std::size_t bytes = content.drawings.capacity() * sizeof(korvel::pdf::DrawingRecord);
  for (const auto& d : content.drawings) {
    bytes += d.items.capacity() * sizeof(korvel::pdf::PathItem);
    for (const auto& item : d.items) bytes += item.points.capacity() * sizeof(korvel::pdf::Point);
  }
  return bytes;
}

// One stroked path of `segments` line segments: the records stay within the
// page bound however long the path grows.
void BM_RecordOnePath(benchmark::State& state) {
  const int segments = int(state.range(0));
  std::string content = "0 0 m\n";
  content.reserve(std::size_t(segments) * 12);
  for (int i = 0; i < segments; ++i)
    content += (i % 2 ? "150 " : "50 ") + std::to_string(5 + double(i) * 190.0 / segments) + " l\n";
  content += "S";
  const fs::path path = write_temp("path-" + std::to_string(segments) + ".pdf", pdf_with_content(content));
  std::size_t bytes = 0, items = 0;
  bool truncated = false;
  for (auto _ : state) {
    korvel::pdf::Document doc(path);
    const auto page = doc.page_content(0);
    bytes = held_bytes(page);
    items = 0;
    for (const auto& d : page.drawings) items += 1 + d.items.size();
    truncated = page.drawings_truncated;
    benchmark::DoNotOptimize(items);
  }
  state.counters["held_bytes"] = double(bytes);
  state.counters["items"] = double(items);
  state.counters["truncated"] = truncated ? 1 : 0;
}
BENCHMARK(BM_RecordOnePath)->Arg(100000)->Arg(1000000)->Arg(3000000)->Unit(benchmark::kMillisecond);

// Closed quadrilaterals in one stroked path, within the bound: linear.
void BM_RecordClosedQuads(benchmark::State& state) {
  const int quads = int(state.range(0));
  std::string content;
  for (int i = 0; i < quads; ++i) {
    const int x = i % 190, y = (i / 190) % 190;
    content += std::to_string(x) + " " + std::to_string(y) + " m " + std::to_string(x + 1) + " " + std::to_string(y) +
               " l " + std::to_string(x + 1) + " " + std::to_string(y + 2) + " l " + std::to_string(x) + " " +
               std::to_string(y + 1) + " l " + std::to_string(x) + " " + std::to_string(y) + " l\n";
  }
  content += "S";
  const fs::path path = write_temp("quads-" + std::to_string(quads) + ".pdf", pdf_with_content(content));
  for (auto _ : state) {
    korvel::pdf::Document doc(path);
    benchmark::DoNotOptimize(doc.page_content(0).drawings.size());
  }
}
BENCHMARK(BM_RecordClosedQuads)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// A JPEG whose first marker is preceded by `n` MiB of fill bytes.
void BM_LoadJpegWithFillBytes(benchmark::State& state) {
  Bytes jpeg;
  cv::imencode(".jpg", cv::Mat(32, 32, CV_8UC3, cv::Scalar(20, 90, 160)), jpeg);
  Bytes file(jpeg.begin(), jpeg.begin() + 2);
  file.insert(file.end(), std::size_t(state.range(0)) << 20, 0xff);
  file.insert(file.end(), jpeg.begin() + 2, jpeg.end());
  const fs::path path = write_temp("fill.jpg", file);
  for (auto _ : state) benchmark::DoNotOptimize(korvel::input::load_file(path).size());
}
BENCHMARK(BM_LoadJpegWithFillBytes)->Arg(64)->Unit(benchmark::kMillisecond);

// A GIF with `n` MiB of empty comment extensions before its image.
void BM_LoadGifWithEmptyExtensions(benchmark::State& state) {
  const Bytes head = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  const Bytes image = {0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3b};
  Bytes file = head;
  const std::size_t count = (std::size_t(state.range(0)) << 20) / 3;
  for (std::size_t i = 0; i < count; ++i) file.insert(file.end(), {0x21, 0xfe, 0x00});
  file.insert(file.end(), image.begin(), image.end());
  const fs::path path = write_temp("ext.gif", file);
  for (auto _ : state) benchmark::DoNotOptimize(korvel::input::load_file(path).size());
}
BENCHMARK(BM_LoadGifWithEmptyExtensions)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace

// A folder of large JPEGs, as a camera or a slide scanner writes them: the
// intake's integrity check (which decodes every scan at 1/8 scale) beside a
// header probe and a full decode of the same files. Photo-like content: smooth
// shading with fine grain, 4000 x 3000 at quality 90, 4:2:0.
const std::vector<fs::path>& large_jpeg_folder() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    for (int i = 0; i < 6; ++i) {
      cv::Mat bgr(3000, 4000, CV_8UC3);
      for (int y = 0; y < bgr.rows; ++y) {
        auto* row = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; ++x)
          row[x] = cv::Vec3b(static_cast<unsigned char>((x / 16 + i * 40) % 256), static_cast<unsigned char>((y / 12) % 256),
                             static_cast<unsigned char>((x + y) / 28 % 256));
      }
      cv::Mat grain(bgr.size(), CV_8UC3);
      cv::randn(grain, cv::Scalar::all(0), cv::Scalar::all(12));
      cv::add(bgr, grain, bgr);
      std::vector<unsigned char> bytes;
      cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
      out.push_back(write_temp("large-" + std::to_string(i) + ".jpg", bytes));
    }
    return out;
  }();
  return files;
}

// What the intake does with each file now: header, marker walk, 1/8 decode.
void BM_LargeJpegFolderIntake(benchmark::State& state) {
  const auto& files = large_jpeg_folder();
  for (auto _ : state)
    for (const fs::path& file : files) benchmark::DoNotOptimize(korvel::input::load_file(file));
  state.counters["files"] = double(files.size());
}
BENCHMARK(BM_LargeJpegFolderIntake)->Unit(benchmark::kMillisecond);

// The header alone (no check of the data at all).
void BM_LargeJpegFolderProbe(benchmark::State& state) {
  const auto& files = large_jpeg_folder();
  for (auto _ : state)
    for (const fs::path& file : files) benchmark::DoNotOptimize(korvel::imageio::probe_file(file));
}
BENCHMARK(BM_LargeJpegFolderProbe)->Unit(benchmark::kMillisecond);

// A full decode of each, as the scan does when it opens the unit.
void BM_LargeJpegFolderDecode(benchmark::State& state) {
  const auto& files = large_jpeg_folder();
  for (auto _ : state)
    for (const fs::path& file : files) {
      korvel::imageio::Image image = korvel::imageio::Image::open_file(file);
      benchmark::DoNotOptimize(image.decode());
    }
}
BENCHMARK(BM_LargeJpegFolderDecode)->Unit(benchmark::kMillisecond);
