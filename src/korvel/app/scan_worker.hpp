#pragma once
// One scan off the GUI thread: discovery, then the scan pipeline, reported back
// only through the four signals (queued to the GUI thread). Created without a
// parent, one per scan; it touches no widget. The work itself is ScanRunner's;
// this class gives it a thread and turns its callbacks into signals.
//
// Lifetime: the window must not destroy a worker whose thread runs. To stop a
// scan early (the window closes), call request_stop(): the scan ends at its
// next stop check (between two tasks of a stage, or inside a pair's
// verification) with failed(); then wait().
#include <QStringList>
#include <QThread>

#include <memory>
#include <stop_token>

#include "korvel/app/scan_runner.hpp"
#include "korvel/app/task_lists.hpp"

namespace korvel::app {

class ScanWorker : public QThread {
  Q_OBJECT

 public:
  ScanWorker(QStringList paths, ScanOptions options,
             std::shared_ptr<ScanBackend> backend = std::make_shared<ScanBackend>());

  // Asks the scan to stop (any thread; returns at once).
  void request_stop();

  QStringList paths;
  ScanOptions options;

 signals:
  void completed(korvel::app::ItemList items, korvel::app::MatchList matches, korvel::app::SkippedList skipped);
  void failed(const QString& message);
  void stage(const QString& text);
  void progress(const QString& phase, qint64 done, qint64 total);

 protected:
  void run() override;

 private:
  std::shared_ptr<ScanBackend> backend_;
  std::stop_source stop_;
  std::unique_ptr<ScanRunner> runner_;
};

}  // namespace korvel::app
