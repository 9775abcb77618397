// discover: walking, filtering, resolving, de-duplicating, ordering, skipping.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include "korvel/input/loader.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace korvel::input;
using korvel::testing::TempDir;
namespace fx = korvel::testing;
namespace fs = std::filesystem;

namespace {

// A real 2 x 2 image that decodes, so a file written from it can be missing from a result only
// because of its path, kind or permissions, not its content.
korvel::testing::Encoded tiny_png() { return fx::png_bytes(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3))); }

// Sources relative to `root`, in result order.
std::vector<std::string> sources(const std::vector<korvel::ItemPtr>& units, const fs::path& root) {
  // The root is made canonical because discover returns resolved sources; if the temporary folder
  // itself lay behind a link, the relative paths would otherwise start with "../". generic_string
  // keeps the separators as forward slashes.
  std::vector<std::string> out;
  for (const auto& unit : units) out.push_back(unit->source().lexically_relative(fs::canonical(root)).generic_string());
  return out;
}

}  // namespace

TEST(Discover, WalksResolvesDeduplicatesAndOrders) {
  TempDir dir;
  const fs::path root = dir.path() / "in";
  dir.write("in/sub/deeper/z.png", tiny_png());
  const fs::path a = dir.write("in/a.png", tiny_png());
  dir.write("in/A2.png", tiny_png());
  dir.write("in/.hidden.png", tiny_png());
  dir.write("in/notes.txt", std::string("text"));
  dir.write("in/e.png", std::string());  // empty: refused by load_file, skipped
  dir.write("in/broken.png", std::string("not a png"));
  fs::create_symlink(a, root / "link.png");
  // The names a/b.png, a-b/c.png and a.png tell two orderings apart. Compared as plain strings
  // they would sort a-b, a.png, a/b, since '-' < '.' < '/'; compared folder by folder, "a" comes
  // before "a-b", which comes before "a.png".
  dir.write("in/a/b.png", tiny_png());
  dir.write("in/a-b/c.png", tiny_png());
  dir.write("in/stack.tif", fx::tiff_bytes({fx::tiff_frame(cv::Mat(1, 1, CV_8UC1, cv::Scalar(3))), fx::tiff_frame(cv::Mat(1, 1, CV_8UC1, cv::Scalar(4)))}));

  // The folder, one of its files again, and a missing path.
  const auto units = discover({root, a, dir.path() / "missing.png", root / "notes.txt"});
  // The order goes by path component and by character code, so the dot file precedes "A2.png" and
  // capitals precede small letters. stack.tif stands twice because each of its two frames is a
  // unit of its own.
  const std::vector<std::string> expected = {".hidden.png", "A2.png",    "a/b.png",  "a-b/c.png", "a.png",
                                             "stack.tif",   "stack.tif", "sub/deeper/z.png"};
  EXPECT_EQ(sources(units, root), expected);
  // Every source is the resolved path; the link's file counts once.
  for (const auto& unit : units) EXPECT_EQ(unit->source(), fs::canonical(unit->source()));
  // Index 6 is the second stack.tif entry; pages count from 1.
  EXPECT_EQ(units[6]->page(), 2);
}

TEST(Discover, NothingFoundIsAnEmptyList) {
  TempDir dir;
  EXPECT_TRUE(discover({dir.path() / "does-not-exist"}).empty());
  EXPECT_TRUE(discover({}).empty());
  dir.write("only.txt", std::string("x"));
  EXPECT_TRUE(discover({dir.path()}).empty());
}

TEST(Discover, LinkedFoldersAreNotEnteredAndLoopsEnd) {
  TempDir dir;
  dir.write("in/a.png", tiny_png());
  dir.write("elsewhere/x.png", tiny_png());
  // Both links sit inside the walked folder. Following the first would add x.png to the result,
  // and following the second would lead back to the folder being walked.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "in" / "linked");
  fs::create_directory_symlink(dir.path() / "in", dir.path() / "in" / "loop");
  const auto units = discover({dir.path() / "in"});
  EXPECT_EQ(sources(units, dir.path() / "in"), std::vector<std::string>{"a.png"});
  // A linked folder handed in directly is walked.
  EXPECT_EQ(discover({dir.path() / "in" / "linked"}).size(), 1u);
}

TEST(Discover, OnlyRegularFilesAreTaken) {
  TempDir dir;
  dir.write("in/a.png", tiny_png());
  // The pipe, the dangling link and the folder all end in .png, so a filter on the suffix alone
  // would let them through.
  const fs::path fifo = dir.path() / "in" / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "in" / "gone.png", dir.path() / "in" / "dangling.png");
  fs::create_directory(dir.path() / "in" / "folder.png");
  // Neither walking nor a direct hand-in touches the pipe (reading it would block).
  EXPECT_EQ(discover({dir.path() / "in"}).size(), 1u);
  EXPECT_TRUE(discover({fifo, dir.path() / "in" / "dangling.png"}).empty());
}

TEST(Discover, DamagedFilesAreSkippedAndTheScanGoesOn) {
  TempDir dir;
  cv::Mat noisy(24, 24, CV_8UC3);
  // The fixed seed gives the same noise on each run.
  cv::RNG(24).fill(noisy, cv::RNG::UNIFORM, 0, 256);
  auto bad = fx::png_bytes(noisy);
  bad[bad.size() - 25] ^= 0x33;
  auto cut = fx::jpeg_bytes(noisy);
  cut.resize(cut.size() / 2);
  dir.write("1.png", tiny_png());
  dir.write("2.png", bad);
  dir.write("3.jpg", cut);
  dir.write("4.png", fx::png_header_only(20000, 10000));
  dir.write("5.tif", std::string("not a tiff"));
  dir.write("6.png", tiny_png());
  // 6.png sorts after the refused files, so its presence shows that none of them ended the scan.
  // The outer parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(sources(discover({dir.path()}), dir.path()), (std::vector<std::string>{"1.png", "6.png"}));
}

TEST(Discover, UnreadableFilesAndFoldersArePassedOver) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  dir.write("in/a.png", tiny_png());
  const fs::path locked_file = dir.write("in/locked.png", tiny_png());
  const fs::path locked_folder = dir.path() / "in" / "closed";
  // Must be written before the folder is closed below.
  dir.write("in/closed/b.png", tiny_png());
  std::vector<korvel::ItemPtr> units;
  {
    // Restored however the scan ends, so the folder can be removed afterwards.
    const korvel::testing::PermissionsGuard file_closed(locked_file, fs::perms::none);
    const korvel::testing::PermissionsGuard folder_closed(locked_folder, fs::perms::none);
    units = discover({dir.path() / "in"});
  }
  EXPECT_EQ(sources(units, dir.path() / "in"), std::vector<std::string>{"a.png"});
}
