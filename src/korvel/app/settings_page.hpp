#pragma once
// The settings page: the stored preferences with the save and reset actions,
// and the local-data card with the clearing of the session. It shows the
// choices it is given and asks for every action through its signals; the
// window saves and applies them. GUI thread only.
#include <QString>
#include <QWidget>

#include "korvel/app/scan_page.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;
class QSpinBox;

namespace korvel::app {

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  // The six stored preferences: the theme, the privacy switch and, in `scan`,
  // the strategy (mode accuracy or balanced), the threshold (whole percent,
  // 55..92), high precision and max_results (0..1000, stored and carried
  // along, never shown). The scopes of `scan` are not stored.
  struct Preferences {
    bool dark = false;
    ScanOptions scan;
    bool privacy = true;
  };

  // `status` is the first text of the status line.
  SettingsPage(const Preferences& saved, const QString& status, QWidget* parent = nullptr);

  // The preferences as the controls stand.
  Preferences chosen() const;
  // Puts `preferences` into the controls (a strategy without an entry selects
  // the first; numbers are limited to their ranges).
  void choose(const Preferences& preferences);
  // Only the theme box (the sidebar's switch).
  void choose_theme(bool dark);
  QString threshold_text() const;

  void set_status(const QString& text);
  QString status() const;

 signals:
  void apply_requested();
  void reset_requested();
  void clear_session_requested();

 private:
  QLabel* status_ = nullptr;
  QComboBox* mode_ = nullptr;
  QComboBox* theme_ = nullptr;
  QSlider* threshold_ = nullptr;
  QLabel* threshold_label_ = nullptr;
  QSpinBox* max_results_ = nullptr;
  QCheckBox* precision_ = nullptr;
  QCheckBox* privacy_ = nullptr;
};

}  // namespace korvel::app
