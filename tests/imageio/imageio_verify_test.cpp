// The integrity check promises that a file it passes also decodes: files whose
// structure is intact but whose image data the decoder refuses fail the check.
#include <gtest/gtest.h>

#include <span>

#include "korvel/imageio/imageio.hpp"
#include "support/hostile_fixtures.hpp"
#include "support/textures.hpp"

namespace korvel::imageio {
namespace {

TEST(ImageVerify, RefusesEveryFileThatDecodingRefuses) {
  const std::vector<testing::NamedFile> files = testing::undecodable_files();
  ASSERT_EQ(files.size(), 7u);
  for (const testing::NamedFile& file : files) {
    SCOPED_TRACE(file.name);
    const std::span<const std::uint8_t> bytes(file.bytes.data(), file.bytes.size());
    // The header still reads: only decoding the data shows the damage.
    Image image = Image::open_bytes(bytes);
    EXPECT_THROW(image.decode(), std::exception);
    Image checked = Image::open_bytes(bytes);
    try {
      checked.verify();
      ADD_FAILURE() << "verify() passed a file that does not decode";
    } catch (const ImageDataError&) {
    } catch (const TruncatedImage&) {
    }
  }
}

}  // namespace
}  // namespace korvel::imageio
