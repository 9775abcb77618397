// The results table's model and the filter in front of it.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/support/app_fixture.hpp"
#include "app/support/results_fixture.hpp"
#include "korvel/app/results_table.hpp"

namespace {

using namespace korvel;
using korvel::app::ResultsFilterModel;
using korvel::app::ResultsTableModel;
using korvel::app::results::RiskFilter;
using korvel::testing::app::relation;
using korvel::testing::app::review;
using korvel::wording::RiskGrade;
using korvel::wording::Transformation;

// Gives every call its own object behind a shared pointer to const. The tests compare these
// pointers, so two tasks with equal contents still count as different rows.
MatchPtr shared(Match m) { return std::make_shared<const Match>(std::move(m)); }

// The path is only text here: this helper creates no file under it, so the model tests must not
// depend on the picture being readable.
ItemPtr unit(const std::string& id) {
  return std::make_shared<const ImageItem>(id, "/data/" + id + ".png", id + ".png");
}

// Five relations: every grade, one below 0.5, one review.
std::vector<MatchPtr> task() {
  // Both items are shared by all five relations, and only the order of the sides differs between
  // them.
  const ItemPtr a = unit("a"), b = unit("b");
  // The position in this list is the task row that the filter cases name. Row 2 has its sides
  // swapped, which is why its image A cell reads b.
  return {shared(relation(a, b, 0.9, RiskGrade::kHigh)), shared(relation(a, b, 0.4, RiskGrade::kMedium)),
          shared(relation(b, a, 0.6, RiskGrade::kLow)), shared(review(a, b, 0.2, wording::FieldStrength::kWeak)),
          shared(relation(a, b, 0.8, RiskGrade::kHigh))};
}

// The prefix shows that the table prints what the naming function returns and not the bare id.
QString name(const ItemPtr& item) { return QStringLiteral("名 ") + QString::fromStdString(item->id()); }

// Walks the rows the filter lets through and maps each back to its task row. With a floor of 50
// the four visible rows give {0, 2, 3, 4}.
std::vector<int> shown_rows(const ResultsFilterModel& filter) {
  std::vector<int> out;
  for (int row = 0; row < filter.rowCount(); ++row) out.push_back(filter.task_row(row));
  return out;
}

TEST(ResultsTable, CellsTooltipsAndHeaders) {
  ResultsTableModel model;
  const auto matches = task();
  model.set_matches(matches, name);
  ASSERT_EQ(model.rowCount(), 5);
  EXPECT_EQ(model.columnCount(), 6);
  EXPECT_EQ(model.cell(0, 0), QStringLiteral("R001"));
  EXPECT_EQ(model.cell(2, 1), QStringLiteral("名 b"));
  EXPECT_EQ(model.cell(3, 4), QStringLiteral("证据弱"));
  EXPECT_EQ(model.cell(0, 5), QStringLiteral("仿射变换 几何复用"));
  EXPECT_EQ(model.index(0, 4).data(), QStringLiteral("90.0%"));
  // Compares addresses: the model must hand out the very object it was given.
  EXPECT_EQ(model.match(4).get(), matches[4].get());
  // Five rows end at index 4, so 5 is the first index past the end and yields null.
  EXPECT_EQ(model.match(5), nullptr);
  // The descriptions, and only they, repeat themselves as tooltips.
  EXPECT_EQ(model.index(1, 1).data(Qt::ToolTipRole), QStringLiteral("名 a"));
  EXPECT_FALSE(model.index(1, 0).data(Qt::ToolTipRole).isValid());
  const QStringList headers{QStringLiteral("编号"),       QStringLiteral("图片 A"),     QStringLiteral("图片 B"),
                            QStringLiteral("风险／类别"), QStringLiteral("综合分／证据"), QStringLiteral("识别变换")};
  for (int column = 0; column < 6; ++column) EXPECT_EQ(model.headerData(column, Qt::Horizontal), headers[column]);

  // A name that throws leaves the rows as they were.
  EXPECT_THROW(model.set_matches(task(), [](const ItemPtr&) -> QString { throw std::runtime_error("x"); }),
               std::runtime_error);
  // task() builds new objects on each call, so this holds only if the old pointers survived the
  // throw. Replacing the rows before naming them would fail here.
  EXPECT_EQ(model.matches(), matches);
  model.clear();
  EXPECT_EQ(model.rowCount(), 0);
}

TEST(ResultsTable, FilterShowsTheTaskOrderUnderEachChoice) {
  ResultsTableModel model;
  ResultsFilterModel filter;
  filter.set_results(&model);
  model.set_matches(task(), name);
  const struct {
    RiskFilter risk;
    int floor;
    std::vector<int> shown;
  } cases[] = {
      {RiskFilter::all, 0, {0, 1, 2, 3, 4}},
      {RiskFilter::all, 50, {0, 2, 3, 4}},  // the review keeps every strength
      {RiskFilter::high, 85, {0}},
      {RiskFilter::medium, 0, {1}},
      {RiskFilter::low, 70, {}},
      {RiskFilter::field_review, 100, {3}},
  };
  // One filter serves every case, so both choices are set each time; a choice left over from the
  // case before would change the expected rows.
  for (const auto& c : cases) {
    filter.set_risk_filter(c.risk);
    filter.set_score_floor(c.floor);
    // Floors stay at or below 100, so multiplying the risk by 1000 keeps each case's trace number
    // distinct.
    SCOPED_TRACE(int(c.risk) * 1000 + c.floor);
    EXPECT_EQ(shown_rows(filter), c.shown);
    const std::vector<bool> hidden = filter.hidden_rows();
    ASSERT_EQ(hidden.size(), 5u);
    // The loop runs over task rows, hidden ones included. With high and 85, row 4 scores 0.8 and
    // is hidden, so only row 0 has a shown row.
    for (int row = 0; row < 5; ++row) {
      const bool shown = std::find(c.shown.begin(), c.shown.end(), row) != c.shown.end();
      EXPECT_EQ(hidden[std::size_t(row)], !shown) << row;
      EXPECT_EQ(filter.shown_row(row) >= 0, shown) << row;
      if (shown) EXPECT_EQ(filter.task_row(filter.shown_row(row)), row);
    }
  }
  EXPECT_EQ(filter.task_row(-1), -1);
  EXPECT_EQ(filter.shown_row(9), -1);
}

TEST(ResultsTable, OnlyAChangedChoiceRefilters) {
  ResultsTableModel model;
  ResultsFilterModel filter;
  filter.set_results(&model);
  model.set_matches(task(), name);
  ASSERT_EQ(filter.rowCount(), 5);
  // Attached after the rows are in, so it counts only what the filter choices remove.
  QSignalSpy removed(&filter, &QAbstractItemModel::rowsRemoved);
  filter.set_risk_filter(RiskFilter::all);
  filter.set_score_floor(0);
  EXPECT_EQ(removed.count(), 0);
  filter.set_score_floor(50);
  // The floor of 50 drops just row 1, whose score is 0.4. One contiguous range leaves, hence one
  // signal.
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(filter.score_floor(), 50);
  // A new task keeps the choice.
  model.set_matches(task(), name);
  EXPECT_EQ(shown_rows(filter), (std::vector<int>{0, 2, 3, 4}));
}

}  // namespace
