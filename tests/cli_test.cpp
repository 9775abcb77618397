// The `korvel` command line: the built program run on files written by the
// tests, and the steps of its library that shape the output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/cli.hpp"
#include "korvel/cli_report.hpp"
#include "support/ci.hpp"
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

// Starts the built program in `cwd` with `args`; standard streams go to
// files. `in_child` runs in the child right before the program starts (limits,
// other streams).
pid_t program_start(const char* program, const std::vector<std::string>& args, const fs::path& cwd,
                    const std::function<void()>& in_child = {}) {
  const fs::path out_file = cwd / ".stdout", err_file = cwd / ".stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (in_child) in_child();
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  return pid;
}

pid_t korvel_start(const std::vector<std::string>& args, const fs::path& cwd,
                   const std::function<void()>& in_child = {}) {
  return program_start(KORVEL_CLI_PATH, args, cwd, in_child);
}

// Waits for a program started by korvel_start; a death by a signal leaves
// `status` at -1 and sets `signal`.
struct Ended {
  int status = -1;
  int signal = 0;
};
Ended korvel_wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  Ended e;
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

Outcome collect(const Ended& ended, const fs::path& cwd) {
  Outcome o;
  o.status = ended.status;
  o.out = slurp(cwd / ".stdout");
  o.err = slurp(cwd / ".stderr");
  fs::remove(cwd / ".stdout");
  fs::remove(cwd / ".stderr");
  return o;
}

// Runs the built program in `cwd` with `args`; standard streams go to files.
Outcome korvel_run(const std::vector<std::string>& args, const fs::path& cwd,
                   const std::function<void()>& in_child = {}) {
  return collect(korvel_wait(korvel_start(args, cwd, in_child)), cwd);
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
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (name != ".stdout" && name != ".stderr") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether process `pid` has a file open directly in `dir` (its report being
// written, named or not), besides the captured streams.
bool writes_into(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  const fs::path dir = fs::canonical(folder, ec);
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (ec || target.parent_path() != dir) continue;
    const std::string name = target.filename().string();
    if (name != ".stdout" && name != ".stderr") return true;
  }
  return false;
}

// Temporary files of the report writer left in a folder.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos) names.push_back(name);
  }
  return names;
}

// `count` identical frames in one TIFF file (a z-stack): every pair of frames
// is a finding.
void write_identical_frames(const fs::path& path, int count, cv::Size size) {
  fs::create_directories(path.parent_path());
  cv::Mat bgr;
  cv::cvtColor(korvel::testing::make_texture(size, 5), bgr, cv::COLOR_RGB2BGR);
  ASSERT_TRUE(cv::imwritemulti(path.string(), std::vector<cv::Mat>(count, bgr)));
}

void set_limit(int resource, rlim_t bytes) {
  rlimit limit{bytes, bytes};
  if (setrlimit(resource, &limit) != 0) _exit(126);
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
      {{"scan", "x.png", "--threshold", "1.5"}, "korvel scan",
       "korvel scan: error: argument --threshold: 相似度阈值必须在 0 到 1 之间: '1.5'"},
      {{"scan", "x.png", "--threshold=-0.1"}, "korvel scan",
       "korvel scan: error: argument --threshold: 相似度阈值必须在 0 到 1 之间: '-0.1'"},
      {{"scan", "x.png", "--threshold", "-1"}, "korvel scan",
       "korvel scan: error: argument --threshold: 相似度阈值必须在 0 到 1 之间: '-1'"},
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
  using korvel::cli::ScanCommand;
  auto parse = [](std::vector<std::string> args) {
    auto parsed = korvel::cli::parse_arguments(args);
    if (auto* exit = std::get_if<korvel::cli::ParseExit>(&parsed)) {
      ADD_FAILURE() << exit->err;
      return ScanCommand{};
    }
    return std::get<ScanCommand>(parsed);
  };
  const ScanCommand defaults = parse({"scan", "a.png"});
  EXPECT_EQ(defaults.output, "korvel-report.html");
  EXPECT_EQ(defaults.options.threshold, 0.72);
  EXPECT_EQ(defaults.options.max_results, 200);
  EXPECT_EQ(defaults.options.mode, korvel::wording::RequestedMode::kArticle);
  EXPECT_TRUE(defaults.options.high_precision && defaults.options.internal && defaults.options.cross);
  EXPECT_FALSE(defaults.json);

  const ScanCommand o = parse({"scan", "a.png", "--thr", "0.9", "--j", "--no-i", "--rel", "--mo=local", "-oout/r.txt",
                               "b", "--", "-c.png", "--json"});
  EXPECT_EQ(o.options.threshold, 0.9);
  EXPECT_TRUE(o.json && !o.options.internal && !o.options.high_precision);
  EXPECT_TRUE(o.options.cross);
  EXPECT_EQ(o.options.mode, korvel::wording::RequestedMode::kLocal);
  EXPECT_EQ(o.output, "out/r.txt");
  EXPECT_EQ(o.paths, (std::vector<std::string>{"a.png", "b", "-c.png", "--json"}));

  EXPECT_EQ(parse({"scan", "a", "--threshold", "0"}).options.threshold, 0.0);  // both ends of the range
  EXPECT_EQ(parse({"scan", "a", "--threshold", "1"}).options.threshold, 1.0);
  EXPECT_EQ(parse({"scan", "a", "--threshold", " +0.5 "}).options.threshold, 0.5);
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

  // Any file already inside a scanned folder is kept, also one that gave no
  // image unit; a new name there is a free target.
  dir.write("figs/draft.pdf", std::string("%PDF-1.7 not finished"));
  dir.write("figs/sub/notes.txt", std::string("notes"));
  for (const std::string output : {"figs/draft.pdf", "figs/sub/notes.txt", "./figs/sub/../draft.pdf"}) {
    const Outcome o = korvel_run({"scan", "figs", "-o", output, "--no-internal"}, dir.path());
    EXPECT_EQ(o.status, 2) << output;
    EXPECT_EQ(o.error_line(), "korvel: error: 报告文件不能覆盖输入文件：" + output);
  }
  EXPECT_EQ(slurp(dir.path() / "figs" / "draft.pdf"), "%PDF-1.7 not finished");
  EXPECT_EQ(slurp(dir.path() / "figs" / "sub" / "notes.txt"), "notes");
  const Outcome fresh = korvel_run({"scan", "figs", "-o", "figs/new.html", "--no-internal"}, dir.path());
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "figs" / "new.html"));
  // That report is now a file of the folder, but the program's own: a second
  // scan renews it.
  const Outcome again = korvel_run({"scan", "figs", "-o", "figs/new.html", "--no-internal"}, dir.path());
  EXPECT_EQ(again.status, 0) << again.err;
}

// A target that can never take the report is refused before discovery and
// scanning start (the inputs here do not even exist, and nothing names them as
// skipped), naming the target.
TEST_F(CliRun, AnUnwritableTargetIsRefusedBeforeTheScan) {
  fs::create_directories(dir.path() / "out");
  // One byte more than the file system takes in a name (256 bytes here).
  const std::string long_name = std::string(korvel::testing::name_max(dir.path()) + 1 - 5, 'r') + ".html";
  const std::string long_folder(korvel::testing::name_max(dir.path()) + 1, 'd');
  struct Case {
    std::string output;
    std::string line;
  } cases[] = {
      {"out", "korvel: error: 报告路径是一个文件夹，不是文件：out"},
      {"out/", "korvel: error: 报告路径是一个文件夹，不是文件：out/"},
      {"junk/notes.txt/r.html", "korvel: error: 无法创建报告所在的文件夹：junk/notes.txt/r.html（路径中有一部分不是文件夹）"},
      {"junk/notes.txt/deeper/r.html",
       "korvel: error: 无法创建报告所在的文件夹：junk/notes.txt/deeper/r.html（路径中有一部分不是文件夹）"},
      {long_name, "korvel: error: 无法创建报告文件：" + long_name + "（文件名过长）"},
      {"out/" + long_name, "korvel: error: 无法创建报告文件：out/" + long_name + "（文件名过长）"},
      {long_folder + "/r.html", "korvel: error: 无法创建报告所在的文件夹：" + long_folder + "/r.html（文件名过长）"},
      {"new/" + long_folder + "/deeper/r.html",
       "korvel: error: 无法创建报告所在的文件夹：new/" + long_folder + "/deeper/r.html（文件名过长）"},
      // The process file system takes no new file, whoever asks.
      {"/proc/r.html", "korvel: error: 无法写入报告所在的文件夹：/proc/r.html（没有写入权限）"},
      {"/proc/new/r.html", "korvel: error: 无法创建报告所在的文件夹：/proc/new/r.html（没有写入权限）"},
  };
  const auto before = listing(dir.path());
  for (const Case& c : cases) {
    const Outcome o = korvel_run({"scan", "missing.png", "-o", c.output}, dir.path());
    EXPECT_EQ(o.status, 2) << c.output;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.error_line(), c.line);
    EXPECT_EQ(o.err.find("已跳过"), std::string::npos) << o.err;
  }
  EXPECT_EQ(listing(dir.path()), before);
  // The longest name the file system takes is a report name (written in
  // AnyLegalNameIsAReportNameAndJsonStaysValidUtf8).
  EXPECT_EQ(korvel::cli::report_target_problem(dir.path() / long_name.substr(1)), std::nullopt);
  // A folder that does not exist yet is created when the report is written.
  EXPECT_EQ(korvel::cli::report_target_problem(dir.path() / "new" / "deep" / "r.html"), std::nullopt);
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
}

// The whole run in-process, with a stand-in report writer.
TEST_F(CliRun, RunPrintsTheSummaryOrJsonAfterTheReport) {
  std::vector<std::size_t> written_counts;
  const korvel::cli::ReportWriter writer = [&](const std::vector<korvel::MatchPtr>& matches,
                                               const std::vector<korvel::ItemPtr>& items, const fs::path& output) {
    written_counts.push_back(items.size());
    fs::create_directories(output.parent_path());
    std::ofstream(output) << matches.size();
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

  // A report that cannot be written is refused before the scan, with nothing printed.
  const std::size_t writes = written_counts.size();
  EXPECT_EQ(run({"scan", (dir.path() / "figs").string(), "--no-internal", "-o",
                 (dir.path() / "junk" / "notes.txt" / "r.html").string()},
                out, err),
            2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(written_counts.size(), writes);
  // A writer that fails at the end leaves the run as an error, with nothing printed.
  const korvel::cli::ReportWriter failing = [](const std::vector<korvel::MatchPtr>&,
                                               const std::vector<korvel::ItemPtr>&,
                                               const fs::path&) -> fs::path { throw std::runtime_error("disk full"); };
  std::ostringstream o, e;
  EXPECT_THROW(korvel::cli::run({"scan", (dir.path() / "figs").string(), "--no-internal"}, o, e, failing),
               std::runtime_error);
  EXPECT_EQ(o.str(), "");
}

// Faults of the output: each ends with a message and the documented status,
// never with a signal, and never leaves a temporary file.
class CliFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    const cv::Mat picture = korvel::testing::make_texture({200, 160}, 7);
    write_png(dir.path() / "pair" / "x.png", picture);
    fs::copy_file(dir.path() / "pair" / "x.png", dir.path() / "pair" / "y.png");
  }
  TempDir dir;
};

TEST_F(CliFaults, AClosedPipeOnStandardOutputEndsWithStatusOne) {
  const Outcome o = korvel_run({"scan", "pair", "--json", "--no-internal"}, dir.path(), [] {
    int ends[2];
    if (pipe(ends) != 0) _exit(126);
    close(ends[0]);  // nobody reads: like `| head -c 10` after its ten bytes
    dup2(ends[1], 1);
  });
  EXPECT_EQ(o.status, 1) << o.err;  // not killed by SIGPIPE
  EXPECT_EQ(o.error_line(), "korvel: error: 无法写出标准输出（接收输出的管道已关闭）");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "korvel-report.html"));  // the report itself is whole
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(CliFaults, AFileSizeLimitEndsWithStatusOneAndKeepsTheEarlierReport) {
  dir.write("korvel-report.html", std::string("earlier report"));
  const Outcome o = korvel_run({"scan", "pair", "--no-internal"}, dir.path(),
                               [] { set_limit(RLIMIT_FSIZE, 64 * 1024); });
  EXPECT_EQ(o.status, 1) << o.err;  // not killed by SIGXFSZ
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.error_line(), "korvel: error: 无法写出报告文件：korvel-report.html（文件大小超过系统限制）");
  EXPECT_EQ(slurp(dir.path() / "korvel-report.html"), "earlier report");
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Names the file system takes are report names: the longest legal one, and
// bytes that are not UTF-8 (the JSON of such an input still parses).
TEST_F(CliFaults, AnyLegalNameIsAReportNameAndJsonStaysValidUtf8) {
  const std::string odd = "fig\xff\xfe.png";
  fs::copy_file(dir.path() / "pair" / "x.png", dir.path() / "pair" / odd);
  fs::remove(dir.path() / "pair" / "y.png");
  const std::string long_name = std::string(240, 'r') + ".html";  // 245 bytes
  for (const std::string& name : {long_name, std::string("报告\xff.html")}) {
    const Outcome o = korvel_run({"scan", "pair", "--json", "--no-internal", "-o", name}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / name));
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(o.out)) << o.out;  // the parser refuses invalid UTF-8
    ASSERT_EQ(parsed.size(), 1u);
    const std::string sources = parsed[0]["a"]["source"].get<std::string>() + parsed[0]["b"]["source"].get<std::string>();
    EXPECT_NE(sources.find("fig\xEF\xBF\xBD\xEF\xBF\xBD.png"), std::string::npos) << sources;
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

// An interruption or a kill while the report is written: the process ends by
// that signal, and neither a temporary file nor a partial report stays; an
// earlier report is whole. (A kill cannot be handled: the temporary file has
// no name while it is written.)
TEST_F(CliFaults, AnInterruptionOrAKillWhileTheReportIsWrittenLeavesOnlyTheEarlierReport) {
  write_identical_frames(dir.path() / "stack" / "z.tif", 8, {96, 80});  // 28 findings: a long report
  const std::string earlier = "earlier report";
  for (const bool first : {true, false}) {
    if (!first) dir.write("korvel-report.html", earlier);
    for (const int signal_number : {SIGTERM, SIGINT, SIGKILL}) {
      const pid_t pid = korvel_start({"scan", "stack", "--no-internal"}, dir.path());
      bool writing = false;
      for (int i = 0; i < 6000 && !writing; ++i) {
        writing = writes_into(pid, dir.path());
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(writing) << "the report was never started";
      kill(pid, signal_number);
      const Ended ended = korvel_wait(pid);
      const Outcome o = collect(ended, dir.path());
      EXPECT_EQ(ended.signal, signal_number) << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
      if (first) {
        EXPECT_FALSE(fs::exists(dir.path() / "korvel-report.html")) << signal_number;
      } else {
        EXPECT_EQ(slurp(dir.path() / "korvel-report.html"), earlier) << signal_number;
      }
    }
  }
}

// Standard output that fails once the report is written (a full disk behind
// it): status 1 with the reason, and the new report has replaced the earlier
// one, whole.
TEST_F(CliFaults, StandardOutputFailingAfterTheReportEndsWithStatusOne) {
  dir.write("korvel-report.html", std::string("earlier report"));
  if (access("/dev/full", W_OK) != 0) KORVEL_SKIP_OR_FAIL_IN_CI("/dev/full is missing");
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"scan", "pair", "--no-internal"};
    if (json) args.push_back("--json");
    const Outcome o = korvel_run(args, dir.path(), [] {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0) _exit(126);
      dup2(full, 1);
    });
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.error_line(), "korvel: error: 无法写出标准输出（磁盘空间不足）");
    const std::string report = slurp(dir.path() / "korvel-report.html");
    EXPECT_TRUE(report.starts_with("<!doctype html>")) << report.substr(0, 40);
    EXPECT_TRUE(report.ends_with("</body></html>\n"));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

// Memory that runs out ends the run with the Chinese message and status 2,
// never with an abort, and leaves no report. Where the limit falls in the run
// depends on the machine, so several limits are tried; each one must end in
// one of the two ways, and at least one must run out. (The limits stay low
// enough to be met during the scan: with room to scan but none for Qt's
// drawing threads, Qt's raster engine waits for a thread that never starts.
// Limits this low now leave less than a scan needs at least, so the refusal
// comes before anything is read, see the next test.)
TEST_F(CliFaults, RunningOutOfMemoryEndsWithTheMessageAndStatusTwo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any of these limits";
#endif
  write_identical_frames(dir.path() / "stack" / "z.tif", 4, {640, 480});
  int ran_out = 0;
  for (const rlim_t megabytes : {300, 400, 500}) {
    const Outcome o = korvel_run({"scan", "stack", "pair"}, dir.path(),
                                 [=] { set_limit(RLIMIT_AS, megabytes << 20); });
    const bool wrote = fs::exists(dir.path() / "korvel-report.html");
    if (o.status == 0) {
      EXPECT_TRUE(wrote) << megabytes;
    } else {
      EXPECT_EQ(o.status, 2) << megabytes << " MB:\n" << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_TRUE(o.error_line().starts_with("korvel: error: 内存不足：")) << megabytes << " MB:\n" << o.err;
      EXPECT_FALSE(wrote) << megabytes;
      ++ran_out;
    }
    fs::remove(dir.path() / "korvel-report.html");
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
  EXPECT_GT(ran_out, 0) << "no limit was low enough to be met";
}

// Less memory on offer than one ordinary scan needs: refused before any input
// is read, with the reason and what to do, and no report.
TEST_F(CliFaults, TooLittleMemoryOnOfferRefusesTheScanBeforeItStarts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than this limit";
#endif
  write_identical_frames(dir.path() / "stack" / "z.tif", 2, {64, 48});
  const Outcome o = korvel_run({"scan", "stack"}, dir.path(), [] { set_limit(RLIMIT_AS, rlim_t{400} << 20); });
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.error_line().starts_with("korvel: error: 内存不足：")) << o.err;
  EXPECT_NE(o.err.find("检查没有开始"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("已跳过"), std::string::npos) << o.err;  // nothing was read
  EXPECT_FALSE(fs::exists(dir.path() / "korvel-report.html"));
}

// scripts/scan.sh leaves standard output to korvel: what the package check
// and the build print goes to standard error, so the `--json` output parses.
// The script runs from a copy of itself in a stand-in tree whose package check
// and cmake print on standard output as apt and a build do, and whose built
// program hands over to the one under test (the real ones would rebuild).
TEST(CliScript, ScanScriptPrintsOnlyKorvelsOutput) {
  TempDir dir;
  const fs::path source_root = fs::path(KORVEL_TEST_DATA_DIR).parent_path().parent_path();
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "scripts");
  fs::copy_file(source_root / "scripts" / "scan.sh", tree / "scripts" / "scan.sh");
  const auto executable = [&](const fs::path& path, const std::string& text) {
    dir.write(fs::relative(path, dir.path()).string(), text);
    fs::permissions(path, fs::perms::owner_all);
  };
  executable(tree / "scripts" / "install-deps.sh",
             "#!/bin/sh\necho 'Installing: libexample-dev'\necho 'Setting up libexample-dev (1.0) ...'\n");
  executable(dir.path() / "bin" / "cmake", "#!/bin/sh\necho '[  4%] Built target korvel_pdf'\n");
  executable(tree / "build" / "release" / "korvel", std::string("#!/bin/sh\nexec '") + KORVEL_CLI_PATH + "' \"$@\"\n");
  write_png(dir.path() / "pair" / "x.png", korvel::testing::make_texture({200, 160}, 7));
  fs::copy_file(dir.path() / "pair" / "x.png", dir.path() / "pair" / "y.png");
  const char* system_path = std::getenv("PATH");
  const std::string path_variable = (dir.path() / "bin").string() + ":" + (system_path ? system_path : "/usr/bin:/bin");
  const std::string script = (tree / "scripts" / "scan.sh").string();
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), script);
    return collect(korvel_wait(program_start("/bin/bash", args, dir.path(),
                                             [&] { setenv("PATH", path_variable.c_str(), 1); })),
                   dir.path());
  };

  const Outcome json = run({"pair", "--json", "--no-internal", "-o", "out/r.html"});
  ASSERT_EQ(json.status, 0) << json.err;
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(json.out)) << json.out;
  EXPECT_EQ(parsed.size(), 1u);
  for (const char* message : {"Installing: libexample-dev", "Setting up", "[  4%] Built target korvel_pdf"}) {
    EXPECT_NE(json.err.find(message), std::string::npos) << message << " not on standard error:\n" << json.err;
  }
  const Outcome summary = run({"pair", "--no-internal", "-o", "out/r.html"});
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_EQ(summary.out, "检查 2 个图像单元，发现 1 组候选；报告：" + fs::canonical(dir.path() / "out" / "r.html").string() + "\n");
  // korvel's own status comes through.
  EXPECT_EQ(run({"missing.png"}).status, 2);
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
  auto m = std::make_shared<const korvel::Match>(
      korvel::Match{a, a, 1.0, korvel::wording::RiskGrade::kHigh,
                    korvel::wording::Transformation::of(korvel::wording::RelationKind::kInset), e, "说明"});
  const std::string text = korvel::cli::matches_json({m});

  EXPECT_TRUE(text.starts_with("[\n  {\n    \"a\": {\n      \"id\": \"a1\",\n      \"source\": \"/data/图1.png\",\n"))
      << text;
  EXPECT_EQ(text.find("image_bytes"), std::string::npos);
  std::vector<std::size_t> at;
  for (const char* key : {"\"a\": {", "\"b\": {", "\"score\": 1.0,", "\"risk\": \"高\",",
                          "\"transformation\": \"局部区域与放大插图对应\",",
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

TEST(CliReport, NamesAnInput) {
  TempDir dir;
  const fs::path input = dir.write("a.png", std::string("x"));
  fs::create_hard_link(input, dir.path() / "hard.png");
  EXPECT_TRUE(korvel::cli::names_an_input(dir.path() / "." / "a.png", {input}));
  EXPECT_TRUE(korvel::cli::names_an_input(dir.path() / "hard.png", {input}));
  EXPECT_FALSE(korvel::cli::names_an_input(dir.path() / "a.html", {input}));
  EXPECT_FALSE(korvel::cli::names_an_input(dir.path() / "a.png", {}));
}
