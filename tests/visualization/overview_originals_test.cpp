/*
 * Checks that the full original behind a cut-out panel can be found again from the panel's source
 * key, for a plain image file, an image inside a PDF and a frame of a TIFF. Each test writes a
 * real file, loads it, derives a panel and builds an index from one match of that panel with
 * itself. The index gets no task units, so the match alone must lead back to the file.
 */
#include "korvel/visualization/overview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "support/document_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"
#include "visualization/fixtures.hpp"

namespace korvel::visualization {
namespace {

using testing::file_unit;
using testing::make_match;
using testing::region_of;

// Size and type are compared first because cv::norm throws on arrays that differ in them. An
// infinity norm of 0 means that no channel of any pixel differs.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class Originals : public ::testing::Test {
 protected:
  testing::TempDir dir;
  cv::Mat picture = testing::make_texture({200, 160}, 7);

  std::filesystem::path write_png(const std::string& name, const cv::Mat& rgb) {
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<unsigned char> bytes;
    cv::imencode(".png", bgr, bytes);
    return dir.write(name, bytes);
  }

  std::filesystem::path write_pdf(const std::string& name, const cv::Mat& rgb, bool on_second_page) {
    testing::PdfBuilder pdf;
    const int image = pdf.add_rgb(rgb);
    testing::PdfBuilder::Page empty;
    testing::PdfBuilder::Page with_image;
    // A PDF image fills a unit square, so the matrix scales it to 200 x 160 points and moves it to
    // (50, 50); q and Q keep that matrix local.
    with_image.content = "q 200 0 0 160 50 50 cm /Im1 Do Q";
    with_image.xobjects = {{"Im1", image}};
    if (on_second_page) pdf.add_page(empty);
    pdf.add_page(with_image);
    return dir.write(name, pdf.bytes());
  }
};

TEST_F(Originals, APanelOfAnImageFileDecodesTheWholeFile) {
  const auto path = write_png("fig.png", picture);
  const ItemPtr whole = input::load_file(path).front();
  // The panel carries its own crop as bytes; the original is the file.
  const ItemPtr panel = std::make_shared<const ImageItem>(whole->with([&](ImageItemFields& f) {
    f.id = "panel";
    f.parent_id = whole->id();
    f.region = Box{10, 10, 60, 60};
    // The crop is 50 x 50 while the file is 200 x 160, so returning the panel's own bytes would
    // fail the size comparison below.
    f.image_bytes = std::make_shared<const Bytes>(imageio::encode_png(picture(cv::Rect(10, 10, 50, 50)).clone()));
  }));
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{make_match(panel, panel)});
  EXPECT_TRUE(same_pixels(overview::_original(index, source_key(*panel)), picture));
  // A source that no match or unit of the index refers to has no entry, and the lookup throws
  // instead of trying the path.
  EXPECT_THROW(overview::_original(index, source_key(*file_unit("x", "/d/x.png"))), MissingKeyError);
}

TEST_F(Originals, APanelOfAPdfImageReExtractsItAndAChangedPdfIsAmbiguous) {
  const auto path = write_pdf("paper.pdf", picture, false);
  const std::vector<ItemPtr> units = input::load_file(path);
  ASSERT_EQ(units.size(), 1u);
  const ItemPtr panel = region_of(units[0], "panel", {0, 0, 80, 70});
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{make_match(panel, panel)});
  EXPECT_TRUE(same_pixels(overview::_original(index, source_key(*panel)), input::open_image(*units[0])));

  // The index still describes the first version of the file, with the image on page 1.
  write_pdf("paper.pdf", picture, true);  // the image moved to page 2
  try {
    overview::_original(index, source_key(*panel));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Original image identity is ambiguous");
  }
}

TEST_F(Originals, APanelOfATiffFrameOpensThatFrame) {
  // The second frame differs from the first in size and texture, so opening frame 1 by mistake
  // cannot pass.
  const cv::Mat second = testing::make_texture({40, 30}, 9);
  const auto path = dir.write("stack.tif", testing::tiff_bytes({testing::tiff_frame(picture), testing::tiff_frame(second)}));
  const std::vector<ItemPtr> frames = input::load_file(path);
  ASSERT_EQ(frames.size(), 2u);
  const ItemPtr panel = region_of(frames[1], "panel", {0, 0, 20, 20});
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{make_match(panel, panel)});
  EXPECT_TRUE(same_pixels(overview::_original(index, source_key(*panel)), second));
}

}  // namespace
}  // namespace korvel::visualization
