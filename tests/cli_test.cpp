// The `korvel` command line: the built program run on files written by the
// tests, and the steps of its library that shape the output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/cli.hpp"
#include "korvel/cli_report.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

namespace fs = std::filesystem;
using korvel::testing::TempDir;

namespace {

// The last line of a text (of standard error: the error line).
std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string error_line() const { return last_line(err); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the built program in `cwd` with `args`; standard streams go to files.
Outcome korvel_run(const std::vector<std::string>& args, const fs::path& cwd) {
  const korvel::testing::ProgramRun run = korvel::testing::run_program(KORVEL_CLI_PATH, args, cwd);
  return Outcome{run.status, run.out, run.err};
}

void write_png(const fs::path& path, const cv::Mat& rgb) {
  fs::create_directories(path.parent_path());
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  ASSERT_TRUE(cv::imwrite(path.string(), bgr));
}

// The files of a folder, without the captured streams.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// How the parser ends a command line (help or an error), in-process.
korvel::cli::ParseExit parse_exit(const std::vector<std::string>& args) {
  auto parsed = korvel::cli::parse_arguments(args);
  if (auto* exit = std::get_if<korvel::cli::ParseExit>(&parsed)) return *exit;
  ADD_FAILURE() << "the command line was accepted";
  return {};
}

std::string label_of(const std::vector<std::string>& args) {
  std::string label;
  for (const auto& a : args) label += a + " ";
  return label;
}

TEST(CliArguments, ParserErrorsEndWithStatusTwoAndOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    const char* usage;  // first word after "usage: "
    const char* line;
  } cases[] = {
      {{}, "korvel [-h]", "korvel: error: the following arguments are required: command"},
      {{"--json"}, "korvel [-h]", "korvel: error: the following arguments are required: command"},
      {{"frobnicate"}, "korvel [-h]", "korvel: error: argument command: invalid choice: 'frobnicate' (choose from 'scan')"},
      {{"scan"}, "korvel scan", "korvel scan: error: the following arguments are required: paths"},
      {{"scan", "--json"}, "korvel scan", "korvel scan: error: the following arguments are required: paths"},
      {{"scan", "x.png", "--no"}, "korvel scan",
       "korvel scan: error: ambiguous option: --no could match --no-internal, --no-cross"},
      {{"scan", "x.png", "--threshold", "abc"}, "korvel scan",
       "korvel scan: error: argument --threshold: invalid float value: 'abc'"},
      {{"scan", "x.png", "--threshold", "0.5x"}, "korvel scan",
       "korvel scan: error: argument --threshold: invalid float value: '0.5x'"},
      {{"scan", "x.png", "--threshold", "nan"}, "korvel scan",
       "korvel scan: error: argument --threshold: invalid float value: 'nan'"},
      {{"scan", "x.png", "--threshold=inf"}, "korvel scan",
       "korvel scan: error: argument --threshold: invalid float value: 'inf'"},
      {{"scan", "x.png", "--thr=-Infinity"}, "korvel scan",
       "korvel scan: error: argument --threshold: invalid float value: '-Infinity'"},
      {{"scan", "x.png", "--mode", "balanced"}, "korvel scan",
       "korvel scan: error: argument --mode: invalid choice: 'balanced' (choose from 'article', 'cross', 'local')"},
      {{"scan", "x.png", "-o"}, "korvel scan", "korvel scan: error: argument -o/--output: expected one argument"},
      {{"scan", "x.png", "--output", "--json"}, "korvel scan",
       "korvel scan: error: argument -o/--output: expected one argument"},
      {{"scan", "x.png", "--json=yes"}, "korvel scan",
       "korvel scan: error: argument --json: ignored explicit argument 'yes'"},
      {{"scan", "x.png", "--bogus", "-q"}, "korvel [-h]", "korvel: error: unrecognized arguments: --bogus -q"},
      {{"--bogus", "scan", "x.png"}, "korvel [-h]", "korvel: error: unrecognized arguments: --bogus"},
  };
  for (const Case& c : cases) {
    const korvel::cli::ParseExit exit = parse_exit(c.args);
    const std::string label = label_of(c.args);
    EXPECT_EQ(exit.status, 2) << label;
    EXPECT_EQ(exit.out, "") << label;
    EXPECT_EQ(last_line(exit.err), c.line) << label;
    EXPECT_TRUE(exit.err.starts_with(std::string("usage: ") + c.usage)) << label << "\n" << exit.err;
  }
  // The built program prints the parser's streams as they are and ends with
  // its status, writing nothing.
  TempDir dir;
  for (const std::size_t k : {std::size_t{0}, std::size_t{6}}) {
    const Outcome o = korvel_run(cases[k].args, dir.path());
    const korvel::cli::ParseExit exit = parse_exit(cases[k].args);
    EXPECT_EQ(o.status, 2) << label_of(cases[k].args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, exit.err);
    EXPECT_EQ(o.error_line(), cases[k].line);
  }
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});  // nothing written
}

TEST(CliArguments, HelpGoesToStandardOutputWithStatusZero) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--he"}}) {
    const korvel::cli::ParseExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 0) << label_of(args);
    EXPECT_EQ(exit.err, "");
    EXPECT_TRUE(exit.out.starts_with("usage: korvel [-h] {scan} ...\n")) << exit.out;
    EXPECT_NE(exit.out.find("本地科研图片查重"), std::string::npos);
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"scan", "-h"}, {"scan", "x.png", "--help"}, {"scan", "--hel"}}) {
    const korvel::cli::ParseExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 0) << label_of(args);
    EXPECT_TRUE(exit.out.starts_with("usage: korvel scan [-h] [-o OUTPUT]")) << exit.out;
    for (const char* option : {"--threshold", "--mode {article,cross,local}", "--relaxed", "--no-internal",
                               "--no-cross", "--json", "paths"}) {
      EXPECT_NE(exit.out.find(option), std::string::npos) << option;
    }
  }
  // An error earlier on the line wins over a later help request.
  EXPECT_EQ(parse_exit({"scan", "x.png", "--threshold", "abc", "-h"}).status, 2);

  // The built program writes the help to standard output with status 0.
  TempDir dir;
  const Outcome o = korvel_run({"--help"}, dir.path());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, parse_exit({"--help"}).out);
}

TEST(CliArguments, ParsedChoicesAndTheirDefaults) {
  using korvel::cli::ScanOptions;
  auto parse = [](std::vector<std::string> args) {
    auto parsed = korvel::cli::parse_arguments(args);
    if (auto* exit = std::get_if<korvel::cli::ParseExit>(&parsed)) {
      ADD_FAILURE() << exit->err;
      return ScanOptions{};
    }
    return std::get<ScanOptions>(parsed);
  };
  const ScanOptions defaults = parse({"scan", "a.png"});
  EXPECT_EQ(defaults.output, "korvel-report.html");
  EXPECT_EQ(defaults.threshold, 0.72);
  EXPECT_EQ(defaults.mode, "article");
  EXPECT_FALSE(defaults.relaxed || defaults.no_internal || defaults.no_cross || defaults.json);

  const ScanOptions o = parse({"scan", "a.png", "--thr", "0.9", "--j", "--no-i", "--rel", "--mo=local", "-oout/r.txt",
                               "b", "--", "-c.png", "--json"});
  EXPECT_EQ(o.threshold, 0.9);
  EXPECT_TRUE(o.json && o.no_internal && o.relaxed);
  EXPECT_FALSE(o.no_cross);
  EXPECT_EQ(o.mode, "local");
  EXPECT_EQ(o.output, "out/r.txt");
  EXPECT_EQ(o.paths, (std::vector<std::string>{"a.png", "b", "-c.png", "--json"}));

  EXPECT_EQ(parse({"scan", "a", "--threshold", "-1"}).threshold, -1.0);  // no range test
  EXPECT_EQ(parse({"scan", "a", "--threshold", " +0.5 "}).threshold, 0.5);
  EXPECT_EQ(parse({"scan", "a", "-o", "x.html", "--output=y.html"}).output, "y.html");
  EXPECT_EQ(parse({"scan", "-5", "-o=z"}).paths, std::vector<std::string>{"-5"});
}

class CliRun : public ::testing::Test {
 protected:
  void SetUp() override {
    write_png(dir.path() / "figs" / "a.png", korvel::testing::make_texture({160, 120}, 1));
    write_png(dir.path() / "figs" / "b.png", korvel::testing::make_texture({160, 120}, 2));
    dir.write("junk/notes.txt", std::string("not an image"));
    dir.write("junk/broken.png", std::string("\x89PNG\r\n\x1a\n"));
  }
  TempDir dir;
};

TEST_F(CliRun, InputErrorsComeInOrderAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
    std::string skipped;  // the lines naming the inputs that gave nothing, before the usage
  } cases[] = {
      {{"scan", "missing.png"}, "korvel: error: 至少需要一个可读取的图像单元",
       "korvel: 已跳过 missing.png：文件或文件夹不存在\n"},
      {{"scan", "missing.png", "--no-internal", "--no-cross"}, "korvel: error: 至少需要一个可读取的图像单元",
       "korvel: 已跳过 missing.png：文件或文件夹不存在\n"},
      {{"scan", "junk"}, "korvel: error: 至少需要一个可读取的图像单元",
       "korvel: 已跳过 junk/broken.png：无法解码图片\nkorvel: 已跳过 junk：文件夹中没有可读取的图像单元\n"},
      {{"scan", "figs", "--no-internal", "--no-cross"}, "korvel: error: 内部查重和交叉查重不能同时关闭", ""},
      {{"scan", "figs", "--no-i", "--no-c", "--json"}, "korvel: error: 内部查重和交叉查重不能同时关闭", ""},
  };
  const auto before = listing(dir.path());
  for (const Case& c : cases) {
    const Outcome o = korvel_run(c.args, dir.path());
    EXPECT_EQ(o.status, 2) << c.line;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.error_line(), c.line);
    EXPECT_TRUE(o.err.starts_with(c.skipped + "usage: korvel [-h]")) << o.err;
  }
  EXPECT_EQ(listing(dir.path()), before);
}

TEST_F(CliRun, AReportPathNamingAnInputIsRefusedBeforeAnythingIsWritten) {
  const std::string original = slurp(dir.path() / "figs" / "a.png");
  fs::create_symlink(dir.path() / "figs" / "a.png", dir.path() / "link.png");
  const std::vector<std::string> outputs = {"figs/a.png", "./figs/../figs/a.png", "link.png",
                                            (dir.path() / "figs" / "a.png").string(), "junk/notes.txt"};
  for (const std::string& output : outputs) {
    const Outcome o = korvel_run({"scan", "figs", "junk/notes.txt", "-o", output}, dir.path());
    EXPECT_EQ(o.status, 2) << output;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.error_line(), "korvel: error: 报告文件不能覆盖输入文件：" + output);
  }
  EXPECT_EQ(slurp(dir.path() / "figs" / "a.png"), original);
  EXPECT_EQ(slurp(dir.path() / "junk" / "notes.txt"), "not an image");
}

TEST_F(CliRun, ARunWritesTheReportAndPrintsTheSummaryOrJson) {
  // Two unrelated textures: no match.
  const Outcome summary = korvel_run({"scan", "figs", "--no-internal"}, dir.path());
  EXPECT_EQ(summary.status, 0) << summary.err;
  EXPECT_EQ(summary.out, "检查 2 个图像单元，发现 0 组候选；报告：" +
                             fs::canonical(dir.path() / "korvel-report.html").string() + "\n");
  const Outcome json = korvel_run({"scan", "figs", "--no-i", "--j", "-o", "out/deep/r.txt"}, dir.path());
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "out" / "deep" / "r.txt"));
  // A write that cannot succeed (a folder below a regular file) is an error of the run.
  const Outcome blocked = korvel_run({"scan", "figs", "--no-internal", "-o", "junk/notes.txt/r.html"}, dir.path());
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out, "");
  EXPECT_TRUE(blocked.err.starts_with("korvel: error: ")) << blocked.err;
}

// The whole run in-process, with a stand-in report written through the atomic step.
TEST_F(CliRun, RunPrintsTheSummaryOrJsonAfterTheReport) {
  std::vector<std::size_t> written_counts;
  const korvel::cli::ReportWriter writer = [&](const std::vector<korvel::MatchPtr>& matches,
                                               const std::vector<korvel::ItemPtr>& items, const fs::path& output) {
    written_counts.push_back(items.size());
    korvel::cli::write_atomically(output, [&](const fs::path& t) { std::ofstream(t) << matches.size(); });
    return output;
  };
  auto run = [&](std::vector<std::string> args, std::string& out, std::string& err) {
    std::ostringstream o, e;
    const int status = korvel::cli::run(args, o, e, writer);
    out = o.str();
    err = e.str();
    return status;
  };
  std::string out, err;
  const fs::path report = dir.path() / "korvel-report.html";
  EXPECT_EQ(run({"scan", (dir.path() / "figs").string(), "--no-internal", "-o", report.string()}, out, err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "检查 2 个图像单元，发现 0 组候选；报告：" + fs::canonical(report).string() + "\n");
  EXPECT_EQ(slurp(report), "0");

  const fs::path deep = dir.path() / "out" / "deep" / "r.txt";
  EXPECT_EQ(run({"scan", (dir.path() / "figs").string(), "--no-i", "--j", "-o", deep.string()}, out, err), 0);
  EXPECT_EQ(out, "[]\n");
  EXPECT_TRUE(fs::is_regular_file(deep));

  // A picture and its copy: one match, printed in record order.
  write_png(dir.path() / "pair" / "x.png", korvel::testing::make_texture({200, 160}, 7));
  fs::copy_file(dir.path() / "pair" / "x.png", dir.path() / "pair" / "y.png");
  EXPECT_EQ(run({"scan", (dir.path() / "pair").string(), "--no-internal", "--json", "-o", report.string()}, out, err), 0)
      << err;
  ASSERT_TRUE(out.starts_with("[\n  {\n    \"a\": {\n      \"id\": ")) << out;
  EXPECT_TRUE(out.ends_with("\n  }\n]\n"));
  EXPECT_EQ(out.find("image_bytes"), std::string::npos);
  EXPECT_EQ(slurp(report), "1");
  std::size_t last = 0;
  for (const char* key : {"\n    \"b\": {", "\n    \"score\": ", "\n    \"risk\": \"", "\n    \"transformation\": \"",
                          "\n    \"evidence\": {", "\n      \"phash_similarity\": ", "\n      \"field_regions\": ",
                          "\n    \"explanation\": \""}) {
    const std::size_t at = out.find(key, last);
    EXPECT_NE(at, std::string::npos) << key;
    last = at == std::string::npos ? last : at;
  }
  EXPECT_EQ(written_counts, (std::vector<std::size_t>{2, 2, 2}));

  // A report that cannot be written leaves the run as an error, with nothing printed.
  std::ostringstream o, e;
  EXPECT_THROW(korvel::cli::run({"scan", (dir.path() / "figs").string(), "--no-internal", "-o",
                                 (dir.path() / "junk" / "notes.txt" / "r.html").string()},
                                o, e, writer),
               std::exception);
  EXPECT_EQ(o.str(), "");
}

TEST(CliOutput, SummaryLineShowsTheResolvedReportPath) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  std::ofstream(dir.path() / "real" / "r.html") << "x";
  EXPECT_EQ(korvel::cli::summary_line(3, 12, dir.path() / "alias" / "r.html"),
            "检查 3 个图像单元，发现 12 组候选；报告：" + fs::canonical(dir.path() / "real" / "r.html").string());
}

TEST(CliOutput, MatchesJsonKeepsRecordOrderAndNumberForms) {
  EXPECT_EQ(korvel::cli::matches_json({}), "[]");

  korvel::ImageItemFields fa;
  fa.id = "a1";
  fa.source = "/data/图1.png";
  fa.display_name = "图1";
  fa.image_bytes = std::make_shared<const korvel::Bytes>(korvel::Bytes{1, 2, 3});
  auto a = std::make_shared<const korvel::ImageItem>(fa);
  korvel::Evidence e(1.0, 0.5, 1e16, 1e-5, 0.0001, std::numeric_limits<double>::quiet_NaN(), 3.0, 0.1);
  e.inlier_count = 7;
  auto m = std::make_shared<const korvel::Match>(korvel::Match{a, a, 1.0, "高", "平移", e, "说明"});
  const std::string text = korvel::cli::matches_json({m});

  EXPECT_TRUE(text.starts_with("[\n  {\n    \"a\": {\n      \"id\": \"a1\",\n      \"source\": \"/data/图1.png\",\n"))
      << text;
  EXPECT_EQ(text.find("image_bytes"), std::string::npos);
  std::vector<std::size_t> at;
  for (const char* key : {"\"a\": {", "\"b\": {", "\"score\": 1.0,", "\"risk\": \"高\",", "\"transformation\": \"平移\",",
                          "\"evidence\": {", "\"explanation\": \"说明\""}) {
    at.push_back(text.find(std::string("\n    ") + key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  for (const char* value : {"\"phash_similarity\": 1.0,", "\"dhash_similarity\": 0.5,", "\"histogram_similarity\": 1e+16,",
                            "\"local_confidence\": 1e-05,", "\"inlier_ratio\": 0.0001,", "\"coverage\": NaN,",
                            "\"inlier_count\": 7,"}) {
    EXPECT_NE(text.find(value), std::string::npos) << value;
  }
  EXPECT_TRUE(text.ends_with("\n  }\n]"));
}

TEST(CliReport, AtomicWriteKeepsTheEarlierReportWhenWritingFails) {
  TempDir dir;
  const fs::path target = dir.path() / "new" / "folder" / "r.html";
  korvel::cli::write_atomically(target, [&](const fs::path& temporary) {
    EXPECT_EQ(temporary.parent_path(), target.parent_path());
    EXPECT_NE(temporary, target);
    std::ofstream(temporary) << "first";
  });
  EXPECT_EQ(slurp(target), "first");

  EXPECT_THROW(korvel::cli::write_atomically(target,
                                             [](const fs::path& temporary) {
                                               std::ofstream(temporary) << "half";
                                               throw std::runtime_error("disk full");
                                             }),
               std::runtime_error);
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(listing(dir.path() / "new" / "folder"), std::vector<std::string>{"r.html"});

  korvel::cli::write_atomically(target, [&](const fs::path& temporary) {
    EXPECT_EQ(temporary.parent_path(), target.parent_path());
    std::ofstream(temporary) << "second";
  });
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(listing(dir.path() / "new" / "folder"), std::vector<std::string>{"r.html"});

  // A target below a regular file cannot be written: the error reaches the caller.
  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_ANY_THROW(korvel::cli::write_atomically(dir.path() / "plain" / "r.html",
                                                 [](const fs::path& t) { std::ofstream(t) << "y"; }));
}

TEST(CliReport, NamesAnInput) {
  TempDir dir;
  const fs::path input = dir.write("a.png", std::string("x"));
  fs::create_hard_link(input, dir.path() / "hard.png");
  EXPECT_TRUE(korvel::cli::names_an_input(dir.path() / "." / "a.png", {input}));
  EXPECT_TRUE(korvel::cli::names_an_input(dir.path() / "hard.png", {input}));
  EXPECT_FALSE(korvel::cli::names_an_input(dir.path() / "a.html", {input}));
  EXPECT_FALSE(korvel::cli::names_an_input(dir.path() / "a.png", {}));
}
