// Until the results views are built, the window has an empty results page and
// no scan start. This file holds exactly the members the rest of the window
// calls and says so where the user can see it; the results views replace the
// whole file (results_*.cpp, scan_worker.cpp, image_preview.cpp).
#include <QLabel>

#include "korvel/app/main_window.hpp"

namespace korvel::app {

QWidget* MainWindow::_results_page() { return new QWidget; }

// No results widgets exist yet, so there is no detail view to redraw, no
// preview to clear and no overview to rebuild.
void MainWindow::_show_details() {}
void MainWindow::_clear_previews(const QString&) {}
void MainWindow::refresh_overview() {}

void MainWindow::start_scan() { status->setText(QStringLiteral("本版本尚未接入检测引擎，暂不能开始任务。")); }

}  // namespace korvel::app
