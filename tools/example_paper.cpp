/*
 * Draws seeded textures, composes them into figures and assembles PDF pages around them.
 * paper_figure takes its panels from texture; paper_pdf compresses each figure's pixels and wraps
 * them with stream, while vector_pages_pdf writes its plots as path operators. Both PDF functions
 * gather object bodies in a vector where index i becomes object i + 1, hold the first two places
 * open until the page list is known, and hand the vector to pdf_from_objects, so the order of
 * insertion fixes the reference numbers.
 */
#include "example_paper.hpp"

#include "pdf_objects.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

namespace korvel::tools {
namespace {

constexpr int kPanelWidth = 380;
constexpr int kPanelHeight = 400;
constexpr int kGutter = 12;
constexpr int kPanelEllipses = 90;

// compressBound gives the worst-case size for the buffer; compress2 then overwrites length with
// the bytes really used, and the resize drops the unused tail.
std::string compressed(const unsigned char* data, std::size_t size) {
  uLongf length = compressBound(uLong(size));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, data, uLong(size), 6) != Z_OK)
    throw std::runtime_error("compressing figure samples failed");
  out.resize(length);
  return out;
}

// /Length counts only the data bytes, not the newline added before endstream. Binary data may hold
// zero bytes, since the size comes from the string and not from a terminator.
std::string stream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace

cv::Mat texture(cv::Size size, std::uint64_t seed, int ellipses) {
  cv::RNG rng(seed);
  cv::Mat image(size, CV_8UC3);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
  for (int i = 0; i < ellipses; ++i) {
    const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
    // The upper bounds are exclusive: a 400 x 420 source gives half-axes of 3 to 49 px across and
    // 3 to 51 px down.
    const cv::Size axes(rng.uniform(3, size.width / 8), rng.uniform(3, size.height / 8));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    cv::ellipse(image, centre, axes, rng.uniform(0, 180), 0, 360, colour, cv::FILLED, cv::LINE_8);
  }
  return image;
}

cv::Mat paper_figure(int k) {
  const int width = kGutter * 4 + kPanelWidth * 3, height = kGutter * 3 + kPanelHeight * 2;
  cv::Mat rgb(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int p = 0; p < 6; ++p) {
    // Panels are cut from slightly larger textures, so a later figure can reuse
    // a neighbouring window of the same texture.
    const cv::Size source{kPanelWidth + 20, kPanelHeight + 20};
    cv::Mat panel =
        texture(source, std::uint64_t(1000 * k + p + 1), kPanelEllipses)(cv::Rect(0, 0, kPanelWidth, kPanelHeight))
            .clone();
    if (k % 4 == 3 && p == 4) {
      // This seed is that of panel index 1 in figure k - 1, so its texture is regenerated rather
      // than stored. Figure 3, for example, uses seed 2002 for its panel index 4.
      cv::Mat reused = texture(source, std::uint64_t(1000 * (k - 1) + 2), kPanelEllipses);
      // Figures 3, 7 and 11 get the shifted, turned and mirrored variant in turn. The shift of
      // (11, 7) fits in the 20 px margin; the turned case cuts 400 x 380 so that the rotation
      // yields 380 x 400.
      switch ((k / 4) % 3) {
        case 0: panel = reused(cv::Rect(11, 7, kPanelWidth, kPanelHeight)).clone(); break;
        case 1: cv::rotate(reused(cv::Rect(0, 0, kPanelHeight, kPanelWidth)), panel, cv::ROTATE_90_CLOCKWISE); break;
        default: cv::flip(reused(cv::Rect(0, 0, kPanelWidth, kPanelHeight)), panel, 1); break;
      }
    }
    // The border is drawn after any reuse, so it stays upright at the panel's edge and is not
    // shifted or turned with the texture.
    cv::rectangle(panel, cv::Rect(0, 0, kPanelWidth, kPanelHeight), cv::Scalar(20, 20, 20), 1, cv::LINE_8);
    const int x = kGutter + (p % 3) * (kPanelWidth + kGutter), y = kGutter + (p / 3) * (kPanelHeight + kGutter);
    panel.copyTo(rgb(cv::Rect(x, y, kPanelWidth, kPanelHeight)));
  }
  return rgb;
}

std::vector<unsigned char> paper_pdf(int figures) {
  if (figures < 1) throw std::invalid_argument("a paper needs at least one figure");
  // Two fifths of the figure count, rounded up: 12 figures give 28 / 5 = 5 pages.
  const int pages = std::max(1, (figures * 2 + 4) / 5);
  // Objects 1 catalog, 2 page tree, 3 font; then per page: images, content, page.
  std::vector<std::string> objects = {"", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  int next_figure = 0;
  for (int page = 0; page < pages; ++page) {
    // Rounding up the share of what remains puts the fuller pages first and places every figure by
    // the last page: 12 on 5 pages become 3, 3, 2, 2, 2.
    const int on_page = (figures - next_figure) / (pages - page) +
                        ((figures - next_figure) % (pages - page) != 0 ? 1 : 0);
    std::string content = "BT /F1 10 Tf 72 760 Td (Page " + std::to_string(page + 1) + ") Tj ET\n";
    std::string xobjects;
    // Figures 468 pt wide (about 180 dpi), stacked under each other.
    const double draw_width = 468.0, draw_height = draw_width * 848.0 / 1188.0;  // a little taller than the figure
    // Two figures fit at full width. Three need the reduction: each is then about 220 pt high, and
    // the lowest ends near y = 27 with its caption at y = 12.
    const double scale = on_page > 2 ? 0.66 : 1.0;
    for (int f = 0; f < on_page; ++f, ++next_figure) {
      const cv::Mat rgb = paper_figure(next_figure);
      // The matrix was allocated whole, so its rows lie without padding and total() * 3 bytes
      // cover all samples.
      objects.push_back(stream("/Type /XObject /Subtype /Image /Width " + std::to_string(rgb.cols) + " /Height " +
                                   std::to_string(rgb.rows) +
                                   " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                               compressed(rgb.data, rgb.total() * 3)));
      const std::string name = "Im" + std::to_string(f);
      // After the push, size() equals the number of the object just added. Names restart at Im0 on
      // each page because every page has its own resources.
      xobjects += "/" + name + " " + std::to_string(objects.size()) + " 0 R ";
      const double w = draw_width * scale, h = draw_height * scale;
      const double top = 740.0 - f * (h + 26.0);
      char placement[160];
      // An image fills the unit square, so the matrix scales it to w x h and sets its lower left
      // corner at (72, top - h); PDF y grows upwards.
      std::snprintf(placement, sizeof placement, "q %.2f 0 0 %.2f 72 %.2f cm /%s Do Q\n", w, h, top - h,
                    name.c_str());
      content += placement;
      content += "BT /F1 9 Tf 72 " + std::to_string(int(top - h - 14)) + " Td (Figure " +
                 std::to_string(next_figure + 1) + ". Panels a-f of experiment " + std::to_string(next_figure + 1) +
                 ".) Tj ET\n";
    }
    objects.push_back(stream("", content));
    const std::size_t content_object = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(content_object) + " 0 R /Resources << /Font << /F1 3 0 R >> /XObject << " +
                      xobjects + ">> >> >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  // The reserved places are filled only now, since the page tree must list the number of every
  // page object.
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pages) + " >>";

  return pdf_from_objects(objects);
}

std::vector<unsigned char> vector_pages_pdf(int pages) {
  if (pages < 1) throw std::invalid_argument("a document needs at least one page");
  constexpr int kMarks = 2500;
  std::vector<std::string> objects = {"", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  // One plot of clustered marks in a 230 pt square frame at (x, y).
  const auto plot = [](std::uint64_t seed, double x, double y) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> spread(0.0, 9.0);
    std::string out = "0 G 0.8 w " + std::to_string(int(x)) + " " + std::to_string(int(y)) + " 230 230 re S\n0 g\n";
    double cx = 0, cy = 0;
    char mark[96];
    for (int m = 0; m < kMarks; ++m) {
      // A new centre every 50 marks makes 50 clusters per plot.
      if (m % 50 == 0) {
        cx = 12 + unit(random) * 206;
        cy = 12 + unit(random) * 206;
      }
      // The clamp keeps marks inside the 230 pt frame: with a half-side below 2.2 they span at
      // most about 0.8 to 227.2.
      const double px = std::clamp(cx + spread(random), 3.0, 225.0), py = std::clamp(cy + spread(random), 3.0, 225.0);
      const double r = 0.8 + unit(random) * 1.4;
      std::snprintf(mark, sizeof mark, "%.2f %.2f %.2f %.2f re f\n", x + px - r, y + py - r, 2 * r, 2 * r);
      out += mark;
    }
    return out;
  };
  for (int page = 0; page < pages; ++page) {
    // Every fifth page shows its predecessor's patterns again.
    const int pattern = page % 5 == 4 ? page - 1 : page;
    std::string content = "BT /F1 10 Tf 72 760 Td (Page " + std::to_string(page + 1) + ") Tj ET\n";
    content += plot(std::uint64_t(7919 * pattern + 1), 60, 420);
    content += plot(std::uint64_t(7919 * pattern + 2), 320, 420);
    content += "BT /F1 9 Tf 72 400 Td (Figure " + std::to_string(page + 1) +
               ". Point patterns of two replicate plots.) Tj ET\n";
    objects.push_back(stream("", content));
    const std::size_t content_object = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(content_object) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pages) + " >>";
  return pdf_from_objects(objects);
}

}  // namespace korvel::tools
