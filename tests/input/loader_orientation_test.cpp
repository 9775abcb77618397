/*
 * Checks that stored_orientation looks where open_image takes its pixels: in the bytes a unit
 * holds, or else in its source file, at the frame named by its page. Units come from load_file,
 * and one is then copied with bytes added. An image written without an orientation reports 1.
 */
#include <gtest/gtest.h>

#include "korvel/input/loader.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

namespace korvel::input {
namespace {

TEST(StoredOrientation, ReadsTheFrameThatOpenImageDecodes) {
  testing::TempDir dir;
  const cv::Mat stored = testing::make_texture({24, 16}, 5);
  const ItemPtr jpeg = load_file(dir.write("turned.jpg", testing::jpeg_bytes(stored, 6))).front();
  EXPECT_EQ(stored_orientation(*jpeg), 6);
  EXPECT_EQ(jpeg->source_size(), (PixelSize{24, 16}));
  EXPECT_EQ(open_image(*jpeg).size(), cv::Size(16, 24));

  const ItemPtr plain = load_file(dir.write("plain.png", testing::png_bytes(stored))).front();
  EXPECT_EQ(stored_orientation(*plain), 1);

  // A unit with bytes is read from them, not from its source.
  const auto bytes = testing::jpeg_bytes(stored, 8);
  // The copy keeps the source of `plain`, which reports 1, so 8 can come only from the bytes.
  const ItemPtr held = std::make_shared<const ImageItem>(plain->with([&](ImageItemFields& f) {
    f.image_bytes = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  }));
  EXPECT_EQ(stored_orientation(*held), 8);

  // A TIFF unit names its frame by page.
  const auto tiff = dir.write("stack.tif", testing::tiff_bytes({testing::tiff_frame(stored, 0), testing::tiff_frame(stored, 5)}));
  const std::vector<ItemPtr> frames = load_file(tiff);
  ASSERT_EQ(frames.size(), 2u);
  // Orientation 0 passed to the fixture reads back as 1.
  EXPECT_EQ(stored_orientation(*frames[0]), 1);
  EXPECT_EQ(stored_orientation(*frames[1]), 5);
}

}  // namespace
}  // namespace korvel::input
