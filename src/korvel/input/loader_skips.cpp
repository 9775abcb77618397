// Why an input gave no image unit, in the words the user reads.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvel::input {

namespace {

namespace fs = std::filesystem;

bool is_tiff(const fs::path& path) {
  const std::string suffix = loader::suffix_of(path);
  return suffix == ".tif" || suffix == ".tiff";
}

// A failure of the file system, told by what the path is now.
std::string file_system_reason(const fs::path& path, const std::error_code& code) {
  // The error's own code is trusted first; the path is examined only when the code names neither a
  // missing file nor a refused permission.
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) return "文件不存在";
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return "没有读取权限";
  std::error_code ec;
  // The overload taking `ec` reports failure without throwing, so this helper still returns a text
  // when the path has vanished since the error.
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return "文件不存在";
  // A directory is let through here and ends at the permission test or the general text below.
  if (!fs::is_regular_file(status) && !fs::is_directory(status)) return "不是普通文件";
#ifndef _WIN32
  if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) return "没有读取权限";
#endif
  return "无法读取文件";
}

}  // namespace

// Rethrows the stored exception so that the handlers can sort it by type; `error` must not be
// null. The text of an InputError is passed on as it stands, while the other types get fixed
// wording.
std::string skip_reason(const std::exception_ptr& error, const fs::path& path) {
  try {
    std::rethrow_exception(error);
  } catch (const InputError& e) {
    return e.what();
  } catch (const imageio::NotRegularFile&) {
    return "不是普通文件";
  } catch (const imageio::TruncatedImage&) {
    return is_tiff(path) ? "无法解码 TIFF" : "无法解码图片";
  } catch (const imageio::UnrecognizedImage&) {
    return is_tiff(path) ? "无法解码 TIFF" : "无法解码图片";
  } catch (const imageio::ImageDataError&) {
    return is_tiff(path) ? "无法解码 TIFF" : "无法解码图片";
  } catch (const imageio::DecompressionBomb&) {
    return "像素尺寸超过安全限制";
  } catch (const fs::filesystem_error& e) {
    return file_system_reason(path, e.code());
  } catch (const std::system_error& e) {
    return file_system_reason(path, e.code());
  } catch (const OsError&) {
    // No code is passed on here. An empty code matches none of the conditions tested first, so the
    // path's present state decides the text.
    return file_system_reason(path, {});
  } catch (...) {
    return "无法打开图像";
  }
}

}  // namespace korvel::input
