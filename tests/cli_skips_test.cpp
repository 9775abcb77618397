// The built `korvel` names every input that gives no image unit, once, with
// its reason, and scans the others: damaged files of every format, paths that
// name nothing usable, and units too large for the memory on offer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <opencv2/core.hpp>

#include "korvel/imageio/imageio.hpp"
#include "support/document_fixtures.hpp"
#include "support/hostile_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

namespace fs = std::filesystem;
using namespace korvel::testing;

namespace {

struct ScanRun : ProgramRun {
  // The lines of standard error that name a skipped input.
  std::vector<std::string> skip_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("korvel: 已跳过 ")) lines.push_back(line);
    return lines;
  }
};

// `korvel scan` with `args` in `cwd`, its address space limited when not 0.
ScanRun korvel_scan(std::vector<std::string> args, const fs::path& cwd, unsigned long long address_space = 0) {
  args.insert(args.begin(), "scan");
  return ScanRun{run_program(KORVEL_CLI_PATH, args, cwd, address_space)};
}

Encoded png_of(const cv::Mat& rgb) {
  const std::vector<std::uint8_t> bytes = korvel::imageio::encode_png(rgb);
  return Encoded(bytes.begin(), bytes.end());
}

// Two good pictures, one a copy of the other (one finding).
void write_good_pair(const TempDir& dir) {
  const cv::Mat picture = make_texture({160, 120}, 7);
  dir.write("figs/a.png", png_of(picture));
  dir.write("figs/b.png", png_of(picture));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The HTML report lists each skipped input with the words of its line on
// standard error (these names hold no markup characters).
void expect_listed_in_report(const fs::path& report, const std::vector<std::string>& skip_lines) {
  const std::string page = read_text(report);
  EXPECT_NE(page.find("未检查的输入（" + std::to_string(skip_lines.size()) + " 个）"), std::string::npos);
  for (const std::string& line : skip_lines) {
    const std::string entry = line.substr(std::string("korvel: 已跳过 ").size());
    EXPECT_NE(page.find("<li>" + entry + "</li>"), std::string::npos) << entry;
  }
}

std::string resolved(const TempDir& dir, const std::string& relative) {
  return (fs::canonical(dir.path()) / relative).string();
}

TEST(CliSkips, DamagedFilesOfEveryFormatAreNamedOnceAndTheGoodOnesScanAsAlone) {
  TempDir dir;
  write_good_pair(dir);
  std::vector<std::string> expected;
  for (const NamedFile& file : undecodable_files()) {
    dir.write("bad/" + file.name, file.bytes);
    const bool tiff = file.name.ends_with(".tif");
    expected.push_back("korvel: 已跳过 bad/" + file.name + "：" + (tiff ? "无法解码 TIFF" : "无法解码图片"));
  }
  // A document whose only picture does not decode gives no unit either.
  const Encoded cut_jpeg = undecodable_files().front().bytes;
  ZipEntry body, picture;
  body.name = "word/document.xml";
  body.data = Encoded{'<', 'd', '/', '>'};
  picture.name = "word/media/image1.jpeg";
  picture.data = cut_jpeg;
  dir.write("bad/paper.docx", zip_bytes({body, picture}));
  expected.push_back("korvel: 已跳过 bad/paper.docx：DOCX 中没有可检测图片");
  std::sort(expected.begin(), expected.end());  // reading order: sorted by path
  expected.push_back("korvel: 已跳过 bad：文件夹中没有可读取的图像单元");  // the given folder gave nothing

  const ScanRun alone = korvel_scan({"figs", "--json", "-o", "alone.html"}, dir.path());
  ASSERT_EQ(alone.status, 0) << alone.err;
  const ScanRun both = korvel_scan({"figs", "bad", "--json", "-o", "both.html"}, dir.path());
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.skip_lines(), expected);
  EXPECT_EQ(both.out, alone.out);  // the good files' findings, unchanged
  EXPECT_NE(both.out.find("figs/b.png"), std::string::npos);
  expect_listed_in_report(dir.path() / "both.html", both.skip_lines());
  EXPECT_EQ(read_text(dir.path() / "alone.html").find("未检查的输入"), std::string::npos);

  const ScanRun summary = korvel_scan({"figs", "bad", "-o", "summary.html"}, dir.path());
  EXPECT_EQ(summary.status, 0);
  EXPECT_TRUE(summary.out.starts_with("检查 2 个图像单元，发现 1 组候选")) << summary.out;

  // Nothing readable: the same lines, then the refusal.
  const ScanRun none = korvel_scan({"bad"}, dir.path());
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.skip_lines(), expected);
  EXPECT_TRUE(none.err.ends_with("korvel: error: 至少需要一个可读取的图像单元\n")) << none.err;
  EXPECT_EQ(none.out, "");
}

TEST(CliSkips, EveryGivenPathThatGivesNoUnitIsNamedWithItsReasonBeforeTheSummary) {
  TempDir dir;
  write_good_pair(dir);
  dir.write("notes.txt", std::string("not an image"));
  dir.write("empty.png", std::string());
  fs::create_directories(dir.path() / "empty");
  dir.write("texts/readme.md", std::string("text only"));
  PdfBuilder text_only;
  text_only.add_page(PdfBuilder::Page{612, 792, "BT /F1 12 Tf 72 700 Td (Methods) Tj ET", {}, {}});
  dir.write("text.pdf", text_only.bytes());
  ASSERT_EQ(mkfifo((dir.path() / "pipe.png").c_str(), 0644), 0);

  const ScanRun run = korvel_scan({"missing.pdf", "figs", "notes.txt", "empty", "texts", "pipe.png", "text.pdf",
                               "empty.png", "-o", "r.html"},
                              dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.skip_lines(), (std::vector<std::string>{
                                  "korvel: 已跳过 missing.pdf：文件或文件夹不存在",
                                  "korvel: 已跳过 notes.txt：不是支持的文件类型",
                                  "korvel: 已跳过 pipe.png：不是普通文件",
                                  "korvel: 已跳过 empty.png：零字节文件",
                                  "korvel: 已跳过 empty：文件夹中没有支持的文件",
                                  "korvel: 已跳过 texts：文件夹中没有支持的文件",
                                  "korvel: 已跳过 text.pdf：没有可检测的图片",
                              }));
  // All of them before the summary, which counts the two good units.
  EXPECT_TRUE(run.err.ends_with("：没有可检测的图片\n")) << run.err;
  EXPECT_TRUE(run.out.starts_with("检查 2 个图像单元，发现 1 组候选")) << run.out;
  expect_listed_in_report(dir.path() / "r.html", run.skip_lines());
}

TEST(CliSkips, UnitsTooLargeForTheAddressSpaceLimitAreNamedAndTheOthersScanned) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#endif
  TempDir dir;
  write_good_pair(dir);
  // An 8000 x 8000 PNG of a few kilobytes, and a tiny GIF declaring a
  // 255 x 65500 screen: both decode, neither fits in 3 GB once analysed.
  dir.write("figs/huge.png", png_bilevel(8000, 8000));
  dir.write("figs/tall.gif", gif_bytes(255, 65500, {{0, 0, 0}, {255, 255, 255}}, {GifFrame{cv::Mat(1, 1, CV_8UC1, cv::Scalar(1))}}));

  const ScanRun alone = korvel_scan({"figs/a.png", "figs/b.png", "--json", "-o", "alone.html"}, dir.path());
  ASSERT_EQ(alone.status, 0) << alone.err;
  const ScanRun limited = korvel_scan({"figs", "--json", "-o", "limited.html"}, dir.path(), 3ull << 30);
  EXPECT_EQ(limited.status, 0) << limited.err;
  const std::vector<std::string> lines = limited.skip_lines();
  ASSERT_EQ(lines.size(), 2u) << limited.err;
  EXPECT_TRUE(lines[0].starts_with("korvel: 已跳过 " + resolved(dir, "figs/huge.png") + "：内存不足，无法分析此图像（约需 23.1 GB，可用 "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("korvel: 已跳过 " + resolved(dir, "figs/tall.gif") + "：内存不足，无法分析此图像（约需 6.0 GB，可用 "))
      << lines[1];
  EXPECT_EQ(limited.out, alone.out);
  // The units the scan left out are in the report too.
  expect_listed_in_report(dir.path() / "limited.html", lines);
}

}  // namespace
