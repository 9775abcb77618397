/*
 * Prepares the Qt DLL folder of a packaged build and finds the folder of the running executable.
 * configure_bundled_qt_dll_path makes its platform calls through a DllOps table, which
 * platform_dll_ops fills with the functions here. Registration must come before the library load,
 * because the load searches the registered folders. The registration is kept in one process-wide
 * variable.
 */
#include "korvel/runtime.hpp"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace korvel {

namespace runtime {
void* DLL_DIRECTORY_HANDLE = nullptr;
}  // namespace runtime

namespace {

#ifdef _WIN32
std::string last_error_text() {
  // Read before any other system call, since a later call may replace the thread's error code.
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = text ? text : L"";
  if (text) LocalFree(text);
  // The first conversion only measures the length in bytes; the second fills a string of that
  // size.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), utf8.data(), n, nullptr, nullptr);
  return utf8 + " (" + std::to_string(code) + ")";
}
#endif

void* add_dll_directory(const std::filesystem::path& folder) {
#ifdef _WIN32
  DLL_DIRECTORY_COOKIE cookie = AddDllDirectory(folder.c_str());
  if (!cookie) throw std::runtime_error("AddDllDirectory failed: " + last_error_text());
  return cookie;
#else
  (void)folder;
  throw std::runtime_error("this platform has no DLL search directories");
#endif
}

bool is_dir(const std::filesystem::path& path) {
  // With the error code overload, a missing or unreadable path gives false instead of an
  // exception.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

void* load_library(const std::filesystem::path& path) {
#ifdef _WIN32
  HMODULE module =
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) throw std::runtime_error("cannot load " + path.string() + ": " + last_error_text());
  return module;
#else
  throw std::runtime_error("cannot load " + path.string() + ": not a Windows system");
#endif
}

const DllOps& platform_dll_ops() {
  static const DllOps ops{
#ifdef _WIN32
      [] { return true; },
#else
      [] { return false; },
#endif
      is_dir, add_dll_directory, load_library};
  return ops;
}

std::optional<std::filesystem::path> configure_bundled_qt_dll_path(
    bool frozen, const std::optional<std::filesystem::path>& bundle_root, const DllOps& ops) {
  // Each failed condition returns before the registration variable is touched, so an unpackaged
  // run has no side effects.
  if (!frozen) return std::nullopt;
  if (!bundle_root || bundle_root->empty()) return std::nullopt;
  if (!ops.platform_supports()) return std::nullopt;
  const std::filesystem::path folder = *bundle_root / runtime::kQtRuntimeFolder / "Qt6" / "bin";
  if (!ops.is_dir(folder)) return std::nullopt;
  // Stored before the load, so the registration is still on record if load_library throws.
  runtime::DLL_DIRECTORY_HANDLE = ops.add_dll_directory(folder);
  ops.load_library(folder / "Qt6Core.dll");
  return folder;
}

bool running_packaged() {
#ifdef KORVEL_PACKAGED
  return true;
#else
  return false;
#endif
}

std::optional<std::filesystem::path> bundle_root() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
  // A path that does not fit is cut and reported as the buffer size, so a full buffer counts as
  // failure.
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  return std::filesystem::path(buffer).parent_path();
#else
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts silently and adds no terminator, so a completely filled buffer is treated as a
  // cut path.
  if (n <= 0 || std::size_t(n) >= buffer.size()) return std::nullopt;
  buffer.resize(std::size_t(n));
  return std::filesystem::path(buffer).parent_path();
#endif
}

}  // namespace korvel
