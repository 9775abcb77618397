/*
 * Checks how originals and relations get their numbers, how an evidence box is located, and how
 * the full picture behind a panel is found again. An item is reduced to a key of resolved path, id
 * and page; the index numbers keys first from the given units and then from the two sides of each
 * match. Relations are numbered by position in the match list, and looked up by record identity
 * rather than by content. The last group writes real files, loads them and compares decoded
 * pixels, so it also depends on the file still matching the item when the original is opened.
 */
#include "korvel/visualization/evidence_index.hpp"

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
using testing::MatchSpec;
using testing::region_of;

// Size and type are compared first because cv::norm raises an error on arrays that differ in
// either; the short-circuit keeps such a mismatch an ordinary false.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Two image units, three originals, M1 listed twice.
struct WorkedExample {
  ItemPtr u1 = file_unit("A", "/data/fig1.png");
  ItemPtr u2 = file_unit("B", "/data/paper.pdf", 3);
  ItemPtr fig2 = file_unit("C", "/data/fig2.png");
  ItemPtr panel = region_of(u1, "A-p1", {0, 0, 10, 10});
  ItemPtr crop = region_of(fig2, "C-c1", {5, 5, 20, 20});
  MatchPtr m1 = make_match(panel, fig2);
  MatchPtr m2 = make_match(u2, crop);
  // Must stay declared before index: members are initialised in declaration order, and index is
  // built from this list.
  std::vector<MatchPtr> matches{m1, m2, m1};
  EvidenceIndex index{std::vector<ItemPtr>{u1, u2}, matches};
};

TEST(EvidenceIndex, NumbersOriginalsByFirstAppearanceAndRelationsByPosition) {
  WorkedExample ex;
  // The units give numbers 1 and 2. In m1 the panel resolves to u1, which is already known, and
  // fig2 becomes number 3; in m2 both u2 and the crop of fig2 are known, so nothing is added.
  const auto& entries = ex.index.entries();
  ASSERT_EQ(entries.size(), 3u);
  std::vector<ItemPtr> representatives;
  for (const auto& [key, item] : entries) representatives.push_back(item);
  EXPECT_EQ(representatives[0], ex.u1);
  EXPECT_EQ(representatives[1], ex.u2);
  EXPECT_EQ(representatives[2], ex.fig2);
  EXPECT_EQ(ex.index.image_label(*ex.panel), "图001");
  EXPECT_EQ(ex.index.image_label(*ex.u2), "图002");
  EXPECT_EQ(ex.index.image_label(*ex.crop), "图003");
  // m1 stands at positions 1 and 3 and owns both numbers; its label uses the first.
  EXPECT_EQ(ex.index.relation_numbers(*ex.m1), (std::vector<int>{1, 3}));
  EXPECT_EQ(ex.index.relation_numbers(*ex.m2), (std::vector<int>{2}));
  EXPECT_EQ(ex.index.relation_label(*ex.m1), "R001");
  EXPECT_EQ(ex.index.relation_label(ex.m2), "R002");
}

TEST(EvidenceIndex, NumberedHandsOutSuccessiveNumbersPerRecordAndFailsPastThem) {
  WorkedExample ex;
  // The result follows the order of the subset, not the order of the index. The first m1 takes
  // number 1 and the second takes 3.
  const std::vector<MatchPtr> subset{ex.m2, ex.m1, ex.m1};
  const auto numbered = ex.index.numbered(subset);
  ASSERT_EQ(numbered.size(), 3u);
  EXPECT_EQ(numbered[0], (NumberedRelation{2, ex.m2}));
  EXPECT_EQ(numbered[1], (NumberedRelation{1, ex.m1}));
  EXPECT_EQ(numbered[2], (NumberedRelation{3, ex.m1}));

  // m1 has two numbers, so a third occurrence has none left to take.
  EXPECT_THROW(ex.index.numbered(std::vector<MatchPtr>{ex.m1, ex.m1, ex.m1}), RelationIndexError);
  // An equal copy is a different record.
  const auto copy = std::make_shared<const Match>(*ex.m2);
  EXPECT_THROW(ex.index.numbered(std::vector<MatchPtr>{copy}), RelationIndexError);
  EXPECT_THROW(ex.index.relation_label(*copy), std::out_of_range);
  EXPECT_THROW(ex.index.image_label(*file_unit("Z", "/data/other.png")), MissingKeyError);
}

TEST(EvidenceIndex, EmptyIndexAndSummaryCountsCopyCandidatesOnly) {
  const EvidenceIndex empty(std::vector<ItemPtr>{}, std::vector<MatchPtr>{});
  EXPECT_EQ(empty.entries().size(), 0u);
  EXPECT_TRUE(empty.numbered(std::vector<MatchPtr>{}).empty());
  EXPECT_EQ(empty.summary(std::vector<MatchPtr>{}), 0);

  const ItemPtr a = file_unit("a", "/d/a.png"), b = file_unit("b", "/d/b.png");
  const MatchPtr copy1 = make_match(a, b), copy2 = make_match(b, a);
  const MatchPtr review = make_match(a, b, testing::review_spec());
  // The method name is compared exactly: this spelling differs in case from the review method and
  // therefore counts as a copy candidate.
  const MatchPtr other_case = make_match(a, b, MatchSpec().with_method("Field-Review"));
  const std::vector<MatchPtr> all{copy1, copy2, review, other_case};
  const EvidenceIndex index(std::vector<ItemPtr>{}, all);
  EXPECT_EQ(index.summary(std::vector<MatchPtr>{copy1, copy2, review}), 2);
  EXPECT_EQ(index.summary(std::vector<MatchPtr>{review}), 0);
  // Repeated records are counted per occurrence, not once per distinct match.
  EXPECT_EQ(index.summary(std::vector<MatchPtr>{copy1, copy1}), 2);
  EXPECT_EQ(index.summary(std::vector<MatchPtr>{other_case}), 1);
}

TEST(EvidenceIndex, APanelMetFirstRepresentsItsOriginalAndSharesItsNumber) {
  const ItemPtr whole = file_unit("W", "/d/fig.png");
  const ItemPtr panel = region_of(whole, "W-p2", {10, 10, 50, 50});
  const ItemPtr other = file_unit("O", "/d/other.png");
  const std::vector<MatchPtr> matches{make_match(panel, other), make_match(whole, other)};
  const EvidenceIndex without_items(std::vector<ItemPtr>{}, matches);
  ASSERT_EQ(without_items.entries().size(), 2u);
  // With no units given, the first item met for a key is kept as its representative, even when it
  // is a panel. The whole image arrives later under the same key and does not replace it.
  EXPECT_EQ(without_items.entries().begin()->second, panel);
  EXPECT_EQ(without_items.image_label(*whole), "图001");
  EXPECT_EQ(without_items.image_label(*panel), "图001");

  // With the task's units, an image in no match is numbered too and shifts the others.
  const ItemPtr lonely = file_unit("L", "/d/lonely.png");
  // Units come before matches, so lonely takes 1 and whole takes 2. The panel then finds its key
  // already present, and whole stays the representative.
  const EvidenceIndex with_items(std::vector<ItemPtr>{lonely, whole, other}, matches);
  EXPECT_EQ(with_items.image_label(*lonely), "图001");
  EXPECT_EQ(with_items.image_label(*panel), "图002");
  EXPECT_EQ(with_items.entries().begin()[1].second, whole);
}

TEST(EvidenceIndex, PagesFramesAndEmbeddedImagesAreDistinctOriginals) {
  // The path alone does not identify an original: x1 and x2 share path and page and differ by id.
  // Merging any of these six would make the entry count smaller.
  const std::vector<ItemPtr> items{
      file_unit("x1", "/d/paper.pdf", 1), file_unit("x2", "/d/paper.pdf", 1),  // two images of one page
      file_unit("r2", "/d/paper.pdf", 2),                                      // another page
      file_unit("f1", "/d/stack.tif", 1),  file_unit("f2", "/d/stack.tif", 2),  // two frames
      file_unit("n", "/d/paper.pdf"),  // an absent page equals only an absent page
  };
  const EvidenceIndex index(items, std::vector<MatchPtr>{});
  EXPECT_EQ(index.entries().size(), items.size());
}

TEST(EvidenceIndex, LabelsKeepEveryDigitBeyondThree) {
  // Three digits are a minimum width, not a limit: 7 is padded to 007 and 1234 is kept in full.
  EXPECT_EQ(image_label_text(7), "图007");
  EXPECT_EQ(image_label_text(123), "图123");
  EXPECT_EQ(relation_label_text(12), "R012");
  EXPECT_EQ(relation_label_text(1234), "R1234");
  std::vector<ItemPtr> items;
  for (int i = 1; i <= 1000; ++i) items.push_back(file_unit("u" + std::to_string(i), "/d/f" + std::to_string(i) + ".png"));
  const EvidenceIndex index(items, std::vector<MatchPtr>{});
  EXPECT_EQ(index.image_label(*items.back()), "图1000");
}

TEST(SourceKey, ResolvesThePathAndTakesTheParentId) {
  testing::TempDir dir;
  const auto file = dir.write("real/fig.png", std::string("x"));
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const ItemPtr through_link = file_unit("id1", (dir.path() / "link" / "." / "fig.png").string());
  // The folder sub does not exist, so the path has to be normalised without requiring that each
  // part is on disk.
  const ItemPtr dotted = file_unit("id1", (dir.path() / "real" / "sub" / ".." / "fig.png").string());
  const OriginalKey key = source_key(*through_link);
  // The expected path also goes through canonical, because the temporary folder may itself be
  // reached through a symbolic link.
  EXPECT_EQ(key.path, std::filesystem::canonical(file).string());
  EXPECT_EQ(source_key(*dotted), key);
  EXPECT_EQ(key.id, "id1");
  EXPECT_FALSE(key.page.has_value());

  // A relative path is made absolute against the working folder; a missing
  // tail stays as written.
  const OriginalKey relative = source_key(*file_unit("r", "missing/fig.png"));
  EXPECT_EQ(relative.path, (std::filesystem::current_path() / "missing/fig.png").string());

  const ItemPtr panel = region_of(through_link, "panel-7", {0, 0, 1, 1});
  // The panel has its own id, but its key takes the parent's, which is what lets it share a number
  // with the whole image.
  EXPECT_EQ(source_key(*panel), key);
  const ItemPtr empty_parent = std::make_shared<const ImageItem>(
      panel->with([](ImageItemFields& f) { f.parent_id = std::string(); }));
  // An empty parent id counts as no parent, so the item's own id is used.
  EXPECT_EQ(source_key(*empty_parent).id, "panel-7");
}

TEST(LocalizationBox, RegionsPairsAndTheWholeImage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ItemPtr whole = file_unit("w", "/d/w.png");
  const ItemPtr panel = region_of(whole, "p", {10, 20, 110, 220});
  const ItemPtr full_region = region_of(whole, "f", {0, 0, 1000, 800});
  // Values are x and y on side a, then x and y on side b, as fractions. On side a the extremes are
  // x 0.125 to 0.5 and y 0.25 to 0.75, which on 1000 x 800 gives the box 125, 200, 500, 600.
  const std::vector<std::array<double, 4>> good{{0.125, 0.25, 0.9, 0.9}, {0.5, 0.5, 0.1, 0.1}, {0.25, 0.75, 0.5, 0.5}};
  struct Case {
    const char* name;
    ItemPtr item;
    std::vector<std::array<double, 4>> pairs;
    int side;
    Box expected;
  };
  const Box all{0, 0, 1000, 800};
  // A region smaller than the image is used as it stands; otherwise at least three valid pairs are
  // needed, or the whole image is returned. A bad value on side b also removes the pair for side
  // a. Lower edges round down and upper edges round up: x = 0.5005 gives 500.5 and a box from 500
  // to 501, while x = 0.5 gives 500 twice, a box without width, and so the whole image.
  const std::vector<Case> cases{
      {"worked example", whole, good, 0, {125, 200, 500, 600}},
      {"side b", whole, good, 1, {100, 80, 900, 720}},
      {"a region wins", panel, good, 0, {10, 20, 110, 220}},
      {"a whole-image region acts as none", full_region, good, 0, {125, 200, 500, 600}},
      {"two pairs", whole, {good[0], good[1]}, 0, all},
      {"a 1.0 leaves two", whole, {good[0], good[1], {0.3, 0.3, 1.0, 0.3}}, 0, all},
      {"a NaN leaves two", whole, {good[0], good[1], {0.3, nan, 0.3, 0.3}}, 0, all},
      {"a negative leaves two", whole, {good[0], good[1], {0.3, 0.3, -0.1, 0.3}}, 0, all},
      {"x on a pixel boundary", whole, {{0.5, 0.1, 0, 0}, {0.5, 0.5, 0, 0}, {0.5, 0.9, 0, 0}}, 0, all},
      {"x inside one pixel", whole, {{0.5005, 0.1, 0, 0}, {0.5005, 0.5, 0, 0}, {0.5005, 0.9, 0, 0}}, 0,
       {500, 80, 501, 720}},
  };
  for (const Case& c : cases) {
    const MatchPtr match = make_match(c.item, c.item, MatchSpec().with_pairs(c.pairs));
    EXPECT_EQ(localization_box(*c.item, *match, c.side, {1000, 800}), c.expected) << c.name;
  }
}

class Originals : public ::testing::Test {
 protected:
  testing::TempDir dir;
  cv::Mat picture = testing::make_texture({200, 160}, 7);

  std::filesystem::path write_png(const std::string& name, const cv::Mat& rgb) {
    cv::Mat bgr;
    // imencode expects BGR, while the test pictures are RGB; without the swap the decoded file
    // would have red and blue exchanged.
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
    // The matrix scales the image's unit square to 200 x 160 points and moves it to (50, 50); the
    // name Im1 must match the entry in xobjects.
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
    f.image_bytes = std::make_shared<const Bytes>(imageio::encode_png(picture(cv::Rect(10, 10, 50, 50)).clone()));
  }));
  // Only the panel is indexed, so the whole picture can be reached solely through the panel's path
  // and parent, not through a stored whole item.
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{make_match(panel, panel)});
  EXPECT_TRUE(same_pixels(overview::_original(index, source_key(*panel)), picture));
  EXPECT_THROW(overview::_original(index, source_key(*file_unit("x", "/d/x.png"))), MissingKeyError);
}

TEST_F(Originals, APanelOfAPdfImageReExtractsItAndAChangedPdfIsAmbiguous) {
  const auto path = write_pdf("paper.pdf", picture, false);
  const std::vector<ItemPtr> units = input::load_file(path);
  ASSERT_EQ(units.size(), 1u);
  const ItemPtr panel = region_of(units[0], "panel", {0, 0, 80, 70});
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{make_match(panel, panel)});
  // The region on the panel must not crop the result: the expected picture is the complete image
  // of the loaded unit.
  EXPECT_TRUE(same_pixels(overview::_original(index, source_key(*panel)), input::open_image(*units[0])));

  // Overwrites the same file after indexing. The key still describes the image on its earlier
  // page, so the lookup no longer finds its one match and reports an error instead of returning
  // another picture.
  write_pdf("paper.pdf", picture, true);  // the image moved to page 2
  try {
    overview::_original(index, source_key(*panel));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    // The try block is used because EXPECT_THROW checks the type of the error but not its message.
    EXPECT_STREQ(e.what(), "Original image identity is ambiguous");
  }
}

TEST_F(Originals, APanelOfATiffFrameOpensThatFrame) {
  const cv::Mat second = testing::make_texture({40, 30}, 9);
  const auto path = dir.write("stack.tif", testing::tiff_bytes({testing::tiff_frame(picture), testing::tiff_frame(second)}));
  const std::vector<ItemPtr> frames = input::load_file(path);
  ASSERT_EQ(frames.size(), 2u);
  // Taken from the second frame, whose 40 x 30 size differs from the first frame's 200 x 160, so
  // opening the wrong frame already fails on size.
  const ItemPtr panel = region_of(frames[1], "panel", {0, 0, 20, 20});
  const EvidenceIndex index(std::vector<ItemPtr>{}, std::vector<MatchPtr>{make_match(panel, panel)});
  EXPECT_TRUE(same_pixels(overview::_original(index, source_key(*panel)), second));
}

}  // namespace
}  // namespace korvel::visualization
