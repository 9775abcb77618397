// DOCX documents: the pictures stored in the container's media folder.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/intake_limits.hpp"
#include "korvel/input/loader.hpp"

namespace korvel::input::loader {
namespace {

constexpr const char* kDamaged = "DOCX 损坏或格式无效";
constexpr const char* kNoImages = "DOCX 中没有可检测图片";
constexpr const char* kOverlapping = "DOCX 成员损坏（数据与其他成员重叠）";

// The member and document byte bounds are enforced while reading and never
// taken from the archive's own size fields alone.
using limits::kMaxDocumentBytes;
using limits::kMaxMemberBytes;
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
// compressed by a method the reader lacks, its compressed data is invalid or
// fails its checksum, or its local header or data does not match the
// directory. The document keeps its other members.
bool member_unreadable(int code) {
  switch (code) {
    case ZIP_ER_CRC:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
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

zip_stat_t stat_of(zip_t* archive, zip_uint64_t index, const std::string& name) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0)
    damaged("cannot read the entry " + name, zip_error_code_zip(zip_get_error(archive)));
  return stat;
}

// The member's whole content, or nullopt when the member is skipped: its data
// cannot be read for reasons of its own, or it is larger than `limit`.
// `inflated` grows by every byte produced, kept or not. Failures of the
// archive itself are input errors.
std::optional<Bytes> read_member(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat, const std::string& name,
                                 std::uint64_t limit, std::uint64_t& inflated) {
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > limit) return std::nullopt;
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) return std::nullopt;

  Member member(zip_fopen_index(archive, index, 0));
  if (!member) {
    const int code = zip_error_code_zip(zip_get_error(archive));
    if (member_unreadable(code)) return std::nullopt;
    damaged("cannot open the entry " + name, code);
  }
  // More data than the directory declares is damage: stop there.
  if (stat.valid & ZIP_STAT_SIZE) limit = std::min<std::uint64_t>(limit, stat.size);
  Bytes content;
  if (stat.valid & ZIP_STAT_SIZE) content.reserve(std::size_t(stat.size));
  std::vector<std::uint8_t> chunk(kReadChunk);
  for (;;) {
    const zip_int64_t got = zip_fread(member.get(), chunk.data(), chunk.size());
    if (got > 0) inflated += std::uint64_t(got);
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

// Where each entry's local header lies, and where its header and data end.
struct EntrySpan {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
};

// The local header offset of every entry, in directory order, read from the
// central directory itself (the ZIP reader does not report it), with the end
// of its local header and compressed data; empty when the directory cannot be
// walked here, and then entries are told apart by index.
std::vector<EntrySpan> local_header_spans(const std::filesystem::path& path, zip_t* archive, zip_int64_t count) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  file.seekg(0, std::ios::end);
  const std::uint64_t size = std::uint64_t(file.tellg());
  auto read_at = [&](std::uint64_t at, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    if (at > size || n > size - at) return std::vector<std::uint8_t>{};
    file.clear();
    file.seekg(std::streamoff(at));
    file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(n));
    if (!file) bytes.clear();
    return bytes;
  };
  auto u16 = [](const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); };
  auto u32 = [&](const std::uint8_t* p) { return u16(p) | (u16(p + 2) << 16); };
  auto u64 = [&](const std::uint8_t* p) { return std::uint64_t(u32(p)) | (std::uint64_t(u32(p + 4)) << 32); };

  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 65535);
  const auto tail = read_at(size - tail_size, std::size_t(tail_size));
  if (tail.size() < 22) return {};
  std::size_t eocd = tail.size() - 22 + 1;
  do {
    --eocd;
  } while (eocd > 0 && u32(tail.data() + eocd) != 0x06054b50);
  if (u32(tail.data() + eocd) != 0x06054b50) return {};
  std::uint64_t directory = u32(tail.data() + eocd + 16);
  std::uint64_t entries = u16(tail.data() + eocd + 10);
  if (directory == 0xffffffffu || entries == 0xffffu) {
    if (eocd < 20) return {};
    const std::uint8_t* locator = tail.data() + eocd - 20;
    if (u32(locator) != 0x07064b50) return {};
    const auto record = read_at(u64(locator + 8), 56);
    if (record.size() < 56 || u32(record.data()) != 0x06064b50) return {};
    entries = u64(record.data() + 32);
    directory = u64(record.data() + 48);
  }
  if (entries != std::uint64_t(count)) return {};
  std::vector<std::uint64_t> offsets;
  std::uint64_t at = directory;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const auto head = read_at(at, 46);
    if (head.size() < 46 || u32(head.data()) != 0x02014b50) return {};
    const std::uint32_t name_length = u16(head.data() + 28), extra_length = u16(head.data() + 30),
                        comment_length = u16(head.data() + 32);
    std::uint64_t offset = u32(head.data() + 42);
    if (offset == 0xffffffffu) {
      // The zip64 extra field holds, in order, those of the three values whose
      // 32-bit field is saturated.
      const auto extra = read_at(at + 46 + name_length, extra_length);
      std::size_t skip = (u32(head.data() + 24) == 0xffffffffu ? 8 : 0) + (u32(head.data() + 20) == 0xffffffffu ? 8 : 0);
      bool found = false;
      for (std::size_t e = 0; e + 4 <= extra.size();) {
        const std::uint32_t id = u16(extra.data() + e), length = u16(extra.data() + e + 2);
        if (id == 1 && skip + 8 <= length && e + 4 + length <= extra.size()) {
          offset = u64(extra.data() + e + 4 + skip);
          found = true;
          break;
        }
        e += 4 + length;
      }
      if (!found) return {};
    }
    offsets.push_back(offset);
    at += 46ull + name_length + extra_length + comment_length;
  }

  // A local header is 30 bytes and its own name and extra field; one that
  // cannot be read here counts as its fixed part only.
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  std::vector<EntrySpan> spans;
  spans.reserve(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::uint64_t header = 30;
    const auto local = read_at(offsets[i], 30);
    if (local.size() == 30 && u32(local.data()) == 0x04034b50) header += u16(local.data() + 26) + u16(local.data() + 28);
    zip_stat_t stat;
    zip_stat_init(&stat);
    const std::uint64_t data =
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat) == 0 && (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0;
    spans.push_back({offsets[i], add(add(offsets[i], header), data)});
  }
  return spans;
}

// Entries whose header or data overlaps that of an entry before them in the
// directory: a valid archive has none, and reading them would give another
// member's data again under a new name. Each entry is kept unless it overlaps
// one kept before it, so the first of each overlapping group stays.
std::vector<bool> overlapping_entries(const std::vector<EntrySpan>& spans) {
  std::vector<bool> overlapping(spans.size(), false);
  std::map<std::uint64_t, std::uint64_t> kept;  // disjoint spans: offset to end
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const EntrySpan& span = spans[i];
    auto after = kept.lower_bound(span.offset);
    const bool meets_next = after != kept.end() && after->first < span.end;
    const bool meets_previous = after != kept.begin() && std::prev(after)->second > span.offset;
    if (meets_next || meets_previous) overlapping[i] = true;
    else kept.emplace(span.offset, span.end);
  }
  return overlapping;
}

// What reading and checking one member's data gave; shared by every entry
// that points at the same data.
struct MemberData {
  std::shared_ptr<const Bytes> bytes;  // null: the member is skipped
  std::int64_t width = 0;
  std::int64_t height = 0;
};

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

std::vector<ItemPtr> _load_docx(const std::filesystem::path& path, std::vector<SkippedInput>* skipped) {
  std::vector<ItemPtr> items;
  {
    const Archive archive = open_archive(path);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) damaged("cannot list the archive", zip_error_code_zip(zip_get_error(archive.get())));

    // A read by name finds the first entry of that name. The lookup is made
    // here over the decoded names, since the reader's own lookup may decode
    // names differently from the listing (unflagged names that are also valid
    // UTF-8). Each media name keeps its own entry too.
    std::vector<std::pair<std::string, zip_uint64_t>> media;
    std::map<std::string, zip_uint64_t> first_entry;
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_STRICT);
      if (!name) damaged("cannot read an entry name", zip_error_code_zip(zip_get_error(archive.get())));
      if (!is_media_name(name)) continue;
      media.emplace_back(name, zip_uint64_t(i));
      first_entry.emplace(media.back().first, zip_uint64_t(i));
    }
    // Byte order of UTF-8 is code-point order; equal names keep directory order.
    std::stable_sort(media.begin(), media.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // Entries that point at the same data (the same local header, read the
    // same way) are read and checked once; entries whose data overlaps an
    // earlier entry's are refused as damaged.
    const std::vector<EntrySpan> spans = local_header_spans(path, archive.get(), count);
    const std::vector<bool> overlapping = overlapping_entries(spans);
    using DataKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t, int, int>;
    std::map<DataKey, MemberData> read;

    const std::string file_name = utf8_file_name(path);
    std::uint64_t inflated = 0;       // every byte read out of the archive
    std::int64_t checked_pixels = 0;  // pixels of every PNG checked
    std::size_t refused = 0;          // members named as refused, bounded with the units
    for (std::size_t i = 0; i < media.size() && items.size() + refused < limits::kMaxDocumentUnits; ++i) {
      const std::string& name = media[i].first;
      const zip_uint64_t entry = first_entry.at(name);
      if (!overlapping.empty() && (overlapping[media[i].second] || overlapping[entry])) {
        ++refused;
        if (skipped)
          skipped->push_back(SkippedInput{path, file_name + " · 媒体 " + std::to_string(i + 1) + " · " + final_component(name),
                                          kOverlapping, nullptr});
        continue;
      }
      const zip_stat_t stat = stat_of(archive.get(), entry, name);
      const DataKey key{spans.empty() ? entry : spans[entry].offset,
                        (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0,
                        (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0,
                        (stat.valid & ZIP_STAT_CRC) ? stat.crc : 0,
                        (stat.valid & ZIP_STAT_COMP_METHOD) ? int(stat.comp_method) : -1,
                        spans.empty() ? 0 : 1};
      auto known = read.find(key);
      if (known == read.end()) {
        MemberData data;
        const std::uint64_t limit = std::min(kMaxMemberBytes, kMaxDocumentBytes - std::min(inflated, kMaxDocumentBytes));
        std::optional<Bytes> content =
            limit == 0 ? std::nullopt : read_member(archive.get(), entry, stat, name, limit, inflated);
        if (content) {
          // A member that the decoder refuses for any reason, that could not be
          // opened later, or that is past the document's pixel budget is not a
          // picture we can use.
          try {
            imageio::Image image = imageio::Image::open_bytes(*content);
            const imageio::FrameInfo frame = image.frame();
            // Only the check of a PNG costs in proportion to its pixels (its
            // data is inflated); that is what the budget counts.
            const std::int64_t pixels =
                image.info().format == imageio::Format::Png ? imageio::decoded_pixels(frame) : 0;
            if (!limits::exceeds_max_pixels(frame) && pixels <= limits::kMaxDocumentPixels - checked_pixels) {
              checked_pixels += pixels;
              image.verify();
              data.width = image.info().width;
              data.height = image.info().height;
              data.bytes = std::make_shared<const Bytes>(std::move(*content));
            }
          } catch (const std::exception&) {
          }
        }
        known = read.emplace(key, std::move(data)).first;
      }
      const MemberData& data = known->second;
      if (!data.bytes) continue;
      if (data.width < 64 || data.height < 64 || data.width * data.height < 8000) continue;

      ImageItemFields fields;
      fields.id = _id(path, name);
      fields.source = path;
      fields.display_name = file_name + " · 媒体 " + std::to_string(i + 1) + " · " + final_component(name) + " (" +
                            std::to_string(data.width) + "×" + std::to_string(data.height) + ")";
      fields.image_bytes = data.bytes;
      fields.source_size = PixelSize{int(data.width), int(data.height)};
      items.push_back(std::make_shared<const ImageItem>(std::move(fields)));
    }
  }
  if (items.empty()) throw InputError(kNoImages);
  return items;
}

}  // namespace korvel::input::loader
