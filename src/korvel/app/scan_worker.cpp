/*
 * Wires a ScanRunner to a thread: the constructor prepares the settings, callbacks and stop token,
 * and run() executes them once the thread starts. The callbacks emit from that thread, so
 * receivers living in another one get the signals queued.
 */
#include "korvel/app/scan_worker.hpp"

#include "korvel/wording.hpp"

#include <QMetaType>

namespace korvel::app {

ScanWorker::ScanWorker(QStringList paths, ScanOptions options, std::shared_ptr<ScanBackend> backend)
    : QThread(nullptr), paths(std::move(paths)), options(options), backend_(std::move(backend)) {
  qRegisterMetaType<ItemList>("korvel::app::ItemList");
  qRegisterMetaType<MatchList>("korvel::app::MatchList");
  qRegisterMetaType<SkippedList>("korvel::app::SkippedList");
  ScanSettings settings;
  // The parameter was moved from, so the member is read. The runner keeps its own copy; later
  // changes to the public fields do not reach it.
  for (const QString& path : this->paths) settings.paths.emplace_back(path.toStdU16String());
  settings.options = this->options;
  ScanSink sink;
  sink.stage = [this](const QString& text) { emit stage(text); };
  sink.progress = [this](const QString& phase, qint64 done, qint64 total) { emit progress(phase, done, total); };
  sink.completed = [this](ItemList items, MatchList matches, SkippedList skipped) {
    emit completed(std::move(items), std::move(matches), std::move(skipped));
  };
  sink.failed = [this](const QString& message) { emit failed(message); };
  runner_ = std::make_unique<ScanRunner>(backend_, std::move(settings), std::move(sink), ProgressThrottle(),
                                         stop_.get_token());
}

// A stop request cannot be withdrawn.
void ScanWorker::request_stop() { stop_.request_stop(); }

void ScanWorker::run() { runner_->run(); }

}  // namespace korvel::app
