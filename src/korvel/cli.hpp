#pragma once
// The `korvel` command line: `korvel scan PATH... [-o FILE] [--threshold X]
// [--mode article|cross|local] [--relaxed] [--no-internal] [--no-cross] [--json]`.
// It runs the matching engine directly (no candidate policy, no same-field
// review), writes the HTML report and prints a summary line or the matches as
// JSON on standard output.
//
// Exit statuses: 0 after a completed run; 2 for argument errors, for a report
// target that cannot be written (checked before the scan: a folder, a folder
// that cannot be made or written, a name too long), for an input without
// image units, for both scopes switched off, for a report path that names an
// input file or a file inside a scanned folder and for an error of the engine
// or the scan (each as the usage summary plus one line "korvel: error:
// <message>" or, for errors in the arguments of "scan", "korvel scan: error:
// <message>" on standard error); 2 also when memory runs out, with the one
// line "korvel: error: 内存不足：…" and no report; 1 for any other error
// (discovery, writing the report, printing), reported as "korvel: error:
// <message>". Nothing is printed on standard output unless the run completes;
// when printing fails, the report has already replaced an earlier one. Help
// (-h/--help) goes to standard output with status 0. A closed pipe or a
// file-size limit is an error of the write that meets it (the signals are
// ignored), and an interruption while the report is written removes its
// temporary file before the process ends.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/models.hpp"
#include "korvel/scan_options.hpp"
#include "korvel/wording.hpp"

namespace korvel::cli {

// The mode of a command line without --mode.
inline constexpr wording::RequestedMode kDefaultMode = wording::RequestedMode::kArticle;

// One "scan" command line: its inputs and outputs, and the scan's options
// (--threshold, --mode, --relaxed switching high precision off, --no-internal
// and --no-cross switching a scope off).
struct ScanCommand {
  std::vector<std::string> paths;
  std::string output = "korvel-report.html";
  ScanOptions options{.mode = kDefaultMode};
  bool json = false;  // the matches as JSON on standard output, instead of the summary line
};

// How the parser ends a run instead: help text or an error, with its status.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the arguments (without the program name). Long options may be
// shortened to any unique prefix; "--" ends the options; paths and options
// may be interleaved.
std::variant<ScanCommand, ParseExit> parse_arguments(const std::vector<std::string>& args);

// Writes the report of a run to the given path and returns the path written.
using ReportWriter = std::function<std::filesystem::path(
    const std::vector<MatchPtr>& matches, const std::vector<ItemPtr>& items, const std::filesystem::path& output)>;

// Runs one command; returns the exit status. Errors of the engine's
// construction and scan end with status 2; other errors propagate. Without a
// `writer` the report goes through write_report (and a build without the HTML
// writer refuses before scanning).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const ReportWriter& writer = {});

// The console entry: run() with the process's arguments and streams; an error
// that leaves run() is written as "korvel: error: <message>" with status 1.
int console_main(int argc, char** argv);

// The one-line summary of a run.
std::string summary_line(std::size_t units, std::size_t matches, const std::filesystem::path& report);

// The matches as indented JSON (their serialisable forms, in order), without a
// final line break; the streamed form hands it to `sink` one match at a time.
std::string matches_json(const std::vector<MatchPtr>& matches);
void write_matches_json(const std::vector<MatchPtr>& matches, const std::function<void(std::string_view)>& sink);

// Whether `output` names the same file as one of `inputs` (an existing file
// that is the same file through a link counts), or a file that exists inside
// one of the scanned `folders` (whatever it holds, unless it is an earlier
// HTML report of this program).
bool names_an_input(const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs,
                    const std::vector<std::filesystem::path>& folders = {});

// Why no report can be written at `output`, as far as can be told before the
// scan (a folder as target, a folder that cannot be made or written, a file
// system that takes no new file there, a file or folder name longer than the
// file system takes), as a Chinese message naming the target; nothing when it
// looks writable.
std::optional<std::string> report_target_problem(const std::filesystem::path& output);

}  // namespace korvel::cli
