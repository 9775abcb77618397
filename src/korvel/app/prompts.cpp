/*
 * Turns each prompt into one modal Qt call and hands the answer back as a plain value. The three
 * notices share one helper, while the question builds its own box because it needs two buttons and
 * a result. The boxes live on the stack, so they are gone when the call returns.
 */
#include "korvel/app/prompts.hpp"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace korvel::app {

namespace {

void show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  // Without this Qt guesses the format from the content and would render a file name such as
  // <b>x</b> as bold text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace

void Prompts::information(QWidget* parent, const QString& title, const QString& text) {
  show_box(QMessageBox::Information, parent, title, text);
}

void Prompts::warning(QWidget* parent, const QString& title, const QString& text) {
  show_box(QMessageBox::Warning, parent, title, text);
}

void Prompts::critical(QWidget* parent, const QString& title, const QString& text) {
  show_box(QMessageBox::Critical, parent, title, text);
}

int Prompts::exec_dialog(QDialog& dialog) { return dialog.exec(); }

bool Prompts::question(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::No);
  box.setTextFormat(Qt::PlainText);
  // Escape or the window's close button picks No, so true needs an explicit Yes.
  return box.exec() == QMessageBox::Yes;
}

QString Prompts::save_file_name(QWidget* parent, const QString& caption, const QString& suggested,
                                const QString& filter) {
  return QFileDialog::getSaveFileName(parent, caption, suggested, filter, nullptr, QFileDialog::DontConfirmOverwrite);
}

}  // namespace korvel::app
