// Header reading without pixels: format, stored size, pixel kind, TIFF frame
// count, and the refusals told apart.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "korvel/imageio/imageio.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace korvel::imageio;
using korvel::testing::Encoded;
namespace fx = korvel::testing;

namespace {

// Builds small encoded images in memory and hands them to probe, then checks the reported header
// fields or the type of exception thrown. The helpers below supply a solid colour matrix and the
// PNG options for palettes and gray keys. The tests share no state, so they can run in any order.
// Only the last one goes through a file on disk, by way of probe_file.
cv::Mat rgb(int w, int h) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 120, 230)); }

// The empty default for alpha lets one helper serve both palette rows: without it the kind
// expected is Palette, with {0, 255} it is PaletteTransparent.
fx::PngOptions with_palette(std::vector<std::array<std::uint8_t, 3>> palette, std::vector<std::uint8_t> alpha = {}) {
  fx::PngOptions options;
  options.palette = std::move(palette);
  options.palette_alpha = std::move(alpha);
  return options;
}

// The row using this key still expects plain Gray, so a key colour must not turn the kind into an
// alpha one.
fx::PngOptions with_gray_key(int key) {
  fx::PngOptions options;
  options.gray_key = key;
  return options;
}

}  // namespace

TEST(ImageioProbe, EveryFormatReportsStoredSizeAndKind) {
  // cv::Mat takes rows first, so (4, 7) is 7 wide and 4 high; unequal sides expose a swap of width
  // and height. The fill value 1 is a valid index into the two-entry palette below.
  cv::Mat indices(4, 7, CV_8UC1, cv::Scalar(1));
  const std::vector<std::array<std::uint8_t, 3>> palette = {{0, 0, 0}, {255, 0, 0}};
  struct Case {
    const char* name;
    Encoded bytes;
    Format format;
    std::int64_t width, height;
    PixelKind kind;
  };
  // The JPEG row carries orientation 6, a quarter turn, yet expects 7 x 4 and not 4 x 7. The first
  // GIF row puts a 7 x 4 frame at (1, 1), which ends at (8, 5) and so fits the 9 x 6 screen it
  // reports.
  const std::vector<Case> cases = {
      {"png rgb", fx::png_bytes(rgb(7, 4)), Format::Png, 7, 4, PixelKind::Rgb},
      {"png rgba", fx::png_bytes(cv::Mat(4, 7, CV_8UC4, cv::Scalar(1, 2, 3, 128))), Format::Png, 7, 4, PixelKind::Rgba},
      {"png gray16", fx::png_bytes(cv::Mat(4, 7, CV_16UC1, cv::Scalar(9))), Format::Png, 7, 4, PixelKind::Gray16},
      {"png gray+alpha", fx::png_bytes(cv::Mat(4, 7, CV_8UC2, cv::Scalar(9, 200))), Format::Png, 7, 4, PixelKind::GrayAlpha},
      {"png palette", fx::png_bytes(indices, with_palette(palette)), Format::Png, 7, 4, PixelKind::Palette},
      {"png palette tRNS", fx::png_bytes(indices, with_palette(palette, {0, 255})), Format::Png, 7, 4,
       PixelKind::PaletteTransparent},
      {"png gray key", fx::png_bytes(cv::Mat(4, 7, CV_8UC1, cv::Scalar(8)), with_gray_key(3)), Format::Png, 7, 4, PixelKind::Gray},
      {"png bilevel", fx::png_bilevel(9, 5), Format::Png, 9, 5, PixelKind::Bilevel},
      {"jpeg", fx::jpeg_bytes(rgb(7, 4), 6), Format::Jpeg, 7, 4, PixelKind::Rgb},
      {"jpeg gray", fx::jpeg_bytes(cv::Mat(4, 7, CV_8UC1, cv::Scalar(5))), Format::Jpeg, 7, 4, PixelKind::Gray},
      {"tiff gray16", fx::tiff_bytes({fx::tiff_frame(cv::Mat(4, 7, CV_16UC1, cv::Scalar(1000)))}), Format::Tiff, 7, 4,
       PixelKind::Gray16},
      {"tiff int32", fx::tiff_bytes({fx::tiff_frame(cv::Mat(4, 7, CV_32SC1, cv::Scalar(-7)))}), Format::Tiff, 7, 4,
       PixelKind::GrayInt32},
      {"tiff float", fx::tiff_bytes({fx::tiff_frame(cv::Mat(4, 7, CV_32FC1, cv::Scalar(0.5)))}, true), Format::Tiff, 7, 4,
       PixelKind::GrayFloat},
      {"tiff rgba", fx::tiff_bytes({fx::tiff_frame(cv::Mat(4, 7, CV_8UC4, cv::Scalar(1, 2, 3, 4)))}), Format::Tiff, 7, 4, PixelKind::Rgba},
      {"bmp", fx::bmp_bytes(rgb(7, 4)), Format::Bmp, 7, 4, PixelKind::Rgb},
      {"webp", fx::webp_bytes(rgb(7, 4)), Format::Webp, 7, 4, PixelKind::Rgb},
      {"webp extended", fx::webp_bytes(cv::Mat(4, 7, CV_8UC4, cv::Scalar(1, 2, 3, 4)), 3), Format::Webp, 7, 4,
       PixelKind::Rgba},
      {"webp animation", fx::webp_animation({cv::Mat(4, 7, CV_8UC4, cv::Scalar(1, 2, 3, 255)), cv::Mat(4, 7, CV_8UC4, cv::Scalar(4, 5, 6, 255))}), Format::Webp, 7, 4,
       PixelKind::Rgba},
      // GIF: the logical screen, not the first frame's own rectangle.
      {"gif", fx::gif_bytes(9, 6, palette, {{indices, 1, 1, -1}}), Format::Gif, 9, 6, PixelKind::Palette},
      {"gif transparent", fx::gif_bytes(9, 6, palette, {{indices, 0, 0, 0}}), Format::Gif, 9, 6,
       PixelKind::PaletteTransparent},
  };
  for (const Case& c : cases) {
    // The row's name is added to each failure message, which would otherwise not tell which format
    // failed.
    SCOPED_TRACE(c.name);
    const ImageInfo info = probe(c.bytes);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.kind, c.kind);
    // This holds for the WebP animation as well: it is built from two pictures but reported as one
    // frame.
    EXPECT_EQ(info.frame_count, 1);
  }
}

TEST(ImageioProbe, TiffFramesCountedUpToTheCap) {
  fx::TiffFrame one;
  one.data = {7};
  // Counts up to kFrameCountCap must come back exact, larger ones as the cap itself. std::min
  // deduces one type for both arguments, so the constant has to stay an int like n.
  for (int n : {1, 2, 512, 513, 700}) {
    const Encoded bytes = fx::tiff_bytes(std::vector<fx::TiffFrame>(static_cast<std::size_t>(n), one));
    EXPECT_EQ(probe(bytes).frame_count, std::min(n, kFrameCountCap)) << n;
  }
  // A directory chain that points back to its start ends instead of looping.
  Encoded loop = fx::tiff_bytes({one, one});
  // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. Copying them over the
  // last four bytes relies on the fixture ending the file with the second directory's next offset,
  // which makes the chain first, second, first.
  std::copy(loop.begin() + 4, loop.begin() + 8, loop.end() - 4);
  EXPECT_EQ(probe(loop).frame_count, 2);
  // The first frame's size is the one reported.
  fx::TiffFrame big = one;
  big.width = 30;
  big.height = 20;
  // The single byte taken over from one does not fit 30 x 20 pixels, and the size must be readable
  // without pixel data.
  big.data.clear();
  EXPECT_EQ(probe(fx::tiff_bytes({big, one})).width, 30);
}

TEST(ImageioProbe, BombRefusedFromTheHeader) {
  // 17895697 x 10 is exactly the bound; one more column passes it. A square
  // 70000 x 70000 overflows 32 bits and must still be refused.
  EXPECT_NO_THROW(probe(fx::png_header_only(17895697, 10)));
  // 17895697 x 10 is 178,956,970 pixels and passes; this is 178,956,980 and is refused, so the
  // bound itself is still allowed.
  EXPECT_THROW(probe(fx::png_header_only(17895698, 10)), DecompressionBomb);
  EXPECT_THROW(probe(fx::png_header_only(70000, 70000)), DecompressionBomb);
  // 20000 x 10000 is 200,000,000 pixels, above the bound. The same frame is refused when it comes
  // first and accepted below when it comes second.
  fx::TiffFrame huge;
  huge.width = 20000;
  huge.height = 10000;
  EXPECT_THROW(probe(fx::tiff_bytes({huge})), DecompressionBomb);
  // Only the first frame is held against the bound.
  fx::TiffFrame small;
  small.data = {1};
  EXPECT_EQ(probe(fx::tiff_bytes({small, huge})).frame_count, 2);
}

TEST(ImageioProbe, RefusalsAreToldApart) {
  const std::string text = "this is plain text, not an image at all";
  const Encoded plain(text.begin(), text.end());
  EXPECT_THROW(probe(plain), UnrecognizedImage);
  // Empty input has no signature to recognise, so it counts as unrecognised and not as truncated.
  EXPECT_THROW(probe(Encoded{}), UnrecognizedImage);
  // A recognised signature with a damaged or missing header.
  Encoded png = fx::png_header_only(5, 5);
  // The signature takes bytes 0 to 7 and the chunk length 8 to 11, so byte 12 is the first letter
  // of the chunk type.
  png[12] = 'X';  // IHDR renamed
  EXPECT_THROW(probe(png), ImageDataError);
  const Encoded whole = fx::png_header_only(5, 5);
  // Fourteen bytes keep the signature, the length and two of the four type letters: the format is
  // known, but the header breaks off.
  const Encoded cut(whole.begin(), whole.begin() + 14);
  EXPECT_THROW(probe(cut), TruncatedImage);
  EXPECT_THROW(probe(fx::png_header_only(0, 5)), ImageDataError);
  // Unrecognised data and truncation are operating-system errors for the intake.
  static_assert(std::is_base_of_v<korvel::OsError, UnrecognizedImage>);
  static_assert(std::is_base_of_v<korvel::OsError, TruncatedImage>);
  // A handler for OsError therefore does not catch a bomb; callers have to handle it separately.
  // Being static, these checks break the build when a base class changes.
  static_assert(!std::is_base_of_v<korvel::OsError, DecompressionBomb>);
}

TEST(ImageioProbe, FilesAreReadByPath) {
  korvel::testing::TempDir dir;
  const auto path = dir.write("a.png", fx::png_bytes(rgb(3, 2)));
  const ImageInfo info = probe_file(path);
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.height, 2);
  EXPECT_THROW(probe_file(dir.path() / "missing.png"), ImageIoError);
}
