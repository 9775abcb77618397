/*
 * Turns the task's matches into the texts, counts and row choices that the results page displays,
 * without touching a widget. Filtering runs in steps: filter_choice reads the controls,
 * hidden_rows marks each match, and first_visible, step_target and visible_matches work on those
 * marks. Rows count from 0 over the unfiltered list while relation numbers count from 1, so both
 * must refer to the same list order. The functions keep no state between calls.
 */
#include "korvel/app/results_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QTextDocument>

#include "korvel/reports/report_generator.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/visualization/annotations.hpp"
#include "korvel/wording.hpp"

namespace korvel::app::results {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

// Widened before the addition, so the largest int row does not overflow. Row 0 is relation 1.
QString relation_code(int row) { return text(korvel::relation_label_text(std::int64_t(row) + 1)); }

QString transformation_text(const wording::Transformation& transformation) {
  return text(wording::display_transformation(transformation));
}

// A field review has an evidence strength in place of a percentage; other matches show the score
// with one decimal, so 0.875 reads 87.5%.
QString score_text(const Match& match) {
  if (is_field_review(match)) return QStringLiteral("证据") + text(match.evidence.field_strength());
  return text(util::fixed_text(match.score * 100.0, 1)) + QStringLiteral("%");
}

std::array<QString, 6> row_cells(int row, const Match& match, const QString& name_a, const QString& name_b) {
  return {relation_code(row), name_a, name_b, text(match.risk()), score_text(match),
          results::transformation_text(match.transform())};
}

TaskCounts task_counts(const std::vector<MatchPtr>& matches) {
  TaskCounts counts;
  for (const MatchPtr& match : matches) {
    if (is_field_review(*match)) ++counts.field;
  }
  const wording::RiskCounts grades = wording::count_risks(matches);
  counts.high = grades.high;
  counts.medium = grades.medium;
  counts.low = grades.low;
  // Found by subtraction, so copy and field add up to the list size: five matches with two field
  // reviews leave three copies.
  counts.copy = std::int64_t(matches.size()) - counts.field;
  return counts;
}

QString result_summary_text(std::int64_t units, std::size_t relations, const TaskCounts& counts) {
  // Without field reviews every relation is a copy candidate, so one total is enough.
  if (counts.field == 0) {
    return QStringLiteral("检查 %1 个图像单元 · 严格过滤后 %2 组").arg(units).arg(qulonglong(relations));
  }
  return QStringLiteral("检查 %1 个图像单元 · 复制候选 %2 组 · 同视野核验 %3 组").arg(units).arg(counts.copy).arg(counts.field);
}

QString risk_summary_text(const TaskCounts& counts) {
  return QStringLiteral("高 %1  ·  中 %2  ·  低 %3").arg(counts.high).arg(counts.medium).arg(counts.low);
}

QString finished_status_text(const TaskCounts& counts) {
  return QStringLiteral("任务完成：复制候选 %1 组；同视野核验 %2 组（含弱证据，不认定复制）。").arg(counts.copy).arg(counts.field);
}

QString skipped_notice_text(const std::vector<input::SkippedInput>& skipped, int shown) {
  if (skipped.empty()) return {};
  QString out = QStringLiteral("已跳过 %1 个输入（未检查）：").arg(skipped.size());
  // A negative limit lists everything. With five skipped inputs and a limit of 3, three lines
  // follow the heading and the last line counts the other 2.
  const std::size_t listed = shown < 0 ? skipped.size() : std::min(skipped.size(), std::size_t(shown));
  for (std::size_t i = 0; i < listed; ++i) out += QStringLiteral("\n") + text(skipped_input_line(skipped[i]));
  if (listed < skipped.size()) out += QStringLiteral("\n…… 另有 %1 个").arg(skipped.size() - listed);
  return out;
}

QString grouped(qint64 value) {
  const bool negative = value < 0;
  // Digits of the magnitude, built from the unsigned value so the lowest
  // 64-bit value has one too.
  quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
  QString digits = QString::number(magnitude);
  // Works from the right so that earlier insertions do not shift later positions: 1234567 becomes
  // 1234,567 and then 1,234,567. Stopping above 0 avoids a leading comma in 123.
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
  return negative ? QStringLiteral("-") + digits : digits;
}

ProgressView progress_view(const QString& phase, qint64 done, qint64 total) {
  ProgressView view;
  if (total > 0) {
    // Floor of done x 100 / total, limited to 0..100; counts too large for the
    // product in 64 bits are divided in extended precision instead.
    constexpr qint64 kLimit = std::numeric_limits<qint64>::max() / 100;
    long double quotient = 0;
    if (done >= -kLimit && done <= kLimit) {
      qint64 whole = (done * 100) / total;
      // Integer division rounds toward zero, so a negative result with a remainder needs one less
      // to be a floor: -100 / 300 gives 0 and becomes -1.
      if ((done * 100) % total != 0 && done < 0) --whole;
      quotient = static_cast<long double>(whole);
    } else {
      quotient = std::floor(static_cast<long double>(done) * 100 / static_cast<long double>(total));
    }
    // Limited before the cast to int, so the value fits. 2 of 3 gives 66, and a count beyond the
    // total gives 100.
    view.percent = int(std::min<long double>(100, std::max<long double>(0, quotient)));
    view.status = phase + QStringLiteral("：") + grouped(done) + QStringLiteral(" / ") + grouped(total) +
                  QStringLiteral(" · 当前阶段 ") + QString::number(view.percent) + QStringLiteral("%（非耗时百分比）");
  } else {
    view.busy = true;
    view.status = phase + QStringLiteral("…… 此阶段暂不能计算百分比，请稍候。");
  }
  return view;
}

FilterChoice filter_choice(RiskFilter filter, int slider_value) {
  FilterChoice choice;
  switch (filter) {
    case RiskFilter::high:
      choice.risk = wording::RiskGrade::kHigh;
      break;
    case RiskFilter::medium:
      choice.risk = wording::RiskGrade::kMedium;
      break;
    case RiskFilter::low:
      choice.risk = wording::RiskGrade::kLow;
      break;
    case RiskFilter::field_review:
      choice.field_only = true;
      break;
    case RiskFilter::all:
      break;
  }
  // Brings the slider's whole percent onto the score's scale: 65 becomes 0.65.
  choice.floor = double(slider_value) / 100.0;
  return choice;
}

// The field review choice looks at the kind of match alone. Otherwise a set risk grade must match
// and the score must reach the floor, where an equal score stays visible. Field reviews are exempt
// from the floor, so one scoring 0.40 remains under a floor of 0.65.
bool hidden_by(const Match& match, const FilterChoice& choice) {
  const bool field = is_field_review(match);
  if (choice.field_only) return !field;
  return (choice.risk && match.grade() != *choice.risk) ||
         (!field && match.score < choice.floor);
}

std::vector<bool> hidden_rows(const std::vector<MatchPtr>& matches, const FilterChoice& choice) {
  std::vector<bool> hidden;
  hidden.reserve(matches.size());
  for (const MatchPtr& match : matches) hidden.push_back(hidden_by(*match, choice));
  return hidden;
}

std::optional<int> first_visible(const std::vector<bool>& hidden) {
  for (std::size_t row = 0; row < hidden.size(); ++row) {
    if (!hidden[row]) return int(row);
  }
  return std::nullopt;
}

std::optional<int> step_target(int current, int direction, const std::vector<bool>& hidden) {
  // A zero step would look at the same row for ever.
  if (direction == 0 || hidden.empty()) return std::nullopt;
  const qint64 count = qint64(hidden.size());
  const qint64 start = current < 0 ? 0 : current;
  // Runs in 64 bits so that adding the step cannot overflow. From row 0 with row 1 hidden, a step
  // of 1 lands on row 2; running off either end gives nothing.
  for (qint64 row = start + direction; row >= 0 && row < count; row += direction) {
    if (!hidden[std::size_t(row)]) return int(row);
  }
  return std::nullopt;
}

std::vector<MatchPtr> visible_matches(const std::vector<MatchPtr>& matches, const std::vector<bool>& hidden) {
  std::vector<MatchPtr> out;
  for (std::size_t row = 0; row < matches.size(); ++row) {
    // A row beyond the end of the marks counts as visible, so an empty mark list keeps every
    // match.
    if (row >= hidden.size() || !hidden[row]) out.push_back(matches[row]);
  }
  return out;
}

QString plain_tooltip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  // Text that Qt would take for markup is escaped and wrapped, so its tags show as typed; pre-wrap
  // keeps the line breaks that HTML would fold.
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString preview_title(int row, char side, const QString& name) {
  return relation_code(row) + QLatin1Char(side) + QStringLiteral(" · ") + name;
}

QString evidence_text(int row, const Match& match) {
  return QStringLiteral("候选 ") + QString::number(qint64(row) + 1) + QStringLiteral(" · ") + text(match.risk()) +
         QStringLiteral(" · ") + results::transformation_text(match.transform()) + QStringLiteral("\n\n") +
         text(match.explanation) + QStringLiteral("\n\n") + text(format_evidence_metrics(match.evidence)) +
         QStringLiteral("\n\n来源 A：") + QString::fromStdU16String(match.a->source().u16string()) +
         QStringLiteral("\n来源 B：") + QString::fromStdU16String(match.b->source().u16string());
}

bool cross_channel_registration(const Match& match) { return match.transform().cross_channel(); }

int relation_number(const std::vector<MatchPtr>& matches, const MatchPtr& match) {
  // The record itself first, over the whole list: an equal record listed
  // earlier is another relation. Then an equal copy, for a caller holding one.
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (matches[i].get() == match.get()) return int(i) + 1;
  }
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (*matches[i] == *match) return int(i) + 1;
  }
  throw std::out_of_range("relation is not in the task");
}

// Collects the relations to draw on the selected match's parent picture: same parent, same kind of
// registration, no field reviews, and a score of at least 0.65.
std::vector<korvel::NumberedRelation> location_relations(const std::vector<MatchPtr>& matches,
                                                                const MatchPtr& selected) {
  const auto parent = visualization::relation_parent_id(*selected);
  const bool registration = cross_channel_registration(*selected);
  std::vector<korvel::NumberedRelation> out;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const MatchPtr& match = matches[i];
    if (is_field_review(*match)) continue;
    if (visualization::relation_parent_id(*match) != parent) continue;
    // The selected match stays in whatever its score. With scores 0.9, 0.5 and 0.7, selecting the
    // second gives all three, and selecting the first gives numbers 1 and 3. The test compares
    // addresses, so the caller must pass the list's own record and not an equal copy.
    if (!(match->score >= 0.65 || match.get() == selected.get())) continue;
    if (cross_channel_registration(*match) != registration) continue;
    // Numbered by position in the whole list, not in this selection, so the numbers agree with the
    // table and with relation_number.
    out.emplace_back(int(i) + 1, match);
  }
  return out;
}

}  // namespace korvel::app::results
