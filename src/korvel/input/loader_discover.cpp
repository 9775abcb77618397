// The handed-in paths become the image units of one scan.
#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "korvel/errors.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/util/paths.hpp"

namespace korvel::input {

namespace {

namespace fs = std::filesystem;

bool supported(const fs::path& path) { return SUPPORTED_SUFFIXES.count(loader::suffix_of(path)) > 0; }

// Every supported regular file below `folder`, at any depth, hidden entries
// included. Folders reached through links are not entered, so the walk cannot
// loop; a folder that cannot be listed is passed over.
void walk(const fs::path& folder, std::vector<fs::path>& found) {
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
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
}

}  // namespace

std::vector<ItemPtr> discover(const std::vector<fs::path>& paths) {
  std::vector<fs::path> found;
  for (const fs::path& path : paths) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) continue;  // names nothing, or cannot be tested: passed over
    if (fs::is_directory(status)) walk(path, found);
    else if (fs::is_regular_file(status) && supported(path)) found.push_back(path);
  }

  std::vector<fs::path> files;
  std::unordered_set<fs::path, util::PathHash, util::PathEqual> seen;
  for (const fs::path& path : found) {
    fs::path resolved = util::resolve_path(path);
    if (seen.insert(resolved).second) files.push_back(std::move(resolved));
  }
  std::stable_sort(files.begin(), files.end(), util::PathLess{});

  std::vector<ItemPtr> units;
  for (const fs::path& file : files) {
    try {
      std::vector<ItemPtr> loaded = load_file(file);
      units.insert(units.end(), loaded.begin(), loaded.end());
    } catch (const InputError&) {
    } catch (const OsError&) {
    } catch (const std::system_error&) {  // file-system failures, a file that vanished
    }
  }
  return units;
}

}  // namespace korvel::input
