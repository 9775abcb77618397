#pragma once
// The intake: paths become image units, and any unit opens as upright 8-bit RGB.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::input {

// Suffixes of image files, lower case with the leading dot.
inline const std::set<std::string> IMAGE_SUFFIXES = {".tiff", ".tif", ".jpeg", ".jpg",
                                                     ".png",  ".webp", ".gif", ".bmp"};
// Everything discovery takes: the image suffixes plus ".pdf" and ".docx".
inline const std::set<std::string> SUPPORTED_SUFFIXES = {".tiff", ".tif", ".jpeg", ".jpg", ".png",
                                                         ".webp", ".gif", ".bmp",  ".pdf", ".docx"};
// The largest pixel count (width x height) an image unit may have.
inline constexpr std::int64_t MAX_PIXELS = 120000000;

// A refused input. Its message is Chinese and meant for the user; when it replaces
// a lower-level failure, that failure is its cause (see cause()).
class InputError : public std::invalid_argument {
 public:
  explicit InputError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::invalid_argument(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// An input that gave no image unit, or a unit left out of a scan, and why.
// `reason` is Chinese and meant for the user; `unit` names the unit within its
// file (a TIFF frame, a document's image) and is empty for a whole file or folder.
struct SkippedInput {
  std::filesystem::path path;
  std::string unit;
  std::string reason;
  ItemPtr item;  // the unit a scan left out; empty for discovery's records
};

// The Chinese reason for the failure `error` of loading or opening `path`:
// the message of an InputError, "无法解码图片" (or "无法解码 TIFF") for data the
// decoder refuses, "不是普通文件", "文件不存在", "没有读取权限" or "无法读取文件"
// for failures of the file system; "无法打开图像" for anything else.
std::string skip_reason(const std::exception_ptr& error, const std::filesystem::path& path);

// Paths to image units, sorted and de-duplicated; files that fail with an input
// or operating-system error are left out. When `skipped` is given, it receives
// one record for each such file, each part of a document that load_file names
// (before the file's own record, if it is refused too), each file or folder below
// the given paths that could not be read, and each given path that yields no unit
// (missing, not a supported file, not a regular file, an empty folder, a document
// without images): given paths that name nothing first, in their order, then the
// files in reading order, then the given paths that gave no unit for other reasons.
std::vector<ItemPtr> discover(const std::vector<std::filesystem::path>& paths,
                              std::vector<SkippedInput>* skipped = nullptr);

// The units of one file: the file itself, one per TIFF frame, or a document's images.
// When `skipped` is given, it receives one record for each part of a document that
// is left out for a reason the user should read (`path` the file, `unit` naming the
// part): a PDF page that needs more memory than one document may use
// ("内存不足，无法读取此页面"), a DOCX media member whose data overlaps another
// entry's ("DOCX 成员损坏（数据与其他成员重叠）"). Records made before the file is
// refused stay there.
// Throws:
// - std::filesystem::filesystem_error when the file cannot be opened or its size
//   read (missing file), imageio::NotRegularFile when it is no regular file;
// - InputError "零字节文件" for an empty file; for an image file "无法解码图片" (or
//   "无法解码 TIFF") when the decoder refuses it, finds it damaged or truncated, or finds
//   it too large to decode, with that failure as the cause; "像素尺寸超过安全限制" past
//   MAX_PIXELS; "TIFF 超过 512 帧，请分批导出";
// - for documents the readers' InputErrors ("DOCX 损坏或格式无效", "DOCX 中没有可检测图片",
//   "加密 PDF", "PDF 损坏或无法读取");
// - korvel::OsError (imageio::ImageIoError) when the operating system fails a read.
std::vector<ItemPtr> load_file(const std::filesystem::path& path, std::vector<SkippedInput>* skipped = nullptr);

// The pixels of a unit as upright 8-bit RGB (CV_8UC3), decoded afresh on every call.
// The decoder's own failures pass unchanged: imageio::UnrecognizedImage and
// imageio::ImageIoError (both korvel::OsError, the latter also for a file that cannot
// be read), imageio::TruncatedImage, imageio::ImageDataError and
// imageio::DecompressionBomb; InputError "像素尺寸超过安全限制" past MAX_PIXELS.
cv::Mat open_image(const ImageItem& item);

// The EXIF orientation (1 to 8) of the frame open_image decodes for `item`,
// read from the header alone. `source_size` is the stored size, so for 5 to 8
// the upright picture has width and height swapped. Decoder errors as for
// open_image.
int stored_orientation(const ImageItem& item);

namespace loader {

// The lower-cased suffix of a file name, from its last dot, provided that dot is
// neither the first nor the last character; otherwise empty.
std::string suffix_of(const std::filesystem::path& path);

// Discriminator of a unit within its file: text, a whole number, or absent.
using Discriminator = std::variant<std::monostate, std::string, std::int64_t>;

// 20 lower-case hex characters of SHA-256 over "<resolved path>:<discriminator>".
std::string _id(const std::filesystem::path& path, const Discriminator& discriminator = {});

// Document readers, dispatched by load_file.
std::vector<ItemPtr> _load_docx(const std::filesystem::path& path, std::vector<SkippedInput>* skipped = nullptr);
std::vector<ItemPtr> _load_pdf(const std::filesystem::path& path, std::vector<SkippedInput>* skipped = nullptr);

}  // namespace loader
}  // namespace korvel::input
