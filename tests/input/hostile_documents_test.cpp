// Crafted and damaged DOCX containers: budgets per document, data read once,
// and damaged members skipped while the document keeps its good pictures.
#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/core.hpp>

#include "korvel/input/loader.hpp"
#include "support/document_fixtures.hpp"
#include "support/hostile_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

using korvel::ItemPtr;
using korvel::input::discover;
using korvel::input::InputError;
using korvel::input::load_file;
using korvel::input::open_image;
using korvel::testing::Encoded;
using korvel::testing::TempDir;
using korvel::testing::ZipEntry;
namespace fx = korvel::testing;

namespace {

Encoded png(int width, int height, int shade = 90) {
  return fx::png_bytes(cv::Mat(height, width, CV_8UC3, cv::Scalar(shade, 140, 200)));
}

ZipEntry member(std::string name, Encoded data) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

std::vector<std::string> names_of(const std::vector<ItemPtr>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item->display_name());
  return names;
}

std::string refusal(const std::filesystem::path& path) {
  try {
    load_file(path);
  } catch (const InputError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(HostileDocx, DamagedMembersAreSkippedAndTheRestKept) {
  TempDir dir;
  ZipEntry bad_crc = member("word/media/a.png", png(100, 100));
  bad_crc.crc = 0x12345678;
  // Members that would be refused when opened: over the pixel limit (by the
  // header), or with data missing behind valid checksums.
  const Encoded over_limit = fx::png_header_only(11000, 11000);
  const Encoded no_data = fx::png_with_idat(3000, 3000, 8, 0, fx::zlib_bytes(Encoded(10, 0)));
  const Encoded scanless = fx::jpeg_without_scan_data(fx::jpeg_bytes(cv::Mat(200, 200, CV_8UC3, cv::Scalar(1, 2, 3))));
  const auto path = dir.write("d.docx", fx::zip_bytes({bad_crc, member("word/media/b.png", over_limit),
                                                       member("word/media/c.png", no_data),
                                                       member("word/media/d.jpg", scanless),
                                                       member("word/media/e.png", png(120, 100))}));
  const auto items = load_file(path);
  EXPECT_EQ(names_of(items), std::vector<std::string>{"d.docx · 媒体 5 · e.png (120×100)"});
  for (const auto& item : items) EXPECT_EQ(open_image(*item).size(), cv::Size(120, 100));
}

TEST(HostileDocx, EntriesOverlappingAnEarlierOneAreRefusedAndNamed) {
  TempDir dir;
  const Encoded picture = png(100, 100);
  // Two names more for the first picture's local header (one of them its own
  // name again), and a good member.
  const auto shared = dir.write("shared.docx", fx::zip_raw({fx::zip_stored("word/media/a.png", picture),
                                                            fx::zip_sharing("word/media/b.png", 0),
                                                            fx::zip_sharing("word/media/a.png", 0),
                                                            fx::zip_stored("word/media/c.png", png(120, 100))}));
  // A local header stored inside another member's data: the outer member
  // comes first in the directory, the inner one's record points into it.
  const Encoded alone = fx::zip_raw({fx::zip_stored("word/media/b.png", picture)});
  const std::string inner_name = "word/media/b.png", outer_name = "word/media/a.bin";
  const Encoded inner(alone.begin(), alone.begin() + std::ptrdiff_t(30 + inner_name.size() + picture.size()));
  Encoded nested = fx::zip_raw({fx::zip_stored(outer_name, inner), fx::zip_stored(inner_name, picture),
                                fx::zip_stored("word/media/c.png", png(120, 100))});
  const std::string central = "PK\x01\x02";
  const auto first = std::search(nested.begin(), nested.end(), central.begin(), central.end());
  // The second central record follows the first (46 bytes and its name).
  const auto record = first + std::ptrdiff_t(46 + outer_name.size());
  ASSERT_EQ(std::string(record + 46, record + 46 + std::ptrdiff_t(inner_name.size())), inner_name);
  const std::uint32_t inside = std::uint32_t(30 + outer_name.size());
  for (int k = 0; k < 4; ++k) record[42 + k] = std::uint8_t(inside >> (8 * k));
  const auto overlapped = dir.write("nested.docx", nested);

  const std::string reason = "DOCX 成员损坏（数据与其他成员重叠）";
  struct Case {
    std::filesystem::path path;
    std::vector<std::string> units;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {shared,
       {"shared.docx · 媒体 1 · a.png (100×100)", "shared.docx · 媒体 4 · c.png (120×100)"},
       {"shared.docx · 媒体 2 · a.png", "shared.docx · 媒体 3 · b.png"}},
      {overlapped, {"nested.docx · 媒体 3 · c.png (120×100)"}, {"nested.docx · 媒体 2 · b.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    std::vector<korvel::input::SkippedInput> skipped;
    EXPECT_EQ(names_of(discover({c.path}, &skipped)), c.units);
    std::vector<std::string> refused;
    for (const auto& s : skipped) {
      EXPECT_EQ(s.path, c.path);
      EXPECT_EQ(s.reason, reason);
      refused.push_back(s.unit);
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(names_of(load_file(c.path)), c.units);  // the same units without a list
  }

  // Nothing left but overlapping members: each is named, then the document.
  const auto only = dir.write("only.docx", fx::zip_raw({fx::zip_stored("word/media/a.txt", Encoded{'t'}),
                                                        fx::zip_sharing("word/media/b.png", 0)}));
  std::vector<korvel::input::SkippedInput> skipped;
  EXPECT_TRUE(discover({only}, &skipped).empty());
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].unit, "only.docx · 媒体 2 · b.png");
  EXPECT_EQ(skipped[1].unit, "");
  EXPECT_EQ(skipped[1].reason, "DOCX 中没有可检测图片");
}

TEST(HostileDocx, ManyNamesForOneEntryGiveOneUnitAndBoundedRecords) {
  TempDir dir;
  // 65,000 directory entries, all pointing at one picture.
  std::vector<std::string> names;
  for (int i = 0; i < 65000; ++i) names.push_back("word/media/p" + std::to_string(100000 + i) + ".png");
  const auto path = dir.write("many.docx", fx::zip_shared_data(names, png(100, 100), false));
  std::vector<korvel::input::SkippedInput> skipped;
  const auto items = discover({path}, &skipped);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.front()->display_name(), "many.docx · 媒体 1 · p100000.png (100×100)");
  EXPECT_EQ(open_image(*items.front()).size(), cv::Size(100, 100));
  // Units and named members together stay within the document's bound.
  ASSERT_EQ(skipped.size(), 1999u);
  EXPECT_EQ(skipped.back().unit, "many.docx · 媒体 2000 · p101999.png");
}

TEST(HostileDocx, InflatedBytesAreBudgetedPerDocument) {
  TempDir dir;
  const std::uint32_t bound = 256u << 20;  // what one member may inflate to
  const Encoded zeros = fx::deflated_zeros(bound);
  // 400 entries sharing one stream that inflates to the member bound and is
  // no picture: it is inflated once (the others overlap it and are refused
  // unread), so the picture after them is read.
  std::vector<fx::RawZipEntry> shared = {fx::zip_zeros("word/media/z1000.png", zeros, bound)};
  for (int i = 1; i < 400; ++i) shared.push_back(fx::zip_sharing("word/media/z" + std::to_string(1000 + i) + ".png", 0));
  shared.push_back(fx::zip_stored("word/media/zz.png", png(100, 100)));
  EXPECT_EQ(names_of(load_file(dir.write("shared.docx", fx::zip_raw(shared)))),
            std::vector<std::string>{"shared.docx · 媒体 401 · zz.png (100×100)"});

  // Four such members of their own spend the document's 1 GiB, refused as
  // they are; the picture after them is not read.
  std::vector<fx::RawZipEntry> spent;
  for (int i = 0; i < 4; ++i) spent.push_back(fx::zip_zeros("word/media/a" + std::to_string(i) + ".bin", zeros, bound));
  spent.push_back(fx::zip_stored("word/media/b.png", png(100, 100)));
  EXPECT_EQ(refusal(dir.write("spent.docx", fx::zip_raw(spent))), "DOCX 中没有可检测图片");
}

TEST(HostileDocx, PixelsCheckedArePerDocumentBudgeted) {
  TempDir dir;
  // Seventeen copies of a 120-megapixel PNG (1-bit, so cheap to inflate): the
  // check of sixteen spends 1.92 of the document's 2 billion pixels, the
  // seventeenth is skipped unchecked.
  const Encoded large = fx::png_bilevel(12000, 10000);
  std::vector<fx::RawZipEntry> entries;
  for (int i = 0; i < 17; ++i) entries.push_back(fx::zip_stored("word/media/p" + std::to_string(10 + i) + ".png", large));
  const auto items = load_file(dir.write("large.docx", fx::zip_raw(entries)));
  ASSERT_EQ(items.size(), 16u);
  EXPECT_EQ(items.back()->display_name(), "large.docx · 媒体 16 · p25.png (12000×10000)");
}

TEST(HostileIntake, OneCraftedFileNeverEndsTheScan) {
  TempDir dir;
  // A small PDF whose page resources hold a direct form leading back to them.
  const Encoded loop = fx::pdf_from_objects({
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 5 0 R /Resources 4 0 R >>",
      "<< /XObject << /Fx << /Subtype /Form /Resources 4 0 R >> >> >>", fx::pdf_stream("", "/Fx Do"),
  });
  dir.write("in/a.pdf", loop);
  dir.write("in/b.png", fx::png_header_only(4294967295u, 4294967295u));
  ZipEntry bad_crc = member("word/media/a.png", png(100, 100));
  bad_crc.crc = 1;
  dir.write("in/c.docx", fx::zip_bytes({bad_crc}));
  dir.write("in/d.png", png(100, 100));
  const auto units = discover({dir.path() / "in"});
  EXPECT_EQ(names_of(units), std::vector<std::string>{"d.png"});
}
