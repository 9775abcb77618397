/*
 * Holds the relations of a task as ready-made text cells and puts a filter in front of them that
 * decides which rows are shown. The source model keeps the relations and their cells in two lists
 * of equal length, replaced together inside a model reset. The filter asks it for the relation
 * behind a row and tests that against the current risk and score choice. Callers must keep task
 * rows and shown rows apart and convert between them through the filter.
 */
#include "korvel/app/results_table.hpp"

namespace korvel::app {

ResultsTableModel::ResultsTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void ResultsTableModel::set_matches(const std::vector<MatchPtr>& matches, const Namer& name) {
  std::vector<std::array<QString, kColumns>> cells;
  cells.reserve(matches.size());
  for (std::size_t row = 0; row < matches.size(); ++row) {
    // No entry of the list may be null: it is dereferenced unchecked.
    const Match& match = *matches[row];
    cells.push_back(results::row_cells(int(row), match, name(match.a), name(match.b)));
  }
  // All naming and formatting is done by now, so views see the reset only once the new cells are
  // complete.
  beginResetModel();
  matches_ = matches;
  cells_ = std::move(cells);
  endResetModel();
}

void ResultsTableModel::clear() {
  beginResetModel();
  matches_.clear();
  cells_.clear();
  endResetModel();
}

MatchPtr ResultsTableModel::match(int row) const {
  if (row < 0 || std::size_t(row) >= matches_.size()) return nullptr;
  return matches_[std::size_t(row)];
}

QString ResultsTableModel::cell(int row, int column) const {
  if (row < 0 || std::size_t(row) >= cells_.size() || column < 0 || column >= kColumns) return {};
  return cells_[std::size_t(row)][std::size_t(column)];
}

// A valid parent means a cell, and cells have no children in a flat table.
int ResultsTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(cells_.size());
}

int ResultsTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant ResultsTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(cells_.size())) return {};
  const QString& text = cells_[std::size_t(index.row())][std::size_t(index.column())];
  if (role == Qt::DisplayRole || role == Qt::EditRole) return text;
  // The descriptions may be elided in their cells: the tooltip holds them whole.
  if (role == Qt::ToolTipRole && (index.column() == 1 || index.column() == 2)) return results::plain_tooltip(text);
  return {};
}

QVariant ResultsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const QString labels[kColumns] = {QStringLiteral("编号"),       QStringLiteral("图片 A"),
                                           QStringLiteral("图片 B"),     QStringLiteral("风险／类别"),
                                           QStringLiteral("综合分／证据"), QStringLiteral("识别变换")};
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) return section >= 0 && section < kColumns ? labels[section] : QVariant();
  // Row headers count from 1: section 0 reads "1".
  return section + 1;
}

ResultsFilterModel::ResultsFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {
  // The task's order is the relations' numbering: never sorted here.
  setDynamicSortFilter(false);
}

void ResultsFilterModel::set_results(ResultsTableModel* model) {
  // Set before the source model, because filterAcceptsRow refuses every row while this is null.
  results_ = model;
  setSourceModel(model);
}

void ResultsFilterModel::set_risk_filter(results::RiskFilter filter) {
  if (filter == filter_) return;
  filter_ = filter;
  invalidateRowsFilter();
}

void ResultsFilterModel::set_score_floor(int percent) {
  if (percent == floor_) return;
  floor_ = percent;
  invalidateRowsFilter();
}

// Computed from the full relation list, not from the proxy's rows, with the same choice that
// filterAcceptsRow uses.
std::vector<bool> ResultsFilterModel::hidden_rows() const {
  if (!results_) return {};
  return results::hidden_rows(results_->matches(), choice());
}

// If task rows 0, 2 and 5 are shown, shown row 1 gives task row 2. In the other direction,
// shown_row(2) gives 1 and shown_row(1) gives -1.
int ResultsFilterModel::task_row(int shown_row) const {
  if (shown_row < 0 || shown_row >= rowCount()) return -1;
  return mapToSource(index(shown_row, 0)).row();
}

int ResultsFilterModel::shown_row(int task_row) const {
  if (!results_ || task_row < 0 || task_row >= results_->rowCount()) return -1;
  const QModelIndex shown = mapFromSource(results_->index(task_row, 0));
  return shown.isValid() ? shown.row() : -1;
}

bool ResultsFilterModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
  if (!results_ || source_parent.isValid()) return false;
  const MatchPtr match = results_->match(source_row);
  return match && !results::hidden_by(*match, choice());
}

}  // namespace korvel::app
