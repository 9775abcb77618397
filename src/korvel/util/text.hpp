#pragma once
// Text repairs and texts for the user that several layers share.
#include <string>
#include <string_view>
#include <system_error>

namespace korvel::util {

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart, as Unicode recommends); valid text comes back
// unchanged. File names on POSIX are bytes, so any text taken from a path
// passes through here before it reaches a document or a JSON string.
std::string valid_utf8(std::string_view text);

// Replaces every occurrence of `from` (not empty) in `text` by `to`, left to
// right; a replacement is never searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Why an operation of the file system failed, in the program's Chinese
// ("磁盘空间不足", "没有写入权限", ...); codes without a wording of their own
// read "系统错误 N". Accepts errno values and std::error_code of the generic or
// system category.
std::string failure_reason(int errno_value);
std::string failure_reason(const std::error_code& error);

}  // namespace korvel::util
