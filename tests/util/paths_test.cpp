#include "korvel/util/paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/temp_dir.hpp"

using namespace korvel::util;

TEST(PathPolicy, WindowsRulesIgnoreCaseAndSeparators) {
  EXPECT_TRUE(paths_equal("C:\\Data\\Blot.PNG", "c:/data/blot.png", PathStyle::Windows));
  EXPECT_TRUE(paths_equal("C:\\Ärzte\\Ä.png", "c:\\ärzte\\ä.png", PathStyle::Windows));
  EXPECT_EQ(path_hash("C:\\Data\\Blot.PNG", PathStyle::Windows), path_hash("c:/data/blot.png", PathStyle::Windows));
  EXPECT_FALSE(paths_equal("C:\\a.png", "C:\\b.png", PathStyle::Windows));
  // Full lower-casing: dotted capital I becomes "i" with a combining dot, so it
  // stays apart from a plain "i"; Greek and Cyrillic letters fold like Latin ones.
  EXPECT_EQ(fold_case("\u0130"), "i\u0307");
  EXPECT_FALSE(paths_equal("C:\\\u0130.png", "C:\\i.png", PathStyle::Windows));
  EXPECT_TRUE(paths_equal("C:\\\u0130.png", "c:\\i\u0307.PNG", PathStyle::Windows));
  EXPECT_TRUE(paths_equal("C:\\ΔΑΤΑ\\Дом.png", "c:\\δατα\\дом.png", PathStyle::Windows));
  EXPECT_FALSE(paths_equal("/data/Blot.png", "/data/blot.png", PathStyle::Posix));
  EXPECT_EQ(native_text(std::filesystem::path("C:/data/cells.tif"), PathStyle::Windows), "C:\\data\\cells.tif");
  EXPECT_EQ(native_text(std::filesystem::path("\\\\?\\C:\\x.png"), PathStyle::Windows), "C:\\x.png");
}

TEST(PathPolicy, OrderComparesComponents) {
  // Case is ignored on Windows; components are compared, not whole texts.
  EXPECT_TRUE(path_less("C:\\data\\a.png", "C:\\Data\\B.png", PathStyle::Windows));
  EXPECT_FALSE(path_less("C:\\Data\\B.png", "C:\\data\\a.png", PathStyle::Windows));
  EXPECT_TRUE(path_less("C:\\a\\b.png", "C:\\a-b\\c.png", PathStyle::Windows));
  EXPECT_TRUE(path_less("/a/b.png", "/a-b/c.png", PathStyle::Posix));
  // POSIX keeps letter case: upper-case letters sort first by code point.
  EXPECT_TRUE(path_less("/x/B.png", "/x/a.png", PathStyle::Posix));
  // Code point order, not signed bytes: non-ASCII sorts after ASCII.
  EXPECT_TRUE(path_less("/x/z.png", "/x/é.png", PathStyle::Posix));
  EXPECT_FALSE(path_less("/x/a.png", "/x/a.png", PathStyle::Posix));
}

TEST(PathPolicy, ResolveFollowsLinksAndToleratesMissingFiles) {
  korvel::testing::TempDir dir;
  const auto target = dir.write("real.png", std::string("x"));
  std::filesystem::create_symlink(target, dir.path() / "link.png");
  EXPECT_EQ(resolve_path(dir.path() / "link.png"), std::filesystem::canonical(target));
  const auto missing = resolve_path(dir.path() / "gone" / "x.png");
  EXPECT_TRUE(missing.is_absolute());
  EXPECT_EQ(missing.filename(), "x.png");
}
