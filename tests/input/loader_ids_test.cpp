/*
 * Pins down how the loader cuts a suffix from a name, derives an item's identifier and reports
 * refused input. Suffixes come back in lower case, so they can be looked up directly in the sets
 * of supported ones. The identifier rests on the resolved path and an optional discriminator, not
 * on the file's content. A refusal can be caught as std::invalid_argument and still hands back the
 * exception that led to it.
 */
#include <gtest/gtest.h>

#include <set>

#include "korvel/input/loader.hpp"
#include "support/temp_dir.hpp"

using namespace korvel::input;

TEST(LoaderSuffix, LastDotNeitherFirstNorLast) {
  // A leading dot is part of the name and a trailing one ends nothing, so both give no suffix; a
  // dot in a folder name does not count either.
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
  // Same content as blot.png, so a hash of the content would make the two identifiers equal.
  const auto other = dir.write("other.png", std::string("x"));

  // 20 lower-case hexadecimal characters, the same on every call; every
  // discriminator and every file gives its own identifier.
  const std::string whole = loader::_id(file);
  EXPECT_EQ(whole.size(), 20u);
  EXPECT_EQ(whole.find_first_not_of("0123456789abcdef"), std::string::npos) << whole;
  EXPECT_EQ(loader::_id(file), whole);
  // Discriminator 0 must differ from having none: 0 belongs to the first frame of a TIFF stack.
  const std::vector<std::string> ids = {whole,
                                        loader::_id(file, std::int64_t{0}),
                                        loader::_id(file, std::int64_t{2}),
                                        loader::_id(file, std::int64_t{-1}),
                                        loader::_id(file, std::string("media-1")),
                                        loader::_id(other)};
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // A whole-number discriminator is written as its decimal text.
  EXPECT_EQ(loader::_id(file, std::int64_t{2}), loader::_id(file, std::string("2")));

  // Relative, absolute and linked spellings of one file give one identifier.
  std::filesystem::create_symlink(file, dir.path() / "link.png");
  EXPECT_EQ(loader::_id(dir.path() / "link.png"), whole);
  const korvel::testing::CurrentPathGuard in_dir(dir.path());
  EXPECT_EQ(loader::_id("blot.png"), whole);
  // No folder "sub" exists here, so resolving must not need every step of the path to be present.
  EXPECT_EQ(loader::_id("./sub/../blot.png"), whole);
}

TEST(InputErrorType, IsAnInvalidArgumentWithCause) {
  std::exception_ptr cause;
  try {
    throw std::runtime_error("decoder");
  } catch (...) {
    // The exception_ptr keeps the exception alive after this handler ends.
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
