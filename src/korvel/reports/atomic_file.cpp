#include "korvel/reports/atomic_file_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "korvel/errors.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/util/text.hpp"

#ifdef _WIN32
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QString>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvel::reports {

namespace fs = std::filesystem;

namespace {

// Writes under way and a signal held back meanwhile: plain lock-free atomics,
// so the signal handler may touch them.
std::atomic<int> writes_under_way{0};
std::atomic<int> held_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Marks one write as under way; when the last one ends (its temporary file
// already gone), a signal held back meanwhile takes its course.
class WriteUnderWay {
 public:
  WriteUnderWay() { writes_under_way.fetch_add(1); }
  ~WriteUnderWay() {
    if (writes_under_way.fetch_sub(1) != 1) return;
    const int signal_number = held_signal.exchange(0);
    if (signal_number != 0) {
      std::signal(signal_number, SIG_DFL);
      std::raise(signal_number);
    }
  }
  WriteUnderWay(const WriteUnderWay&) = delete;
  WriteUnderWay& operator=(const WriteUnderWay&) = delete;
};

[[noreturn]] void fail(const char* step, const fs::path& target, const std::string& reason) {
  throw OsError(std::string(step) + "：" + util::native_text(target) + "（" + reason + "）");
}

void stop_if_interrupted(const fs::path& target) {
  if (held_signal.load() != 0) fail("无法写出报告文件", target, "写出时被中断");
}

std::string temporary_name() {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const auto pid = static_cast<unsigned long>(QCoreApplication::applicationPid());
#else
  const auto pid = static_cast<unsigned long>(::getpid());
#endif
  return ".korvel-" + std::to_string(pid) + "-" + std::to_string(counter++) + ".tmp";
}

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

#ifndef _WIN32

// The names of the temporary files open now, readable from a terminate or
// signal handler: a slot is filled first and only then marked ready.
struct PendingName {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 ready
  char path[4096] = {};
};
PendingName pending_names[8];

int remember(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() >= sizeof PendingName::path) return -1;
  for (int i = 0; i < 8; ++i) {
    int expected = 0;
    if (!pending_names[i].state.compare_exchange_strong(expected, 1)) continue;
    text.copy(pending_names[i].path, text.size());
    pending_names[i].path[text.size()] = '\0';
    pending_names[i].state.store(2);
    return i;
  }
  return -1;  // more writes at once than slots: that one is not discarded early
}

void forget(int slot) {
  if (slot >= 0) pending_names[slot].state.store(0);
}

[[noreturn]] void fail_errno(const char* step, const fs::path& target, int error) {
  fail(step, target, util::failure_reason(error));
}

void step(atomic_file::Step reached) {
  if (atomic_file::step_hook) atomic_file::step_hook(reached);
}

// A folder that exists but takes no new entry (the process and system file
// systems answer so) refuses writing; it has not gone missing.
int creation_errno(const fs::path& folder, int error) {
  struct stat info {};
  if (error == ENOENT && ::stat(folder.empty() ? "." : folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return EACCES;
  }
  return error;
}

// The process id in a name of the writer's temporary files
// (".korvel-PID-N.tmp", both numbers decimal without leading zeros), or 0 for
// any other name.
pid_t temporary_owner(std::string_view name) {
  constexpr std::string_view kHead = ".korvel-", kTail = ".tmp";
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return 0;
  name = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return 0;
  const std::string_view pid = name.substr(0, dash), counter = name.substr(dash + 1);
  const auto decimal = [](std::string_view digits) {
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!decimal(pid) || !decimal(counter)) return 0;
  std::uint64_t value = 0;
  std::from_chars(pid.data(), pid.data() + pid.size(), value);
  if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return 0;
  return static_cast<pid_t>(value);
}

// The process's own link to an open file, through which an unnamed file gets
// its name.
std::string descriptor_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A file beside the target that replaces it at the end, removed again unless
// it did. Where the file system offers it, the file has no name until then
// (O_TMPFILE), so a process killed while writing leaves nothing behind;
// otherwise, or when the caller needs a path to write to, it has a hidden name
// of its own from the start.
class TemporaryFile {
 public:
  TemporaryFile(const fs::path& target, bool named) : target_(target), folder_(target.parent_path()) {
    remove_stale_temporaries(folder_);
    if (!named && atomic_file::allow_unnamed && open_unnamed()) return;
    for (int attempt = 0;; ++attempt) {
      path_ = folder_ / temporary_name();
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        slot_ = remember(path_);
        return;
      }
      const int error = errno;
      path_.clear();
      if (error != EEXIST || attempt >= 100) fail_errno("无法创建报告文件", target_, creation_errno(folder_, error));
    }
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    forget(slot_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const fs::path& path() const { return path_; }

  void write(std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        fail_errno("无法写出报告文件", target_, errno);
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

  // For writers that open the path themselves.
  void close() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      fd_ = -1;
      fail_errno("无法写出报告文件", target_, errno);
    }
    fd_ = -1;
  }

  // Flushes the file to the disk and puts it in the target's place in one
  // step; a replaced file's permissions carry over.
  void commit() {
    struct stat existing {};
    const bool replaces = ::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) fail_errno("无法写出报告文件", target_, errno);
    }
    if (replaces) (void)::fchmod(fd_, existing.st_mode & 07777);
    if (::fsync(fd_) != 0 && errno != EINVAL) fail_errno("无法写出报告文件", target_, errno);
    step(atomic_file::Step::BeforeLink);
    stop_if_interrupted(target_);
    if (unnamed_) {
      // With no file of that name yet, the link itself is the one step.
      if (!replaces && link_unnamed(target_) == 0) {
        close();
        return;
      }
      // Else it gets a hidden name first, which then replaces the target.
      for (int attempt = 0;; ++attempt) {
        path_ = folder_ / temporary_name();
        slot_ = remember(path_);
        if (link_unnamed(path_) == 0) break;
        const int error = errno;
        forget(slot_);
        slot_ = -1;
        path_.clear();
        if (error != EEXIST || attempt >= 100) fail_errno("无法替换报告文件", target_, error);
      }
      step(atomic_file::Step::BeforeRename);
    }
    close();
    if (::rename(path_.c_str(), target_.c_str()) != 0) fail_errno("无法替换报告文件", target_, errno);
    path_.clear();
    forget(slot_);
    slot_ = -1;
  }

 private:
  // Opens an unnamed file in the target's folder. False where the file system
  // or the kernel has none, or where it could not be named later; other
  // failures are those of creating any file there.
  bool open_unnamed() {
    fd_ = ::open(folder_.empty() ? "." : folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const int error = errno;
      if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) return false;
      fail_errno("无法创建报告文件", target_, creation_errno(folder_, error));
    }
    char resolved[16];
    if (::readlink(descriptor_link(fd_).c_str(), resolved, sizeof resolved) < 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    unnamed_ = true;
    return true;
  }

  int link_unnamed(const fs::path& name) const {
    return ::linkat(AT_FDCWD, descriptor_link(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
  }

  fs::path target_;
  fs::path folder_;
  fs::path path_;
  int fd_ = -1;
  int slot_ = -1;
  bool unnamed_ = false;
};

#endif

}  // namespace

namespace atomic_file {
void (*step_hook)(Step) = nullptr;
bool allow_unnamed = true;
}  // namespace atomic_file

std::size_t remove_stale_temporaries(const fs::path& folder) noexcept {
#ifdef _WIN32
  (void)folder;
  return 0;
#else
  DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!listing) return 0;
  const int fd = ::dirfd(listing);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t owner = temporary_owner(entry->d_name);
    if (owner == 0 || owner == ::getpid()) continue;
    // Only a writer that no longer runs has left it for good.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
#endif
}

int creation_error(const fs::path& folder) {
#ifdef _WIN32
  (void)folder;
  return 0;
#else
  const char* where = folder.empty() ? "." : folder.c_str();
  if (atomic_file::allow_unnamed) {
    const int fd = ::open(where, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      char resolved[16];
      const bool nameable = ::readlink(descriptor_link(fd).c_str(), resolved, sizeof resolved) >= 0;
      ::close(fd);
      if (nameable) return 0;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return creation_errno(folder, errno);
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path path = folder / temporary_name();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return 0;
    }
    if (errno != EEXIST) return creation_errno(folder, errno);
  }
  return EEXIST;
#endif
}

bool defer_interruption(int signal_number) noexcept {
  if (writes_under_way.load() == 0) return false;
  held_signal.store(signal_number);
  if (writes_under_way.load() != 0) return true;
  // The write ended meanwhile: if it did not take the signal, act on it now.
  return held_signal.exchange(0) == 0;
}

void discard_temporary_files() noexcept {
#ifndef _WIN32
  for (PendingName& name : pending_names) {
    if (name.state.load() == 2) ::unlink(name.path);
  }
#endif
}

void write_file_atomically(const fs::path& path, std::string_view content, FileMode mode) {
  write_file_atomically(path, [&](const ByteSink& sink) { sink(content); }, mode);
}

#ifndef _WIN32

void write_file_atomically(const fs::path& path, const std::function<void(const ByteSink&)>& produce, FileMode) {
  const WriteUnderWay under_way;
  TemporaryFile file(path, false);
  std::string buffer;
  buffer.reserve(kBufferBytes);
  const ByteSink sink = [&](std::string_view bytes) {
    stop_if_interrupted(path);
    if (buffer.size() + bytes.size() > kBufferBytes) {
      file.write(buffer);
      buffer.clear();
    }
    if (bytes.size() >= kBufferBytes) {
      file.write(bytes);
    } else {
      buffer.append(bytes);
    }
  };
  produce(sink);
  file.write(buffer);
  file.commit();
}

void write_through_temporary(const fs::path& path, const std::function<void(const fs::path& temporary)>& write) {
  const WriteUnderWay under_way;
  TemporaryFile file(path, true);
  file.close();
  write(file.path());
  file.commit();
}

#else

namespace {

QString qt_path(const fs::path& path) { return QString::fromStdWString(path.wstring()); }

}  // namespace

void write_file_atomically(const fs::path& path, const std::function<void(const ByteSink&)>& produce,
                           FileMode mode) {
  const WriteUnderWay under_way;
  QSaveFile file(qt_path(path));
  // A direct write as fall-back would truncate the old file first: never.
  file.setDirectWriteFallback(false);
  QIODevice::OpenMode open_mode = QIODevice::WriteOnly;
  if (mode == FileMode::Text) open_mode |= QIODevice::Text;
  const auto fail_qt = [&](const char* step) {
    const std::string reason = file.errorString().toStdString();
    file.cancelWriting();
    fail(step, path, reason);
  };
  if (!file.open(open_mode)) fail_qt("无法创建报告文件");
  const ByteSink sink = [&](std::string_view bytes) {
    stop_if_interrupted(path);
    const char* data = bytes.data();
    qint64 left = static_cast<qint64>(bytes.size());
    while (left > 0) {
      const qint64 written = file.write(data, left);
      if (written <= 0) fail_qt("无法写出报告文件");
      data += written;
      left -= written;
    }
  };
  try {
    produce(sink);
  } catch (...) {
    file.cancelWriting();
    throw;
  }
  stop_if_interrupted(path);
  if (!file.commit()) fail(("无法替换报告文件"), path, file.errorString().toStdString());
}

void write_through_temporary(const fs::path& path, const std::function<void(const fs::path& temporary)>& write) {
  const WriteUnderWay under_way;
  const fs::path temporary = path.parent_path() / temporary_name();
  try {
    write(temporary);
    stop_if_interrupted(path);
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) fail("无法替换报告文件", path, util::failure_reason(error));
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

#endif

}  // namespace korvel::reports
