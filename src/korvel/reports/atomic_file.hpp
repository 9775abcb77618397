#pragma once
// The one way report files reach the disk: the bytes go to a temporary file in
// the target's folder, which then replaces the target in one rename. A write
// that fails part way (full disk, size limit, the folder vanishing, an
// interruption) leaves the earlier file of that name as it was and no
// temporary file behind.
//
// The temporary file has a short ASCII name of its own (".korvel-PID-N.tmp"),
// so any target name the file system accepts (the longest legal name, bytes
// that are not UTF-8) can be written. A replaced file keeps its permissions.
//
// Throws korvel::OsError with a Chinese message that names the target (never
// the temporary file) and the cause, for example
// "无法写出报告文件：/data/r.html（磁盘空间不足）". The folder must exist;
// nothing here creates it. Errors of the producer pass through unchanged,
// after the temporary file is removed. Any thread.
#include <filesystem>
#include <functional>
#include <string_view>

namespace korvel::reports {

enum class FileMode {
  Binary,  // bytes as given (PDF)
  Text,    // text mode: each "\n" becomes the platform's line end (CR LF on Windows)
};

// Receives the bytes of the file in order, piece by piece.
using ByteSink = std::function<void(std::string_view bytes)>;

void write_file_atomically(const std::filesystem::path& path, std::string_view content, FileMode mode);

// The streamed form: `produce` hands the whole content to the sink it is
// given, in as many pieces as it likes, so a large document is never held
// whole in memory.
void write_file_atomically(const std::filesystem::path& path, const std::function<void(const ByteSink&)>& produce,
                           FileMode mode);

// For writers that can only write to a path of their own: `write` writes the
// whole file at the temporary path it is given, which then replaces `path`.
// Errors as above; an error of `write` itself passes through.
void write_through_temporary(const std::filesystem::path& path,
                             const std::function<void(const std::filesystem::path& temporary)>& write);

// Interruptions (SIGINT, SIGTERM) while a report file is being written: the
// program's signal handler calls this with the signal. While a write is under
// way it returns true and the signal is held back: the write stops at its next
// piece, removes its temporary file, and the signal is then raised again with
// its default action. With no write under way it returns false and the caller
// acts on the signal itself. Async-signal-safe.
bool defer_interruption(int signal_number) noexcept;

// Removes the temporary files of the writes under way, for a process that is
// about to end abruptly (a terminate handler); the writes cannot go on after
// it. Async-signal-safe.
void discard_temporary_files() noexcept;

}  // namespace korvel::reports
