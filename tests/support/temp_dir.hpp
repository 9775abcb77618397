#pragma once
// A temporary folder per test, removed with its contents afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `relative` (parent folders created) and returns the full path.
  std::filesystem::path write(const std::string& relative, const std::vector<unsigned char>& bytes) const;
  std::filesystem::path write(const std::string& relative, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// Makes `path` the working folder until destroyed, then restores the earlier one.
class CurrentPathGuard {
 public:
  explicit CurrentPathGuard(const std::filesystem::path& path);
  ~CurrentPathGuard();
  CurrentPathGuard(const CurrentPathGuard&) = delete;
  CurrentPathGuard& operator=(const CurrentPathGuard&) = delete;

 private:
  std::filesystem::path previous_;
};

// Sets the permissions of `path` until destroyed, then restores the earlier ones.
class PermissionsGuard {
 public:
  PermissionsGuard(const std::filesystem::path& path, std::filesystem::perms perms);
  ~PermissionsGuard();
  PermissionsGuard(const PermissionsGuard&) = delete;
  PermissionsGuard& operator=(const PermissionsGuard&) = delete;

 private:
  std::filesystem::path path_;
  std::filesystem::perms previous_;
};

// Sets the environment variable `name` to `value` (unsets it for nullopt)
// until destroyed, then restores its earlier value or absence.
class EnvironmentGuard {
 public:
  EnvironmentGuard(std::string name, const std::optional<std::string>& value);
  ~EnvironmentGuard();
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The longest file name the file system holding `folder` accepts.
std::size_t name_max(const std::filesystem::path& folder);

}  // namespace korvel::testing
