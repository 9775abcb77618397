// Scan start, progress, failure and the publication of a finished scan.
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>

#include "korvel/app/image_preview.hpp"
#include "korvel/app/main_window.hpp"
#include "korvel/app/results_model.hpp"
#include "korvel/app/scan_worker.hpp"
#include "korvel/app/slot_guard.hpp"

namespace korvel::app {

void MainWindow::start_scan() {
  if (paths.isEmpty()) {
    prompts->information(this, QStringLiteral("需要输入"), QStringLiteral("请先选择或拖入 PDF、DOCX、图片或文件夹。"));
    return;
  }
  if (!internal_check->isChecked() && !cross_check->isChecked()) {
    prompts->information(this, QStringLiteral("需要检测范围"),
                         QStringLiteral("请至少勾选“单张图片内部查重”或“图片/文章之间交叉查重”。"));
    return;
  }
  // One scan at a time: a call while one runs (the button is disabled then)
  // starts nothing. A worker that has reported its end but whose thread is
  // still returning is waited for, so no two threads ever overlap.
  if (task_session.scan_running()) return;
  if (worker && worker->isRunning()) worker->wait();

  const double fraction = double(threshold->value()) / 100.0;
  scan_button->setEnabled(false);
  progress->setVisible(true);
  progress->setRange(0, 0);
  status->setText(QStringLiteral("正在准备本地任务……"));

  auto* next = new ScanWorker(QStringList(paths), fraction, _safe_preview_mode(mode->currentData()),
                              precision->isChecked(), internal_check->isChecked(), cross_check->isChecked(),
                              scan_backend);
  worker = next;
  const TaskSession::Ticket ticket = task_session.begin_scan();
  connect(next, &ScanWorker::stage, status, &QLabel::setText);
  connect(next, &ScanWorker::progress, this, &MainWindow::update_scan_progress);
  connect(next, &ScanWorker::completed, this, [this, ticket](ItemList found, MatchList relations) {
    task_session.end_scan(ticket);
    if (!task_session.owns(ticket)) {
      // The session was cleared while this scan ran: its results belong to
      // inputs that are gone.
      _end_scan_controls();
      status->setText(QStringLiteral("会话已在任务进行中清除，本次任务的结果已丢弃。"));
      return;
    }
    scan_finished(std::move(found), std::move(relations));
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
  progress->setVisible(true);
  const results::ProgressView view = results::progress_view(phase, done, total);
  if (view.busy) {
    progress->setRange(0, 0);
    progress->setFormat(QStringLiteral("处理中"));
  } else {
    progress->setRange(0, 100);
    progress->setValue(view.percent);
    progress->setFormat(QStringLiteral("当前阶段 %p%"));
  }
  status->setText(view.status);
}

void MainWindow::scan_failed(const QString& message) {
  status->setText(QStringLiteral("任务失败：") + message);
  scan_button->setEnabled(true);
  progress->hide();
  prompts->warning(this, QStringLiteral("无法完成检测"), message);
}

void MainWindow::_end_scan_controls() {
  scan_button->setEnabled(true);
  progress->hide();
}

void MainWindow::scan_finished(ItemList new_items, MatchList new_matches) {
  const std::optional<QString> failure = failure_of([&] {
    items = std::move(new_items);
    matches = std::move(new_matches);
    const std::vector<MatchPtr>& list = *matches;
    table->setRowCount(int(list.size()));
    for (std::size_t row = 0; row < list.size(); ++row) {
      const Match& match = *list[row];
      const auto cells = results::row_cells(int(row), match, _image_name(match.a), _image_name(match.b));
      for (int column = 0; column < 6; ++column) table->setItem(int(row), column, new QTableWidgetItem(cells[column]));
      // The descriptions may be elided in their cells: the tooltip holds them whole.
      for (const int column : {1, 2}) table->item(int(row), column)->setToolTip(results::plain_tooltip(cells[column]));
    }
    refresh_overview();
    const results::TaskCounts counts = results::task_counts(list);
    result_summary->setText(results::result_summary_text(std::int64_t(items->size()), list.size(), counts));
    risk_summary->setText(results::risk_summary_text(counts));
    status->setText(results::finished_status_text(counts));
    last_reports.reset();
    result_filter->setCurrentIndex(0);
    apply_result_filter();
    for (QPushButton* button : {export_button, open_html_button, open_pdf_button}) button->setEnabled(true);
    _end_scan_controls();
    _show_page(1);
    if (!list.empty()) {
      // Row 0 only when the filter shows it; otherwise the filter's choice
      // (the first visible row) stays, so no hidden row is ever current.
      if (!table->isRowHidden(0)) table->selectRow(0);
    } else {
      preview_a->clear_image(QStringLiteral("本次任务没有可靠候选"));
      preview_b->clear_image(QStringLiteral("可降低门槛或使用局部复用深度搜索重试"));
      location_preview->clear_image(QStringLiteral("没有可定位区域"));
      evidence->setText(QStringLiteral("没有候选通过几何门控。系统不会为了凑数输出低可信结果。"));
      _show_details();
    }
  });
  if (!failure) return;
  // Whatever failed, the window must be able to start the next scan.
  _end_scan_controls();
  status->setText(QStringLiteral("结果整理失败：") + *failure);
  prompts->warning(this, QStringLiteral("无法完成检测"), *failure);
}

void MainWindow::_stop_worker() {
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
