// The handed-in paths become the image units of one scan.
#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_map>

#include "korvel/errors.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/util/paths.hpp"

namespace korvel::input {

namespace {

namespace fs = std::filesystem;

bool supported(const fs::path& path) { return SUPPORTED_SUFFIXES.count(loader::suffix_of(path)) > 0; }

// Why a given path cannot even be tested.
std::string unreachable_reason(const std::error_code& code) {
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) return "文件或文件夹不存在";
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return "没有访问权限";
  return "无法访问";
}

void note(std::vector<SkippedInput>* skipped, const fs::path& path, std::string reason) {
  if (skipped) skipped->push_back(SkippedInput{path, {}, std::move(reason), nullptr});
}

// Every supported regular file below `folder`, at any depth, hidden entries
// included. Folders reached through links are not entered, so the walk cannot
// loop; a folder that cannot be listed is passed over (and noted). False when
// `folder` itself cannot be listed.
bool walk(const fs::path& folder, std::vector<fs::path>& found, std::vector<SkippedInput>* skipped) {
  std::vector<fs::path> pending{folder};
  bool listed = true;
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) {
      note(skipped, current, "无法读取文件夹");
      if (current == folder) listed = false;
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::error_code entry_ec;
      const fs::file_status own = entry.symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(own)) {
        pending.push_back(entry.path());
        continue;
      }
      // A link counts as the file it names; only regular files are taken.
      if (entry.is_regular_file(entry_ec) && !entry_ec && supported(entry.path())) found.push_back(entry.path());
    }
  }
  return listed;
}

}  // namespace

std::vector<ItemPtr> discover(const std::vector<fs::path>& paths, std::vector<SkippedInput>* skipped) {
  // Each file found, with the position of the given path it was found under.
  std::vector<std::pair<fs::path, std::size_t>> found;
  std::vector<bool> is_folder(paths.size(), false), unlisted(paths.size(), false);
  for (std::size_t g = 0; g < paths.size(); ++g) {
    const fs::path& path = paths[g];
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {  // names nothing, or cannot be tested: passed over
      note(skipped, path, unreachable_reason(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
      continue;
    }
    if (fs::is_directory(status)) {
      is_folder[g] = true;
      std::vector<fs::path> files;
      unlisted[g] = !walk(path, files, skipped);
      for (fs::path& file : files) found.emplace_back(std::move(file), g);
    } else if (!fs::is_regular_file(status)) {
      note(skipped, path, "不是普通文件");
    } else if (!supported(path)) {
      note(skipped, path, "不是支持的文件类型");
    } else {
      found.emplace_back(path, g);
    }
  }

  // Resolved files, each read once, with every given path that led to it and
  // the spelling the user knows it by (the first path found for it).
  struct Origin {
    std::vector<std::size_t> given;
    fs::path spelled;
  };
  std::vector<fs::path> files;
  std::unordered_map<fs::path, Origin, util::PathHash, util::PathEqual> origins;
  for (auto& [path, given] : found) {
    fs::path resolved = util::resolve_path(path);
    auto [at, fresh] = origins.try_emplace(resolved);
    if (fresh) {
      at->second.spelled = path;
      files.push_back(std::move(resolved));
    }
    std::vector<std::size_t>& from = at->second.given;
    if (std::find(from.begin(), from.end(), given) == from.end()) from.push_back(given);
  }
  std::stable_sort(files.begin(), files.end(), util::PathLess{});

  std::vector<ItemPtr> units;
  // Per given path: files read, files refused, units found.
  std::vector<std::size_t> files_seen(paths.size(), 0), files_refused(paths.size(), 0), units_found(paths.size(), 0);
  for (const fs::path& file : files) {
    const Origin& origin = origins.at(file);
    const std::vector<std::size_t>& given = origin.given;
    for (std::size_t g : given) ++files_seen[g];
    std::exception_ptr refused;
    // Parts of the file left out with a reason, named as the user spelled the file.
    std::vector<SkippedInput> parts;
    auto note_parts = [&] {
      for (SkippedInput& part : parts) part.path = origin.spelled;
      if (skipped) skipped->insert(skipped->end(), parts.begin(), parts.end());
    };
    try {
      std::vector<ItemPtr> loaded = load_file(file, &parts);
      for (std::size_t g : given) units_found[g] += loaded.size();
      units.insert(units.end(), loaded.begin(), loaded.end());
      // A file whose only parts were named gave its reasons already.
      if (loaded.empty() && !parts.empty())
        for (std::size_t g : given) ++files_refused[g];
    } catch (const InputError&) {
      refused = std::current_exception();
    } catch (const OsError&) {
      refused = std::current_exception();
    } catch (const std::system_error&) {  // file-system failures, a file that vanished
      refused = std::current_exception();
    }
    note_parts();
    if (refused) {
      note(skipped, origin.spelled, skip_reason(refused, file));
      for (std::size_t g : given) ++files_refused[g];
    }
  }

  // Given paths that were read but gave nothing, beyond the files named above.
  for (std::size_t g = 0; g < paths.size(); ++g) {
    if (units_found[g] > 0 || unlisted[g] || (files_seen[g] == 0 && !is_folder[g])) continue;
    if (is_folder[g]) note(skipped, paths[g], files_seen[g] == 0 ? "文件夹中没有支持的文件" : "文件夹中没有可读取的图像单元");
    else if (files_refused[g] == 0) note(skipped, paths[g], "没有可检测的图片");
  }
  return units;
}

}  // namespace korvel::input
