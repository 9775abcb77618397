#pragma once
// The one way report files reach the disk: the bytes go to a temporary file in
// the target's folder, which then replaces the target in one rename. A write
// that fails part way (full disk, size limit, the folder vanishing) leaves the
// earlier file of that name as it was and no temporary file behind.
//
// Throws korvel::OsError with the path and Qt's reason when the file cannot be
// written. The folder must exist; nothing here creates it. Any thread.
#include <filesystem>
#include <string_view>

namespace korvel::reports {

enum class FileMode {
  Binary,  // bytes as given (PDF)
  Text,    // text mode: each "\n" becomes the platform's line end (CR LF on Windows)
};

void write_file_atomically(const std::filesystem::path& path, std::string_view content, FileMode mode);

}  // namespace korvel::reports
