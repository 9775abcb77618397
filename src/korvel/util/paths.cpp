/*
 * Compares, hashes, orders and normalises path text under Windows or POSIX rules, picked by a
 * style argument at run time. For Windows, equality and hashing share one folded key with unified
 * separators, so equal paths cannot hash differently; POSIX uses the raw bytes. Ordering splits
 * the text into components and compares those instead. Case folding decodes UTF-8 one code point
 * at a time, lowers it and encodes it again.
 */
#include "korvel/util/paths.hpp"

#include <clocale>
#include <cwctype>
#include <algorithm>
#include <functional>
#include <locale.h>
#include <vector>

namespace korvel::util {

PathStyle native_style() {
#ifdef _WIN32
  return PathStyle::Windows;
#else
  return PathStyle::Posix;
#endif
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point or -1 for an invalid byte.
long decode_utf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int length = 0;
  long cp = 0;
  if (lead < 0x80) { ++i; return lead; }
  if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; }
  else { ++i; return -1; }
  // A sequence cut off by the end of the text is rejected before a byte past the end is read.
  // Failures advance i by one byte only, so a valid character right after a broken lead byte is
  // still decoded.
  if (i + length > text.size()) { ++i; return -1; }
  for (int k = 1; k < length; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) { ++i; return -1; }
    // Each continuation byte adds six bits: C3 89 starts with cp = 3 and gives (3 << 6) | 9 =
    // 0xC9.
    cp = (cp << 6) | (c & 0x3F);
  }
  i += length;
  return cp;
}

// The value's range decides the length: 0xE9 takes two bytes, 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
void encode_utf8(long cp, std::string& out) {
  if (cp < 0x80) { out.push_back(static_cast<char>(cp)); }
  else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The C.UTF-8 locale carries the Unicode case tables; it is created once and
// never installed globally, so nothing else changes behaviour.
locale_t unicode_locale() {
  // A failed creation is remembered too: the handle stays null and fold_case then lowers ASCII
  // letters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

// Replacing bytes after folding is sound because '/' never occurs inside a multi-byte UTF-8
// sequence.
std::string windows_key(std::string_view text) {
  std::string folded = fold_case(text);
  for (char& c : folded)
    if (c == '/') c = '\\';
  return folded;
}

// Empty components are kept: "/a//b" gives "", "a", "", "b", and empty text gives one empty
// component. The views point into text, which must outlive them.
std::vector<std::string_view> components(std::string_view text, PathStyle style) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running to i == size lets the end of the text close the last component.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i], style)) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::string fold_case(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const locale_t loc = unicode_locale();
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    const long cp = decode_utf8(utf8, i);
    if (cp < 0) {
      out.append(utf8.substr(start, i - start));
      continue;
    }
    if (cp == 0x130) {
      // The one unconditional lower-casing that yields two characters: capital I
      // with dot above becomes "i" and a combining dot, so it never meets a plain "i".
      out += "i\xCC\x87";
      continue;
    }
    long lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + ('a' - 'A');
    } else if (loc != static_cast<locale_t>(0)) {
      lower = static_cast<long>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    encode_utf8(lower, out);
  }
  return out;
}

std::string native_text(const std::filesystem::path& path, PathStyle style) {
  std::string text = path.string();
  if (style == PathStyle::Windows) {
    for (char& c : text)
      if (c == '/') c = '\\';
    // The slashes are already turned, so a prefix written "//?/" is dropped as well: "//?/C:/x"
    // becomes "C:\x".
    if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
  }
  return text;
}

bool paths_equal(std::string_view a, std::string_view b, PathStyle style) {
  if (style == PathStyle::Posix) return a == b;
  return windows_key(a) == windows_key(b);
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b, PathStyle style) {
  return paths_equal(std::string_view(a.native()), std::string_view(b.native()), style);
}

std::size_t path_hash(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return std::hash<std::string_view>{}(path);
  return std::hash<std::string>{}(windows_key(path));
}

std::size_t path_hash(const std::filesystem::path& path, PathStyle style) {
  return path_hash(std::string_view(path.native()), style);
}

bool path_less(std::string_view a, std::string_view b, PathStyle style) {
  std::string key_a(a), key_b(b);
  // Separators need no unifying here, since components() splits at both kinds.
  if (style == PathStyle::Windows) {
    key_a = fold_case(a);
    key_b = fold_case(b);
  }
  const auto parts_a = components(key_a, style);
  const auto parts_b = components(key_b, style);
  // UTF-8 byte order is code point order; compare bytes as unsigned.
  const auto unsigned_less = [](std::string_view x, std::string_view y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char c, char d) {
      return static_cast<unsigned char>(c) < static_cast<unsigned char>(d);
    });
  };
  // Comparing by component puts a directory's contents before siblings that extend its name: "a/b"
  // sorts before "a-b" because "a" is a prefix of "a-b", although '-' is the smaller byte.
  return std::lexicographical_compare(parts_a.begin(), parts_a.end(), parts_b.begin(), parts_b.end(),
                                      unsigned_less);
}

bool path_less(const std::filesystem::path& a, const std::filesystem::path& b, PathStyle style) {
  return path_less(std::string_view(a.native()), std::string_view(b.native()), style);
}

std::filesystem::path resolve_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  // The error_code overloads report failures through ec, so each step can fall back to the path
  // obtained so far instead of throwing a filesystem_error.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

}  // namespace korvel::util
