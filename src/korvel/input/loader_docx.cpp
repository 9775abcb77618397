// DOCX documents: the pictures stored in the container's media folder.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"

namespace korvel::input::loader {
namespace {

constexpr const char* kDamaged = "DOCX 损坏或格式无效";
constexpr const char* kNoImages = "DOCX 中没有可检测图片";

// Bounds on what one document may make us hold, enforced while reading and
// never taken from the archive's own size fields alone.
constexpr std::uint64_t kMaxMemberBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{1} << 30;
constexpr std::size_t kReadChunk = std::size_t{1} << 16;

// A failure reported by the ZIP reader, kept as the cause of the input error.
class ZipFailure : public std::runtime_error {
 public:
  ZipFailure(const std::string& what, int code)
      : std::runtime_error(what + ": " + zip_error_strerror_text(code)), code_(code) {}
  int code() const { return code_; }

 private:
  static std::string zip_error_strerror_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }
  int code_;
};

[[noreturn]] void damaged(const std::string& what, int code) {
  throw InputError(kDamaged, std::make_exception_ptr(ZipFailure(what, code)));
}

// Member failures that concern only the member's own data: it is encrypted,
// compressed by a method the reader lacks, or its compressed data is invalid.
bool member_unreadable(int code) {
  switch (code) {
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return true;
    default:
      return false;
  }
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
struct MemberCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Member = std::unique_ptr<zip_file_t, MemberCloser>;

Archive open_archive(const std::filesystem::path& path) {
  zip_error_t error;
  zip_error_init(&error);
#ifdef _WIN32
  zip_source_t* source = zip_source_win32w_create(path.c_str(), 0, -1, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (source && !archive) zip_source_free(source);
#else
  zip_t* archive = nullptr;
  {
    int code = 0;
    archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive) zip_error_set(&error, code, 0);
  }
#endif
  if (!archive) {
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    damaged("cannot open the archive", code);
  }
  zip_error_fini(&error);
  return Archive(archive);
}

// The member's whole content, or nullopt when the member is skipped: its data
// cannot be read for reasons of its own, or it is larger than `limit`.
// Failures of the archive itself are input errors.
std::optional<Bytes> read_member(zip_t* archive, zip_uint64_t index, const std::string& name, std::uint64_t limit) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0)
    damaged("cannot read the entry " + name, zip_error_code_zip(zip_get_error(archive)));
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > limit) return std::nullopt;
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) return std::nullopt;

  Member member(zip_fopen_index(archive, index, 0));
  if (!member) {
    const int code = zip_error_code_zip(zip_get_error(archive));
    if (member_unreadable(code)) return std::nullopt;
    damaged("cannot open the entry " + name, code);
  }
  Bytes content;
  if (stat.valid & ZIP_STAT_SIZE) content.reserve(std::size_t(stat.size));
  std::vector<std::uint8_t> chunk(kReadChunk);
  for (;;) {
    const zip_int64_t got = zip_fread(member.get(), chunk.data(), chunk.size());
    if (got < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(member.get()));
      if (member_unreadable(code)) return std::nullopt;
      damaged("cannot read the entry " + name, code);
    }
    if (got == 0) break;
    if (content.size() + std::uint64_t(got) > limit) return std::nullopt;
    content.insert(content.end(), chunk.begin(), chunk.begin() + got);
  }
  return content;
}

bool is_media_name(const std::string& name) {
  static const std::string prefix = "word/media/";
  if (name.size() < prefix.size() || name.back() == '/') return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string final_component(const std::string& name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string utf8_file_name(const std::filesystem::path& path) {
  const std::u8string text = path.filename().u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::vector<ItemPtr> _load_docx(const std::filesystem::path& path) {
  std::vector<ItemPtr> items;
  {
    const Archive archive = open_archive(path);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) damaged("cannot list the archive", zip_error_code_zip(zip_get_error(archive.get())));

    // A read by name finds the first entry of that name. The lookup is made
    // here over the decoded names, since the reader's own lookup may decode
    // names differently from the listing (unflagged names that are also valid
    // UTF-8).
    std::vector<std::string> media;
    std::map<std::string, zip_uint64_t> first_entry;
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_STRICT);
      if (!name) damaged("cannot read an entry name", zip_error_code_zip(zip_get_error(archive.get())));
      if (!is_media_name(name)) continue;
      media.emplace_back(name);
      first_entry.emplace(media.back(), zip_uint64_t(i));
    }
    // Byte order of UTF-8 is code-point order.
    std::stable_sort(media.begin(), media.end());

    const std::string file_name = utf8_file_name(path);
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < media.size(); ++i) {
      const std::string& name = media[i];
      const std::uint64_t limit = std::min(kMaxMemberBytes, kMaxDocumentBytes - held);
      std::optional<Bytes> content = read_member(archive.get(), first_entry.at(name), name, limit);
      if (!content) continue;

      // A member that the decoder refuses for any reason is not a picture we can use.
      imageio::ImageInfo info;
      try {
        imageio::Image image = imageio::Image::open_bytes(*content);
        info = image.info();
        image.verify();
      } catch (const std::exception&) {
        continue;
      }
      if (info.width < 64 || info.height < 64 || info.width * info.height < 8000) continue;

      held += content->size();
      ImageItemFields fields;
      fields.id = _id(path, name);
      fields.source = path;
      fields.display_name = file_name + " · 媒体 " + std::to_string(i + 1) + " · " + final_component(name) + " (" +
                            std::to_string(info.width) + "×" + std::to_string(info.height) + ")";
      fields.image_bytes = std::make_shared<const Bytes>(std::move(*content));
      fields.source_size = PixelSize{int(info.width), int(info.height)};
      items.push_back(std::make_shared<const ImageItem>(std::move(fields)));
    }
  }
  if (items.empty()) throw InputError(kNoImages);
  return items;
}

}  // namespace korvel::input::loader
