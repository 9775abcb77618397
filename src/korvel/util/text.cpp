/*
 * Repairs byte strings into valid UTF-8, replaces substrings in place and words file system errors
 * in Chinese. The repair walks its input once, copying well-formed sequences and writing U+FFFD
 * for the rest. Both failure_reason overloads share one switch over errno values, which the
 * std::error_code overload reaches through the code's portable condition. No state is kept between
 * calls.
 */
#include "korvel/util/text.hpp"

#include <cerrno>

namespace korvel::util {

std::string valid_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (which excludes
    // overlong forms, surrogates and code points above U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
    else if (lead == 0xED) { length = 3; high = 0x9F; }
    else if (lead >= 0xEE && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) { length = 4; high = 0x8F; }
    // A stray continuation byte (80..BF), C0, C1 and F5..FF cannot start a sequence. Only that one
    // byte is dropped, so the next one gets its own try as a lead.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Counts the lead plus the following bytes that fit, and stops at the first misfit or at the
    // end of the text. E2 82 41 ends with good == 2: one U+FFFD stands for E2 82, and the loop
    // resumes at 41, which survives as "A".
    std::size_t good = 1;
    while (good < length && i + good < n) {
      const unsigned char c = byte(i + good);
      const unsigned char lo = good == 1 ? low : 0x80;
      const unsigned char hi = good == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++good;
    }
    if (good == length) {
      out.append(text.substr(i, length));
    } else {
      out += kReplacement;  // the maximal invalid subpart, as one character
    }
    i += good;
  }
  return out;
}

std::string failure_reason(int errno_value) {
  switch (errno_value) {
    case ENOSPC: return "磁盘空间不足";
#ifdef EDQUOT
    case EDQUOT: return "磁盘配额已用完";
#endif
    case EFBIG: return "文件大小超过系统限制";
    case EACCES:
    case EPERM: return "没有写入权限";
    case EROFS: return "文件系统为只读";
    case ENOENT: return "文件夹不存在";
    case ENOTDIR: return "路径中有一部分不是文件夹";
    case EISDIR: return "目标是一个文件夹";
    case ENAMETOOLONG: return "文件名过长";
    case EEXIST: return "同名文件已存在";
    case EBUSY: return "文件正被占用";
    case EMFILE:
    case ENFILE: return "打开的文件过多";
    case ENOMEM: return "内存不足";
    case EPIPE: return "接收输出的管道已关闭";
    case EIO: return "输入输出错误";
    case ELOOP: return "符号链接层数过多";
    case EXDEV: return "不能跨文件系统替换";
    default: return "系统错误 " + std::to_string(errno_value);
  }
}

std::string failure_reason(const std::error_code& error) {
  // The portable condition: on Windows the system category holds Win32 codes.
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() == std::generic_category()) return failure_reason(condition.value());
  return "系统错误 " + std::to_string(error.value());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Stepping over the inserted text lets the loop end even when `to` contains `from`: "a" to
    // "aa" turns "aa" into "aaaa".
    at += to.size();
  }
}

}  // namespace korvel::util
