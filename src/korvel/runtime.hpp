#pragma once
// Packaged-build set-up of the Qt program folder. A packaged Windows build
// keeps its Qt runtime in <bundle>/qt-runtime/Qt6/bin; that folder is added to
// the process's DLL search directories and Qt6Core.dll is loaded from it before
// the Qt application object exists. Everywhere else (not packaged, no bundle
// folder, no such folder, or a platform without DLL search directories, which
// is every platform but Windows) nothing happens.
//
// Errors: adding the folder or loading the library throws std::runtime_error
// with the system's message; nothing is caught. Call from the main thread only,
// before any other thread exists.
#include <filesystem>
#include <functional>
#include <optional>

namespace korvel {

// The platform calls the set-up makes; replaceable so every branch runs on any
// platform under test.
struct DllOps {
  std::function<bool()> platform_supports;                                  // DLL search directories exist
  std::function<bool(const std::filesystem::path&)> is_dir;
  std::function<void*(const std::filesystem::path&)> add_dll_directory;    // returns the registration
  std::function<void*(const std::filesystem::path&)> load_library;
};

// The calls of this platform (on non-Windows platform_supports is false and the
// other two throw).
const DllOps& platform_dll_ops();

// Loads the dynamic library at `path` with the Windows loader, searching its
// own folder and the registered folders for its dependencies; the handle is
// never unloaded. Throws std::runtime_error when it cannot be loaded (always,
// off Windows).
void* load_library(const std::filesystem::path& path);

// The Qt program folder when it was registered and Qt6Core.dll loaded from it,
// else none.
std::optional<std::filesystem::path> configure_bundled_qt_dll_path(
    bool frozen, const std::optional<std::filesystem::path>& bundle_root, const DllOps& ops = platform_dll_ops());

// Whether this executable is a packaged build and where its files lie.
bool running_packaged();
std::optional<std::filesystem::path> bundle_root();

namespace runtime {
// The registration of the Qt program folder: null until one succeeded; kept
// for the life of the process, also when the library load after it failed.
extern void* DLL_DIRECTORY_HANDLE;
// The folder under the bundle that holds the packaged Qt runtime.
inline constexpr const char* kQtRuntimeFolder = "qt-runtime";
}  // namespace runtime

}  // namespace korvel
