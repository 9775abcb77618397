// Writes the small valid files that tools/mutation_run.py mutates: one or more
// of each format the intake reads (PNG, JPEG, TIFF, GIF, WebP, BMP, PDF, DOCX),
// each a textured picture large enough to be scanned. Deterministic.
//
//   korvel-mutation-seeds OUT_FOLDER
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/document_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/textures.hpp"

namespace fs = std::filesystem;
using namespace korvel::testing;

namespace {

void save(const fs::path& path, const Encoded& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Encoded encoded(const char* ext, const cv::Mat& rgb, const std::vector<int>& params = {}) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, rgb.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_RGB2BGR);
  std::vector<std::uint8_t> out;
  if (!cv::imencode(ext, bgr, out, params)) throw std::runtime_error(std::string("cannot encode ") + ext);
  return Encoded(out.begin(), out.end());
}

cv::Mat gray_of(const cv::Mat& rgb) {
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  return gray;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: korvel-mutation-seeds OUT_FOLDER\n";
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  // A texture of its own for every file, so that the seeds do not match
  // each other and a folder's findings come from the mutants alone.
  std::uint64_t seed = 100;
  const auto texture = [&](cv::Size size = {96, 80}) { return make_texture(size, ++seed); };

  save(out / "rgb.png", png_bytes(texture()));
  save(out / "gray.png", png_bytes(gray_of(texture())));
  const cv::Mat indices = gray_of(texture()) / 64;
  PngOptions palette;
  palette.palette = {{0, 0, 0}, {90, 30, 200}, {20, 220, 90}, {255, 255, 255}};
  save(out / "palette.png", png_bytes(indices, palette));
  save(out / "baseline.jpg", jpeg_bytes(texture(), 6));
  save(out / "progressive.jpg", encoded(".jpg", texture(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  save(out / "gray.jpg", jpeg_bytes(gray_of(texture())));
  save(out / "frames.tif", tiff_bytes({tiff_frame(texture()), tiff_frame(gray_of(texture()))}));
  save(out / "tiled.tif", tiff_tiled(texture()));
  save(out / "lzw.tif", encoded(".tiff", texture()));
  save(out / "lossless.webp", webp_bytes(texture()));
  save(out / "lossy.webp", encoded(".webp", texture(), {cv::IMWRITE_WEBP_QUALITY, 80}));
  save(out / "image.bmp", bmp_bytes(texture()));
  save(out / "image.gif", gif_bytes(96, 80, {{0, 0, 0}, {90, 30, 200}, {20, 220, 90}, {255, 255, 255}},
                                    {GifFrame{indices}}));

  PdfBuilder pdf;
  const int jpeg = pdf.add_jpeg(jpeg_bytes(texture({200, 160})), 200, 160);
  const int rgb = pdf.add_rgb(texture({200, 160}));
  // A small page: a page whose images fail is rendered whole, and its cost
  // follows the page's area.
  PdfBuilder::Page page;
  page.width = 260;
  page.height = 120;
  page.content = "q 100 0 0 80 20 20 cm /Im1 Do Q q 100 0 0 80 140 20 cm /Im2 Do Q";
  page.xobjects = {{"Im1", jpeg}, {"Im2", rgb}};
  pdf.add_page(page);
  save(out / "paper.pdf", pdf.bytes());

  const auto member = [](const std::string& name, Encoded data, bool deflate = false) {
    ZipEntry entry;
    entry.name = name;
    entry.data = std::move(data);
    entry.deflate = deflate;
    return entry;
  };
  save(out / "paper.docx", zip_bytes({member("[Content_Types].xml", Encoded{'<', 'T', '/', '>'}),
                                      member("word/document.xml", Encoded{'<', 'd', '/', '>'}),
                                      member("word/media/image1.png", png_bytes(texture()), true),
                                      member("word/media/image2.jpeg", jpeg_bytes(texture({96, 96})))}));
  return 0;
}
