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
  EXPECT_THROW(write_file_atomically(dir.path() / "absent" / "r.html", "x", FileMode::Text), OsError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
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
  } catch (const OsError&) {
    threw = true;
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(read_all(path), "old report");
  EXPECT_EQ(files_in(dir.path()), 1u) << "no temporary file may stay behind";
}

}  // namespace
}  // namespace korvel
