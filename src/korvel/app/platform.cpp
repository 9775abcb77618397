/*
 * Hides the differences between Windows and other systems in folders and fonts, and loads Qt's own
 * texts. Folder lookups that read an environment variable fall back to a standard folder, except
 * LOCALAPPDATA on Windows. The executable folder and the translations need the application object
 * to exist first.
 */
#include "korvel/app/platform.hpp"

#include <QCoreApplication>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QTranslator>

namespace korvel::app::platform {

QString user_temp_folder() {
#ifdef _WIN32
  return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
#else
  // Qt checks that this folder belongs to the user and is private (0700).
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
}

QString temp_variable_folder() {
  const QString temp = qEnvironmentVariable("TEMP");
  return temp.isEmpty() ? user_temp_folder() : temp;
}

QString local_app_data() {
  const QString value = qEnvironmentVariable("LOCALAPPDATA");
#ifdef _WIN32
  // May be empty; open_store() skips an empty candidate.
  return value;
#else
  return value.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) : value;
#endif
}

QString executable_folder() { return QCoreApplication::applicationDirPath(); }

void install_ui_fonts() {
#ifndef _WIN32
  QFont::insertSubstitution(QStringLiteral("Microsoft YaHei UI"), QStringLiteral("WenQuanYi Micro Hei"));
#endif
}

QTranslator* install_qt_translations(const QString& folder) {
  const QString from = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
  // The application owns the translator, so the caller must not delete it.
  auto* translator = new QTranslator(QCoreApplication::instance());
  // Every text of the program is Chinese, whatever the system's language.
  if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"), from) ||
      !QCoreApplication::installTranslator(translator)) {
    // Deleting it also takes it off the application's children; a null result means Qt's texts
    // stay untranslated.
    delete translator;
    return nullptr;
  }
  return translator;
}

}  // namespace korvel::app::platform
