/*
 * Turns a JSON value into text by a recursive walk that appends to one output string. Containers
 * call the walk again for their children one level deeper, while strings and keys go through a
 * shared escaping step and reals through a formatter that places the decimal point itself. The
 * streaming class runs the same walk for one element at a time and adds the brackets and
 * separators around it, so its pieces join up to the whole-array text. It remembers between calls
 * only whether an element has been written.
 */
#include "korvel/util/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "korvel/util/text.hpp"

namespace korvel::util {

std::string json_real_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buffer[64];
  // No precision is given, so to_chars picks the fewest digits that read back to the same double.
  // It writes no terminator, hence the string is built from result.ptr.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, result.ptr);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const std::size_t e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());

  std::string out = negative ? "-" : "";
  // The exponent is that of the first digit: 0.0001 has -4 and stays positional, while 0.00001 has
  // -5 and becomes "1e-05".
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_text;
  } else if (exponent < 0) {
    // 0.00012 arrives as digits "12" with exponent -4, so three zeros go between the point and the
    // digits.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // 1500 gives digits "15" and exponent 3, so four integer digits: two zeros are padded and ".0"
    // marks it as a real. 12.5 gives "125" and exponent 1, so the point goes after the second
    // digit.
    const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits + std::string(int_digits - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_digits) + "." + digits.substr(int_digits);
    }
  }
  return out;
}

namespace {

void write_string(const std::string& raw, std::string& out) {
  // Names taken from the file system may hold any bytes: JSON text is UTF-8.
  const std::string text = valid_utf8(raw);
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes of multi-byte characters are negative and would pass the c <
    // 0x20 test; the cast lets them through unescaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// `depth` is the level of the line the value starts on: children are indented at depth + 1 and the
// closing bracket at depth. The caller has already written any indentation before the value.
void write_value(const Json& value, JsonLayout layout, int depth, std::string& out) {
  const bool indented = layout == JsonLayout::Indented;
  const auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    // Kept apart from the signed case so that values above the int64_t maximum keep their
    // magnitude.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += json_real_text(value.get<double>()); break;
    case Json::value_t::string: write_string(value.get_ref<const std::string&>(), out); break;
    case Json::value_t::array: {
      if (value.empty()) { out += "[]"; break; }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += indented ? "," : ", ";
        first = false;
        if (indented) newline(depth + 1);
        write_value(element, layout, depth + 1, out);
      }
      if (indented) newline(depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (value.empty()) { out += "{}"; break; }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += indented ? "," : ", ";
        first = false;
        if (indented) newline(depth + 1);
        write_string(key, out);
        out += ": ";
        write_value(member, layout, depth + 1, out);
      }
      if (indented) newline(depth);
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

JsonArrayStream::JsonArrayStream(JsonLayout layout, std::function<void(std::string_view)> sink)
    : layout_(layout), sink_(std::move(sink)) {}

void JsonArrayStream::add(const Json& element) {
  const bool indented = layout_ == JsonLayout::Indented;
  // The opening bracket waits for the first element, which lets finish() write "[]" when none
  // came.
  std::string out = empty_ ? "[" : (indented ? "," : ", ");
  if (indented) out += "\n  ";
  empty_ = false;
  // Depth 1 matches the two spaces above, so nested lines align as they do inside a whole array.
  write_value(element, layout_, 1, out);
  // The sink sees a view of a local string, so it must use or copy the text before returning.
  sink_(out);
}

void JsonArrayStream::finish() { sink_(empty_ ? "[]" : (layout_ == JsonLayout::Indented ? "\n]" : "]")); }

std::string write_json(const Json& value, JsonLayout layout) {
  std::string out;
  write_value(value, layout, 0, out);
  return out;
}

}  // namespace korvel::util
