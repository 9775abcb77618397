#pragma once
// One scan off the GUI thread: discovery, then the scan pipeline, reported back
// only through the four signals (queued to the GUI thread). Created without a
// parent, one per scan; it touches no widget. The work itself is ScanRunner's;
// this class gives it a thread and turns its callbacks into signals.
//
// Lifetime: the window must not destroy a worker whose thread runs. To stop a
// scan early (the window closes), call requestInterruption(): the next
// progress report ends the scan with failed(); then wait().
#include <QStringList>
#include <QThread>

#include <memory>

#include "korvel/app/scan_runner.hpp"
#include "korvel/app/task_lists.hpp"

namespace korvel::app {

class ScanWorker : public QThread {
  Q_OBJECT

 public:
  ScanWorker(QStringList paths, double threshold, QString mode, bool high_precision, bool internal, bool cross,
             std::shared_ptr<ScanBackend> backend = std::make_shared<ScanBackend>());

  // The progress callback of the pipeline: passes a report on when its phase
  // changed, when done == total, or 0.15 s after the last report passed on.
  // Throws ScanCancelled once an interruption was requested.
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
  std::shared_ptr<ScanBackend> backend_;
  std::unique_ptr<ScanRunner> runner_;
};

}  // namespace korvel::app
