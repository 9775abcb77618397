#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "korvel/errors.hpp"
#include "korvel/reports/atomic_file_internal.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using reports::FileMode;
using reports::write_file_atomically;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t files_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Where the child writer is killed: by the test while it writes, or by itself
// on reaching a step.
enum class KillPoint { WhileWriting, BeforeLink, BeforeRename };

KillPoint kill_point = KillPoint::WhileWriting;
void kill_at_step(reports::atomic_file::Step step) {
  using reports::atomic_file::Step;
  if ((step == Step::BeforeLink && kill_point == KillPoint::BeforeLink) ||
      (step == Step::BeforeRename && kill_point == KillPoint::BeforeRename)) {
    ::kill(::getpid(), SIGKILL);
  }
}

// Forks a child that writes a large report (16 MiB in 1 MiB pieces) to `path`
// and is killed by SIGKILL at `point`; returns the child's process id, already
// reaped. While writing, the child waits after half the pieces to be killed.
pid_t kill_a_writer(const std::filesystem::path& path, KillPoint point, bool unnamed) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    kill_point = point;
    reports::atomic_file::step_hook = kill_at_step;
    reports::atomic_file::allow_unnamed = unnamed;
    try {
      write_file_atomically(
          path,
          [&](const reports::ByteSink& sink) {
            for (int i = 0; i < 16; ++i) {
              sink(std::string(std::size_t{1} << 20, char('a' + i)));
              if (i == 8 && point == KillPoint::WhileWriting) {
                (void)!::write(ready[1], "w", 1);
                ::pause();
              }
            }
          },
          FileMode::Text);
    } catch (...) {
    }
    ::_exit(3);  // not killed: the test fails on the status
  }
  ::close(ready[1]);
  if (point == KillPoint::WhileWriting) {
    char c = 0;
    if (::read(ready[0], &c, 1) == 1) ::kill(child, SIGKILL);
  }
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  return child;
}

// The name of the temporary file that process `pid` left in `folder`, or "".
std::string temporary_of(const std::filesystem::path& folder, pid_t pid) {
  const std::string head = ".korvel-" + std::to_string(pid) + "-";
  for (const std::string& name : names_in(folder)) {
    if (name.starts_with(head) && name.ends_with(".tmp")) return name;
  }
  return "";
}

bool offers_unnamed_files(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(AtomicFile, WritesAndReplacesWithoutLeftovers) {
  testing::TempDir dir;
  const auto path = dir.path() / "报告.html";
  write_file_atomically(path, "first\nline", FileMode::Text);
  EXPECT_EQ(read_all(path), "first\nline");
  write_file_atomically(path, std::string("\0second", 7), FileMode::Binary);
  EXPECT_EQ(read_all(path), std::string("\0second", 7));
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(AtomicFile, MissingFolderFailsAndIsNotCreated) {
  testing::TempDir dir;
  const auto target = dir.path() / "absent" / "r.html";
  try {
    write_file_atomically(target, "x", FileMode::Text);
    ADD_FAILURE() << "no error";
  } catch (const OsError& error) {
    // The user's name for the file and the cause, never the temporary name.
    EXPECT_EQ(std::string(error.what()), "无法创建报告文件：" + target.string() + "（文件夹不存在）");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

// The temporary name is the writer's own: any name the file system takes is a
// target, the longest one (255 bytes) and bytes that are not UTF-8 included.
TEST(AtomicFile, AnyLegalNameCanBeWritten) {
  testing::TempDir dir;
  for (const std::string name : {std::string(250, 'r') + ".html", std::string("r\xff\xfe.html")}) {
    write_file_atomically(dir.path() / name, "page", FileMode::Text);
    EXPECT_EQ(read_all(dir.path() / name), "page");
  }
  EXPECT_EQ(files_in(dir.path()), 2u);
}

TEST(AtomicFile, StreamedPiecesAndAFailingProducer) {
  testing::TempDir dir;
  const auto path = dir.path() / "r.html";
  std::string expected;
  write_file_atomically(
      path,
      [&](const reports::ByteSink& sink) {
        for (int i = 0; i < 3000; ++i) {
          const std::string piece = std::to_string(i) + std::string(997, 'x');  // > the writer's buffer in all
          expected += piece;
          sink(piece);
        }
      },
      FileMode::Text);
  EXPECT_EQ(read_all(path), expected);
  std::filesystem::permissions(path, std::filesystem::perms(0640));

  // A producer that fails part way: the earlier file stays, nothing else does.
  EXPECT_THROW(write_file_atomically(
                   path,
                   [](const reports::ByteSink& sink) {
                     sink(std::string(3 << 20, 'y'));
                     throw std::runtime_error("drawing failed");
                   },
                   FileMode::Text),
               std::runtime_error);
  EXPECT_EQ(read_all(path), expected);
  EXPECT_EQ(files_in(dir.path()), 1u);

  // A replaced file keeps its permissions.
  write_file_atomically(path, "new", FileMode::Text);
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
}

TEST(AtomicFile, WriterThroughATemporaryPath) {
  testing::TempDir dir;
  const auto path = dir.path() / (std::string(250, 'p') + ".pdf");
  reports::write_through_temporary(path, [&](const std::filesystem::path& temporary) {
    EXPECT_EQ(temporary.parent_path(), path.parent_path());
    EXPECT_LT(temporary.filename().string().size(), 40u);
    std::ofstream(temporary) << "pdf";
  });
  EXPECT_EQ(read_all(path), "pdf");
  EXPECT_THROW(reports::write_through_temporary(path,
                                                [](const std::filesystem::path& temporary) {
                                                  std::ofstream(temporary) << "half";
                                                  throw std::runtime_error("failed");
                                                }),
               std::runtime_error);
  EXPECT_EQ(read_all(path), "pdf");
  EXPECT_EQ(files_in(dir.path()), 1u);
}

// A write that fails part way (here: the process's file-size limit, which binds
// root as well) must leave the earlier report as it was.
TEST(AtomicFile, FailedWriteKeepsTheEarlierFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "report.json";
  write_file_atomically(path, "old report", FileMode::Text);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    write_file_atomically(path, std::string(64 * 1024, 'x'), FileMode::Text);
  } catch (const OsError& error) {
    threw = true;
    EXPECT_EQ(std::string(error.what()), "无法写出报告文件：" + path.string() + "（文件大小超过系统限制）");
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(read_all(path), "old report");
  EXPECT_EQ(files_in(dir.path()), 1u) << "no temporary file may stay behind";
}

// A writer killed outright (SIGKILL, a power cut) cleans nothing up. While it
// writes and until its file is complete, nothing of it is in the folder; only
// in the moment between naming the complete file and replacing the target can
// a hidden file stay, which the next write to the folder removes. The earlier
// report is whole throughout.
TEST(AtomicFile, AWriterKilledAtAnyPointLeavesOnlyTheEarlierReport) {
  testing::TempDir dir;
  if (!offers_unnamed_files(dir.path())) GTEST_SKIP() << "the file system has no unnamed files";
  const auto path = dir.path() / "report.html";
  const std::string earlier = "earlier report";
  write_file_atomically(path, earlier, FileMode::Text);

  for (const KillPoint point : {KillPoint::WhileWriting, KillPoint::BeforeLink}) {
    kill_a_writer(path, point, true);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.html"});
    EXPECT_EQ(read_all(path), earlier);
  }
  // A first report killed before it was linked leaves nothing at all.
  kill_a_writer(dir.path() / "first.html", KillPoint::BeforeLink, true);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.html"});

  const pid_t killed = kill_a_writer(path, KillPoint::BeforeRename, true);
  const std::string hidden = temporary_of(dir.path(), killed);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{hidden, "report.html"}));
  EXPECT_EQ(read_all(path), earlier);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / hidden), std::uintmax_t{16} << 20);
  write_file_atomically(dir.path() / "report.json", "{}", FileMode::Text);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"report.html", "report.json"}));
  EXPECT_EQ(read_all(path), earlier);

  // And a write that is not killed replaces the earlier report.
  write_file_atomically(path, "new report", FileMode::Text);
  EXPECT_EQ(read_all(path), "new report");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"report.html", "report.json"}));
}

// What a writer with a named temporary file (a file system without unnamed
// files) leaves when killed is removed by the next write to that folder, and
// only that: temporary files of live processes and every other file stay.
TEST(AtomicFile, ALaterWriteRemovesOnlyTheTemporaryFilesOfDeadWriters) {
  testing::TempDir dir;
  const auto path = dir.path() / "report.html";
  write_file_atomically(path, "earlier report", FileMode::Text);
  const pid_t dead = kill_a_writer(path, KillPoint::WhileWriting, false);
  ASSERT_FALSE(temporary_of(dir.path(), dead).empty());
  EXPECT_EQ(read_all(path), "earlier report");

  const std::string d = std::to_string(dead);
  const std::vector<std::string> kept = {
      ".korvel-" + std::to_string(::getpid()) + "-7.tmp",  // this process: alive
      ".korvel-1-0.tmp",                                   // the system's first process: alive
      ".korvel-" + d + "-1.tmp.bak", ".korvel-" + d + ".tmp", ".korvel-0" + d + "-1.tmp",
      ".korvel-" + d + "-x.tmp",     "korvel-" + d + "-1.tmp", "notes.txt",
  };
  for (const std::string& name : kept) std::ofstream(dir.path() / name) << "keep";
  std::filesystem::create_directory(dir.path() / (".korvel-" + d + "-2.tmp"));  // not a file

  write_file_atomically(dir.path() / "other.html", "other", FileMode::Text);
  std::vector<std::string> expected = kept;
  expected.push_back(".korvel-" + d + "-2.tmp");
  expected.push_back("other.html");
  expected.push_back("report.html");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_all(path), "earlier report");
  EXPECT_EQ(reports::remove_stale_temporaries(dir.path()), 0u);
}

}  // namespace
}  // namespace korvel
