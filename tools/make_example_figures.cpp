// korvel-example-figures FOLDER: writes a small set of synthetic multi-panel
// figures into FOLDER, the same bytes on every run, to try `korvel scan` on:
//   figure-1.png  a 2 x 2 figure of four distinct panels;
//   figure-2.png  a 1 x 3 figure whose middle panel is panel B of figure 1;
//   figure-3.png  one picture in which a block was copied to another place.
// Every picture is drawn here from a seeded generator; nothing is downloaded.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

namespace fs = std::filesystem;

constexpr int kPanel = 240;   // panel side in pixels
constexpr int kGutter = 24;   // white space between panels and around them

// A textured "micrograph": blurred noise with filled ellipses of random colours.
cv::Mat panel(std::uint64_t seed) {
  cv::RNG rng(seed);
  cv::Mat image(kPanel, kPanel, CV_8UC3);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
  for (int i = 0; i < 60; ++i) {
    const cv::Point centre(rng.uniform(0, kPanel), rng.uniform(0, kPanel));
    const cv::Size axes(rng.uniform(3, kPanel / 8), rng.uniform(3, kPanel / 8));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    cv::ellipse(image, centre, axes, rng.uniform(0, 180), 0, 360, colour, cv::FILLED, cv::LINE_8);
  }
  return image;
}

// Panels laid out row by row on a white page with gutters.
cv::Mat figure(const std::vector<cv::Mat>& panels, int columns) {
  const int rows = static_cast<int>((panels.size() + columns - 1) / columns);
  cv::Mat page(kGutter + rows * (kPanel + kGutter), kGutter + columns * (kPanel + kGutter), CV_8UC3,
               cv::Scalar::all(255));
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const int r = static_cast<int>(i) / columns, c = static_cast<int>(i) % columns;
    panels[i].copyTo(page(cv::Rect(kGutter + c * (kPanel + kGutter), kGutter + r * (kPanel + kGutter), kPanel, kPanel)));
  }
  return page;
}

void save(const fs::path& path, const cv::Mat& image) {
  std::vector<std::uint8_t> bytes;
  if (!cv::imencode(".png", image, bytes)) throw std::runtime_error("cannot encode " + path.string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: korvel-example-figures FOLDER\n";
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    const cv::Mat a = panel(11), b = panel(12), c = panel(13), d = panel(14);
    save(folder / "figure-1.png", figure({a, b, c, d}, 2));
    save(folder / "figure-2.png", figure({panel(21), b, panel(23)}, 3));

    cv::Mat moved = panel(31);
    cv::resize(moved, moved, cv::Size(2 * kPanel, 2 * kPanel), 0, 0, cv::INTER_CUBIC);
    moved(cv::Rect(40, 60, 120, 120)).copyTo(moved(cv::Rect(300, 280, 120, 120)));
    save(folder / "figure-3.png", moved);
    std::cout << folder.string() << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "korvel-example-figures: " << error.what() << "\n";
    return 1;
  }
}
