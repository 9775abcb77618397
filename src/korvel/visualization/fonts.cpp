/*
 * Builds a QFont from a purpose or a list of candidate files. font_for passes the candidates to
 * first_font, which registers the first file present and asks Qt for that file's family by name.
 * The path-to-family map, read and changed under one lock, spares later calls the load. With no
 * candidate on disk the result is a default QFont, and register_font_file with its application
 * check is not reached.
 */
#include "korvel/visualization/fonts.hpp"

#include <map>
#include <mutex>
#include <system_error>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QString>

#include "korvel/util/paths.hpp"

namespace korvel::visualization {

namespace {

std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}

// Font file (as given) to the family of its first face.
std::map<std::filesystem::path, std::string>& registry() {
  static std::map<std::filesystem::path, std::string> families;
  return families;
}

const std::filesystem::path kYaHei = "C:/Windows/Fonts/msyh.ttc";
const std::filesystem::path kSimHei = "C:/Windows/Fonts/simhei.ttf";
const std::filesystem::path kMicroHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

QFont sized(const std::string& family, int pixel_size) {
  QFont font(QString::fromStdString(family));
  // Qt refuses a pixel size of 0 or less, so such a request becomes 1.
  font.setPixelSize(std::max(1, pixel_size));
  return font;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw: a path that cannot be queried counts as absent and the
  // next candidate is tried.
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::vector<std::filesystem::path> font_candidates(FontUse use) {
  if (use == FontUse::Drawing) return {kYaHei, kSimHei, kMicroHei};
  return {kSimHei, kYaHei, kMicroHei};
}

std::string register_font_file(const std::filesystem::path& path) {
  if (!QGuiApplication::instance()) throw std::logic_error("fonts need a QGuiApplication");
  // Held across lookup and load, so two threads cannot both miss the path and register it twice.
  std::lock_guard<std::mutex> guard(registry_lock());
  auto found = registry().find(path);
  if (found != registry().end()) return found->second;
  const int id = QFontDatabase::addApplicationFont(QString::fromStdString(util::native_text(path)));
  const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
  // Thrown before the map is filled, so a failed load is not remembered and a later call tries
  // again.
  if (families.isEmpty()) throw FontError("cannot load font file: " + util::native_text(path));
  // A collection lists its faces in file order: the first is face 0.
  std::string family = families.front().toStdString();
  registry().emplace(path, family);
  return family;
}

std::optional<QFont> first_font(const std::vector<std::filesystem::path>& candidates, int pixel_size) {
  for (const auto& path : candidates)
    if (file_exists(path)) return sized(register_font_file(path), pixel_size);
  return std::nullopt;
}

QFont font_for(FontUse use, int pixel_size) {
  if (auto font = first_font(font_candidates(use), pixel_size)) return *font;
  QFont font;
  font.setPixelSize(std::max(1, pixel_size));
  return font;
}

QFont label_font() {
  QFont font;
  font.setPixelSize(12);
  return font;
}

void bind_font_alias(const std::string& alias, const std::string& family) {
  QFont::insertSubstitution(QString::fromStdString(alias), QString::fromStdString(family));
}

}  // namespace korvel::visualization
