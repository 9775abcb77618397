#pragma once
// The one JSON writer of the system. Values are built as nlohmann::ordered_json,
// which keeps keys in insertion (record) order and integers apart from reals.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace korvel::util {

using Json = nlohmann::ordered_json;

enum class JsonLayout {
  // Two spaces per level, one element per line, "," after elements, ": " after keys.
  Indented,
  // One line: ", " between elements and members, ": " after keys.
  OneLine,
};

// Writes `value` with these rules in both layouts: non-ASCII characters as they
// are, every invalid UTF-8 sequence of a string or key as U+FFFD (so the text
// is valid UTF-8 whatever the data holds); only '"', '\\' and control
// characters escaped; integers without a point; reals in the shortest form that reads back to the same double, whole-valued
// reals keeping ".0", exponent notation below 1e-4 and from 1e16 ("1e-05",
// "1e+16"); non-finite reals as the bare tokens NaN, Infinity and -Infinity;
// empty arrays and objects as [] and {}.
std::string write_json(const Json& value, JsonLayout layout);

// A JSON array written element by element: the text handed to `sink` is, piece
// by piece, exactly what write_json gives for the whole array, so a long list
// is never held as one value or one string. Call finish() once at the end.
class JsonArrayStream {
 public:
  JsonArrayStream(JsonLayout layout, std::function<void(std::string_view)> sink);
  void add(const Json& element);
  void finish();

 private:
  JsonLayout layout_;
  std::function<void(std::string_view)> sink_;
  bool empty_ = true;
};

// The text of one real number under the rules above.
std::string json_real_text(double value);

}  // namespace korvel::util
