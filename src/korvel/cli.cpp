#include "korvel/cli.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <system_error>

#include <opencv2/core.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "korvel/cli_report.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/matching/engine.hpp"
#include "korvel/reports/atomic_file.hpp"
#include "korvel/util/json_writer.hpp"
#include "korvel/util/memory.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/util/text.hpp"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

const char* kProgram = "korvel";
const char* kScanProgram = "korvel scan";

const char* kTopUsage = "usage: korvel [-h] {scan} ...\n";
const char* kScanUsage =
    "usage: korvel scan [-h] [-o OUTPUT] [--threshold THRESHOLD]\n"
    "                   [--mode {article,cross,local}] [--relaxed] [--no-internal]\n"
    "                   [--no-cross] [--json]\n"
    "                   paths [paths ...]\n";

const char* kTopHelp =
    "\n"
    "本地科研图片查重\n"
    "\n"
    "positional arguments:\n"
    "  {scan}\n"
    "    scan      检查文件和文件夹中的图像，写出 HTML 报告\n"
    "\n"
    "options:\n"
    "  -h, --help  显示帮助信息并退出\n";

// A number as the help shows it: the shortest text that reads back the same,
// or with `decimals` fixed decimals.
std::string number_text(double value, std::optional<int> decimals = std::nullopt) {
  char buffer[64];
  const auto result = decimals ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, *decimals)
                               : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The help of "scan", its defaults read from the command's own record.
const std::string& scan_help() {
  static const std::string text = [] {
    const ScanCommand defaults;
    const double threshold = defaults.options.threshold;
    return "\n"
           "positional arguments:\n"
           "  paths                 要检查的文件和文件夹（PDF、DOCX、PNG、JPEG、TIFF、BMP、WebP、GIF）\n"
           "\n"
           "options:\n"
           "  -h, --help            显示帮助信息并退出\n"
           "  -o OUTPUT, --output OUTPUT\n"
           "                        HTML 报告路径（默认 " +
           defaults.output +
           "）\n"
           "  --threshold THRESHOLD\n"
           "                        相似度阈值（默认 " +
           number_text(threshold) +
           "）\n"
           "  --mode {article,cross,local}\n"
           "                        查重模式（默认 " +
           std::string(wording::requested_mode_word(defaults.options.mode)) +
           "）\n"
           "  --relaxed             关闭高精度误报抑制\n"
           "  --no-internal         不检查单张图像内部的复制\n"
           "  --no-cross            不检查图像单元之间的复制\n"
           "  --json                以 JSON 输出匹配结果，代替摘要行\n"
           "\n"
           "风险等级不由分数决定：\n"
           "  特征几何核验的复制，当 RANSAC 内点率不低于 0.7 且有效覆盖不低于 0.25 时为“高”，\n"
           "  否则为“中”；--mode local --relaxed 的全部结果、放大插图、单张图像内逐像素相同\n"
           "  的区块和通道配准结果均为“待复核”。因此分数高的“中”可以排在分数低的“高”旁边。\n"
           "\n"
           "分数可以低于 --threshold：\n"
           "  几何核验的结果（跨图像的和单张图像内部的复制相同）只要分数不低于\n"
           "  max(0.55, 阈值 - 0.12) 即保留，默认阈值 " +
           number_text(threshold) + " 时为 " + number_text(std::max(0.55, threshold - 0.12), 2) +
           "；逐像素相同的区块和\n"
           "  通道配准结果不使用阈值。\n";
  }();
  return text;
}

ParseExit error_exit(const char* usage, const char* program, const std::string& message) {
  return ParseExit{2, "", std::string(usage) + program + ": error: " + message + "\n"};
}

// A token that reads as a negative number is a value or a path, not an option.
bool negative_number(const std::string& token) {
  static const std::regex pattern(R"(^-\d+$|^-\d*\.\d+$)");
  return std::regex_match(token, pattern);
}

bool option_like(const std::string& token) {
  return token.size() > 1 && token[0] == '-' && !negative_number(token);
}

// The number text as a finite real (blanks around it and one leading "+"
// allowed). Not-a-number and infinities are refused: they would either pass
// every threshold or none, silently.
std::optional<double> finite_real(std::string text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.erase(text.begin());
  while (!text.empty() && blank(text.back())) text.pop_back();
  if (!text.empty() && text.front() == '+') {
    text.erase(text.begin());
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

struct LongOption {
  const char* name;
  const char* display;  // how errors name it
  bool takes_value;
};

const LongOption kScanOptions[] = {
    {"--help", "-h/--help", false},        {"--output", "-o/--output", true},
    {"--threshold", "--threshold", true},  {"--mode", "--mode", true},
    {"--relaxed", "--relaxed", false},     {"--no-internal", "--no-internal", false},
    {"--no-cross", "--no-cross", false},   {"--json", "--json", false},
};

// Applies one option with its value; an error text when the value is refused.
std::optional<std::string> apply(ScanCommand& o, const std::string& name, const std::string& value) {
  if (name == "--output") {
    o.output = value;
  } else if (name == "--threshold") {
    const auto v = finite_real(value);
    if (!v) return "argument --threshold: invalid float value: '" + value + "'";
    ScanOptions asked = o.options;
    asked.threshold = *v;
    if (asked.check() == ScanOptions::Problem::kThresholdOutOfRange) {
      return "argument --threshold: 相似度阈值必须在 0 到 1 之间: '" + value + "'";
    }
    o.options.threshold = *v;
  } else if (name == "--mode") {
    using wording::RequestedMode;
    const std::optional<RequestedMode> mode = wording::requested_mode_of(value);
    if (mode != RequestedMode::kArticle && mode != RequestedMode::kCross && mode != RequestedMode::kLocal) {
      return "argument --mode: invalid choice: '" + value + "' (choose from 'article', 'cross', 'local')";
    }
    o.options.mode = *mode;
  } else if (name == "--relaxed") {
    o.options.high_precision = false;
  } else if (name == "--no-internal") {
    o.options.internal = false;
  } else if (name == "--no-cross") {
    o.options.cross = false;
  } else if (name == "--json") {
    o.json = true;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The arguments after "scan". Unknown options are handed back in `extras`.
std::variant<ScanCommand, ParseExit> parse_scan(const std::vector<std::string>& args, std::size_t start,
                                                std::vector<std::string>& extras) {
  ScanCommand o;
  bool options_ended = false;
  for (std::size_t i = start; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (options_ended || !option_like(token)) {
      if (token == "--" && !options_ended) {
        options_ended = true;
        continue;
      }
      o.paths.push_back(token);
      continue;
    }
    if (token == "--") {
      options_ended = true;
      continue;
    }

    const LongOption* option = nullptr;
    std::optional<std::string> explicit_value;
    if (token.starts_with("--")) {
      const std::size_t eq = token.find('=');
      const std::string name = token.substr(0, eq);
      if (eq != std::string::npos) explicit_value = token.substr(eq + 1);
      std::vector<const LongOption*> matches;
      for (const LongOption& candidate : kScanOptions) {
        if (name == candidate.name) {
          matches = {&candidate};
          break;
        }
        if (std::string_view(candidate.name).starts_with(name)) matches.push_back(&candidate);
      }
      if (matches.size() > 1) {
        std::string names;
        for (const LongOption* m : matches) names += (names.empty() ? "" : ", ") + std::string(m->name);
        return error_exit(kScanUsage, kScanProgram, "ambiguous option: " + token + " could match " + names);
      }
      if (matches.empty()) {
        extras.push_back(token);
        continue;
      }
      option = matches.front();
    } else if (token[1] == 'h' || token[1] == 'o') {
      option = token[1] == 'h' ? &kScanOptions[0] : &kScanOptions[1];
      if (token.size() > 2) explicit_value = token.substr(token[2] == '=' ? 3 : 2);
      if (token[1] == 'h' && explicit_value) {
        extras.push_back(token);
        continue;
      }
    } else {
      extras.push_back(token);
      continue;
    }

    const std::string name = option->name;
    if (name == "--help") {
      if (explicit_value) {
        return error_exit(kScanUsage, kScanProgram,
                          "argument -h/--help: ignored explicit argument '" + *explicit_value + "'");
      }
      return ParseExit{0, std::string(kScanUsage) + scan_help(), ""};
    }
    std::string value;
    if (option->takes_value) {
      if (explicit_value) {
        value = *explicit_value;
      } else if (i + 1 < args.size() && !option_like(args[i + 1])) {
        value = args[++i];
      } else {
        return error_exit(kScanUsage, kScanProgram, std::string("argument ") + option->display + ": expected one argument");
      }
    } else if (explicit_value) {
      return error_exit(kScanUsage, kScanProgram,
                        std::string("argument ") + option->display + ": ignored explicit argument '" + *explicit_value + "'");
    }
    if (auto refused = apply(o, name, value)) return error_exit(kScanUsage, kScanProgram, *refused);
  }
  if (o.paths.empty()) return error_exit(kScanUsage, kScanProgram, "the following arguments are required: paths");
  return o;
}

// One line on standard error for each input that gave no image unit or that
// the scan left out, naming it and saying why, before any outcome is printed.
void print_skipped(std::ostream& err, const std::vector<input::SkippedInput>& skipped) {
  for (const input::SkippedInput& s : skipped) {
    err << kProgram << ": 已跳过 " << util::native_text(s.path);
    if (!s.unit.empty()) err << "（" << s.unit << "）";
    err << "：" << s.reason << "\n";
  }
  err.flush();
}

const char* kOutOfMemory =
    "内存不足：本机可用的内存不够完成这次检查，未写出报告。请关闭其他占用内存的程序，"
    "或分批检查较少、较小的文件后重试。";

// Memory running out, as the libraries report it: the allocator, OpenCV
// ("Insufficient memory") and a thread whose stack cannot be mapped.
bool out_of_memory(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error)) return true;
  if (const auto* cv_error = dynamic_cast<const cv::Exception*>(&error)) return cv_error->code == cv::Error::StsNoMem;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code() == std::errc::not_enough_memory ||
           system->code() == std::errc::resource_unavailable_try_again;
  }
  return false;
}

// Standard output refused a piece: the reason the system gave, in Chinese.
[[noreturn]] void output_failed(int error) {
  throw std::runtime_error("无法写出标准输出（" +
                           (error != 0 ? util::failure_reason(error) : std::string("输出已关闭")) + "）");
}

void put(std::ostream& out, std::string_view text) {
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) output_failed(errno);
}

extern "C" void on_interruption(int signal_number) {
  // A report being written removes its temporary file first.
  if (reports::defer_interruption(signal_number)) return;
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// The last line of defence: an exception that reaches std::terminate (one
// thrown where nothing may throw, as OpenCV's buffer clean-up does when an
// allocation failed) ends the run as the other memory failures do, and a
// report being written leaves no temporary file either way.
[[noreturn]] void on_terminate() noexcept {
  reports::discard_temporary_files();
  bool memory = false;
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const cv::Exception& error) {
      memory = out_of_memory(error) ||
               (error.code == cv::Error::StsAssert && error.file.find("buffer_area") != std::string::npos);
    } catch (const std::exception& error) {
      memory = out_of_memory(error);
    } catch (...) {
    }
  }
  if (memory) {
    // No allocation here: memory is what ran out.
    std::fputs(kProgram, stderr);
    std::fputs(": error: ", stderr);
    std::fputs(kOutOfMemory, stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  std::abort();
}

// Output faults become errors of the calls that meet them (EPIPE, EFBIG), and
// an interruption lets a report being written clean up first.
void prepare_signals() {
  std::set_terminate(on_terminate);
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // A signal the caller chose to ignore stays ignored.
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
#else
  std::signal(SIGINT, on_interruption);
  std::signal(SIGTERM, on_interruption);
#endif
}

// The nearest folder of `path` that exists (the path itself when it does).
fs::path nearest_existing(fs::path path) {
  std::error_code ec;
  path = fs::absolute(path, ec);
  while (!path.empty()) {
    if (fs::exists(fs::symlink_status(path, ec)) && !ec) return path;
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return path;
}

// Whether the file begins as the HTML reports of this program do.
bool is_own_report(const fs::path& path) {
  static constexpr std::string_view kHead =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>Korvel 图片查重报告</title>";
  std::ifstream in(path, std::ios::binary);
  std::string head(kHead.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in.gcount() == static_cast<std::streamsize>(kHead.size()) && head == kHead;
}

// Whether `inner` is `folder` or lies below it (both resolved).
bool lies_within(const fs::path& inner, const fs::path& folder) {
  auto i = inner.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    if (i == inner.end() || !util::paths_equal(*i, *f)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> report_target_problem(const fs::path& output) {
  const std::string target = util::native_text(output);
  std::error_code ec;
  if (output.filename().empty() || output.filename() == "." || output.filename() == ".." ||
      fs::is_directory(output, ec)) {
    return "报告路径是一个文件夹，不是文件：" + target;
  }
  const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  const fs::path existing = nearest_existing(folder);
  if (existing.empty() || !fs::is_directory(existing, ec)) {
    return "无法创建报告所在的文件夹：" + target + "（" + util::failure_reason(ENOTDIR) + "）";
  }
  const fs::path absolute_folder = fs::absolute(folder, ec);
  const bool folder_exists = util::paths_equal(existing, absolute_folder);
  const char* step = folder_exists ? "无法写入报告所在的文件夹：" : "无法创建报告所在的文件夹：";
#ifndef _WIN32
  // Names longer than the file system takes: the folders still to be made,
  // then the file's own name.
  const long name_max = ::pathconf(existing.c_str(), _PC_NAME_MAX);
  const auto too_long = [&](const fs::path& name) {
    return name_max > 0 && name != "." && name != ".." && name.native().size() > static_cast<std::size_t>(name_max);
  };
  for (fs::path missing = absolute_folder; !missing.empty() && !util::paths_equal(missing, existing);
       missing = missing.parent_path()) {
    if (too_long(missing.filename())) return step + target + "（" + util::failure_reason(ENAMETOOLONG) + "）";
    if (missing == missing.parent_path()) break;
  }
  if (too_long(output.filename())) {
    return "无法创建报告文件：" + target + "（" + util::failure_reason(ENAMETOOLONG) + "）";
  }
  if (::access(existing.c_str(), W_OK | X_OK) != 0) return step + target + "（" + util::failure_reason(errno) + "）";
  // A folder that the permissions let write may still take no file (the
  // process and system file systems): try what the writer will do.
  if (const int error = reports::creation_error(existing)) {
    return step + target + "（" + util::failure_reason(error) + "）";
  }
#endif
  return std::nullopt;
}

std::variant<ScanCommand, ParseExit> parse_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> extras;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") continue;
    if (option_like(token)) {
      const std::string name = token.substr(0, token.find('='));
      if ((token == "-h" || (name.size() > 2 && std::string_view("--help").starts_with(name))) && name == token) {
        return ParseExit{0, std::string(kTopUsage) + kTopHelp, ""};
      }
      extras.push_back(token);
      continue;
    }
    if (token != "scan") {
      return error_exit(kTopUsage, kProgram, "argument command: invalid choice: '" + token + "' (choose from 'scan')");
    }
    auto parsed = parse_scan(args, i + 1, extras);
    if (std::holds_alternative<ParseExit>(parsed)) return parsed;
    if (!extras.empty()) return error_exit(kTopUsage, kProgram, "unrecognized arguments: " + joined(extras));
    return parsed;
  }
  return error_exit(kTopUsage, kProgram, "the following arguments are required: command");
}

std::string summary_line(std::size_t units, std::size_t matches, const fs::path& report) {
  return "检查 " + std::to_string(units) + " 个图像单元，发现 " + std::to_string(matches) + " 组候选；报告：" +
         util::native_text(fs::canonical(report));
}

void write_matches_json(const std::vector<MatchPtr>& matches, const std::function<void(std::string_view)>& sink) {
  util::JsonArrayStream stream(util::JsonLayout::Indented, sink);
  for (const MatchPtr& m : matches) stream.add(m->as_dict());
  stream.finish();
}

std::string matches_json(const std::vector<MatchPtr>& matches) {
  std::string text;
  write_matches_json(matches, [&](std::string_view piece) { text += piece; });
  return text;
}

bool names_an_input(const fs::path& output, const std::vector<fs::path>& inputs,
                    const std::vector<fs::path>& folders) {
  const fs::path target = util::resolve_path(output);
  std::error_code ec;
  const bool target_exists = fs::exists(output, ec);
  for (const fs::path& input : inputs) {
    if (util::paths_equal(target, util::resolve_path(input))) return true;
    if (target_exists && fs::equivalent(output, input, ec) && !ec) return true;
  }
  // Any file that is already there inside a scanned folder, whether it gave
  // an image unit or not (a draft, notes, an unreadable PDF), except an
  // earlier report of this program: scanning a folder again renews it.
  if (target_exists && !fs::is_directory(output, ec) && !is_own_report(output)) {
    for (const fs::path& folder : folders) {
      if (lies_within(target, util::resolve_path(folder))) return true;
    }
  }
  return false;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const ReportWriter& writer) {
  auto parsed = parse_arguments(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    out << exit->out;
    err << exit->err;
    out.flush();
    return exit->status;
  }
  const ScanCommand& o = std::get<ScanCommand>(parsed);
  auto fail = [&](const std::string& message) {
    err << error_exit(kTopUsage, kProgram, message).err;
    return 2;
  };

  const fs::path output(reinterpret_cast<const char8_t*>(o.output.c_str()));
  // Minutes of scanning must not end at a report that cannot be written.
  if (auto problem = report_target_problem(output)) return fail(*problem);
  // Too little memory to hold even one ordinary figure's work: refused before
  // anything is read, rather than ended by the system midway.
  if (const std::optional<std::uint64_t> offered = util::offered_memory_bytes(); !util::enough_memory_to_scan(offered)) {
    err << kProgram << ": error: " << util::too_little_memory_message(*offered) << "\n";
    return 2;
  }

  try {
    std::vector<fs::path> paths;
    for (const std::string& p : o.paths) paths.emplace_back(reinterpret_cast<const char8_t*>(p.c_str()));
    std::vector<input::SkippedInput> skipped;
    std::vector<ItemPtr> items = input::discover(paths, &skipped);
    print_skipped(err, skipped);
    if (items.empty()) return fail("至少需要一个可读取的图像单元");
    if (o.options.check() == ScanOptions::Problem::kNoScope) return fail("内部查重和交叉查重不能同时关闭");

    std::vector<fs::path> inputs, folders;
    for (const ItemPtr& item : items) inputs.push_back(item->source());
    for (const fs::path& p : paths) {
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) inputs.push_back(p);
      else if (fs::is_directory(p, ec)) folders.push_back(p);
    }
    if (names_an_input(output, inputs, folders)) {
      return fail("报告文件不能覆盖输入文件：" + util::native_text(output));
    }

    std::vector<Match> found;
    try {
      matching::DuplicateEngine engine(o.options);
      found = engine.scan(items);
      print_skipped(err, engine.skipped_inputs());
      for (const input::SkippedInput& s : engine.skipped_inputs()) std::erase(items, s.item);
      // The report names every input it does not cover, as standard error did.
      skipped.insert(skipped.end(), engine.skipped_inputs().begin(), engine.skipped_inputs().end());
    } catch (const std::exception& error) {
      if (out_of_memory(error)) throw;
      return fail(error.what());
    }
    if (items.empty()) return fail("至少需要一个可读取的图像单元");
    std::vector<MatchPtr> matches;
    matches.reserve(found.size());
    for (Match& m : found) matches.push_back(std::make_shared<const Match>(std::move(m)));
    found = {};

    const fs::path written = writer ? writer(matches, items, output) : write_report(matches, items, output, skipped);
    if (o.json) {
      write_matches_json(matches, [&](std::string_view piece) { put(out, piece); });
      put(out, "\n");
    } else {
      put(out, summary_line(items.size(), matches.size(), written) + "\n");
    }
    errno = 0;
    out.flush();
    if (!out) output_failed(errno);
    return 0;
  } catch (const std::exception& error) {
    if (!out_of_memory(error)) throw;
    err << kProgram << ": error: " << kOutOfMemory << "\n";
    return 2;
  }
}

int console_main(int argc, char** argv) {
  prepare_signals();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  try {
    return run(args, std::cout, std::cerr);
  } catch (const std::exception& error) {
    if (out_of_memory(error)) {
      std::cerr << kProgram << ": error: " << kOutOfMemory << std::endl;
      return 2;
    }
    std::cerr << kProgram << ": error: " << error.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << kProgram << ": error: 未知错误" << std::endl;
    return 1;
  }
}

}  // namespace korvel::cli
