#pragma once
// The user folders and fonts the window relies on, with the stand-ins used
// where Windows' own are missing:
// - user_temp_folder(): the user's private temporary folder (Windows: %TEMP%
//   as Qt reports it; elsewhere Qt's per-user runtime folder, since the shared
//   /tmp would let one user's lock block every other user). Empty when there
//   is no usable folder.
// - temp_variable_folder(): the folder named by the TEMP variable, or the user's
//   temporary folder when TEMP is unset or empty.
// - local_app_data(): the LOCALAPPDATA variable, or (off Windows, where it is
//   normally unset) the user's data folder; empty when neither exists.
// - install_ui_fonts(): maps the style sheets' font family to an installed
//   Chinese font where the Windows font is absent.
// - install_qt_translations(folder): Qt's own Chinese texts (file dialogs,
//   message box buttons) from `folder`, by default Qt's translations folder
//   (on Debian the package qt6-translations-l10n), installed on the
//   application. Returns the translator, owned by the application; null, with
//   Qt's English kept and nothing said, when they are not there.
// GUI thread; needs a Qt application object for the folder queries.
#include <QString>

class QTranslator;

namespace korvel::app::platform {

QString user_temp_folder();
QString temp_variable_folder();
QString local_app_data();
QString executable_folder();
void install_ui_fonts();
QTranslator* install_qt_translations(const QString& folder = {});

}  // namespace korvel::app::platform
