// Unit identifiers and suffixes shared by every reader.
#include "korvel/input/loader.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/util/sha256.hpp"

namespace korvel::input::loader {

std::string suffix_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // ".png" and "scan." both give an empty suffix, while "a.tar.PNG" goes on with ".PNG".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string suffix = name.substr(dot);
  // Only ASCII letters change, whatever the locale, so the bytes of other characters stay as they
  // are.
  for (char& c : suffix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return suffix;
}

std::string _id(const std::filesystem::path& path, const Discriminator& discriminator) {
  std::string text = util::native_text(util::resolve_path(path));
  text += ':';
  // The kind of discriminator is not hashed: the number 3 and the text "3" give one id, so units
  // of a file need distinct texts.
  if (const auto* s = std::get_if<std::string>(&discriminator)) text += *s;
  else if (const auto* n = std::get_if<std::int64_t>(&discriminator)) text += std::to_string(*n);
  else text += "None";
  return util::sha256_hex(text).substr(0, 20);
}

}  // namespace korvel::input::loader
