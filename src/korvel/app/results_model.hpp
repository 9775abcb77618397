#pragma once
// What the results page shows, computed without widgets: the six cells of a
// row, the task's counts and summary lines, the progress line, the rows a
// filter hides, where the previous/next buttons go, the evidence text and the
// relations drawn together in a location view. The window puts these into
// its table model (app/results_table) and labels; tests check them directly.
//
// Row r (from 0) always stands for matches[r]; relation numbers are r + 1.
// Pure functions of their arguments; any thread.
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/evidence_index.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/models.hpp"

namespace korvel::app::results {

// "R" and row + 1 with at least three digits (R001, R1000).
QString relation_code(int row);
// The transformation's text with the model "affine" shown as "仿射变换" and
// "homography" as "透视变换".
QString transformation_text(const wording::Transformation& transformation);
// "证据" + strength for a same-field-of-view review, else the score in percent
// with one decimal ("85.2%").
QString score_text(const Match& match);
// The six cells: number, image A, image B, risk, score, transformation.
std::array<QString, 6> row_cells(int row, const Match& match, const QString& name_a, const QString& name_b);

struct TaskCounts {
  std::int64_t field = 0;  // same-field-of-view reviews
  std::int64_t copy = 0;   // every other relation
  std::int64_t high = 0;
  std::int64_t medium = 0;
  std::int64_t low = 0;
};
TaskCounts task_counts(const std::vector<MatchPtr>& matches);
// The result summary: with reviews "检查 N 个图像单元 · 复制候选 C 组 · 同视野核验 F 组",
// without them "检查 N 个图像单元 · 严格过滤后 M 组".
QString result_summary_text(std::int64_t units, std::size_t relations, const TaskCounts& counts);
QString risk_summary_text(const TaskCounts& counts);
QString finished_status_text(const TaskCounts& counts);
// The notice of the inputs a scan did not examine: "已跳过 N 个输入（未检查）：",
// then one line per input (path, its unit in "（…）", "：", the reason), the
// first `shown` of them and then "…… 另有 K 个"; empty text when there are none.
// With `shown` < 0 every input is listed.
QString skipped_notice_text(const std::vector<input::SkippedInput>& skipped, int shown = 5);

// The progress bar and status line of one report.
struct ProgressView {
  bool busy = false;  // no countable length: busy indicator, format "处理中"
  int percent = 0;
  QString status;
};
ProgressView progress_view(const QString& phase, qint64 done, qint64 total);
// Decimal with a comma between groups of three digits (1,234,567).
QString grouped(qint64 value);

// The rows the risk filter lets through: every row, one grade, or the
// same-field-of-view reviews alone.
enum class RiskFilter { all, high, medium, low, field_review };

// The risk filter and the score-floor slider's value (percent).
struct FilterChoice {
  std::optional<wording::RiskGrade> risk;
  bool field_only = false;
  double floor = 0.0;
};
FilterChoice filter_choice(RiskFilter filter, int slider_value);
// Whether the choice hides `match`: under the reviews filter every other
// relation; otherwise another grade, or a copy candidate below the floor
// (reviews keep every strength).
bool hidden_by(const Match& match, const FilterChoice& choice);
// One flag per match: hidden under the choice.
std::vector<bool> hidden_rows(const std::vector<MatchPtr>& matches, const FilterChoice& choice);
// The lowest visible row, if any.
std::optional<int> first_visible(const std::vector<bool>& hidden);
// The row the previous/next button moves to from `current` (-1: none, read as
// 0) in steps of `direction`, skipping hidden rows, without wrapping; none for
// direction 0 or when no visible row lies that way.
std::optional<int> step_target(int current, int direction, const std::vector<bool>& hidden);
// The matches of the visible rows, in order.
std::vector<MatchPtr> visible_matches(const std::vector<MatchPtr>& matches, const std::vector<bool>& hidden);

// A tooltip that shows `text` as written: Qt renders a tooltip that looks like
// markup as rich text, so such a text is escaped into a preformatted block.
QString plain_tooltip(const QString& text);

// "R012A · " + name (side 'A' or 'B').
QString preview_title(int row, char side, const QString& name);
// The evidence panel's text of the relation in `row`.
QString evidence_text(int row, const Match& match);

// Whether the relation is a cross-channel registration (its transformation's
// kind or marks).
bool cross_channel_registration(const Match& match);

// Position (1-based) of the entry of `matches` that is `match`; else of the
// first entry that equals it.
int relation_number(const std::vector<MatchPtr>& matches, const MatchPtr& match);
// The relations drawn with `selected` on its parent picture: every match that
// is no review, has the same parent, scores at least 0.65 (or is `selected`)
// and is a cross-channel registration exactly when `selected` is one; hidden
// rows included, in list order with their numbers.
std::vector<korvel::NumberedRelation> location_relations(const std::vector<MatchPtr>& matches,
                                                                const MatchPtr& selected);

}  // namespace korvel::app::results
