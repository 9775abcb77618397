// The preference store and its typed readers. Values come back from a store
// in whatever form it keeps them: the same type within one run, but text after
// a restart (INI and .conf files), so every reader accepts both forms and
// never fails on stored data.
#include <QDir>
#include <QSet>
#include <QStandardPaths>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "korvel/app/main_window.hpp"
#include "korvel/app/platform.hpp"
#include "korvel/app/scan_page.hpp"

namespace korvel::app {

namespace {

// Writes a value and flushes it, because setValue() alone only changes memory and a read-only
// store shows its error at sync(). QSettings keeps its first error, so a store that failed earlier
// fails here too. On success the probe value stays behind, and open_store() removes it.
bool passes_probe(QSettings& store) {
  store.setValue(QString::fromLatin1(main_window::kProbeKey), QStringLiteral("1"));
  store.sync();
  return store.status() == QSettings::NoError;
}

std::filesystem::path to_path(const QString& text) { return std::filesystem::path(text.toStdU16String()); }
QString to_text(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

// A whole decimal number with optional sign and surrounding white space;
// saturates beyond 64 bits (the caller clamps anyway).
std::optional<std::int64_t> parse_whole(const QString& raw) {
  // Trimming comes first, so " 72 " reads as 72. Signs are accepted only in front of the digits,
  // and "72.5" or "7 2" yields no number at all rather than a partial one.
  const QString text = raw.trimmed();
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Empty text and a lone sign end here: without a digit there is no number, and _saved_int() then
  // uses its default.
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  // Keeps the next step inside 64 bits: the largest value still multiplied is 922337203685477578,
  // and ten times that plus 9 is below the maximum.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 10 - 1;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    // Past the limit, further digits are still checked but no longer added. The value stops
    // growing while far outside the int range, so the clamp gives the same bound as the true
    // number would.
    if (value < kLimit) value = value * 10 + (c - u'0');
  }
  return negative ? -value : value;
}

}  // namespace

namespace main_window {

QStringList store_candidates() {
  // The order is the preference, as open_store() takes the first folder that works. An entry may
  // be empty, which open_store() skips.
  return {platform::local_app_data(), QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation),
          platform::executable_folder()};
}

// Takes ownership of `native`, which must not be null, and hands back a usable object in each
// case: the native store if it can be written, else an INI file in the first working candidate
// folder, else the native store again, marked unwritable.
PreviewSettingsState open_store(std::unique_ptr<QSettings> native, const QStringList& candidates) {
  if (passes_probe(*native)) {
    native->remove(QString::fromLatin1(kProbeKey));
    native->sync();
    return {std::move(native), true, QString()};
  }
  QSet<QString> tried;
  for (const QString& candidate : candidates) {
    // "." would resolve to the directory the process was started in, so settings would move with
    // the way of launching.
    if (candidate.isEmpty() || candidate == QStringLiteral(".")) continue;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(to_path(candidate), ec);
    if (ec) continue;
    // Resolves links in the part of the path that exists and accepts a missing rest, so a folder
    // not created yet still qualifies and two spellings of one folder give the same key.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) continue;
    const QString key = to_text(resolved);
    // A folder that already failed is not probed twice.
    if (tried.contains(key)) continue;
    tried.insert(key);
    const std::filesystem::path folder = resolved / "KorvelPreviewSettings";
    // An existing folder is no error here. The error_code overloads turn a failure into the next
    // candidate instead of an exception.
    std::filesystem::create_directories(folder, ec);
    if (ec) continue;
    auto ini = std::make_unique<QSettings>(to_text(folder / "accuracy-preview-1.1.ini"), QSettings::IniFormat);
    if (passes_probe(*ini)) {
      ini->remove(QString::fromLatin1(kProbeKey));
      ini->sync();
      return {std::move(ini), true, QString()};
    }
  }
  // Reading can still work on this store, so the window keeps it and shows the error text.
  return {std::move(native), false, QString::fromUtf8(kStorageError)};
}

}  // namespace main_window

std::unique_ptr<QSettings> MainWindow::_open_preview_settings() { return _open_preview_settings_with_state().settings; }

PreviewSettingsState MainWindow::_open_preview_settings_with_state() {
  auto native = std::make_unique<QSettings>(QString::fromLatin1(PREVIEW_SETTINGS_ORGANIZATION),
                                            QString::fromLatin1(PREVIEW_SETTINGS_APPLICATION));
  return main_window::open_store(std::move(native), main_window::store_candidates());
}

QString MainWindow::_safe_preview_mode(const QVariant& value) {
  // Only a text can name a mode; every empty or foreign value means "accuracy".
  if (value.typeId() == QMetaType::QString) {
    const std::optional<wording::Mode> mode = wording::mode_of(value.toString().toStdString());
    if (mode) return mode_key(*mode);
  }
  return mode_key(wording::Mode::kAccuracy);
}

QString MainWindow::_saved_preview_mode() const {
  // A missing key yields the scan's own default, which passes through the same check as a stored
  // value.
  return _safe_preview_mode(settings->value(QStringLiteral("mode"), strategy_key(ScanOptions{}.mode)));
}

bool MainWindow::_saved_bool(const QString& key, bool default_value) const {
  // Text is compared after trimming and lowering, so " Yes " is true. Empty text is false even
  // where the default is true, and unknown text gives the default. So does a stored number: the
  // integer 1 is not accepted, the text "1" is.
  const QVariant value = settings->value(key, default_value);
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (value.typeId() != QMetaType::QString) return default_value;
  const QString text = value.toString().trimmed().toLower();
  if (text == u"yes" || text == u"true" || text == u"1" || text == u"on") return true;
  if (text.isEmpty() || text == u"off" || text == u"no" || text == u"0" || text == u"false") return false;
  return default_value;
}

int MainWindow::_saved_int(const QString& key, int default_value, int minimum, int maximum) const {
  // Each accepted type is first brought to a 64-bit number, and only then clamped. `number` stays
  // empty for whatever can't be read as one.
  const QVariant value = settings->value(key, default_value);
  std::optional<std::int64_t> number;
  switch (value.typeId()) {
    case QMetaType::Bool:
      number = value.toBool() ? 1 : 0;
      break;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
      number = value.toLongLong();
      break;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: {
      const qulonglong u = value.toULongLong();
      // Converted directly, a larger unsigned value would turn negative and be clamped to the
      // minimum instead of the maximum.
      number = u > qulonglong(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                        : std::int64_t(u);
      break;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = value.toDouble();
      // NaN and infinity leave `number` empty and so give the default. The bounds below are needed
      // because converting a double outside the 64-bit range is undefined.
      if (std::isfinite(d)) {
        // Truncation toward zero; far beyond the int range the clamp decides.
        number = d >= 9.0e18 ? std::numeric_limits<std::int64_t>::max()
                 : d <= -9.0e18 ? std::numeric_limits<std::int64_t>::min()
                                : std::int64_t(std::trunc(d));
      }
      break;
    }
    case QMetaType::QString:
      number = parse_whole(value.toString());
      break;
    default:
      break;
  }
  if (!number) return default_value;
  // With 55 to 92, a stored 120 becomes 92 and a stored 10 becomes 55. The result fits an int
  // because both bounds are ints; the default returned above is not clamped.
  return int(std::max<std::int64_t>(minimum, std::min<std::int64_t>(maximum, *number)));
}

int MainWindow::_saved_threshold() const {
  // The bounds equal the range of both threshold sliders, so a slider shows exactly the value read
  // here.
  return _saved_int(QStringLiteral("threshold"), threshold_percent(ScanOptions{}.threshold), 55, 92);
}

int MainWindow::_saved_max_results() const {
  return _saved_int(QStringLiteral("max_results"), int(ScanOptions{}.max_results), 0, 1000);
}

ScanOptions MainWindow::_saved_scan_options() const {
  // Fields not assigned below keep the defaults of ScanOptions.
  ScanOptions saved;
  saved.mode = strategy_mode(_saved_preview_mode());
  saved.threshold = threshold_fraction(_saved_threshold());
  saved.high_precision = _saved_bool(QStringLiteral("high_precision"), ScanOptions{}.high_precision);
  saved.max_results = _saved_max_results();
  return saved;
}

}  // namespace korvel::app
