// What the results page shows, computed without widgets.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <limits>
#include <optional>

#include "app/support/app_fixture.hpp"
#include "app/support/results_fixture.hpp"
#include "korvel/app/report_actions.hpp"
#include "korvel/app/results_model.hpp"
#include "korvel/evidence_index.hpp"
#include "korvel/input/child_units.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

namespace {

using namespace korvel;
using namespace korvel::app::results;
using korvel::testing::app::relation;
using korvel::testing::app::review;
using korvel::wording::RiskGrade;
using korvel::wording::Transformation;

// Builds a unit without pixels. With a parent, the source path is the parent's, so unit("p1",
// "fig") comes from /data/fig.png but is displayed as p1.png, and crops of one figure share their
// source.
ItemPtr unit(const std::string& id, std::optional<std::string> parent = std::nullopt,
             std::optional<Box> region = std::nullopt) {
  ImageItemFields f;
  f.id = id;
  f.source = "/data/" + (parent ? *parent : id) + ".png";
  f.display_name = id + ".png";
  f.parent_id = parent;
  f.region = region;
  return std::make_shared<const ImageItem>(std::move(f));
}

// Each call makes a record of its own. Tests below rely on this, since two records may be equal in
// content and still be different objects.
MatchPtr shared(Match m) { return std::make_shared<const Match>(std::move(m)); }

// An affine copy that a caller marked as cross-channel.
Transformation cross_channel_affine() {
  // The two flags of geometry() say whether the copy lies within one image and whether it is
  // mirrored. The cross-channel mark is not among them and is set afterwards.
  Transformation t = Transformation::geometry("affine", false, false);
  t.marks.cross_channel = true;
  return t;
}

// The standard set: scores and grades of every kind, one review.
std::vector<MatchPtr> standard_set() {
  const ItemPtr a = unit("a"), b = unit("b");
  // Tests address these rows by index: 0 and 4 are high, 1 and 6 medium, 2 low, 3 carries the
  // review grade, and 5 is the same-field review. 0.72 and 0.7199 lie on either side of a 72%
  // floor.
  return {shared(relation(a, b, 0.8523, RiskGrade::kHigh, Transformation::geometry("homography", false, true))),
          shared(relation(a, b, 1.0, RiskGrade::kMedium)),
          shared(relation(a, b, 0.0, RiskGrade::kLow)),
          shared(relation(a, b, 0.72, RiskGrade::kReview)),
          shared(relation(a, b, 0.7199, RiskGrade::kHigh)),
          shared(review(a, b, 0.1, wording::FieldStrength::kStrong)),
          shared(relation(a, b, 0.9, RiskGrade::kMedium, cross_channel_affine()))};
}

TEST(ResultsModel, RowCells) {
  const auto set = standard_set();
  // The row index counts from 0 and the code from 1, so index 0 becomes R001. The image labels are
  // passed in by the caller and shown as given.
  const auto cells = row_cells(0, *set[0], QStringLiteral("图001 · a.png"), QStringLiteral("图002 · b.png"));
  EXPECT_EQ(cells[0], QStringLiteral("R001"));
  EXPECT_EQ(cells[1], QStringLiteral("图001 · a.png"));
  EXPECT_EQ(cells[3], QStringLiteral("高"));
  EXPECT_EQ(cells[4], QStringLiteral("85.2%"));
  EXPECT_EQ(cells[5], QStringLiteral("镜像 · 透视变换 几何复用"));
  EXPECT_EQ(score_text(*set[1]), QStringLiteral("100.0%"));
  EXPECT_EQ(score_text(*set[2]), QStringLiteral("0.0%"));
  // A same-field review shows the strength of its evidence in words; its score of 0.1 is not
  // turned into a percentage.
  EXPECT_EQ(score_text(*set[5]), QStringLiteral("证据强"));
  EXPECT_EQ(app::results::transformation_text(Transformation::of(wording::RelationKind::kInset)),
            QStringLiteral("局部区域与放大插图对应"));
  // The mark for one image goes in front of the geometry, and the cross-channel mark below goes
  // behind it.
  EXPECT_EQ(app::results::transformation_text(Transformation::geometry("affine", true, false)),
            QStringLiteral("单图内部 仿射变换 几何复用"));
  EXPECT_EQ(app::results::transformation_text(cross_channel_affine()), QStringLiteral("仿射变换 几何复用 · 跨通道"));
  EXPECT_EQ(relation_code(9), QStringLiteral("R010"));
  // Codes are padded to three digits but not cut to three: index 999 becomes R1000.
  EXPECT_EQ(relation_code(999), QStringLiteral("R1000"));
}

TEST(ResultsModel, CountsAndSummaries) {
  const auto set = standard_set();
  const TaskCounts counts = task_counts(set);
  EXPECT_EQ(counts.field, 1);
  EXPECT_EQ(counts.copy, 6);  // the "待复核" row counts here but under no grade
  // The grades add up to 5 while 6 copies are counted, because the row with the review grade
  // belongs to none of the three.
  EXPECT_EQ(risk_summary_text(counts), QStringLiteral("高 2  ·  中 2  ·  低 1"));
  EXPECT_EQ(result_summary_text(4, set.size(), counts), QStringLiteral("检查 4 个图像单元 · 复制候选 6 组 · 同视野核验 1 组"));
  EXPECT_EQ(finished_status_text(counts), QStringLiteral("任务完成：复制候选 6 组；同视野核验 1 组（含弱证据，不认定复制）。"));
  const TaskCounts none = task_counts({});
  // Without a same-field review the summary uses its shorter form, which gives the total alone.
  // The two copies below, cut from the front of the set, take the same form.
  EXPECT_EQ(result_summary_text(3, 0, none), QStringLiteral("检查 3 个图像单元 · 严格过滤后 0 组"));
  EXPECT_EQ(risk_summary_text(none), QStringLiteral("高 0  ·  中 0  ·  低 0"));
  const std::vector<MatchPtr> copies(set.begin(), set.begin() + 2);
  EXPECT_EQ(result_summary_text(2, copies.size(), task_counts(copies)), QStringLiteral("检查 2 个图像单元 · 严格过滤后 2 组"));
}

TEST(ResultsModel, ProgressLine) {
  // Percentages are cut, not rounded: 1234567 of 2000000 is 61.7% and shows 61. They are held
  // within 0 to 100 while the text keeps the counts as given, as 150 / 100 shows. A total of zero
  // or less means busy. With the largest 64-bit counts, multiplying by 100 first would overflow,
  // yet 100 is expected.
  const struct {
    qint64 done, total;
    bool busy;
    int percent;
    const char* status;
  } cases[] = {
      {1, 3, false, 33, "核验：1 / 3 · 当前阶段 33%（非耗时百分比）"},
      {150, 100, false, 100, "核验：150 / 100 · 当前阶段 100%（非耗时百分比）"},
      {1234567, 2000000, false, 61, "核验：1,234,567 / 2,000,000 · 当前阶段 61%（非耗时百分比）"},
      {0, 0, true, 0, "核验…… 此阶段暂不能计算百分比，请稍候。"},
      {3, -5, true, 0, "核验…… 此阶段暂不能计算百分比，请稍候。"},
      {-4, 3, false, 0, "核验：-4 / 3 · 当前阶段 0%（非耗时百分比）"},
      {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(), false, 100,
       "核验：9,223,372,036,854,775,807 / 9,223,372,036,854,775,807 · 当前阶段 100%（非耗时百分比）"},
  };
  for (const auto& c : cases) {
    const ProgressView view = progress_view(QStringLiteral("核验"), c.done, c.total);
    EXPECT_EQ(view.busy, c.busy) << c.done;
    // A busy view has no meaningful percentage, so it is not compared.
    if (!c.busy) {
      EXPECT_EQ(view.percent, c.percent) << c.done;
    }
    EXPECT_EQ(view.status, QString::fromUtf8(c.status));
  }
  EXPECT_EQ(grouped(0), QStringLiteral("0"));
  EXPECT_EQ(grouped(999), QStringLiteral("999"));
  EXPECT_EQ(grouped(1000), QStringLiteral("1,000"));
  // The sign stands apart from the grouping: the digits are grouped from the right as for a
  // positive number.
  EXPECT_EQ(grouped(-1234567), QStringLiteral("-1,234,567"));
}

TEST(ResultsModel, FilterHidesByRiskKindAndFloor) {
  const auto set = standard_set();
  using Flags = std::vector<bool>;
  // The slider is a percentage floor that a score may equal: at 100 the 1.0 row stays. It does not
  // apply to same-field reviews, which is why row 5 with its 0.1 stays at 100 as well. The grade
  // filters hide that row by kind, whatever the floor.
  const struct {
    RiskFilter filter;
    int slider;
    Flags hidden;
  } cases[] = {
      {RiskFilter::all, 0, {false, false, false, false, false, false, false}},
      {RiskFilter::all, 72, {false, false, true, false, true, false, false}},   // 0.72 shown, 0.7199 hidden, review at 0.1 shown
      {RiskFilter::all, 100, {true, false, true, true, true, false, true}},
      {RiskFilter::high, 0, {false, true, true, true, false, true, true}},      // reviews and 待复核 hidden
      {RiskFilter::medium, 0, {true, false, true, true, true, true, false}},
      {RiskFilter::low, 0, {true, true, false, true, true, true, true}},
      {RiskFilter::field_review, 100, {true, true, true, true, true, false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hidden_rows(set, filter_choice(c.filter, c.slider)), c.hidden) << int(c.filter) << "/" << c.slider;
  }
}

TEST(ResultsModel, NavigationSkipsHiddenRowsWithoutWrapping) {
  // Rows 3 and 4 are hidden, so a step forward from 2 lands on 5 and a step back from 5 lands on
  // 2. Stepping past either end gives no target instead of starting over.
  const std::vector<bool> hidden{false, false, false, true, true, false};
  const struct {
    int current, direction;
    std::optional<int> target;
  } cases[] = {
      {2, 1, 5}, {5, -1, 2}, {5, 1, std::nullopt}, {0, -1, std::nullopt},
      {-1, 1, 1},  // no current row: starts looking after row 0
      {-1, -1, std::nullopt},
      {2, 0, std::nullopt},  // a zero step never loops
      {0, 2, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(step_target(c.current, c.direction, hidden), c.target) << c.current << " " << c.direction;
  // An empty table has no row to go to, which must not be an error.
  EXPECT_EQ(step_target(0, 1, {}), std::nullopt);
  EXPECT_EQ(first_visible({true, true, false}), 2);
  EXPECT_EQ(first_visible({true}), std::nullopt);
}

TEST(ResultsModel, EvidenceTextAndTitles) {
  const ItemPtr a = unit("a"), b = unit("b");
  Match m = relation(a, b, 0.9, RiskGrade::kHigh, Transformation::geometry("homography", true, false));
  m.explanation = "解释";
  const QString text = evidence_text(6, m);
  // The metrics come from the same formatter the page uses, so this test fixes where they stand in
  // the text and not their wording.
  const QString metrics = QString::fromStdString(format_evidence_metrics(m.evidence));
  // The heading uses the plain number, index 6 giving 7, whereas the preview titles below use the
  // padded code with the side's letter.
  EXPECT_EQ(text, QStringLiteral("候选 7 · 高 · 单图内部 透视变换 几何复用\n\n解释\n\n") + metrics +
                      QStringLiteral("\n\n来源 A：/data/a.png\n来源 B：/data/b.png"));
  EXPECT_EQ(preview_title(11, 'A', QStringLiteral("图003 · a.png")), QStringLiteral("R012A · 图003 · a.png"));
  EXPECT_EQ(preview_title(999, 'B', QStringLiteral("x")), QStringLiteral("R1000B · x"));
}

TEST(ResultsModel, LocationRelationsOfOneParent) {
  const ItemPtr fig = unit("fig");
  const ItemPtr p1 = unit("p1", "fig", Box{0, 0, 10, 10}), p2 = unit("p2", "fig", Box{20, 0, 30, 10});
  const ItemPtr other = unit("q1", "other", Box{0, 0, 5, 5}), other2 = unit("q2", "other", Box{6, 0, 9, 5});
  // The selected relation is kept whatever its score. Others join it when they have the same kind,
  // both sides share its parent, and the score is at least 0.65; 0.64 is just out.
  const std::vector<MatchPtr> list{
      shared(relation(p1, p2, 0.3, RiskGrade::kLow)),                        // 1: selected, below 0.65
      shared(relation(p1, p2, 0.64, RiskGrade::kMedium)),                       // 2: out
      shared(relation(p1, p2, 0.65, RiskGrade::kMedium)),                       // 3: in
      shared(relation(p1, p2, 0.9, RiskGrade::kHigh, Transformation::of(wording::RelationKind::kRegistration))),       // 4: other kind
      shared(review(p1, p2, 0.9, wording::FieldStrength::kStrong)),  // 5: review
      shared(relation(other, other2, 0.9, RiskGrade::kHigh)),                 // 6: other parent
      shared(relation(p1, fig, 0.9, RiskGrade::kHigh)),                       // 7: whole image side: no shared parent
  };
  std::vector<int> numbers;
  // The numbers are positions in the full list counted from 1, so they match the codes in the
  // table even though entries in between are left out.
  for (const auto& [n, m] : location_relations(list, list[0])) numbers.push_back(n);
  EXPECT_EQ(numbers, (std::vector<int>{1, 3}));
  numbers.clear();
  // Entry 4 is the one registration of the list, so selecting it brings no others, although 1 to 3
  // lie on the same figure.
  for (const auto& [n, m] : location_relations(list, list[3])) numbers.push_back(n);
  EXPECT_EQ(numbers, (std::vector<int>{4}));
  EXPECT_EQ(relation_number(list, list[2]), 3);
  // An equal record elsewhere is found by value; the first equal entry counts.
  EXPECT_EQ(relation_number(list, shared(*list[2])), 3);
}

// Every sparse fit of a pair names its crops 901 and 902, so two fits of one
// pair give two relations whose crops share their ids. The window tells them
// apart by the records and units themselves: each keeps its own number and its
// own location relations, and each crop is labelled as its original image.
TEST(ResultsModel, TwoSparseFitsOfOnePairStayApartThoughTheirCropsShareIds) {
  const cv::Mat picture = korvel::testing::make_texture(cv::Size(200, 120), 4);
  const ItemPtr fig = unit("fig");
  const ItemPtr left = unit("fig-panel-1", "fig", Box{0, 0, 100, 120});
  const ItemPtr right = unit("fig-panel-2", "fig", Box{100, 0, 200, 120});
  // Cuts the panel's 100 x 120 pixels out of the picture at the panel's own left edge, 0 or 100.
  // `box` is given in the panel's coordinates, not the figure's.
  const auto crop = [&](const ItemPtr& panel, const Box& box, int number) {
    return input::child_unit(*panel, picture(cv::Rect(panel->region()->x1, 0, 100, 120)), box,
                             input::ChildName{"verified", "验证区域", number});
  };
  const auto fit = [&](const Box& on_left, const Box& on_right) {
    Match m = relation(crop(left, on_left, 901), crop(right, on_right, 902), 0.9, RiskGrade::kReview,
                       Transformation::of(wording::RelationKind::kSparseChannel));
    return shared(std::move(m));
  };
  const std::vector<MatchPtr> list{fit({10, 10, 40, 40}, {12, 10, 42, 40}), fit({50, 60, 90, 100}, {52, 60, 92, 100})};
  // These three checks guard the setup: the ids must collide and the regions must differ, or the
  // rest of the test would not show that records are told apart by more than their ids.
  ASSERT_EQ(list[0]->a->id(), list[1]->a->id());
  ASSERT_EQ(list[0]->b->id(), list[1]->b->id());
  ASSERT_NE(list[0]->a->region(), list[1]->a->region());

  EXPECT_EQ(relation_number(list, list[0]), 1);
  EXPECT_EQ(relation_number(list, list[1]), 2);
  for (const MatchPtr& selected : list) {
    // Both fits are of one kind on one figure and score 0.9, so each selection must list both,
    // with neither dropped because its crop ids were already seen.
    std::vector<int> numbers;
    for (const auto& [n, m] : location_relations(list, selected)) numbers.push_back(n);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
  }
  // The index is built from the figure alone; the crops are not among its images. They still have
  // to resolve to the figure's label.
  const EvidenceIndex index(std::vector<ItemPtr>{fig}, list);
  EXPECT_EQ(index.relation_label(list[0]), "R001");
  EXPECT_EQ(index.relation_label(list[1]), "R002");
  for (const MatchPtr& m : list) {
    EXPECT_EQ(index.image_label(*m->a), index.image_label(*fig));
    EXPECT_EQ(index.image_label(*m->b), index.image_label(*fig));
  }

  // Two records of equal content: each is still found as itself first.
  const std::vector<MatchPtr> twins{list[0], shared(*list[0])};
  // Finding by value would stop at the first twin and give 1, so the search has to look for the
  // very same record before it compares content.
  EXPECT_EQ(relation_number(twins, twins[1]), 2);
  // A third equal record that is not in the list has no entry of its own and gets the number of
  // the first equal one.
  EXPECT_EQ(relation_number(twins, shared(*list[0])), 1);
}

TEST(ReportActions, BaseOfTheChosenName) {
  // Just .pdf and .html are removed, in either case of letters. "/r/.html" stays whole, since
  // removing the ending would leave no name, "a.b.html" loses its last part alone, and the dot in
  // the folder "/r.d" is not taken for an ending.
  const struct {
    const char* chosen;
    const char* base;
  } cases[] = {{"/r/Study.PDF", "/r/Study"}, {"/r/Study.Html", "/r/Study"}, {"/r/notes.txt", "/r/notes.txt"},
               {"/r/noext", "/r/noext"},     {"/r/.html", "/r/.html"},       {"/r/a.b.html", "/r/a.b"},
               {"/r/trail.", "/r/trail."},   {"/r.d/name", "/r.d/name"}};
  for (const auto& c : cases) {
    EXPECT_EQ(app::reports::report_base(QString::fromUtf8(c.chosen)), QString::fromUtf8(c.base)) << c.chosen;
  }
}

TEST(ReportActions, PreviewTextHoldsOnePictureTagPerPage) {
  // No pages still give a complete body, just without pictures. Below, the bytes "ab" appear as
  // YWI= and "c" as Yw==, one tag per page in page order.
  EXPECT_EQ(app::reports::preview_html({}), QStringLiteral("<body style=\"background:#dde5ef\"></body>"));
  EXPECT_EQ(app::reports::preview_html({QByteArray("ab"), QByteArray("c")}),
            QStringLiteral("<body style=\"background:#dde5ef\">"
                           "<img style=\"max-width:100%;display:block;margin:12px auto\" src=\"data:image/png;base64,YWI=\">"
                           "<img style=\"max-width:100%;display:block;margin:12px auto\" src=\"data:image/png;base64,Yw==\">"
                           "</body>"));
}

// The fall-back opener starts xdg-open with the path as its one argument: no
// shell ever reads the name, whatever it holds; a missing opener is an error.
TEST(ReportActions, FallBackOpenerPassesThePathAsOneArgument) {
  QTemporaryDir bin;
  const std::string script = bin.filePath(QStringLiteral("xdg-open")).toStdString();
  const std::string record = bin.filePath(QStringLiteral("record.txt")).toStdString();
  {
    std::ofstream out(script);
    // The script writes the argument count and the first argument to a .part file and then renames
    // it, so the wait below cannot find a half-written record. mv is named by its full path
    // because PATH will hold nothing but this folder.
    out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" << record << ".part\" && /bin/mv \"" << record << ".part\" \""
        << record << "\"\n";
  }
  // The stream was closed at the end of the block above. That matters because Linux refuses to run
  // a file that is still open for writing.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::optional<korvel::testing::EnvironmentGuard> path;
  path.emplace("PATH", bin.path().toStdString());
  // A shell would split this name at the spaces, end the command at the semicolon and run the part
  // in $( ). One argument equal to the whole name shows that none of this happened.
  const QString name = QStringLiteral("/tmp/report; touch pwned $(id).html");
  app::reports::SystemOpener opener;
  EXPECT_NO_THROW(opener.shell_open(name, {}));
  // shell_open() returns without waiting for the script, so its result has to be awaited.
  EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(record); }, 10000));
  // The watched opener ends and is released.
  EXPECT_TRUE(QTest::qWaitFor([] { return app::reports::SystemOpener::watching() == 0; }, 10000));
  std::ifstream in(record);
  std::string count, argument;
  std::getline(in, count);
  std::getline(in, argument);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(QString::fromStdString(argument), name);

  QTemporaryDir empty;
  path.reset();
  path.emplace("PATH", empty.path().toStdString());
  try {
    // PATH now names an empty folder, so there is nothing to start, and the error must come from
    // the call itself, not from the callback.
    opener.shell_open(name, {});
    ADD_FAILURE() << "no opener, no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "系统中没有可用的文件打开程序（xdg-open）。");
  }
}

// The opener runs as a watched child: an error it ends with, or a start that
// fails, reaches the caller afterwards; a clean end says nothing.
TEST(ReportActions, FallBackOpenerTellsAFailureItHearsLater) {
  QTemporaryDir bin;
  const std::string script = bin.filePath(QStringLiteral("xdg-open")).toStdString();
  // Kept so that it can be put back at the end; until then the script in `bin` is the one xdg-open
  // to be found.
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", bin.path().toLocal8Bit());
  struct Case {
    const char* body;
    QString reason;  // empty: no failure
  };
  // Codes 3 and 4 have messages of their own, and any other failure, here 9, is reported with its
  // number. In the last case the shell kills itself, so the process ends by a signal and has no
  // exit code to report.
  const Case cases[] = {
      {"exit 0", {}},
      {"exit 3", QStringLiteral("系统中没有能打开此类文件的程序（xdg-open 未找到所需工具）。")},
      {"exit 4", QStringLiteral("系统的文件打开程序（xdg-open）未能打开文件。")},
      {"exit 9", QStringLiteral("系统的文件打开程序（xdg-open）未能打开文件（退出码 9）。")},
      {"kill -9 $$", QStringLiteral("系统的文件打开程序（xdg-open）意外终止。")},
  };
  app::reports::SystemOpener opener;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    {
      // The script is rewritten for each case, and the block closes it before it is made
      // executable and run.
      std::ofstream out(script, std::ios::trunc);
      out << "#!/bin/sh\n" << c.body << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::vector<QString> heard;
    // The callback runs later, from the event loop inside qWaitFor(), and writes to `heard`. Each
    // branch below therefore waits for its outcome before the vector goes out of scope.
    opener.shell_open(QStringLiteral("/tmp/report.html"), [&](const QString& reason) { heard.push_back(reason); });
    if (c.reason.isEmpty()) {
      // Heard and released: a clean end said nothing.
      ASSERT_TRUE(QTest::qWaitFor([] { return app::reports::SystemOpener::watching() == 0; }, 10000));
      EXPECT_TRUE(heard.empty());
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !heard.empty(); }, 10000));
      // Comparing the whole vector also catches a failure that is reported twice by then.
      EXPECT_EQ(heard, std::vector<QString>{c.reason});
    }
  }
  // Found on the path, but it cannot be run.
  {
    std::ofstream(script, std::ios::trunc) << "not a program";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::vector<QString> heard;
  // Either way of telling is accepted, an exception from the call or a later callback. Both leave
  // an entry in `heard`, so the wait below covers them alike.
  try {
    opener.shell_open(QStringLiteral("/tmp/report.html"), [&](const QString& reason) { heard.push_back(reason); });
  } catch (const std::runtime_error&) {
    heard.push_back(QStringLiteral("thrown"));
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return !heard.empty(); }, 10000));
  // PATH is put back after the wait, once the attempt to start the script has been heard of.
  qputenv("PATH", path);
  // Every watched opener released.
  EXPECT_TRUE(QTest::qWaitFor([] { return app::reports::SystemOpener::watching() == 0; }, 10000));
}

}  // namespace
