#pragma once
// The results table's data: one row per relation of the task in the task's
// order (row r stands for matches[r]), its six cells computed once when the
// task is set (app/results_model), and the filter in front of it that decides
// which rows the table shows. The filter keeps the task's order; it has typed
// setters, so the risk box, the score slider and the export all read the same
// choice.
//
// GUI thread only (Qt models).
#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "korvel/app/results_model.hpp"
#include "korvel/models.hpp"

namespace korvel::app {

class ResultsTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int kColumns = 6;
  using Namer = std::function<QString(const ItemPtr&)>;

  explicit ResultsTableModel(QObject* parent = nullptr);

  // Replaces the rows with `matches`; `name` gives the image cells. Whatever
  // `name` throws is passed on, and the rows stay as they were.
  void set_matches(const std::vector<MatchPtr>& matches, const Namer& name);
  void clear();

  const std::vector<MatchPtr>& matches() const { return matches_; }
  // The relation of `row`; null outside the rows.
  MatchPtr match(int row) const;
  QString cell(int row, int column) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  // The cell's text; the two descriptions also as tooltips (they may elide).
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  std::vector<MatchPtr> matches_;
  std::vector<std::array<QString, kColumns>> cells_;
};

class ResultsFilterModel : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  explicit ResultsFilterModel(QObject* parent = nullptr);

  void set_results(ResultsTableModel* model);
  ResultsTableModel* results() const { return results_; }

  // Each setter re-filters at once when the choice changed.
  void set_risk_filter(results::RiskFilter filter);
  // The lowest score (percent) a copy candidate needs to be shown.
  void set_score_floor(int percent);
  results::RiskFilter risk_filter() const { return filter_; }
  int score_floor() const { return floor_; }

  // One flag per task row: hidden under the current choice.
  std::vector<bool> hidden_rows() const;
  // The task row of a shown row and back (-1 for none or hidden).
  int task_row(int shown_row) const;
  int shown_row(int task_row) const;

 protected:
  bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

 private:
  results::FilterChoice choice() const { return results::filter_choice(filter_, floor_); }

  ResultsTableModel* results_ = nullptr;
  results::RiskFilter filter_ = results::RiskFilter::all;
  int floor_ = 0;
};

}  // namespace korvel::app
