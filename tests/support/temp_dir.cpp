#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

namespace korvel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::vector<unsigned char>& bytes) const {
  const auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& text) const {
  return write(relative, std::vector<unsigned char>(text.begin(), text.end()));
}

CurrentPathGuard::CurrentPathGuard(const std::filesystem::path& path) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(path);
}

CurrentPathGuard::~CurrentPathGuard() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

PermissionsGuard::PermissionsGuard(const std::filesystem::path& path, std::filesystem::perms perms)
    : path_(path), previous_(std::filesystem::status(path).permissions()) {
  std::filesystem::permissions(path_, perms);
}

PermissionsGuard::~PermissionsGuard() {
  std::error_code ec;
  std::filesystem::permissions(path_, previous_, ec);
}

namespace {

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

EnvironmentGuard::EnvironmentGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  set_environment(name_, value);
}

EnvironmentGuard::~EnvironmentGuard() { set_environment(name_, previous_); }

std::size_t name_max(const std::filesystem::path& folder) {
  const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

}  // namespace korvel::testing
