#pragma once
// The scan page: the input card (drop zone, input buttons, input list) and the
// choices card (strategy, threshold, high precision, scope, start button),
// with the window's progress bar and status line below. It shows what the
// window gives it and asks for every action through its signals; it keeps no
// task state of its own. GUI thread only.
#include <QString>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

#include "korvel/app/results_model.hpp"
#include "korvel/scan_options.hpp"
#include "korvel/wording.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSlider;

namespace korvel::app {

class DropZone;

// The key a strategy is listed and saved under: its mode's word.
inline QString mode_key(wording::Mode mode) {
  const std::string_view word = wording::mode_word(mode);
  return QString::fromLatin1(word.data(), qsizetype(word.size()));
}

// The strategy key of an options record's mode (a mode that is no strategy,
// such as "article", has no entry and shows as the first one).
inline QString strategy_key(wording::RequestedMode mode) {
  const std::string_view word = wording::requested_mode_word(mode);
  return QString::fromLatin1(word.data(), qsizetype(word.size()));
}

// The mode a strategy key asks for: balanced for "balanced", accuracy for any
// other key.
inline wording::RequestedMode strategy_mode(const QString& key) {
  return wording::mode_of(key.toStdString()) == wording::Mode::kBalanced ? wording::RequestedMode::kBalanced
                                                                         : wording::RequestedMode::kAccuracy;
}

// A threshold as the sliders show and the store keeps it (whole percent), and back.
inline int threshold_percent(double threshold) {
  return std::isfinite(threshold) ? int(std::lround(std::clamp(threshold, 0.0, 1.0) * 100.0)) : 0;
}
inline double threshold_fraction(int percent) { return double(percent) / 100.0; }

class ScanPage : public QWidget {
  Q_OBJECT

 public:
  // The progress bar as shown.
  struct Progress {
    bool shown = false;
    int maximum = 0;  // 0: busy indicator
    int value = 0;
    QString format;
  };

  // Built with the strategy, threshold, high-precision choice and scopes of
  // `saved` (the threshold limited to the slider's 55..92 percent).
  explicit ScanPage(const ScanOptions& saved, QWidget* parent = nullptr);

  // What the next scan is asked to do, as the controls stand: the strategy's
  // mode (accuracy or balanced), the slider's threshold, high precision and
  // the two scopes; the other fields at the record's defaults.
  ScanOptions choices() const;
  // The stored choices (strategy, threshold, high precision) of `saved`; the
  // scopes stay as they are.
  void show_saved(const ScanOptions& saved);
  // The strategy with key `mode`, or the first one when there is none.
  void set_mode(const QString& mode);
  // Limited to the slider's 55..92.
  void set_threshold(int percent);
  void set_high_precision(bool on);
  void set_scope(bool internal, bool cross);
  QString mode_help() const;
  QString threshold_text() const;

  // The input list shows `paths` in order, with the count of files and folders.
  void show_inputs(const QStringList& paths);
  QStringList listed_inputs() const;
  QStringList selected_inputs() const;
  // Selects the listed entries at `rows` (others stay as they are).
  void select_inputs(const std::vector<int>& rows);
  QString input_summary() const;

  // The status line (plain text: it carries file names and error texts).
  void set_status(const QString& text);
  QString status() const;

  // Running: the start button, the four input buttons and the drop zone greyed
  // out and the progress bar busy; idle: all back and the bar hidden.
  void set_scanning(bool running);
  bool scan_enabled() const;
  // Whether the input buttons and the drop zone take input (off while a scan runs).
  bool inputs_enabled() const;
  void show_progress(const results::ProgressView& view);
  Progress progress() const;

 signals:
  void files_requested();
  void folder_requested();
  void remove_requested();
  void clear_requested();
  void scan_requested();
  void paths_dropped(const QStringList& paths);

 private:
  void update_mode_help();

  DropZone* drop_ = nullptr;
  std::vector<QPushButton*> input_buttons_;
  QListWidget* input_list_ = nullptr;
  QLabel* input_summary_ = nullptr;
  QComboBox* mode_ = nullptr;
  QLabel* mode_help_ = nullptr;
  QLabel* threshold_label_ = nullptr;
  QSlider* threshold_ = nullptr;
  QCheckBox* precision_ = nullptr;
  QCheckBox* internal_check_ = nullptr;
  QCheckBox* cross_check_ = nullptr;
  QPushButton* scan_button_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace korvel::app
