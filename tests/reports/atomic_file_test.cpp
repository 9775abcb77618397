#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>

#include "korvel/errors.hpp"
#include "korvel/reports/atomic_file.hpp"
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

}  // namespace
}  // namespace korvel
