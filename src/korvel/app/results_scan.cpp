// Scan start, progress, failure and the publication of a finished scan.
#include <QCloseEvent>

#include "korvel/app/main_window.hpp"
#include "korvel/app/results_model.hpp"
#include "korvel/app/results_page.hpp"
#include "korvel/app/scan_page.hpp"
#include "korvel/app/scan_worker.hpp"
#include "korvel/app/slot_guard.hpp"

namespace korvel::app {

void MainWindow::start_scan() {
  if (paths.isEmpty()) {
    prompts->information(this, QStringLiteral("需要输入"), QStringLiteral("请先选择或拖入 PDF、DOCX、图片或文件夹。"));
    return;
  }
  const ScanOptions choices = scan_page_->choices();
  // The slider keeps the threshold in range: no scope is the one refusal here.
  if (choices.check() == ScanOptions::Problem::kNoScope) {
    prompts->information(this, QStringLiteral("需要检测范围"),
                         QStringLiteral("请至少勾选“单张图片内部查重”或“图片/文章之间交叉查重”。"));
    return;
  }
  // One scan at a time: a call while one runs (the button is disabled then)
  // starts nothing. A worker that has reported its end but whose thread is
  // still returning is waited for, so no two threads ever overlap.
  if (task_session.scan_running()) return;
  if (worker && worker->isRunning()) worker->wait();

  scan_page_->set_scanning(true);
  set_status(QStringLiteral("正在准备本地任务……"));

  auto* next = new ScanWorker(QStringList(paths), choices, scan_backend);
  worker = next;
  const TaskSession::Ticket ticket = task_session.begin_scan();
  connect(next, &ScanWorker::stage, scan_page_, &ScanPage::set_status);
  connect(next, &ScanWorker::progress, this, &MainWindow::update_scan_progress);
  connect(next, &ScanWorker::completed, this, [this, ticket](ItemList found, MatchList relations, SkippedList left) {
    task_session.end_scan(ticket);
    if (!task_session.owns(ticket)) {
      // The session was cleared while this scan ran: its results belong to
      // inputs that are gone.
      end_scan_controls();
      set_status(QStringLiteral("会话已在任务进行中清除，本次任务的结果已丢弃。"));
      return;
    }
    scan_finished(std::move(found), std::move(relations), std::move(left));
  });
  connect(next, &ScanWorker::failed, this, [this, ticket](const QString& message) {
    task_session.end_scan(ticket);
    scan_failed(message);
  });
  // Released on the GUI thread once its thread has ended, never before.
  connect(next, &QThread::finished, next, &QObject::deleteLater);
  next->start();
}

void MainWindow::update_scan_progress(const QString& phase, qint64 done, qint64 total) {
  scan_page_->show_progress(results::progress_view(phase, done, total));
}

void MainWindow::scan_failed(const QString& message) {
  // One line in the status; the box has the whole message (it may list the
  // inputs that could not be read).
  set_status(QStringLiteral("任务失败：") + message.section(QLatin1Char('\n'), 0, 0));
  scan_page_->set_scanning(false);
  prompts->warning(this, QStringLiteral("无法完成检测"), message);
}

void MainWindow::end_scan_controls() { scan_page_->set_scanning(false); }

void MainWindow::scan_finished(ItemList new_items, MatchList new_matches, SkippedList skipped) {
  const std::optional<QString> failure = failure_of([&] {
    items = std::move(new_items);
    matches = std::move(new_matches);
    skipped_inputs = skipped ? std::move(skipped) : empty_skipped();
    const results::TaskCounts counts = results_page_->publish(items, matches);
    results_page_->show_skipped(*skipped_inputs);
    set_status(results::finished_status_text(counts));
    last_reports.reset();
    results_page_->reset_filter();
    results_page_->enable_reports(true);
    end_scan_controls();
    show_page(1);
    results_page_->select_first();
  });
  if (!failure) return;
  // Whatever failed, the window must be able to start the next scan.
  end_scan_controls();
  set_status(QStringLiteral("结果整理失败：") + *failure);
  prompts->warning(this, QStringLiteral("无法完成检测"), *failure);
}

void MainWindow::stop_worker() {
  if (!worker) return;
  worker->request_stop();
  worker->wait();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The scan stops at its next stop check; the destructor waits for it.
  if (worker && worker->isRunning()) worker->request_stop();
  QMainWindow::closeEvent(event);
}

}  // namespace korvel::app
