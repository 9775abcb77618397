// The whole road through the window with the real scan pipeline on generated
// figures: add a folder, scan, read rows R001..., the evidence views, export
// the reports and compare their numbers with the table. On an X server (ctest
// app_results_xvfb) the window is photographed at each step into the folder
// named by KORVEL_SCREENSHOT_DIR; elsewhere the pictures go to the test's
// temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/support/app_fixture.hpp"
#include "app/support/settled_grab.hpp"
#include "app/support/results_fixture.hpp"
#include "korvel/app/image_preview.hpp"
#include "korvel/app/main_window.hpp"
#include "korvel/app/report_actions.hpp"
#include "korvel/app/results_page.hpp"
#include "korvel/app/results_table.hpp"
#include "korvel/app/scan_page.hpp"
#include "korvel/app/scan_worker.hpp"
#include "korvel/matching/session_caches.hpp"
#include "support/scenes.hpp"

namespace {

using namespace korvel;
using namespace korvel::testing::app;
namespace fs = std::filesystem;
using Picture = app::ResultsPage::Picture;

class RealScan : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    make_window();
    root = fspath(files.path());
    shots = qEnvironmentVariable("KORVEL_SCREENSHOT_DIR", qpath(root / "shots"));
    QDir().mkpath(shots);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  // A figure whose fourth panel repeats its first, and a picture with one block
  // copied inside it.
  fs::path figures() {
    const fs::path folder = root / "figures";
    write_png(folder / "figure-1.png", korvel::testing::make_multipanel_figure(7, true).rgb);
    write_png(folder / "blots.png", korvel::testing::make_block_copy(3, 60, {40, 40}, {260, 170}));
    write_file(folder / "notes.txt", "not an image");
    return folder;
  }

  void shoot(const QString& name) {
    EXPECT_TRUE(wait_for_pictures(*window));  // no placeholder in the pictures
    QApplication::processEvents();
    const QImage image = settled_grab([&] {
      if (QGuiApplication::platformName() == QStringLiteral("xcb"))
        return window->screen()->grabWindow(window->winId()).toImage();
      return window->grab().toImage();
    });
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QDir(shots).filePath(name)));
  }

  fs::path root;
  QString shots;
};

TEST_F(RealScan, ScanBrowseAndExportAGeneratedFolder) {
  window->add_paths({qpath(figures())});
  shoot(QStringLiteral("results-1-inputs.png"));
  QPushButton* start = button_named(&window->scan_page(), QStringLiteral("开始本地查重"));
  ASSERT_NE(start, nullptr);
  start->click();
  EXPECT_FALSE(window->scan_page().scan_enabled());
  // The main action greyed out while the scan runs.
  start->repaint();
  const QImage scanning = start->grab().toImage();
  EXPECT_TRUE(scanning.save(QDir(shots).filePath(QStringLiteral("results-1-scan-button-busy.png"))));
  ASSERT_TRUE(wait_for_scan_end(*window, 120000));
  ASSERT_TRUE(wait_for_pictures(*window));
  ASSERT_TRUE(prompts->boxes.empty()) << prompts->boxes[0].text.toStdString();
  EXPECT_TRUE(window->scan_page().status().startsWith(QStringLiteral("任务完成：复制候选 "))) << window->scan_page().status().toStdString();
  EXPECT_EQ(window->current_page(), 1);
  const int rows = window->results_page().table().rowCount();
  ASSERT_GE(rows, 1);
  for (int row = 0; row < rows; ++row) {
    EXPECT_EQ(window->results_page().table().cell(row, 0), QStringLiteral("R%1").arg(row + 1, 3, 10, QLatin1Char('0')));
    EXPECT_TRUE(window->results_page().table().cell(row, 1).startsWith(QStringLiteral("图00")));
  }
  EXPECT_EQ(window->results_page().current_row(), 0);
  EXPECT_FALSE(window->results_page().picture(Picture::a).source().isNull());
  EXPECT_FALSE(window->results_page().picture(Picture::b).source().isNull());
  EXPECT_FALSE(window->results_page().picture(Picture::location).source().isNull());
  EXPECT_FALSE(window->results_page().picture(Picture::detail).source().isNull());
  EXPECT_FALSE(window->results_page().picture(Picture::overview).source().isNull());
  EXPECT_TRUE(window->results_page().evidence_text().startsWith(QStringLiteral("候选 1 · ")));
  shoot(QStringLiteral("results-2-location.png"));
  // The smallest window: the same table columns and card, nothing sideways.
  const QSize normal = window->size();
  window->resize(1024, 700);
  shoot(QStringLiteral("results-2-location-small.png"));
  window->resize(normal);
  window->results_page().show_evidence_tab(1);
  shoot(QStringLiteral("results-3-overview.png"));
  window->results_page().show_evidence_tab(2);
  shoot(QStringLiteral("results-4-detail.png"));
  window->results_page().show_evidence_tab(0);

  // Export: HTML and JSON always; the PDF once the PDF writer is part of the build.
  prompts->on_dialog = [&](QDialog& dialog) {
    dynamic_cast<QFileDialog&>(dialog).selectFile(qpath(root / "out" / "study.html"));
    return int(QDialog::Accepted);
  };
  fs::create_directories(root / "out");
  button_named(&window->results_page(), QStringLiteral("生成报告"))->click();
  EXPECT_TRUE(fs::is_regular_file(root / "out" / "study.html"));
  std::ifstream sidecar(root / "out" / "study.json");
  ASSERT_TRUE(sidecar.good());
  const nlohmann::json json = nlohmann::json::parse(sidecar);
  EXPECT_EQ(json["client_version"], "1.6.7");
  EXPECT_EQ(json["total_images"].get<std::int64_t>(), std::int64_t(window->items->size()));
  ASSERT_EQ(json["matches"].size(), std::size_t(rows));
  for (int row = 0; row < rows; ++row) {
    const auto& m = json["matches"][std::size_t(row)];
    EXPECT_EQ(QString::fromStdString(m["relation_id"]), window->results_page().table().cell(row, 0));
    EXPECT_TRUE(window->results_page().table().cell(row, 1).startsWith(QString::fromStdString(m["image_a"]) + QStringLiteral(" · ")));
    EXPECT_TRUE(window->results_page().table().cell(row, 2).startsWith(QString::fromStdString(m["image_b"]) + QStringLiteral(" · ")));
    EXPECT_EQ(QString::fromStdString(m["risk"]), window->results_page().table().cell(row, 3));
    if (m["evidence"]["verification_method"] != "field-review") {
      EXPECT_EQ(QString::number(m["score"].get<double>() * 100.0, 'f', 1) + QStringLiteral("%"),
                window->results_page().table().cell(row, 4));
    }
  }
  if (fs::is_regular_file(root / "out" / "study.pdf")) {
    ASSERT_NE(window->last_reports, nullptr);
    EXPECT_EQ(prompts->boxes.back().title, QStringLiteral("导出完成"));
    int pages = 0;
    prompts->on_dialog = [&](QDialog& dialog) {
      pages = int(dialog.findChild<QTextBrowser*>()->document()->toHtml().count(QStringLiteral("<img")));
      return int(QDialog::Accepted);
    };
    button_named(&window->results_page(), QStringLiteral("PDF 报告 ▾"))->click();
    EXPECT_GE(pages, 1);
  } else {
    // This build writes no PDF yet: the export says so instead of claiming success.
    EXPECT_EQ(window->last_reports, nullptr);
    EXPECT_EQ(prompts->boxes.back().title, QStringLiteral("导出失败"));
    EXPECT_EQ(window->scan_page().status(), QStringLiteral("报告导出失败：报告生成结束，但未找到 HTML 或 PDF 文件。"));
  }
  EXPECT_EQ(window->results_page().report_buttons().export_text, QStringLiteral("导出 HTML + PDF"));
  shoot(QStringLiteral("results-5-exported.png"));
}

// What a real scan cached (feature banks, descriptor pyramids, channel memos,
// prepared images) belongs to its engine: after the scan and the clear, no
// scan session is left holding anything derived from the pictures.
TEST_F(RealScan, ClearingTheSessionLeavesNoImageDataInAnyCache) {
  window->add_paths({qpath(figures())});
  button_named(&window->scan_page(), QStringLiteral("开始本地查重"))->click();
  ASSERT_TRUE(wait_for_scan_end(*window, 120000));
  ASSERT_GE(window->results_page().table().rowCount(), 1);
  window->clear_session_data();
  EXPECT_EQ(matching::SessionCaches::live_sessions(), 0u);
  EXPECT_EQ(matching::SessionCaches::live_entries(), 0u);
  EXPECT_TRUE(window->items->empty());
}

// Inputs that were not examined stand beside the results and in both reports;
// clearing the session leaves none of that task on screen. Photographed in
// both looks.
TEST_F(RealScan, SkippedInputsBesideTheResultsAndNothingStaleAfterTheClear) {
  const fs::path folder = figures();
  write_file(folder / "broken-1.png", std::string("\x89PNG\r\n\x1a\n", 8) + "cut short");
  write_file(folder / "broken-2.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
  write_file(folder / "readme.png", "this is a text file named like a picture");
  fs::create_directories(root / "empty-folder");
  window->add_paths({qpath(folder), qpath(root / "empty-folder")});
  window->start_scan();
  ASSERT_TRUE(wait_for_scan_end(*window, 120000));
  ASSERT_TRUE(prompts->boxes.empty()) << prompts->boxes[0].text.toStdString();
  ASSERT_EQ(window->current_page(), 1);
  ASSERT_GE(window->results_page().table().rowCount(), 1);
  const QString notice = window->results_page().skipped_notice();
  ASSERT_EQ(window->skipped_inputs->size(), 4u) << notice.toStdString();
  EXPECT_TRUE(notice.startsWith(QStringLiteral("已跳过 4 个输入（未检查）："))) << notice.toStdString();
  for (const char* name : {"broken-1.png", "broken-2.png", "readme.png", "empty-folder"})
    EXPECT_TRUE(notice.contains(QString::fromUtf8(name))) << name;
  for (const bool dark : {false, true}) {
    if (window->dark != dark) window->toggle_theme();
    shoot(QStringLiteral("skipped-1-results-%1.png").arg(dark ? u"dark" : u"light"));
  }

  // Both reports list them, with their reasons.
  prompts->on_dialog = [&](QDialog& dialog) {
    dynamic_cast<QFileDialog&>(dialog).selectFile(qpath(root / "out" / "skipped.html"));
    return int(QDialog::Accepted);
  };
  fs::create_directories(root / "out");
  window->export_report();
  ASSERT_NE(window->last_reports, nullptr) << prompts->boxes.back().text.toStdString();
  std::ifstream in(root / "out" / "skipped.html");
  const std::string html((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(html.find("未检查的输入（4 个）"), std::string::npos);
  std::vector<QByteArray> pages = app::reports::pdf_page_pngs(root / "out" / "skipped.pdf");
  EXPECT_GE(pages.size(), 1u);
  for (const auto& s : *window->skipped_inputs) {
    QString line = QString::fromStdString(skipped_input_line(s));
    EXPECT_NE(html.find(line.toHtmlEscaped().toStdString()), std::string::npos) << line.toStdString();
  }
  // Kept for looking at: the reports beside the pictures.
  for (const char* name : {"skipped.html", "skipped.pdf"}) {
    QFile::remove(QDir(shots).filePath(QString::fromUtf8(name)));
    QFile::copy(qpath(root / "out" / name), QDir(shots).filePath(QString::fromUtf8(name)));
  }

  window->clear_session_data();
  EXPECT_EQ(window->results_page().risk_summary(), QStringLiteral("高 0  ·  中 0  ·  低 0"));
  EXPECT_FALSE(window->results_page().navigation_enabled());
  EXPECT_EQ(window->results_page().skipped_notice(), QString());
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("等待导入文件"));
  for (const bool dark : {true, false}) {
    if (window->dark != dark) window->toggle_theme();
    window->show_page(1);
    shoot(QStringLiteral("skipped-2-cleared-results-%1.png").arg(dark ? u"dark" : u"light"));
    window->show_page(0);
    // One scope box unticked in the dark look, to show its box.
    window->scan_page().set_scope(true, !dark);
    shoot(QStringLiteral("skipped-3-cleared-scan-%1.png").arg(dark ? u"dark" : u"light"));
  }
}

TEST_F(RealScan, AFolderWithoutPicturesEndsInOneWarning) {
  write_file(root / "text-only" / "notes.txt", "x");
  window->add_paths({qpath(root / "text-only")});
  window->start_scan();
  ASSERT_TRUE(wait_for_scan_end(*window));
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].title, QStringLiteral("无法完成检测"));
  // The box says why, naming the folder that gave nothing; the status line
  // keeps to its first line.
  EXPECT_EQ(prompts->boxes[0].text,
            QStringLiteral("没有找到可检测图像。PDF 纯文字页、DOCX 小图标和无效媒体会自动忽略；本程序不进行文字查重。"
                           "\n\n已跳过 1 个输入（未检查）：\n") +
                qpath(root / "text-only") + QStringLiteral("：文件夹中没有支持的文件"));
  EXPECT_EQ(window->scan_page().status(),
            QStringLiteral("任务失败：没有找到可检测图像。PDF 纯文字页、DOCX 小图标和无效媒体会自动忽略；本程序不进行文字查重。"));
  EXPECT_TRUE(window->scan_page().scan_enabled());
}

TEST_F(RealScan, ClosingDuringARealScanDoesNotCrash) {
  window->add_paths({qpath(figures())});
  window->start_scan();
  // Wait for the pipeline's own reports, past discovery.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->scan_page().status().startsWith(QStringLiteral("已提取 ")) ||
                                           !window->task_session.scan_running(); },
                              60000));
  QPointer<app::ScanWorker> worker = window->worker;
  window->close();
  window.reset();
  EXPECT_TRUE(worker.isNull());
}

}  // namespace
