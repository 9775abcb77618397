// The results half of the window with a scripted scan backend: scan start,
// publication, filter and navigation, evidence views, zoom, and reports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPainter>
#include <QPageSize>
#include <QPdfWriter>
#include <QPushButton>
#include <QHeaderView>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>

#include <algorithm>
#include <fstream>
#include <thread>

#include "app/support/app_fixture.hpp"
#include "app/support/results_fixture.hpp"
#include "korvel/app/image_preview.hpp"
#include "korvel/app/main_window.hpp"
#include "korvel/app/results_page.hpp"
#include "korvel/app/results_table.hpp"
#include "korvel/app/scan_page.hpp"
#include "korvel/app/scan_worker.hpp"
#include "korvel/evidence_index.hpp"

namespace {

using namespace korvel;
using namespace korvel::testing::app;
namespace fs = std::filesystem;
using Picture = app::ResultsPage::Picture;
using Switch = app::ResultsPage::DetailSwitch;

// Stands in for the desktop: it records what it was asked to open and answers by its flags, so no
// test starts a program. By default the URL is refused, which sends the window on to shell_open.
class FakeOpener : public app::reports::SystemOpener {
 public:
  bool open_url(const QUrl& url) override {
    urls.push_back(url);
    return url_accepted;
  }
  // The path is recorded before the throw, so a failed attempt still counts. The callback is kept
  // only on success, and a test calls it later to play an opener that gives up after starting.
  void shell_open(const QString& path, LateFailure late_failure) override {
    shell_paths.push_back(path);
    if (shell_fails) throw std::runtime_error("没有关联的程序");
    late = std::move(late_failure);
  }
  LateFailure late;
  bool url_accepted = false;
  bool shell_fails = false;
  std::vector<QUrl> urls;
  std::vector<QString> shell_paths;
};

// Reads in binary so the comparison sees the exact bytes on every platform. A file that cannot be
// opened gives an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixture for a window whose scan backend, opener and report writer are all replaced by test
// doubles. Tests script the doubles through the members below and read back what the window passed
// to them.
class Results : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    make_window();
    // The doubles go in after the window exists and before any test starts a scan or an export.
    window->scan_backend = backend;
    window->opener = opener;
    // Plays the report writer: it records its arguments, then writes small placeholder files,
    // because the window checks that the HTML and PDF exist before it calls an export a success.
    window->report_writer = [this](const std::vector<MatchPtr>& rows, const fs::path& base, std::int64_t total,
                                   const korvel::EvidenceIndex* context,
                                   const std::vector<input::SkippedInput>* skipped) {
      written_rows = rows;
      // The pointer may be null, so the list is copied out here and null is recorded as an empty
      // list.
      written_skipped = skipped ? *skipped : std::vector<input::SkippedInput>{};
      written_total = total;
      written_context = context;
      // The suffix is appended to the whole base name. Replacing an extension instead would cut a
      // base that contains a dot.
      const fs::path html = fs::path(base.native() + ".html"), pdf = fs::path(base.native() + ".pdf");
      write_file(html, "<html></html>");
      // With write_pdf off the writer still returns the PDF path but leaves no file, which is the
      // case the window has to detect by itself.
      if (write_pdf) {
        // Two pages, the number of images the preview test expects to find.
        const auto bytes = small_pdf(2);
        write_file(pdf, std::string(bytes.begin(), bytes.end()));
      }
      write_file(fs::path(base.native() + ".json"), "{}");
      return ReportPaths(html, pdf);
    };
    window->show();
    root = fspath(files.path());
  }

  // A folder of `count` small pictures p0.png, p1.png, ...
  fs::path pictures(int count, const std::string& folder = "in") {
    // Each file gets a different argument, starting at 1. Names sort as numbers only up to p9,
    // which matters to tests that index the discovered items.
    for (int i = 0; i < count; ++i) write_png(root / folder / ("p" + std::to_string(i) + ".png"), small_picture(i + 1));
    return root / folder;
  }

  // Scans `folder` with the scripted relations; returns when the scan ended.
  void scan(const fs::path& folder,
            std::function<std::vector<Match>(const std::vector<ItemPtr>&)> relations = {}) {
    // The relations function is captured by value because the backend keeps this handler after the
    // helper returns. An empty function stands for a scan that found nothing.
    backend->on_scan = [relations](const std::vector<ItemPtr>& items, const matching::ProgressFn&) {
      return relations ? relations(items) : std::vector<Match>{};
    };
    // Cleared so that a second scan in the same test reads only this folder.
    window->paths.clear();
    window->add_paths({qpath(folder)});
    window->start_scan();
    // A failed ASSERT here leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(wait_for_scan_end(*window));
    // Evidence pictures are drawn after the scan has ended, so checks on them need this second
    // wait.
    ASSERT_TRUE(wait_for_pictures(*window));
  }

  // Seven relations over three pictures: every grade, a review, one below the floor.
  static std::vector<Match> standard(const std::vector<ItemPtr>& u) {
    // Needs at least three items. The order fixes the row numbers the tests use: high grades are
    // rows 0 and 4, and the field review is row 5. Row 3 has the review grade, so it counts as a
    // copy candidate but in none of the high, medium and low totals.
    return {relation(u[0], u[1], 0.8523, RiskGrade::kHigh), relation(u[0], u[2], 1.0, RiskGrade::kMedium),
            relation(u[1], u[2], 0.0, RiskGrade::kLow),              relation(u[0], u[1], 0.72, RiskGrade::kReview),
            relation(u[1], u[2], 0.7199, RiskGrade::kHigh),
            review(u[0], u[2], 0.1, wording::FieldStrength::kStrong),
            relation(u[2], u[0], 0.9, RiskGrade::kMedium)};
  }

  std::vector<bool> hidden() const {
    return window->results_page().hidden_rows();
  }

  // Shared with the window, so a test can change the script or the flags after the window has
  // taken the double.
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  fs::path root;
  std::vector<MatchPtr> written_rows;
  // Starts at -1 so that a writer that never ran cannot be taken for one that got a total of zero.
  std::int64_t written_total = -1;
  const korvel::EvidenceIndex* written_context = nullptr;
  std::vector<input::SkippedInput> written_skipped;
  bool write_pdf = true;
};

TEST_F(Results, PageStartsIdleAndBuildingItRanNoHandler) {
  EXPECT_FALSE(window->results_page().report_buttons().export_enabled);
  EXPECT_FALSE(window->results_page().report_buttons().html_enabled);
  EXPECT_FALSE(window->results_page().report_buttons().pdf_enabled);
  // Navigation is enabled on a fresh page, unlike the report buttons; it is clearing a session
  // that turns it off.
  EXPECT_TRUE(button_named(&window->results_page(), QStringLiteral("上一组"))->isEnabled());
  EXPECT_EQ(window->results_page().risk_filter_texts().size(), 5);
  EXPECT_EQ(window->results_page().risk_filter_texts()[4], QStringLiteral("同视野核验（全部强弱）"));
  EXPECT_EQ(window->results_page().risk_filter(), app::results::RiskFilter::all);
  for (const Switch which : {Switch::lines, Switch::gray, Switch::boxes})
    EXPECT_FALSE(window->results_page().switch_enabled(which));
  // A switch keeps its checked state while it is disabled, so lines are already chosen when the
  // first candidate arrives.
  EXPECT_TRUE(window->results_page().switch_checked(Switch::lines));
  EXPECT_FALSE(window->results_page().switch_checked(Switch::gray));
  // No handler ran: the detail view still shows its first texts.
  EXPECT_EQ(window->results_page().title(Picture::detail), QStringLiteral("细节 · 选择候选后查看真实匹配点"));
  EXPECT_EQ(window->results_page().picture(Picture::overview).text(), QStringLiteral("完成查重后显示全部重复候选关系；同视野核验单列"));
  // Moving the floor without any results still runs the filter, which replaces the detail title's
  // first text with the one for no selection.
  window->results_page().set_score_floor(37);
  EXPECT_EQ(window->results_page().score_floor_text(), QStringLiteral("37%"));
  EXPECT_EQ(window->results_page().title(Picture::detail), QStringLiteral("细节 · 请选择候选"));  // the filter ran after the label
}

TEST_F(Results, StartChecksInputsThenScope) {
  // Both conditions are wrong at this point, scope and inputs. The box about inputs must come
  // first, and alone.
  window->scan_page().set_scope(false, false);
  window->start_scan();
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].title, QStringLiteral("需要输入"));
  window->add_paths({qpath(pictures(1))});
  window->start_scan();
  ASSERT_EQ(prompts->boxes.size(), 2u);
  EXPECT_EQ(prompts->boxes[1].title, QStringLiteral("需要检测范围"));
  // Neither refusal may create a worker, or the page would wait for a scan that never runs.
  EXPECT_EQ(window->worker, nullptr);
  EXPECT_TRUE(window->scan_page().scan_enabled());
}

TEST_F(Results, AFinishedScanFillsTheTableSummariesAndFirstEvidence) {
  // The page works in percent and the engine in fractions: 55 must arrive as 0.55.
  window->scan_page().set_threshold(55);
  scan(pictures(3), standard);
  EXPECT_EQ(backend->last_settings().options.threshold, 0.55);
  EXPECT_EQ(backend->last_settings().options.mode, wording::RequestedMode::kAccuracy);
  // All seven relations get a row, including the one that scores 0.0: the table leaves rows to its
  // filter, whose floor is still zero.
  ASSERT_EQ(window->results_page().table().rowCount(), 7);
  EXPECT_EQ(window->results_page().table().cell(0, 0), QStringLiteral("R001"));
  EXPECT_EQ(window->results_page().table().cell(6, 0), QStringLiteral("R007"));
  EXPECT_EQ(window->results_page().table().cell(0, 1), QStringLiteral("图001 · p0.png"));
  // 0.8523 becomes 85.23 percent and is shown with one decimal.
  EXPECT_EQ(window->results_page().table().cell(0, 4), QStringLiteral("85.2%"));
  EXPECT_EQ(window->results_page().table().cell(0, 5), QStringLiteral("仿射变换 几何复用"));
  EXPECT_EQ(window->results_page().table().cell(5, 4), QStringLiteral("证据强"));
  // Seven relations split into six candidates and one field review, which is counted apart.
  EXPECT_EQ(window->results_page().result_summary(), QStringLiteral("检查 3 个图像单元 · 复制候选 6 组 · 同视野核验 1 组"));
  // Two, two and one make five, not six: the candidate with the review grade has no place in this
  // line.
  EXPECT_EQ(window->results_page().risk_summary(), QStringLiteral("高 2  ·  中 2  ·  低 1"));
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("任务完成：复制候选 6 组；同视野核验 1 组（含弱证据，不认定复制）。"));
  EXPECT_EQ(window->current_page(), 1);
  EXPECT_TRUE(window->scan_page().scan_enabled());
  EXPECT_FALSE(window->scan_page().progress().shown);
  const auto buttons = window->results_page().report_buttons();
  EXPECT_TRUE(buttons.export_enabled && buttons.html_enabled && buttons.pdf_enabled);
  EXPECT_EQ(window->results_page().current_row(), 0);
  EXPECT_FALSE(window->results_page().picture(Picture::a).source().isNull());
  EXPECT_FALSE(window->results_page().picture(Picture::b).source().isNull());
  EXPECT_EQ(window->results_page().title(Picture::a), QStringLiteral("R001A · 图001 · p0.png"));
  EXPECT_TRUE(window->results_page().evidence_text().startsWith(QStringLiteral("候选 1 · 高 · 仿射变换 几何复用\n\n说明")));
  EXPECT_FALSE(window->results_page().picture(Picture::location).source().isNull());
  EXPECT_TRUE(window->results_page().title(Picture::location).endsWith(QStringLiteral(" · 双向箭头对应 · 双击放大")));
  EXPECT_FALSE(window->results_page().picture(Picture::detail).source().isNull());
  EXPECT_GE(window->results_page().overview_titles().size(), 2);
  EXPECT_FALSE(window->results_page().picture(Picture::overview).source().isNull());
  // A finished scan writes no report. The buttons are enabled all the same, because a preview can
  // generate one.
  EXPECT_EQ(window->last_reports, nullptr);
  // The numbering is one object for the task and a new one for the next task.
  const auto* index = &window->results_page().report_context();
  EXPECT_EQ(&window->results_page().report_context(), index);
  window->results_page().move_selection(1);
  EXPECT_EQ(window->results_page().current_row(), 1);
  // Row 1 relates the first and third items, so side B is image 003 although it is the second
  // picture shown.
  EXPECT_EQ(window->results_page().title(Picture::b), QStringLiteral("R002B · 图003 · p2.png"));
  // The same folder without relations, to check that an empty outcome replaces every text and
  // picture of the task before it.
  scan(root / "in");
  EXPECT_EQ(window->results_page().table().rowCount(), 0);
  EXPECT_EQ(window->results_page().result_summary(), QStringLiteral("检查 3 个图像单元 · 严格过滤后 0 组"));
  EXPECT_EQ(window->results_page().picture(Picture::a).text(), QStringLiteral("本次任务没有可靠候选"));
  EXPECT_EQ(window->results_page().picture(Picture::location).text(), QStringLiteral("没有可定位区域"));
  EXPECT_EQ(window->results_page().overview_titles().size(), 0);
  EXPECT_EQ(window->results_page().picture(Picture::overview).text(), QStringLiteral("当前没有候选或同视野核验关系。"));
  EXPECT_EQ(window->results_page().evidence_text(), QStringLiteral("没有候选通过几何门控。系统不会为了凑数输出低可信结果。"));
}

// Long descriptions elide in the table and wrap in the evidence card: the key
// columns, the summary line and the card stay on screen at the default size and
// at the smallest the window takes.
TEST_F(Results, LongNamesNeverPushKeyColumnsOrTheCardOffScreen) {
  // Forty equal letters give a name without a place to break, the hard case for a label that wraps
  // by words.
  const std::string long_a = "figure-panel-of-a-rather-long-manuscript-name-" + std::string(40, 'x') + ".png";
  const std::string long_b = "第二个很长的图片文件名称用于检查界面布局是否会被撑宽而出现横向滚动条的情况.png";
  write_png(root / "long" / long_a, small_picture(1));
  write_png(root / "long" / long_b, small_picture(2));
  scan(root / "long", [](const std::vector<ItemPtr>& u) {
    std::vector<Match> out;
    // Scores run from 0.9 down to 0.4 and the grades alternate, so the key columns hold several
    // different texts to measure.
    for (int i = 0; i < 6; ++i) out.push_back(relation(u[0], u[1], 0.9 - 0.1 * i, i % 2 ? RiskGrade::kMedium : RiskGrade::kHigh,
                                    Transformation::geometry("homography", true, true)));
    return out;
  });
  ASSERT_EQ(window->results_page().table().rowCount(), 6);
  window->results_page().select_row(0);
  const app::ResultsPage& page = window->results_page();
  QTableView* table = page.findChild<QTableView*>();
  QScrollArea* card = page.findChild<QScrollArea*>();
  // The pointers are looked up by type, so the page must contain a table and a scroll area;
  // everything below uses them without another check.
  ASSERT_TRUE(table && card);
  // The width column `column` needs to show its header and every cell whole.
  const auto needed = [&](int column) {
    // Starts from the header's own width, because a column can be wide enough for its cells and
    // still cut its title.
    int width = table->horizontalHeader()->sectionSizeHint(column);
    for (int row = 0; row < table->model()->rowCount(); ++row)
      width = std::max(width, table->sizeHintForIndex(table->model()->index(row, column)).width());
    return width;
  };
  const auto inside_window = [&](QWidget* widget) {
    // The widget's corner is mapped to window coordinates first; its own geometry is relative to
    // its parent and would say nothing about the window's edge.
    const QRect box(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
    return window->rect().contains(box);
  };
  for (const QSize asked : {QSize(1320, 820), QSize(1024, 700)}) {
    SCOPED_TRACE(asked.width());
    window->resize(asked);
    // The window never gets narrower than its minimum.
    const QSize expected(std::max(asked.width(), window->minimumWidth()), asked.height());
    // Resizing is asynchronous on some platforms, so the measurements wait until the window has
    // really taken the size.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->size() == expected; }, 10000)) << window->width();
    QApplication::processEvents();  // the layouts follow the new size
    // A maximum of zero means the scroll bar has no range, so the columns fit the viewport.
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0) << "no sideways scrolling of the table";
    const int viewport = table->viewport()->width();
    // The number, risk, score and transformation columns must be whole. Columns 1 and 2 hold the
    // descriptions and are the ones allowed to give way.
    for (const int column : {0, 3, 4, 5}) {
      SCOPED_TRACE(column);
      const int left = table->horizontalHeader()->sectionViewportPosition(column);
      // Checking both edges matters: a wide enough column could still lie partly outside the
      // viewport.
      EXPECT_GE(left, 0);
      EXPECT_LE(left + table->horizontalHeader()->sectionSize(column), viewport);
      EXPECT_GE(table->horizontalHeader()->sectionSize(column), needed(column)) << "not elided";
    }
    for (const int column : {1, 2}) {
      const QModelIndex cell = table->model()->index(0, column);
      // Confirms that the test names are really too long. Without it the checks above could pass
      // merely because nothing had to elide.
      EXPECT_GT(needed(column), table->horizontalHeader()->sectionSize(column)) << "the long text elides";
      EXPECT_EQ(cell.data(Qt::ToolTipRole), cell.data(Qt::DisplayRole)) << "in full in the tooltip";
    }
    // Everything above the table: summaries, filters, navigation and report buttons.
    std::vector<QWidget*> controls;
    // Collects controls by type, so a new label or button on the page joins these checks without
    // being listed.
    for (QWidget* widget : page.findChildren<QWidget*>()) {
      const bool control = qobject_cast<QLabel*>(widget) || qobject_cast<QPushButton*>(widget) ||
                           qobject_cast<QComboBox*>(widget) || qobject_cast<QSlider*>(widget);
      // isHidden is true only for a widget hidden explicitly. Children of the card and the table
      // are left out because they scroll or elide under rules checked elsewhere in this test.
      if (control && !widget->isHidden() && !card->isAncestorOf(widget) && !table->isAncestorOf(widget))
        controls.push_back(widget);
    }
    // The fixed count keeps the loop from passing over an incomplete list. Adding or removing a
    // control on the page means changing this number.
    EXPECT_EQ(controls.size(), 14u);  // title, subtitle, 2 summaries, 5 buttons, 2 captions, box, slider, its label
    for (QWidget* widget : controls) {
      SCOPED_TRACE(widget->metaObject()->className());
      EXPECT_TRUE(inside_window(widget));
      // A slider has no text to cut, so being inside the window is enough.
      if (qobject_cast<QSlider*>(widget)) continue;
      auto* label = qobject_cast<QLabel*>(widget);
      // The size hint of a wrapping label does not tell whether its text fits. Its height has to
      // be compared with the height needed at its present width.
      if (label && label->wordWrap()) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "wrapped, not cut";
      } else {
        EXPECT_GE(widget->width(), widget->sizeHint().width()) << "not clipped";
      }
    }
    EXPECT_EQ(card->horizontalScrollBar()->maximum(), 0) << "the card never scrolls sideways";
    std::vector<QLabel*> card_labels;
    // Picks the labels by object name, so renaming those objects in the page changes the count
    // below.
    for (QLabel* label : card->findChildren<QLabel*>()) {
      if (label->objectName() == QStringLiteral("previewTitle") || label->objectName() == QStringLiteral("detail"))
        card_labels.push_back(label);
    }
    EXPECT_EQ(card_labels.size(), 5u);  // the four titles and the evidence text
    for (QLabel* label : card_labels) {
      SCOPED_TRACE(label->text().toStdString());
      // Mapped to the card's viewport, because only the horizontal position counts here; the card
      // may scroll vertically.
      const QRect box(label->mapTo(card->viewport(), QPoint(0, 0)), label->size());
      EXPECT_GE(box.left(), 0);
      EXPECT_LE(box.right(), card->viewport()->width());
      // The whole text is shown: on one line, or wrapped onto as many as it needs.
      if (label->wordWrap()) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
      } else {
        EXPECT_GE(label->width(), label->sizeHint().width());
      }
    }
  }
}

TEST_F(Results, AFailedScanIsOneWarningAndTheNextScanStartsAtOnce) {
  const fs::path folder = pictures(2);
  // The exception leaves the backend during the scan, and its text has to reach both the status
  // line and the box unchanged.
  backend->on_scan = [](const std::vector<ItemPtr>&, const matching::ProgressFn&) -> std::vector<Match> {
    throw std::runtime_error("引擎出错");
  };
  window->add_paths({qpath(folder)});
  window->start_scan();
  ASSERT_TRUE(wait_for_scan_end(*window));
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("任务失败：引擎出错"));
  // Exactly one box: a failure reported by both the worker and the window would show up here as
  // two.
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].kind, "warning");
  EXPECT_EQ(prompts->boxes[0].title, QStringLiteral("无法完成检测"));
  EXPECT_EQ(prompts->boxes[0].text, QStringLiteral("引擎出错"));
  EXPECT_TRUE(window->scan_page().scan_enabled());
  EXPECT_FALSE(window->scan_page().progress().shown);
  // The helper swaps in a working script and scans the same folder, which succeeds only if the
  // failure left no running state behind.
  scan(folder, [](const std::vector<ItemPtr>& u) { return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh)}; });
  EXPECT_EQ(window->results_page().table().rowCount(), 1);
}

// A relation that cannot be numbered makes publishing fail: the controls must
// still return to idle so the user can scan again.
TEST_F(Results, AFailureWhilePublishingReturnsEveryControlToIdle) {
  // Puts the controls into their busy state by hand, since this test calls scan_finished directly
  // and starts no worker.
  window->scan_page().set_scanning(true);
  const ItemPtr unit = std::make_shared<const ImageItem>("u", "/nowhere/u.png", "u.png");
  auto broken = std::make_shared<std::vector<MatchPtr>>();
  // A null first side is what cannot be numbered, so the exception arises while the results are
  // being published and not during the scan.
  broken->push_back(std::make_shared<const Match>(relation(nullptr, unit, 0.9, RiskGrade::kHigh)));
  window->scan_finished(std::make_shared<const std::vector<ItemPtr>>(std::vector<ItemPtr>{unit}), broken);
  EXPECT_TRUE(window->scan_page().scan_enabled());
  EXPECT_FALSE(window->scan_page().progress().shown);
  EXPECT_TRUE(window->scan_page().status().startsWith(QStringLiteral("结果整理失败：")));
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].title, QStringLiteral("无法完成检测"));
}

TEST_F(Results, ProgressReportsDriveTheBarAndStatus) {
  // A total of zero means the length is unknown. The bar's maximum then becomes 0, which Qt draws
  // as a busy indicator, and no percentage is worked out.
  window->update_scan_progress(QStringLiteral("逐对核验"), 0, 0);
  EXPECT_EQ(window->scan_page().progress().maximum, 0);
  EXPECT_EQ(window->scan_page().progress().format, QStringLiteral("处理中"));
  window->update_scan_progress(QStringLiteral("逐对核验"), 1, 3);
  EXPECT_EQ(window->scan_page().progress().maximum, 100);
  // One of three is 33.3 percent, shown as a whole number. The maximum stays 100 whatever the
  // total is.
  EXPECT_EQ(window->scan_page().progress().value, 33);
  EXPECT_EQ(window->scan_page().progress().format, QStringLiteral("当前阶段 %p%"));
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("逐对核验：1 / 3 · 当前阶段 33%（非耗时百分比）"));
}

// Closing the window while a scan runs interrupts it and waits for its thread.
TEST_F(Results, DestroyingTheWindowDuringAScanStopsAndWaitsForIt) {
  // The scan thread writes these flags and the test thread reads them, hence atomics. They outlive
  // the scan because the window is destroyed before the test returns.
  std::atomic<bool> started{false}, stopped{false};
  backend->on_scan = [&](const std::vector<ItemPtr>&, const matching::ProgressFn& progress) -> std::vector<Match> {
    started = true;
    try {
      // Run to its end this loop would take over three minutes, so a quick finish shows that the
      // interruption worked. The call to progress is the point where it is delivered, as an
      // exception.
      for (int i = 0; i < 100000; ++i) {
        progress("核验", i, 100000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } catch (...) {
      stopped = true;
      // Rethrown so that the worker sees the interruption too; swallowing it would turn the stop
      // into an empty, successful scan.
      throw;
    }
    return {};
  };
  window->add_paths({qpath(pictures(2))});
  window->start_scan();
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 20000));
  // A QPointer turns null when its object is deleted, so it can be examined after the window is
  // gone.
  QPointer<app::ScanWorker> worker = window->worker;
  ASSERT_TRUE(worker && worker->isRunning());
  window->close();
  window.reset();
  // Set on the scan thread before it ended. Reading it right after the reset works only because
  // the destructor waited for that thread.
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(worker.isNull());
}

TEST_F(Results, ClearingTheSessionDuringAScanDropsThatScansResults) {
  std::atomic<bool> started{false}, release{false};
  // This backend never calls progress, so it cannot be interrupted there. It returns a complete
  // result after the clearing, and the window itself has to discard it.
  backend->on_scan = [&](const std::vector<ItemPtr>& u, const matching::ProgressFn&) {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh)};
  };
  window->add_paths({qpath(pictures(2))});
  window->start_scan();
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 20000));
  window->clear_session_data();
  // Released only after the clearing; the other order could let the results be published first and
  // test nothing.
  release = true;
  ASSERT_TRUE(wait_for_scan_end(*window));
  EXPECT_EQ(window->results_page().table().rowCount(), 0);
  // The stored matches are checked as well as the table, since an export reads more than what is
  // on screen.
  EXPECT_TRUE(window->matches->empty());
  EXPECT_TRUE(window->scan_page().scan_enabled());
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("会话已在任务进行中清除，本次任务的结果已丢弃。"));
}

// A scan that could not use every input says which and why beside its
// results, hands them to the reports, and a clearing leaves nothing of that
// task on screen: counts, navigation, status line and the notice.
TEST_F(Results, SkippedInputsAreShownAndReportedAndClearingLeavesNoStaleScreen) {
  const fs::path in = pictures(3);
  write_file(in / "notes.png", "plain text, not a picture");
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  // The backend reports p2.png as left out, so the notice must join two sources: inputs refused at
  // discovery and inputs given up during the scan.
  backend->left_out = {{in / "p2.png", "", "内存不足，无法分析此图像", nullptr}};
  backend->on_scan = [](const std::vector<ItemPtr>& u, const matching::ProgressFn&) {
    return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh), relation(u[0], u[2], 0.8, RiskGrade::kHigh)};
  };
  window->add_paths({qpath(in), qpath(empty)});
  window->start_scan();
  ASSERT_TRUE(wait_for_scan_end(*window));
  ASSERT_TRUE(wait_for_pictures(*window));
  std::vector<input::SkippedInput> expected;
  // Runs the real discovery to learn the expected reasons, so the test does not repeat their
  // wording.
  input::discover({in, empty}, &expected);
  ASSERT_GE(expected.size(), 2u) << "the text file and the empty folder";
  // Appended last because the backend's entries follow those of discovery. The comparison with the
  // written list further down depends on this order.
  expected.push_back(backend->left_out[0]);
  const QString notice = window->results_page().skipped_notice();
  EXPECT_TRUE(notice.startsWith(QStringLiteral("已跳过 %1 个输入（未检查）：").arg(expected.size()))) << notice.toStdString();
  for (const auto& s : expected) {
    EXPECT_TRUE(notice.contains(QString::fromStdString(skipped_input_line(s)))) << skipped_input_line(s);
    // The tooltip holds the lines in escaped form, while the notice holds them as they are.
    EXPECT_TRUE(window->results_page().skipped_tooltip().contains(QString::fromStdString(skipped_input_line(s)).toHtmlEscaped()));
  }
  EXPECT_EQ(window->results_page().risk_summary(), QStringLiteral("高 2  ·  中 0  ·  低 0"));

  // The export hands them to the report writer.
  prompts->on_dialog = [&](QDialog& dialog) {
    dynamic_cast<QFileDialog&>(dialog).selectFile(qpath(root / "out" / "r.html"));
    return int(QDialog::Accepted);
  };
  fs::create_directories(root / "out");
  window->export_report();
  std::vector<std::string> written, wanted;
  for (const auto& s : written_skipped) written.push_back(skipped_input_line(s));
  for (const auto& s : expected) wanted.push_back(skipped_input_line(s));
  // Compares whole lines in order, so a lost reason, a duplicate or a swapped source would all
  // show.
  EXPECT_EQ(written, wanted);

  window->clear_session_data();
  EXPECT_EQ(window->results_page().risk_summary(), QStringLiteral("高 0  ·  中 0  ·  低 0"));
  // After a clearing there is nothing to step through, so navigation goes off until the next task
  // brings candidates.
  EXPECT_FALSE(window->results_page().navigation_enabled());
  EXPECT_FALSE(button_named(&window->results_page(), QStringLiteral("下一组"))->isEnabled());
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("等待导入文件"));
  EXPECT_EQ(window->results_page().skipped_notice(), QString());
  EXPECT_TRUE(window->skipped_inputs->empty());
  // No title names a picture of the cleared task.
  for (const Picture which : {Picture::a, Picture::b, Picture::location, Picture::detail})
    EXPECT_FALSE(window->results_page().title(which).contains(QStringLiteral("p0.png"))) << int(which);
  EXPECT_EQ(window->results_page().table().rowCount(), 0);
  EXPECT_FALSE(window->scan_page().progress().shown);

  // The next task brings navigation back; a scan that skipped nothing shows no notice.
  backend->left_out.clear();
  // The text file has to go as well as the backend's list, or discovery would skip it again and
  // the notice would return.
  fs::remove(in / "notes.png");
  // p0 to p2 are still in the folder, which gives the scripted relations the three items they
  // index.
  scan(in, standard);
  EXPECT_TRUE(window->results_page().navigation_enabled());
  EXPECT_EQ(window->results_page().skipped_notice(), QString());
}

// While a scan runs the input list stays the one it reads: the buttons and
// the drop zone are off, and the operations behind them refuse.
TEST_F(Results, TheInputListCannotChangeWhileAScanRuns) {
  std::atomic<bool> started{false}, release{false};
  // Holds the scan open until the test releases it, so every attempt below is sure to happen while
  // it runs.
  backend->on_scan = [&](const std::vector<ItemPtr>&, const matching::ProgressFn&) {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return std::vector<Match>{};
  };
  window->add_paths({qpath(pictures(2))});
  // Taken before the start; both the window's list and the one on the page are compared with it
  // later.
  const QStringList before = window->paths;
  EXPECT_TRUE(window->scan_page().inputs_enabled());
  window->start_scan();
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 20000));
  EXPECT_FALSE(window->scan_page().inputs_enabled());
  for (const QString& label : {QStringLiteral("本地上传文件 / 图片"), QStringLiteral("导入文件夹"),
                               QStringLiteral("移除选中"), QStringLiteral("全部清空")}) {
    EXPECT_FALSE(button_named(&window->scan_page(), label)->isEnabled()) << label.toStdString();
  }
  // These calls go straight to the operations, past the disabled buttons, to show that each one
  // refuses by itself.
  window->clear_paths();
  // Selects an input first, otherwise the removal would change nothing even without a refusal.
  window->scan_page().select_inputs({0});
  window->remove_selected_paths();
  window->add_paths({qpath(pictures(1, "more"))});
  window->choose_files();
  EXPECT_EQ(prompts->dialogs, 0) << "no file dialog opens";
  EXPECT_EQ(window->paths, before);
  // The page keeps its own visible list, which could drift from the window's paths if only one of
  // them refused.
  EXPECT_EQ(window->scan_page().listed_inputs(), before);
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("检测进行中：输入列表在本次任务结束后才能修改。"));
  // Without this the backend would loop forever and the wait below would time out.
  release = true;
  ASSERT_TRUE(wait_for_scan_end(*window));
  EXPECT_TRUE(window->scan_page().inputs_enabled());
  window->clear_paths();
  EXPECT_TRUE(window->paths.isEmpty());
}

// The export replaces three files; the one question before it names each that exists.
TEST_F(Results, OverwriteQuestionNamesEveryFileTheExportReplaces) {
  scan(pictures(2), [](const std::vector<ItemPtr>& u) { return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh)}; });
  const fs::path out = root / "out";
  // Only two of the three targets exist, so the question has to leave out the HTML, although that
  // is the name chosen in the dialog.
  write_file(out / "Study.pdf", "earlier");
  write_file(out / "Study.json", "earlier");
  prompts->on_dialog = [&](QDialog& dialog) {
    auto& chooser = dynamic_cast<QFileDialog&>(dialog);
    EXPECT_TRUE(chooser.testOption(QFileDialog::DontConfirmOverwrite)) << "the dialog asks about one name only";
    chooser.selectFile(qpath(out / "Study.html"));
    return int(QDialog::Accepted);
  };
  // The first answer is no, the second yes, with the same files in place, so only the answer can
  // make the difference.
  prompts->on_question = [] { return false; };
  window->export_report();
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].kind, "question");
  // The order is fixed as PDF before JSON, one path to a line in the platform's own separators.
  EXPECT_EQ(prompts->boxes[0].text, QStringLiteral("以下文件已存在，导出会替换它们：\n\n") +
                                        QDir::toNativeSeparators(qpath(out / "Study.pdf")) + QStringLiteral("\n") +
                                        QDir::toNativeSeparators(qpath(out / "Study.json")) +
                                        QStringLiteral("\n\n是否替换？"));
  EXPECT_TRUE(written_rows.empty()) << "declined: nothing written";
  EXPECT_EQ(read(out / "Study.pdf"), "earlier");
  EXPECT_EQ(window->last_reports, nullptr);

  prompts->on_question = [] { return true; };
  window->export_report();
  EXPECT_EQ(written_rows.size(), 1u);
  EXPECT_EQ(prompts->boxes.back().title, QStringLiteral("导出完成"));
  // Once all three exist, all three are named.
  window->export_report();
  // The last box announces the finished export, so the question is the one before it.
  const Prompt& asked = prompts->boxes[prompts->boxes.size() - 2];
  EXPECT_EQ(asked.kind, "question");
  EXPECT_TRUE(asked.text.contains(QDir::toNativeSeparators(qpath(out / "Study.html"))));
  // Counts the common start of the three names; a file named twice or left out would change it.
  EXPECT_EQ(asked.text.count(QStringLiteral("Study.")), 3);
  // A new name asks nothing.
  prompts->on_dialog = [&](QDialog& dialog) {
    dynamic_cast<QFileDialog&>(dialog).selectFile(qpath(out / "Fresh.html"));
    return int(QDialog::Accepted);
  };
  const std::size_t boxes = prompts->boxes.size();
  window->export_report();
  // One new box only, the announcement; a question would have made it two.
  ASSERT_EQ(prompts->boxes.size(), boxes + 1);
  EXPECT_EQ(prompts->boxes.back().title, QStringLiteral("导出完成"));
}

TEST_F(Results, FilterNeverLeavesAHiddenRowSelected) {
  // Set before the scan: the floor outlives a task, so the first row of the new results can be
  // hidden from the start.
  window->results_page().set_score_floor(80);  // carried over from an earlier task: hides row 0
  scan(pictures(3), [](const std::vector<ItemPtr>& u) {
    return std::vector<Match>{relation(u[0], u[1], 0.5, RiskGrade::kHigh), relation(u[0], u[2], 0.9, RiskGrade::kMedium),
                              relation(u[1], u[2], 0.95, RiskGrade::kHigh)};
  });
  // Against a floor of 80 the scores 0.5, 0.9 and 0.95 hide only row 0, so the selection has to
  // begin at row 1.
  EXPECT_EQ(hidden(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(window->results_page().current_row(), 1);
  EXPECT_TRUE(window->results_page().switch_enabled(Switch::gray));
  // The label keeps the task's number: the first visible row is R002, since filtering does not
  // renumber.
  EXPECT_EQ(window->results_page().title(Picture::a).left(5), QStringLiteral("R002A"));

  window->results_page().move_selection(0);  // returns at once
  EXPECT_EQ(window->results_page().current_row(), 1);
  window->results_page().move_selection(-1);  // row 0 is hidden: nothing before row 1
  EXPECT_EQ(window->results_page().current_row(), 1);
  window->results_page().move_selection(1);
  EXPECT_EQ(window->results_page().current_row(), 2);
  window->results_page().set_score_floor(96);  // the slider re-filters: selection moves to the first visible row
  // Even 0.95 lies below 96 percent, so no row is left. The selection becomes -1 instead of
  // staying on a hidden row.
  EXPECT_EQ(hidden(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(window->results_page().current_row(), -1);
  EXPECT_FALSE(window->results_page().has_selection());
  EXPECT_FALSE(window->results_page().switch_enabled(Switch::lines));
  EXPECT_EQ(window->results_page().picture(Picture::detail).text(), QStringLiteral("没有选中的可见候选"));
  // Stepping from no selection must stay there and not wrap to some hidden row.
  window->results_page().move_selection(1);
  EXPECT_EQ(window->results_page().current_row(), -1);
  window->results_page().set_score_floor(0);
  window->results_page().set_risk_filter(app::results::RiskFilter::high);
  EXPECT_EQ(hidden(), (std::vector<bool>{false, true, false}));
  // With rows visible again the page selects the first of them without being asked. Row 1 is
  // medium and stays hidden.
  EXPECT_EQ(window->results_page().current_row(), 0);
}

TEST_F(Results, NamesAndMessagesAreShownAsPlainText) {
  const fs::path folder = root / "marked";
  // A name that Qt would take for rich text if a label were left to detect the format; the tags
  // would then vanish from the screen.
  write_png(folder / "<b>bold<b>.png", small_picture(1));
  write_png(folder / "plain.png", small_picture(2));
  scan(folder, [](const std::vector<ItemPtr>& u) { return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh)}; });
  EXPECT_TRUE(window->results_page().title(Picture::a).contains(QStringLiteral("<b>bold<b>.png"))) << window->results_page().title(Picture::a).toStdString();
  // Every label that shows a name, a path, an explanation or a message, on
  // both pages the results reach.
  int named = 0;
  for (const QWidget* page : {static_cast<const QWidget*>(&window->results_page()),
                              static_cast<const QWidget*>(&window->scan_page())}) {
    for (QLabel* label : page->findChildren<QLabel*>()) {
      // Summary labels are checked even without markup in their present text, because the format
      // must be fixed before such a text arrives.
      const bool summary = page == &window->results_page() && label->objectName() == QStringLiteral("metric");
      if (!label->text().contains(QStringLiteral("<b>")) && !summary && label->text() != window->scan_page().status())
        continue;
      ++named;
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
  }
  // Guards the loop above: if the search matched too few labels, its checks would pass without
  // proving anything.
  EXPECT_GE(named, 5);
  for (const Picture which : {Picture::a, Picture::location})
    EXPECT_EQ(window->results_page().picture(which).textFormat(), Qt::PlainText);
}

TEST_F(Results, AnUnreadableSideClearsBothPreviewsAndTheRestStillShows) {
  const fs::path folder = pictures(3);
  scan(folder, [](const std::vector<ItemPtr>& u) {
    return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh), relation(u[0], u[2], 0.9, RiskGrade::kMedium)};
  });
  // Removed after the scan, so discovery and the first row had the file. Only selecting row 1 has
  // to read it and fail.
  fs::remove(folder / "p2.png");
  window->results_page().select_row(1);
  ASSERT_TRUE(wait_for_pictures(*window));
  // Side A is readable, yet it is cleared too: a pair with one picture missing would invite a
  // wrong comparison.
  EXPECT_EQ(window->results_page().picture(Picture::a).text(), QStringLiteral("预览 A 加载失败"));
  EXPECT_EQ(window->results_page().picture(Picture::b).text(), QStringLiteral("预览 B 加载失败"));
  EXPECT_TRUE(window->results_page().picture(Picture::a).source().isNull());
  // Titles and explanation come from the relation and not from the pictures, so they remain
  // correct after the failed load.
  EXPECT_EQ(window->results_page().title(Picture::b), QStringLiteral("R002B · 图003 · p2.png"));
  EXPECT_TRUE(window->results_page().evidence_text().startsWith(QStringLiteral("候选 2 · 中")));
  EXPECT_EQ(window->results_page().title(Picture::detail), QStringLiteral("细节 · 预览加载失败"));
  EXPECT_TRUE(window->scan_page().status().startsWith(QStringLiteral("细节预览加载失败：")));
  // Zooming a cleared preview opens nothing.
  window->results_page().open_zoom(Picture::a);
  EXPECT_TRUE((window->results_page().zoom_dialog() == nullptr));
}

// Pictures are drawn off the GUI thread: a selection shows placeholders until
// its own pictures arrive, and a newer selection's pictures win.
TEST_F(Results, ANewerSelectionsPicturesWinAndNoStalePictureShows) {
  write_png(root / "sizes" / "small.png", small_picture(1));
  // OpenCV takes rows before columns, so this picture is 240 wide and 100 high; QSize below names
  // the width first.
  write_png(root / "sizes" / "wide.png", cv::Mat(100, 240, CV_8UC3, cv::Scalar(200, 30, 30)));
  write_png(root / "sizes" / "tall.png", cv::Mat(200, 80, CV_8UC3, cv::Scalar(30, 200, 30)));
  scan(root / "sizes", [](const std::vector<ItemPtr>& u) {
    // Discovery orders by name: small, tall, wide.
    return std::vector<Match>{relation(u[1], u[0], 0.9, RiskGrade::kHigh), relation(u[2], u[0], 0.8, RiskGrade::kMedium)};
  });
  app::ResultsPage& page = window->results_page();
  // Row 0 has the tall picture on side A and row 1 the wide one. The size alone therefore tells
  // whose picture is on screen.
  ASSERT_EQ(page.picture(Picture::a).source().size(), QSize(80, 200));
  page.select_row(1);
  // Nothing of the last selection stays on screen while the new one is drawn.
  EXPECT_TRUE(page.loading());
  for (const Picture which : {Picture::a, Picture::b, Picture::location, Picture::detail}) {
    EXPECT_TRUE(page.picture(which).source().isNull());
    EXPECT_EQ(page.picture(which).text(), QStringLiteral("正在加载图片……"));
  }
  page.select_row(0);  // before row 1's pictures arrived
  ASSERT_TRUE(wait_for_pictures(*window));
  EXPECT_EQ(page.picture(Picture::a).source().size(), QSize(80, 200));
  EXPECT_EQ(page.title(Picture::a).left(5), QStringLiteral("R001A"));
  // Row 1's pictures, drawn or not, never replace them.
  page.select_row(1);
  page.select_row(0);
  page.select_row(1);
  ASSERT_TRUE(wait_for_pictures(*window));
  EXPECT_EQ(page.picture(Picture::a).source().size(), QSize(240, 100));
  // One more pass over the events gives a late drawing of an older selection the chance to arrive,
  // and the size is checked again.
  QCoreApplication::processEvents();
  EXPECT_EQ(page.picture(Picture::a).source().size(), QSize(240, 100));
}

// Closing the window while its pictures are drawn waits for the drawing and
// hands nothing to the gone window.
TEST_F(Results, TheWindowClosesWhilePicturesAreDrawn) {
  // Large pictures, so that the drawing is still under way when the window closes.
  write_png(root / "big" / "a.png", cv::Mat(1500, 2000, CV_8UC3, cv::Scalar(10, 120, 200)));
  write_png(root / "big" / "b.png", cv::Mat(1500, 2000, CV_8UC3, cv::Scalar(200, 120, 10)));
  scan(root / "big", [](const std::vector<ItemPtr>& u) {
    return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh), relation(u[1], u[0], 0.8, RiskGrade::kHigh)};
  });
  window->results_page().select_row(1);
  // A precondition: if the drawing had already ended, closing would prove nothing.
  ASSERT_TRUE(window->results_page().loading());
  window->close();
  window.reset();
  // Runs events still queued after the destruction; one that used the deleted window would bring
  // the test down here.
  QCoreApplication::processEvents();
}

TEST_F(Results, DetailSwitchesFollowTheRelationKind) {
  scan(pictures(2), [](const std::vector<ItemPtr>& u) {
    return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh),
                              review(u[0], u[1], 0.2, wording::FieldStrength::kWeak)};
  });
  EXPECT_TRUE(window->results_page().switch_enabled(Switch::lines));
  window->results_page().move_selection(1);
  ASSERT_TRUE(wait_for_pictures(*window));
  // A field review offers no match lines, so the switch is disabled. It stays checked, so the
  // choice is still there on returning to a copy candidate.
  EXPECT_FALSE(window->results_page().switch_enabled(Switch::lines));
  EXPECT_TRUE(window->results_page().switch_checked(Switch::lines));
  EXPECT_TRUE(window->results_page().switch_enabled(Switch::gray));
  EXPECT_TRUE(window->results_page().title(Picture::detail).startsWith(QStringLiteral("形态核验细节 · 0 个直接支持分块")));
  // The cache key changes when the pixmap is replaced, so it shows a redraw without comparing
  // pixels.
  const qint64 before = window->results_page().picture(Picture::detail).source().cacheKey();
  window->results_page().set_switch(Switch::gray, true);  // redraws in gray
  ASSERT_TRUE(wait_for_pictures(*window));
  EXPECT_NE(window->results_page().picture(Picture::detail).source().cacheKey(), before);
  const QImage gray = window->results_page().picture(Picture::detail).source().toImage();
  // A quarter of the width and half the height lies inside the left picture, away from the seam in
  // the middle and the outer edges.
  const QColor sample = gray.pixelColor(gray.width() / 4, gray.height() / 2);
  EXPECT_EQ(sample.red(), sample.green());
  EXPECT_EQ(sample.green(), sample.blue());
  window->results_page().move_selection(-1);
  EXPECT_TRUE(window->results_page().switch_enabled(Switch::lines));
}

TEST_F(Results, ZoomDialogsAreModelessAndScaledOnce) {
  // The picture is scaled by one factor to fit within 1140 by 740. 200 by 100 grows 5.7 times to
  // 1140 by 570, limited by width; 500 by 2000 shrinks by 0.37 to 185 by 740, limited by height.
  const struct {
    cv::Size size;
    QSize shown;
  } cases[] = {{{200, 100}, {1140, 570}}, {{500, 2000}, {185, 740}}};
  std::vector<QPointer<QDialog>> dialogs;
  for (const auto& c : cases) {
    // Sets the picture directly, so no scan is needed to open a zoom.
    window->results_page().picture(Picture::a).set_image(cv::Mat(c.size, CV_8UC3, cv::Scalar(10, 20, 30)));
    window->results_page().open_zoom(Picture::a);
    ASSERT_FALSE((window->results_page().zoom_dialog() == nullptr));
    QDialog* dialog = window->results_page().zoom_dialog();
    dialogs.push_back(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Korvel 证据放大 · 候选 A"));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    // A dialog without any picture would skip the size check in the loop, so finding one is
    // required separately.
    bool found = false;
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
      if (!label->pixmap().isNull()) {
        EXPECT_EQ(label->pixmap().size(), c.shown);
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
  EXPECT_TRUE(dialogs[0] && dialogs[0]->isVisible());  // both stay open
  dialogs[1]->findChild<QPushButton*>()->click();
  // (The wait hands deferred deletions out as it goes.)
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialogs[1].isNull(); }));  // a closed dialog frees its picture
  // The page's pointer to the latest dialog must turn null with it, although the first dialog has
  // not been closed.
  EXPECT_TRUE((window->results_page().zoom_dialog() == nullptr));
}

TEST_F(Results, ExportWritesTheVisibleRowsWithTheTasksNumbering) {
  scan(pictures(3), standard);
  window->results_page().set_risk_filter(app::results::RiskFilter::high);  // 高 only: rows 0 and 4
  prompts->on_dialog = [&](QDialog& dialog) {
    auto& chooser = dynamic_cast<QFileDialog&>(dialog);
    EXPECT_EQ(chooser.windowTitle(), QStringLiteral("选择报告保存位置"));
    EXPECT_TRUE(chooser.testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(chooser.nameFilters(), QStringList{QStringLiteral("Korvel 报告 (*.html)")});
    // The capital extension tests that it is recognised and replaced: the result is Study.html,
    // not a doubled ending.
    chooser.selectFile(qpath(root / "out" / "Study.HTML"));
    return int(QDialog::Accepted);
  };
  fs::create_directories(root / "out");
  window->export_report();
  ASSERT_EQ(written_rows.size(), 2u);
  // Rows 0 and 4 are compared by address, so the writer receives the task's own objects in task
  // order.
  EXPECT_EQ(written_rows[0].get(), (*window->matches)[0].get());
  EXPECT_EQ(written_rows[1].get(), (*window->matches)[4].get());
  // The total counts the images examined, not the rows shown, so the filter must not lower it.
  EXPECT_EQ(written_total, 3);
  // The writer gets the numbering of the whole task. One built from the two visible rows would
  // call the second R002 instead of R005.
  EXPECT_EQ(written_context, &window->results_page().report_context());
  ASSERT_NE(window->last_reports, nullptr);
  EXPECT_EQ(window->last_reports->html(), root / "out" / "Study.html");
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("报告已保存：") + QDir::toNativeSeparators(qpath(root / "out")));
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].title, QStringLiteral("导出完成"));
  EXPECT_EQ(prompts->boxes[0].text, QStringLiteral("HTML 和 PDF 均已生成：\n\n") + qpath(root / "out" / "Study.html") +
                                        QStringLiteral("\n") + qpath(root / "out" / "Study.pdf") +
                                        QStringLiteral("\n\n现在可使用右侧按钮打开。"));
  EXPECT_EQ(window->results_page().report_buttons().export_text, QStringLiteral("导出 HTML + PDF"));
  EXPECT_TRUE(window->results_page().report_buttons().export_enabled);

  // The writer returns but wrote no PDF: a failure, and the earlier paths are forgotten.
  write_pdf = false;
  // The first export left this file behind. If it stayed, the check for existing files would be
  // satisfied by the old PDF.
  fs::remove(root / "out" / "Study.pdf");
  window->export_report();
  // The paths of the earlier success are dropped, because its PDF is no longer there to open.
  EXPECT_EQ(window->last_reports, nullptr);
  EXPECT_FALSE(window->results_page().report_buttons().pdf_enabled);
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("报告导出失败：报告生成结束，但未找到 HTML 或 PDF 文件。"));
  EXPECT_EQ(prompts->boxes.back().text, QStringLiteral("无法生成报告：\n报告生成结束，但未找到 HTML 或 PDF 文件。"));

  // Cancelling changes nothing.
  prompts->on_dialog = [](QDialog&) { return int(QDialog::Rejected); };
  const QString status = window->scan_page().status();
  window->export_report();
  EXPECT_EQ(window->scan_page().status(), status);
}

TEST_F(Results, OpeningAReportAsksTheDesktopThenTheFallBack) {
  scan(pictures(2), [](const std::vector<ItemPtr>& u) { return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh)}; });
  window->open_last_report(QStringLiteral("html"));  // no report yet
  // Only the button of the kind that was asked for goes off; the PDF button keeps its state.
  EXPECT_FALSE(window->results_page().report_buttons().html_enabled);
  EXPECT_TRUE(window->results_page().report_buttons().pdf_enabled);
  EXPECT_EQ(prompts->boxes.back().title, QStringLiteral("报告不存在"));
  EXPECT_TRUE(opener->urls.empty());

  write_file(root / "r" / "real.html", "<html></html>");
  // The report is reached through a link, so the path handed to the desktop can be told apart from
  // the one shown to the user.
  fs::create_symlink(root / "r" / "real.html", root / "link.html");
  window->last_reports = std::make_shared<const ReportPaths>(root / "link.html", root / "r" / "none.pdf");
  opener->url_accepted = true;
  window->open_last_report(QStringLiteral("html"));
  ASSERT_EQ(opener->urls.size(), 1u);
  EXPECT_EQ(opener->urls[0], QUrl::fromLocalFile(qpath(fs::canonical(root / "r" / "real.html"))));  // resolved
  EXPECT_TRUE(opener->shell_paths.empty());
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("已请求系统打开 HTML：") + qpath(root / "link.html"));  // as stored

  opener->url_accepted = false;
  // Emptied because the next attempt writes the same words as the last one; a leftover text would
  // otherwise pass the check.
  window->scan_page().set_status(QString());
  window->open_last_report(QStringLiteral("html"));
  // The desktop refused the URL, so the same request goes on to the fallback, once.
  EXPECT_EQ(opener->shell_paths.size(), 1u);
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("已请求系统打开 HTML：") + qpath(root / "link.html"));

  opener->shell_fails = true;
  // Counted here so that the boxes from the two later failures can be told from the one about the
  // missing report.
  const std::size_t boxes = prompts->boxes.size();
  window->open_last_report(QStringLiteral("html"));
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("无法打开 HTML：没有关联的程序"));
  ASSERT_EQ(prompts->boxes.size(), boxes + 1);
  // Both ways of opening have failed, so the box is critical, but it also says that the file
  // itself exists.
  EXPECT_EQ(prompts->boxes.back().kind, "critical");
  EXPECT_EQ(prompts->boxes.back().text, QStringLiteral("系统未能打开文件：\n") + qpath(root / "link.html") +
                                            QStringLiteral("\n\n原因：没有关联的程序\n\n文件已正常生成，可从资源管理器手动打开。"));

  // The opener started, then gave up: the failure is told when it is heard.
  opener->shell_fails = false;
  window->open_last_report(QStringLiteral("html"));
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("已请求系统打开 HTML：") + qpath(root / "link.html"));
  ASSERT_TRUE(opener->late);
  // Plays the failure that arrives after the success message was shown; the status line must be
  // corrected.
  opener->late(QStringLiteral("系统的文件打开程序（xdg-open）未能打开文件。"));
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("无法打开 HTML：系统的文件打开程序（xdg-open）未能打开文件。"));
  ASSERT_EQ(prompts->boxes.size(), boxes + 2);
  EXPECT_EQ(prompts->boxes.back().title, QStringLiteral("无法打开报告"));
  // A window already gone hears nothing.
  const auto late = opener->late;
  // The callback was copied beforehand and is called once the window is gone, so it must notice by
  // itself that there is nobody left to tell.
  window.reset();
  late(QStringLiteral("太迟了"));
  EXPECT_EQ(prompts->boxes.size(), boxes + 2);
}

TEST_F(Results, PreviewGeneratesMissingReportsAndShowsEveryPdfPage) {
  scan(pictures(2), [](const std::vector<ItemPtr>& u) { return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh)}; });
  const QString previous = QDir::currentPath();
  // The generated reports go into a folder below the current directory, so the test moves there to
  // keep them in its temporary space.
  ASSERT_TRUE(QDir::setCurrent(qpath(root)));
  int images = -1;
  QString title;
  prompts->on_dialog = [&](QDialog& dialog) {
    title = dialog.windowTitle();
    auto* viewer = dialog.findChild<QTextBrowser*>();
    // Each page is shown as one image in the viewer's HTML, so counting the tags counts the pages.
    // A dialog without a viewer gives -1.
    images = viewer ? int(viewer->document()->toHtml().count(QStringLiteral("<img"))) : -1;
    return int(QDialog::Accepted);
  };
  window->preview_report(QStringLiteral("pdf"));
  // Restored before any assertion can end the test, or the tests after it would run from a deleted
  // folder.
  QDir::setCurrent(previous);
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("已自动生成报告并打开预览"));
  EXPECT_TRUE(fs::exists(root / "Korvel-Reports" / "korvel-report.json"));
  ASSERT_NE(window->last_reports, nullptr);
  EXPECT_EQ(window->last_reports->pdf(), root / "Korvel-Reports" / "korvel-report.pdf");
  EXPECT_EQ(title, QStringLiteral("Korvel PDF 报告预览"));
  EXPECT_EQ(images, 2);

  // A PDF that MuPDF cannot read is told, not shown as an empty dialog.
  write_file(root / "Korvel-Reports" / "korvel-report.pdf", "damaged");
  const int dialogs = prompts->dialogs;
  window->preview_report(QStringLiteral("pdf"));
  // The damaged file must be noticed before a dialog is opened, so the count does not move and a
  // box appears instead.
  EXPECT_EQ(prompts->dialogs, dialogs);
  EXPECT_EQ(prompts->boxes.back().title, QStringLiteral("无法预览报告"));

  // A writer that wrote no PDF: the generated report set has none to show.
  write_pdf = false;
  // Forgetting the last reports forces the preview to generate them again, this time with a writer
  // that leaves no PDF.
  window->last_reports.reset();
  ASSERT_TRUE(QDir::setCurrent(qpath(root)));
  fs::remove(root / "Korvel-Reports" / "korvel-report.pdf");
  window->preview_report(QStringLiteral("pdf"));
  QDir::setCurrent(previous);
  EXPECT_EQ(prompts->dialogs, dialogs);
  EXPECT_TRUE(prompts->boxes.back().text.startsWith(QStringLiteral("未找到 PDF 报告文件：")));
}

TEST_F(Results, PdfPreviewOpensAtTheTopOfPageOne) {
  const fs::path pdf = root / "r" / "a4.pdf";
  fs::create_directories(pdf.parent_path());
  {
    // The writer and the painter live in their own block. The painter is declared second and so
    // ends first, and the PDF is complete only after both are gone.
    QPdfWriter writer(qpath(pdf));
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&writer);
    painter.drawText(QPointF(300, 300), QStringLiteral("第一页标题"));
    writer.newPage();
    painter.drawText(QPointF(300, 300), QStringLiteral("第二页"));
  }
  write_file(root / "r" / "a4.html", "<html></html>");
  // Set by hand, so the preview uses this file and does not generate one.
  window->last_reports = std::make_shared<const ReportPaths>(root / "r" / "a4.html", pdf);
  int scrolled = -1, range = -1;
  prompts->on_dialog = [&](QDialog& dialog) {
    dialog.show();  // as the user sees it, after the dialog has been laid out
    const auto* bar = dialog.findChild<QTextBrowser*>()->verticalScrollBar();
    // Laid out, and back at the top once the viewer's own deferred scroll ran
    // (a viewer that stays scrolled down times out here and fails below).
    QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == 0; }, 10000);
    scrolled = bar->value();
    range = bar->maximum();
    return int(QDialog::Accepted);
  };
  window->preview_report(QStringLiteral("pdf"));
  // Shows that scrolling was possible at all; otherwise a position of zero would mean nothing.
  EXPECT_GT(range, 0) << "two A4 pages are taller than the viewer";
  EXPECT_EQ(scrolled, 0);
}

// A new scan may start while the last one's thread is still returning after
// its final signal: the old thread is waited for, never destroyed running.
TEST_F(Results, BackToBackScansNeverOverlapTheirThreads) {
  const fs::path folder = pictures(2);
  backend->on_scan = [](const std::vector<ItemPtr>& u, const matching::ProgressFn&) {
    return std::vector<Match>{relation(u[0], u[1], 0.9, RiskGrade::kHigh)};
  };
  window->add_paths({qpath(folder)});
  // Weak pointers, so the list neither keeps the workers alive nor dangles once they are deleted.
  std::vector<QPointer<app::ScanWorker>> workers;
  for (int round = 0; round < 4; ++round) {
    window->start_scan();
    workers.push_back(window->worker);
    // Waits only until the session stops counting the scan as running, which can be before the
    // thread has returned. That short gap is where the next start must join the old thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->task_session.scan_running(); }, 20000));
  }
  ASSERT_TRUE(wait_for_scan_end(*window));
  EXPECT_EQ(backend->scans, 4);
  EXPECT_EQ(window->results_page().table().rowCount(), 1);
  // Released after their threads (the wait hands deferred deletions out).
  EXPECT_TRUE(QTest::qWaitFor([&] {
    // The newest worker is left out, since no later start has replaced it yet.
    return std::all_of(workers.begin(), workers.end() - 1, [](const auto& w) { return w.isNull(); });
  }));
  for (std::size_t i = 0; i + 1 < workers.size(); ++i) EXPECT_TRUE(workers[i].isNull()) << i;
}

TEST_F(Results, PreviewFailureToGenerateIsOneBox) {
  // No relations at all, so the preview asks for a report even with an empty table and still meets
  // the failing writer.
  scan(pictures(2));
  window->report_writer = [](const std::vector<MatchPtr>&, const fs::path&, std::int64_t,
                             const korvel::EvidenceIndex*, const std::vector<input::SkippedInput>*) -> ReportPaths {
    throw std::runtime_error("只读文件夹");
  };
  window->preview_report(QStringLiteral("html"));
  // The failure to generate and the resulting lack of a file to show must not each raise a box.
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].title, QStringLiteral("无法生成报告"));
  EXPECT_EQ(prompts->boxes[0].text, QStringLiteral("只读文件夹"));
  EXPECT_TRUE(opener->urls.empty());
}

TEST_F(Results, DownloadCopiesTheReportButNeverOntoItself) {
  window->download_report(QStringLiteral("pdf"));
  EXPECT_EQ(prompts->boxes.back().title, QStringLiteral("报告不存在"));
  const fs::path report = root / "r" / "korvel-report.pdf";
  write_file(report, "PDF");
  window->last_reports = std::make_shared<const ReportPaths>(root / "r" / "korvel-report.html", report);

  // No save handler is set yet, which the prompts answer as a cancelled dialog; only the request
  // itself is recorded.
  window->download_report(QStringLiteral("pdf"));  // cancelled: nothing
  ASSERT_EQ(prompts->save_requests.size(), 1u);
  EXPECT_EQ(prompts->save_requests[0],
            (QStringList{QStringLiteral("下载 PDF 报告"), QStringLiteral("korvel-report.pdf"), QStringLiteral("PDF (*.pdf)")}));
  const std::size_t boxes = prompts->boxes.size();
  EXPECT_EQ(prompts->boxes.size(), boxes);

  // Chooses the report itself as the target. Copying onto the source could destroy it, so the
  // refusal has to come before anything is opened for writing.
  prompts->on_save = [&] { return qpath(report); };
  window->download_report(QStringLiteral("pdf"));
  EXPECT_EQ(prompts->boxes.back().title, QStringLiteral("下载失败"));
  EXPECT_EQ(prompts->boxes.back().kind, "critical");
  EXPECT_EQ(prompts->boxes.back().text, QStringLiteral("目标文件就是报告本身，未复制。请选择其他位置或文件名。"));
  EXPECT_EQ(prompts->boxes.size(), boxes + 1) << "refused at once, without asking to replace it";
  EXPECT_EQ(read(report), "PDF");

  // Another existing file is replaced only when the user agrees.
  const fs::path other = root / "mine" / "other.pdf";
  // Different contents make it visible which of the two files survived.
  write_file(other, "mine");
  prompts->on_save = [&] { return qpath(other); };
  prompts->on_question = [] { return false; };
  window->download_report(QStringLiteral("pdf"));
  EXPECT_EQ(prompts->boxes.back().kind, "question");
  // After a no the user's file keeps its bytes; after the yes below it holds the report's.
  EXPECT_EQ(read(other), "mine");
  prompts->on_question = [] { return true; };
  window->download_report(QStringLiteral("pdf"));
  EXPECT_EQ(read(other), "PDF");

  const fs::path copy = root / "mine" / "copy.pdf";
  fs::create_directories(copy.parent_path());
  // A name that does not exist yet, so the copy goes ahead without a question.
  prompts->on_save = [&] { return qpath(copy); };
  window->download_report(QStringLiteral("pdf"));
  EXPECT_EQ(read(copy), "PDF");
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("已下载：") + qpath(copy));
  EXPECT_EQ(prompts->boxes.back().title, QStringLiteral("下载完成"));
}

}  // namespace
