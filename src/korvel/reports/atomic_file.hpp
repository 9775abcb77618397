#pragma once
// The one way report files reach the disk: the bytes go to a temporary file in
// the target's folder, which then replaces the target in one step. A write
// that fails part way (full disk, size limit, the folder vanishing, an
// interruption) leaves the earlier file of that name as it was and no
// temporary file behind.
//
// Where the file system offers it (Linux's O_TMPFILE), the temporary file has
// no name while it is written, so not even a killed process or a power cut
// leaves it behind; it is linked into place when complete (under a hidden name
// first when it replaces a file, then renamed over it). Elsewhere it has a
// short ASCII name of its own from the start (".korvel-PID-N.tmp"), as it has
// for write_through_temporary. Either way any target name the file system
// accepts (the longest legal name, bytes that are not UTF-8) can be written. A
// replaced file keeps its permissions. Every write first removes the named
// temporary files that writers which no longer run left in its folder
// (remove_stale_temporaries).
//
// Throws korvel::OsError with a Chinese message that names the target (never
// the temporary file) and the cause, for example
// "无法写出报告文件：/data/r.html（磁盘空间不足）". The folder must exist;
// nothing here creates it. Errors of the producer pass through unchanged,
// after the temporary file is removed. Any thread.
#include <cstddef>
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

// Removes the files of `folder` named as the writer's temporary files
// (".korvel-PID-N.tmp") whose process no longer exists: what a writer killed
// between naming its file and replacing the target left. Files of running
// processes, this one's included, and every other file stay. Returns how many
// were removed; failures leave the file. Nothing on Windows.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder) noexcept;

// Whether a report file could be created in the existing `folder` now: 0, or
// the errno that creating the temporary file meets there (EACCES also for a
// folder that takes no new entries, such as those of /proc). It takes the
// steps of a write and leaves no file (a named probe is removed at once).
// Always 0 on Windows.
int creation_error(const std::filesystem::path& folder);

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
