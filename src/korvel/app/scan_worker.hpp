#pragma once
// One scan off the GUI thread: discovery, then the scan pipeline, reported back
// only through the four signals (queued to the GUI thread). Created without a
// parent, one per scan; it touches no widget.
//
// Declared here for the window; its behaviour lives in scan_worker.cpp.
#include <QStringList>
#include <QThread>

#include <optional>

#include "korvel/app/task_lists.hpp"

namespace korvel::app {

class ScanWorker : public QThread {
  Q_OBJECT

 public:
  ScanWorker(QStringList paths, double threshold, QString mode, bool high_precision, bool internal, bool cross);

  // The progress callback of the pipeline: passes a report on when its phase
  // changed, when done == total, or 0.15 s after the last report passed on.
  void report_progress(const QString& phase, qint64 done, qint64 total);

  QStringList paths;
  double threshold;
  QString mode;
  bool high_precision;
  bool internal;
  bool cross;

 signals:
  void completed(korvel::app::ItemList items, korvel::app::MatchList matches);
  void failed(const QString& message);
  void stage(const QString& text);
  void progress(const QString& phase, qint64 done, qint64 total);

 protected:
  void run() override;

 private:
  std::optional<QString> _last_progress_phase;
  double _last_progress_time = 0.0;
};

}  // namespace korvel::app
