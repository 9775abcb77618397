/*
 * Checks SHA-256 digests of text, of input fed in pieces and of a file against one another and
 * against the published vectors.
 */
#include "korvel/util/sha256.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace korvel::util;

TEST(Sha256, StandardVectorsStreamedAndWhole) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  // Splitting the input must not change the digest, and update() has to return the hasher for the
  // chain to work.
  pieces.update(std::string_view("a")).update(std::string_view("bc"));
  EXPECT_EQ(pieces.hex_digest(), sha256_hex(std::string_view("abc")));

  korvel::testing::TempDir dir;
  std::string big(200000, 'k');
  const auto file = dir.write("big.bin", big);
  EXPECT_EQ(sha256_hex_file(file), sha256_hex(std::string_view(big)));
  EXPECT_THROW(sha256_hex_file(dir.path() / "missing.bin"), std::filesystem::filesystem_error);
}
