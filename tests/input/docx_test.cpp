// DOCX media extraction over containers written by the tests.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "korvel/input/loader.hpp"
#include "support/document_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

using korvel::ItemPtr;
using korvel::PixelSize;
using korvel::input::InputError;
using korvel::input::loader::_id;
using korvel::input::loader::_load_docx;
using korvel::testing::Encoded;
using korvel::testing::TempDir;
using korvel::testing::ZipEntry;
using korvel::testing::zip_bytes;

namespace {

// Writes ZIP containers to a temporary folder, loads each with _load_docx and compares the
// resulting units with what the entries should yield. Entries are built by png and member,
// adjusted field by field where a test needs damage, and packed by zip_bytes; names_of and
// message_of reduce the outcome to text that can be compared. The number in a display name counts
// the media entries in sorted order, skipped ones included, so a gap in the numbers shows which
// entry was dropped.
Encoded png(int width, int height, int shade = 90) {
  return korvel::testing::png_bytes(cv::Mat(height, width, CV_8UC3, cv::Scalar(shade, 140, 200)));
}

// Fields other than name and data keep their ZipEntry defaults; tests that need a broken entry
// overwrite single fields of the result.
ZipEntry member(std::string name, Encoded data) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

// Turns the outcome into text: the message of an InputError, or "no error" so that a missing
// refusal shows up as a readable mismatch. Other exception types are not caught and fail the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const InputError& e) {
    // An InputError must carry its underlying cause, except when the document merely holds no
    // usable picture, where nothing else has failed.
    EXPECT_TRUE(e.cause() || std::string(e.what()) == "DOCX 中没有可检测图片") << e.what();
    return e.what();
  }
  return "no error";
}

std::vector<std::string> names_of(const std::vector<ItemPtr>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item->display_name());
  return names;
}

}  // namespace

TEST(LoadDocx, MembersInNameOrderWithSizeRule) {
  TempDir dir;
  const Encoded large = png(640, 480);
  // The sizes lie on both sides of the rule. 89 x 89 (7,921 pixels) and 64 x 124 (7,936) are
  // dropped, while 64 x 125 (8,000) and 90 x 90 (8,100) stay. 63 x 1000 has plenty of pixels and
  // is dropped for its short side.
  const auto path = dir.write("p.docx", zip_bytes({
                                            member("word/document.xml", Encoded{'<', 'w', '/', '>'}),
                                            member("word/media/image2.png", png(89, 89)),
                                            member("word/media/image10.png", png(90, 90)),
                                            member("word/media/image1.png", large),
                                            member("word/media/s3.png", png(63, 1000)),
                                            member("word/media/s2.png", png(64, 124)),
                                            member("word/media/s1.png", png(64, 125)),
                                        }));
  const auto items = _load_docx(path);
  // Names sort as text, so image10 comes before image2. The dropped image2 still uses up number 3,
  // which is why s1.png is number 4.
  EXPECT_EQ(names_of(items), (std::vector<std::string>{"p.docx · 媒体 1 · image1.png (640×480)",
                                                       "p.docx · 媒体 2 · image10.png (90×90)",
                                                       "p.docx · 媒体 4 · s1.png (64×125)"}));
  // The assertion stops the test here on a wrong count, since the lines below index into items.
  ASSERT_EQ(items.size(), 3u);
  const auto& first = *items[0];
  // The identifier is made from the document's path and the full member name, not from the
  // shortened name shown to the user.
  EXPECT_EQ(first.id(), _id(path, std::string("word/media/image1.png")));
  EXPECT_EQ(first.source(), path);
  EXPECT_FALSE(first.page());
  EXPECT_FALSE(first.parent_id());
  EXPECT_FALSE(first.region());
  EXPECT_EQ(first.source_size(), (PixelSize{640, 480}));
  ASSERT_TRUE(first.has_bytes());
  // The unit holds the member's bytes exactly as stored, not a re-encoded picture.
  EXPECT_EQ(*first.image_bytes(), large);
  EXPECT_EQ(items[2]->source_size(), (PixelSize{64, 125}));

  // A picture turned by its orientation tag keeps its stored size.
  const Encoded turned = korvel::testing::jpeg_bytes(cv::Mat(200, 300, CV_8UC3, cv::Scalar(20, 90, 160)), 6);
  // The matrix has 200 rows and 300 columns, and orientation 6 means a quarter turn; applying it
  // would give 200×300 here.
  const auto rotated = _load_docx(dir.write("r.docx", zip_bytes({member("word/media/t.jpg", turned)})));
  EXPECT_EQ(names_of(rotated), std::vector<std::string>{"r.docx · 媒体 1 · t.jpg (300×200)"});
  EXPECT_EQ(rotated[0]->source_size(), (PixelSize{300, 200}));
}

TEST(LoadDocx, MediaNamesAsStored) {
  TempDir dir;
  const Encoded a = png(100, 100, 10), b = png(100, 100, 200);
  // Byte 82 hex is "é" in code page 437 and not valid UTF-8 on its own, so the name is readable
  // only if the cleared flag is respected.
  ZipEntry cp437 = member(std::string("word/media/caf\x82.png"), png(100, 100));
  cp437.utf8_name = false;
  // The folder is matched without regard to case and subfolders count as part of it. The bare
  // folder entry gets no number, and word/mediaX.png stays out because it shares only the
  // beginning of the folder's name.
  const auto path = dir.write("n.docx", zip_bytes({
                                            member("word/media/", {}),
                                            member("WORD/Media/Pic.PNG", png(100, 100)),
                                            member("word/media/sub/deep.png", png(120, 100)),
                                            member("word/media/dup.png", a),
                                            member("word/media/dup.png", b),
                                            member("word/mediaX.png", png(100, 100)),
                                            member("docProps/thumbnail.png", png(100, 100)),
                                            cp437,
                                        }));
  const auto items = _load_docx(path);
  // Sorting uses the stored spelling, so the upper-case WORD comes first. The file in sub/ is
  // shown by its last name part only.
  EXPECT_EQ(names_of(items), (std::vector<std::string>{
                                 "n.docx · 媒体 1 · Pic.PNG (100×100)",
                                 "n.docx · 媒体 2 · café.png (100×100)",
                                 "n.docx · 媒体 3 · dup.png (100×100)",
                                 "n.docx · 媒体 4 · dup.png (100×100)",
                                 "n.docx · 媒体 5 · deep.png (120×100)",
                             }));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]->id(), _id(path, std::string("WORD/Media/Pic.PNG")));
  EXPECT_EQ(items[1]->id(), _id(path, std::string("word/media/café.png")));
  // A name listed twice: one identifier, the bytes of the entry a read by name finds.
  EXPECT_EQ(items[2]->id(), items[3]->id());
  // Which of the two pictures wins is left open; the test only requires both units to agree on one
  // of them.
  EXPECT_EQ(*items[2]->image_bytes(), *items[3]->image_bytes());
  EXPECT_TRUE(*items[2]->image_bytes() == a || *items[2]->image_bytes() == b);
}

TEST(LoadDocx, RefusedDocuments) {
  TempDir dir;
  const Encoded good = png(100, 100);
  ZipEntry bad_crc = member("word/media/b.png", good);
  bad_crc.crc = 0x12345678;
  struct Case {
    const char* what;
    Encoded file;
    std::string message;
  };
  // Two messages are told apart: a container that cannot be read, and a readable one without a
  // usable picture. Cutting ten bytes damages the 22-byte end record that a ZIP reader needs
  // first, whereas an empty archive still has that record and counts as readable.
  const std::vector<Case> cases = {
      {"not a ZIP archive", Encoded{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x', 'y', 'z'}, "DOCX 损坏或格式无效"},
      {"truncated archive", [&] { auto z = zip_bytes({member("word/media/a.png", good)}); z.resize(z.size() - 10); return z; }(),
       "DOCX 损坏或格式无效"},
      // A damaged member is skipped like an undecodable one.
      {"only a member with a wrong checksum", zip_bytes({bad_crc}), "DOCX 中没有可检测图片"},
      {"no media folder", zip_bytes({member("word/document.xml", Encoded{'x'})}), "DOCX 中没有可检测图片"},
      {"empty archive", zip_bytes({}), "DOCX 中没有可检测图片"},
      {"only text in the media folder",
       zip_bytes({member("word/media/notes.png", Encoded{'h', 'e', 'l', 'l', 'o'}), member("word/media/x.emf", Encoded(200, 1))}),
       "DOCX 中没有可检测图片"},
      {"only small pictures", zip_bytes({member("word/media/a.png", png(89, 89))}), "DOCX 中没有可检测图片"},
  };
  for (const auto& c : cases) {
    // The cases reuse one file name, so each document has to be loaded before the next is written.
    const auto path = dir.write("doc.docx", c.file);
    EXPECT_EQ(message_of([&] { _load_docx(path); }), c.message) << c.what;
  }
  // A missing file gives the same message as a damaged one; message_of also checks that the cause
  // is attached.
  EXPECT_EQ(message_of([&] { _load_docx(dir.path() / "missing.docx"); }), "DOCX 损坏或格式无效");
}

TEST(LoadDocx, BrokenMembersAreSkipped) {
  TempDir dir;
  Encoded good = png(100, 100);
  Encoded damaged_png = good;
  damaged_png[damaged_png.size() / 2] ^= 0xFF;  // IDAT checksum no longer matches

  // The names a1 to a7 sort in the order they are added, so the number 7 in the result shows that
  // the six broken entries were counted and skipped.
  std::vector<ZipEntry> entries;
  ZipEntry encrypted = member("word/media/a1.png", good);
  encrypted.encrypted_flag = true;
  entries.push_back(encrypted);
  ZipEntry unknown_method = member("word/media/a2.png", good);
  unknown_method.method = 77;
  entries.push_back(unknown_method);
  ZipEntry bad_deflate = member("word/media/a3.png", good);
  bad_deflate.deflate = true;
  // The low three bits of the first byte select the reserved deflate block type, so inflating
  // fails at once.
  bad_deflate.compressed = Encoded{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12};
  entries.push_back(bad_deflate);
  entries.push_back(member("word/media/a4.png", damaged_png));
  // 20000 x 20000 is 400 million pixels, and the file holds a header only.
  entries.push_back(member("word/media/a5.png", korvel::testing::png_header_only(20000, 20000)));
  // The signature and the IHDR chunk take 33 bytes, so the size is still readable and only what
  // follows is cut.
  entries.push_back(member("word/media/a6.png", Encoded(good.begin(), good.begin() + 60)));
  ZipEntry deflated = member("word/media/a7.png", good);
  // The same picture, properly deflated, must load; a3 is thus skipped for its broken stream and
  // not for being compressed.
  deflated.deflate = true;
  entries.push_back(deflated);

  const auto items = _load_docx(dir.write("m.docx", zip_bytes(entries)));
  EXPECT_EQ(names_of(items), std::vector<std::string>{"m.docx · 媒体 7 · a7.png (100×100)"});
}

TEST(LoadDocx, OversizedMembersAreSkippedWhileReading) {
  TempDir dir;
  // Declares more than a member may hold: skipped before any byte is read.
  ZipEntry declared = member("word/media/a1.png", png(100, 100));
  // This is 300 MiB against a bound of 256 MiB, although the picture stored is small.
  declared.declared_size = 300u << 20;
  // Declares 1000 bytes but inflates to 256 MiB + 1: stopped at the bound.
  ZipEntry lying = member("word/media/a2.png", Encoded(1000, 0));
  lying.deflate = true;
  // The sum is 268,435,457 bytes, a single byte over the bound, so the declared size cannot be
  // relied on to limit the read.
  lying.compressed = korvel::testing::deflated_zeros((std::uint64_t{256} << 20) + 1);
  lying.crc = 0;
  const auto items = _load_docx(dir.write("big.docx", zip_bytes({declared, lying, member("word/media/a3.png", png(100, 100))})));
  // Both oversized entries keep their numbers, so the good picture is number 3.
  EXPECT_EQ(names_of(items), std::vector<std::string>{"big.docx · 媒体 3 · a3.png (100×100)"});
}

TEST(LoadDocx, UnflaggedNamesReadAsCodePage437EvenWhenTheyLookLikeUtf8) {
  TempDir dir;
  // Without the language-encoding flag the name's bytes are code page 437,
  // even where they would also be valid UTF-8 ("é" in UTF-8 is C3 A9).
  ZipEntry unflagged = member(std::string("word/media/caf\xc3\xa9.png"), png(100, 100));
  unflagged.utf8_name = false;
  const auto path = dir.write("u.docx", zip_bytes({unflagged}));
  const auto items = _load_docx(path);
  ASSERT_EQ(items.size(), 1u);
  // C3 is "├" and A9 is "⌐" in code page 437, so the two bytes appear as two characters.
  EXPECT_EQ(items[0]->display_name(), "u.docx · 媒体 1 · caf├⌐.png (100×100)");
  // The identifier uses the decoded name too, so a change in decoding would change the identifiers
  // of such members.
  EXPECT_EQ(items[0]->id(), _id(path, std::string("word/media/caf├⌐.png")));
}
