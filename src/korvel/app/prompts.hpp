#pragma once
// The window's modal prompts behind one interface, so tests can answer them:
// message boxes (always plain text, so names and error texts are never read as
// markup) and the modal run of a prepared dialog. The default implementation
// shows the real Qt boxes and dialogs. GUI thread only.
#include <QString>

class QDialog;
class QWidget;

namespace korvel::app {

class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual void information(QWidget* parent, const QString& title, const QString& text);
  virtual void warning(QWidget* parent, const QString& title, const QString& text);
  virtual void critical(QWidget* parent, const QString& title, const QString& text);
  // Runs `dialog` modally and returns its result code (QDialog::Accepted or Rejected).
  virtual int exec_dialog(QDialog& dialog);
  // A yes/no question (default answer no); true for yes.
  virtual bool question(QWidget* parent, const QString& title, const QString& text);
  // QFileDialog::getSaveFileName without its own overwrite question (the
  // caller asks, once it knows the choice is no refusal); empty when cancelled.
  virtual QString save_file_name(QWidget* parent, const QString& caption, const QString& suggested,
                                 const QString& filter);
};

}  // namespace korvel::app
