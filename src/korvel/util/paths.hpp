#pragma once
// The platform's rules for file names. Windows compares names without regard to
// letter case and takes '/' and '\' alike; POSIX compares them exactly. Both rule
// sets work on plain strings, so the Windows rules are testable on any platform.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::util {

enum class PathStyle { Windows, Posix };

// The style of the platform this program runs on.
PathStyle native_style();

// Unicode lower-casing of UTF-8 text: the simple mappings, plus capital I with
// dot above as "i" and a combining dot (invalid bytes are kept as they are).
std::string fold_case(std::string_view utf8);

// Path text as the platform writes it: on Windows with backslashes and without
// a "\\?\" prefix; on POSIX unchanged.
std::string native_text(const std::filesystem::path& path, PathStyle style = native_style());

// Equality of file names as the platform compares them.
bool paths_equal(std::string_view a, std::string_view b, PathStyle style = native_style());
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b,
                 PathStyle style = native_style());

// A hash consistent with paths_equal (equal paths hash alike).
std::size_t path_hash(std::string_view path, PathStyle style = native_style());
std::size_t path_hash(const std::filesystem::path& path, PathStyle style = native_style());

// Discovery order: split at the separators into components (lower-cased on
// Windows) and compare the lists component by component, each by code point.
bool path_less(std::string_view a, std::string_view b, PathStyle style = native_style());
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b,
               PathStyle style = native_style());

// Absolute path with every link that exists resolved; the part that does not
// exist (a file that vanished meanwhile) is kept lexically. Never throws for a
// missing file; an unreadable parent falls back to the lexical absolute path.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Plain C strings are path texts.
inline bool paths_equal(const char* a, const char* b, PathStyle style = native_style()) {
  return paths_equal(std::string_view(a), std::string_view(b), style);
}
inline std::size_t path_hash(const char* path, PathStyle style = native_style()) {
  return path_hash(std::string_view(path), style);
}
inline bool path_less(const char* a, const char* b, PathStyle style = native_style()) {
  return path_less(std::string_view(a), std::string_view(b), style);
}

// Function objects for unordered containers and sorting under the native rules.
struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const { return path_hash(p); }
};
struct PathEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return paths_equal(a, b);
  }
};
struct PathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return path_less(a, b);
  }
};

}  // namespace korvel::util
