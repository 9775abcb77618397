#include "korvel/app/platform.hpp"

#include <QCoreApplication>
#include <QFont>
#include <QStandardPaths>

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

}  // namespace korvel::app::platform
