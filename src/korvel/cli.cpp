#include "korvel/cli.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "korvel/cli_report.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/matching/engine.hpp"
#include "korvel/util/json_writer.hpp"
#include "korvel/util/paths.hpp"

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

const char* kScanHelp =
    "\n"
    "positional arguments:\n"
    "  paths                 要检查的文件和文件夹（PDF、DOCX、PNG、JPEG、TIFF、BMP、WebP、GIF）\n"
    "\n"
    "options:\n"
    "  -h, --help            显示帮助信息并退出\n"
    "  -o OUTPUT, --output OUTPUT\n"
    "                        HTML 报告路径（默认 korvel-report.html）\n"
    "  --threshold THRESHOLD\n"
    "                        相似度阈值（默认 0.72）\n"
    "  --mode {article,cross,local}\n"
    "                        查重模式（默认 article）\n"
    "  --relaxed             关闭高精度误报抑制\n"
    "  --no-internal         不检查单张图像内部的复制\n"
    "  --no-cross            不检查图像单元之间的复制\n"
    "  --json                以 JSON 输出匹配结果，代替摘要行\n";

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
std::optional<std::string> apply(ScanOptions& o, const std::string& name, const std::string& value) {
  if (name == "--output") {
    o.output = value;
  } else if (name == "--threshold") {
    const auto v = finite_real(value);
    if (!v) return "argument --threshold: invalid float value: '" + value + "'";
    o.threshold = *v;
  } else if (name == "--mode") {
    if (value != "article" && value != "cross" && value != "local") {
      return "argument --mode: invalid choice: '" + value + "' (choose from 'article', 'cross', 'local')";
    }
    o.mode = value;
  } else if (name == "--relaxed") {
    o.relaxed = true;
  } else if (name == "--no-internal") {
    o.no_internal = true;
  } else if (name == "--no-cross") {
    o.no_cross = true;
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
std::variant<ScanOptions, ParseExit> parse_scan(const std::vector<std::string>& args, std::size_t start,
                                                std::vector<std::string>& extras) {
  ScanOptions o;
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
      return ParseExit{0, std::string(kScanUsage) + kScanHelp, ""};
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

}  // namespace

std::variant<ScanOptions, ParseExit> parse_arguments(const std::vector<std::string>& args) {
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

std::string matches_json(const std::vector<MatchPtr>& matches) {
  util::Json list = util::Json::array();
  for (const MatchPtr& m : matches) list.push_back(m->as_dict());
  return util::write_json(list, util::JsonLayout::Indented);
}

bool names_an_input(const fs::path& output, const std::vector<fs::path>& inputs) {
  const fs::path target = util::resolve_path(output);
  std::error_code ec;
  const bool target_exists = fs::exists(output, ec);
  for (const fs::path& input : inputs) {
    if (util::paths_equal(target, util::resolve_path(input))) return true;
    if (target_exists && fs::equivalent(output, input, ec) && !ec) return true;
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
  const ScanOptions& o = std::get<ScanOptions>(parsed);
  auto fail = [&](const std::string& message) {
    err << error_exit(kTopUsage, kProgram, message).err;
    return 2;
  };

  std::vector<fs::path> paths;
  for (const std::string& p : o.paths) paths.emplace_back(reinterpret_cast<const char8_t*>(p.c_str()));
  std::vector<input::SkippedInput> skipped;
  std::vector<ItemPtr> items = input::discover(paths, &skipped);
  print_skipped(err, skipped);
  if (items.empty()) return fail("至少需要一个可读取的图像单元");
  if (o.no_internal && o.no_cross) return fail("内部查重和交叉查重不能同时关闭");

  const fs::path output(reinterpret_cast<const char8_t*>(o.output.c_str()));
  std::vector<fs::path> inputs;
  for (const ItemPtr& item : items) inputs.push_back(item->source());
  for (const fs::path& p : paths) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) inputs.push_back(p);
  }
  if (names_an_input(output, inputs)) return fail("报告文件不能覆盖输入文件：" + util::native_text(output));

  std::vector<Match> found;
  try {
    matching::DuplicateEngine engine(o.threshold, 200, o.mode, !o.relaxed, !o.no_internal, !o.no_cross);
    found = engine.scan(items);
    print_skipped(err, engine.skipped_inputs());
    for (const input::SkippedInput& s : engine.skipped_inputs()) std::erase(items, s.item);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  if (items.empty()) return fail("至少需要一个可读取的图像单元");
  std::vector<MatchPtr> matches;
  matches.reserve(found.size());
  for (Match& m : found) matches.push_back(std::make_shared<const Match>(std::move(m)));

  const fs::path written = writer ? writer(matches, items, output) : write_report(matches, items, output);
  const std::string text = o.json ? matches_json(matches) : summary_line(items.size(), matches.size(), written);
  out << text << "\n";
  out.flush();
  if (!out) throw std::runtime_error("无法写出标准输出");
  return 0;
}

int console_main(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  try {
    return run(args, std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << kProgram << ": error: " << error.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << kProgram << ": error: 未知错误" << std::endl;
    return 1;
  }
}

}  // namespace korvel::cli
