#include <gtest/gtest.h>

#include "korvel/input/loader.hpp"
#include "korvel/util/sha256.hpp"
#include "support/temp_dir.hpp"

using namespace korvel::input;

TEST(LoaderSuffix, LastDotNeitherFirstNorLast) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scan.PNG", ".png"}, {"figure.final.tif", ".tif"}, {".png", ""},
      {"image.", ""},       {"notes.txt", ".txt"},        {"noext", ""}, {"dir.d/file", ""}};
  for (const auto& [name, suffix] : cases) EXPECT_EQ(loader::suffix_of(name), suffix) << name;
  EXPECT_TRUE(SUPPORTED_SUFFIXES.count(loader::suffix_of("scan.PNG")));
  EXPECT_FALSE(SUPPORTED_SUFFIXES.count(loader::suffix_of("notes.txt")));
  EXPECT_EQ(SUPPORTED_SUFFIXES.size(), 10u);
  EXPECT_EQ(IMAGE_SUFFIXES.size(), 8u);
}

TEST(LoaderId, HashOfResolvedPathAndDiscriminator) {
  korvel::testing::TempDir dir;
  const auto file = dir.write("blot.png", std::string("x"));
  const std::string resolved = std::filesystem::canonical(file).string();

  const std::string whole = loader::_id(file);
  EXPECT_EQ(whole.size(), 20u);
  EXPECT_EQ(whole, korvel::util::sha256_hex(resolved + ":None").substr(0, 20));
  EXPECT_EQ(loader::_id(file, std::int64_t{2}), korvel::util::sha256_hex(resolved + ":2").substr(0, 20));
  EXPECT_EQ(loader::_id(file, std::int64_t{-1}), korvel::util::sha256_hex(resolved + ":-1").substr(0, 20));
  EXPECT_EQ(loader::_id(file, std::string("media-1")), korvel::util::sha256_hex(resolved + ":media-1").substr(0, 20));
  EXPECT_NE(whole, loader::_id(file, std::int64_t{0}));

  // Relative, absolute and linked spellings of one file give one identifier.
  std::filesystem::create_symlink(file, dir.path() / "link.png");
  EXPECT_EQ(loader::_id(dir.path() / "link.png"), whole);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(loader::_id("blot.png"), whole);
  EXPECT_EQ(loader::_id("./sub/../blot.png"), whole);
  std::filesystem::current_path(previous);
}

TEST(InputErrorType, IsAnInvalidArgumentWithCause) {
  std::exception_ptr cause;
  try {
    throw std::runtime_error("decoder");
  } catch (...) {
    cause = std::current_exception();
  }
  try {
    throw InputError("无法解码图片", cause);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "无法解码图片");
    const auto& input = dynamic_cast<const InputError&>(e);
    EXPECT_THROW(std::rethrow_exception(input.cause()), std::runtime_error);
  }
}
