// The report set of one export: base name, the three writers in order, and the
// JSON sidecar.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include "korvel/errors.hpp"
#include "korvel/evidence_index.hpp"
#include "korvel/reports/atomic_file.hpp"
#include "korvel/reports/report_generator.hpp"
#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/util/text.hpp"

namespace korvel {

namespace report_generator {

// Derives the three file paths from one output path by dropping a final .html or .pdf in any
// letter case and appending each suffix. "out/case.PDF" gives out/case.html, out/case.pdf and
// out/case.json; "scan.v2" gives scan.v2.html and so on.
ReportSetPaths _report_set_paths(const std::filesystem::path& output) {
  // Purely textual: "." and ".." are resolved without touching the disk, so symbolic links are not
  // followed.
  std::filesystem::path path = output.lexically_normal();
  // "out/" and "out/." name the folder "out", as they do for the user.
  while (!path.empty() && path.filename().empty() && path.has_relative_path()) path = path.parent_path();
  using Native = std::filesystem::path::string_type;
  using Char = Native::value_type;
  // The name stays in the platform's own character type (wchar_t on Windows, char elsewhere), so
  // non-ASCII names go through without conversion.
  Native name = path.filename().native();
  // An empty path, a root such as "/" and a path ending in ".." leave no usable file name.
  if (name.empty() || name == Native(1, Char('.')) || name == Native(2, Char('.'))) {
    throw std::invalid_argument("report output must name a file");
  }
  const std::size_t dot = name.rfind(Char('.'));
  // A leading dot (".pdf") or a trailing one ("case.") does not start a suffix; such names are
  // kept whole.
  if (dot != Native::npos && dot != 0 && dot + 1 != name.size()) {
    std::string suffix;  // ASCII lower case; other characters never match
    for (std::size_t i = dot; i < name.size(); ++i) {
      // char may be signed, and a byte from 0x80 up would then be negative, pass the test below
      // and reach std::tolower with an argument it does not allow.
      const auto c = static_cast<std::make_unsigned_t<Char>>(name[i]);
      suffix.push_back(c < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(c))) : '?');
    }
    if (suffix == ".html" || suffix == ".pdf") name.erase(dot);
  }
  // Any other suffix stays part of the base, so every file of the set carries
  // the name the user chose.
  const std::filesystem::path base = path.parent_path() / name;
  // Appends to the text instead of using replace_extension, which would turn "scan.v2" into
  // "scan.html".
  const auto with = [&](const char* suffix) {
    Native text = base.native();
    for (const char* c = suffix; *c; ++c) text.push_back(Char(*c));
    return std::filesystem::path(text);
  };
  return {with(".html"), with(".pdf"), with(".json")};
}

// Writes the moment in UTC with a fraction only when it is not zero: 1.5 s after the epoch gives
// 1970-01-01T00:00:01.500000+00:00, exactly 1 s gives 1970-01-01T00:00:01+00:00.
std::string _created_at(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(moment).time_since_epoch().count();
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // Integer division truncates towards zero, so a moment before 1970 leaves a negative fraction.
  // One microsecond before the epoch gives 0 s and -1, corrected here to -1 s and 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
#ifdef _WIN32
  // Both variants fill the caller's tm instead of a shared static one; their arguments are in
  // opposite order.
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = text;
  if (fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
    out += text;
  }
  return out + "+00:00";
}

// The time is a parameter, so a fixed moment gives a fixed created_at. Image and relation labels
// come from the same index calls as in the HTML sections, which lets a reader match entries across
// the files.
util::Json _sidecar(const std::vector<MatchPtr>& matches, std::int64_t total_images,
                    const korvel::EvidenceIndex& context, std::chrono::system_clock::time_point moment) {
  util::Json root = util::Json::object();
  root["schema_version"] = 1;
  root["client_version"] = std::string(kClientVersion);
  root["created_at"] = _created_at(moment);
  root["total_images"] = total_images;
  root["area_definition"] = "定位框面积/原图面积；非逐像素重复率";
  util::Json catalog = util::Json::array();
  for (const ItemPtr& item : index_entries(context)) {
    util::Json entry = util::Json::object();
    entry["image_id"] = context.image_label(*item);
    entry["name"] = item->display_name();
    entry["source"] = util::native_text(item->source());
    // Only a missing page becomes null; page 0 is written as 0, unlike the dash in the HTML
    // catalogue.
    entry["page"] = item->page() ? util::Json(*item->page()) : util::Json(nullptr);
    catalog.push_back(std::move(entry));
  }
  root["image_catalog"] = std::move(catalog);
  util::Json list = util::Json::array();
  for (const auto& [number, match] : context.numbered(matches)) {
    util::Json element = match->as_dict();
    element["relation_id"] = _relation_text(number);
    element["image_a"] = context.image_label(*match->a);
    element["image_b"] = context.image_label(*match->b);
    util::Json localization = util::Json::object();
    // region_summary opens the source file again unless it is a .pdf or .docx. An image that can
    // no longer be read leaves the recorded size, or nulls, instead of ending the export.
    localization["a"] = region_summary(*match->a).to_json();
    localization["b"] = region_summary(*match->b).to_json();
    element["localization"] = std::move(localization);
    list.push_back(std::move(element));
  }
  root["matches"] = std::move(list);
  return root;
}

std::filesystem::path _write_pdf_report(const std::vector<MatchPtr>& matches, const std::filesystem::path& output,
                                        std::int64_t total_images, const korvel::EvidenceIndex& context,
                                        const std::vector<input::SkippedInput>* skipped) {
  return generate_pdf(matches, output, total_images, &context, skipped);
}

void _create_report_folder(const std::filesystem::path& output) {
  const std::filesystem::path folder = output.parent_path();
  // A bare file name has no parent folder and goes into the current directory, so there is nothing
  // to create.
  if (folder.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw OsError("无法创建报告所在的文件夹：" + util::native_text(output) + "（" + util::failure_reason(error) + "）");
  }
}

// Gathers sources from the index and from both sides of each match, because the index may be null.
// Must run before the first report is written.
void _refuse_input_targets(const std::vector<std::filesystem::path>& targets, const std::vector<MatchPtr>& matches,
                           const korvel::EvidenceIndex* context) {
  std::vector<std::filesystem::path> sources;
  if (context) {
    for (const ItemPtr& item : index_entries(*context)) sources.push_back(item->source());
  }
  for (const auto& match : matches) {
    sources.push_back(match->a->source());
    sources.push_back(match->b->source());
  }
  for (const auto& target : targets) {
    std::error_code ec;
    // A target that does not exist yet cannot be one of the inputs.
    if (!std::filesystem::exists(target, ec)) continue;
    for (const auto& source : sources) {
      // equivalent compares the files themselves, so another spelling of the path or a link to the
      // input is caught too. If the comparison fails, for instance because the source is gone, the
      // pair counts as different.
      if (std::filesystem::equivalent(target, source, ec) && !ec) {
        throw std::invalid_argument("报告文件不能覆盖输入文件：" + util::native_text(target));
      }
    }
  }
}

}  // namespace report_generator

// Writes the HTML, then the PDF, then the JSON sidecar. An exception from either of the first two
// writers leaves the sidecar unwritten.
ReportPaths generate_all_reports(const std::vector<MatchPtr>& matches, const std::filesystem::path& output,
                                 std::int64_t total_images, const korvel::EvidenceIndex* context,
                                 const std::vector<input::SkippedInput>* skipped) {
  using namespace report_generator;
  std::optional<korvel::EvidenceIndex> own;
  // One index serves all three files, so image and relation numbers agree between them.
  if (!context) context = &own.emplace(std::vector<ItemPtr>{}, matches);
  const ReportSetPaths paths = _report_set_paths(output);
  _refuse_input_targets({paths.html, paths.pdf, paths.json}, matches, context);

  const std::filesystem::path html = generate_html(matches, paths.html, total_images, context, skipped);
  const std::filesystem::path pdf = _write_pdf_report(matches, paths.pdf, total_images, *context, skipped);
  // The result names the HTML and PDF files only; the sidecar's path is not part of it.
  const ReportPaths written(html, pdf);

  const util::Json sidecar = _sidecar(matches, total_images, *context, std::chrono::system_clock::now());
  const std::string text = _valid_utf8(util::write_json(sidecar, util::JsonLayout::Indented));
  reports::write_file_atomically(paths.json, text, reports::FileMode::Text);
  return written;
}

}  // namespace korvel
