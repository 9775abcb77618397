// The results page's views of the task: publication, filter and navigation,
// the evidence_ panel, detail view and zoom dialog, the task numbering,
// location view and overview.
#include "korvel/app/results_page.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QScopedValueRollback>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

#include "korvel/app/image_preview.hpp"
#include "korvel/app/picture_loader.hpp"
#include "korvel/app/results_model.hpp"
#include "korvel/app/results_table.hpp"
#include "korvel/app/slot_guard.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/visualization/annotations.hpp"
#include "korvel/visualization/details.hpp"

namespace korvel::app {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// What a picture shows while it is drawn.
const QString kLoading = QStringLiteral("正在加载图片……");

}  // namespace

// Replaces the shown task. Both lists must be in place before the model and the overview are
// filled, because image names and overview pages are numbered from an index built over items_ and
// matches_. The counts are returned so that the caller need not compute them again.
results::TaskCounts ResultsPage::publish(ItemList items, MatchList matches) {
  // Pictures still being drawn belong to the last task.
  for (const int channel : {kEvidence, kDetail, kOverview}) loader_->drop(channel);
  items_ = std::move(items);
  matches_ = std::move(matches);
  const std::vector<MatchPtr>& list = *matches_;
  model_->set_matches(list, [this](const ItemPtr& item) { return image_name(item); });
  refresh_overview();
  const results::TaskCounts counts = results::task_counts(list);
  result_summary_->setText(results::result_summary_text(std::int64_t(items_->size()), list.size(), counts));
  risk_summary_->setText(results::risk_summary_text(counts));
  previous_button_->setEnabled(true);
  next_button_->setEnabled(true);
  return counts;
}

void ResultsPage::reset_filter() {
  result_filter_->setCurrentIndex(0);
  // Called directly because setting the combo box to an index it already has emits no change
  // signal, and the threshold may have changed meanwhile.
  apply_filter();
}

void ResultsPage::select_first() {
  if (!matches_->empty()) {
    // Row 0 only when the filter shows it; otherwise the filter's choice
    // (the first visible row) stays, so no hidden row is ever current.
    if (!hidden_rows()[0]) select_row(0);
    return;
  }
  loader_->drop(kEvidence);
  preview_a_->clear_image(QStringLiteral("本次任务没有可靠候选"));
  preview_b_->clear_image(QStringLiteral("可降低门槛或使用局部复用深度搜索重试"));
  location_preview_->clear_image(QStringLiteral("没有可定位区域"));
  evidence_->setText(QStringLiteral("没有候选通过几何门控。系统不会为了凑数输出低可信结果。"));
  // With an empty list no row is valid, so this resets the detail view and drops its pending
  // picture. That is why just the evidence channel is dropped above.
  show_details();
}

void ResultsPage::clear_session(ItemList items, MatchList matches) {
  // Dropped before the lists change, so a picture still being drawn for the old task cannot appear
  // over the cleared views.
  for (const int channel : {kEvidence, kDetail, kOverview}) loader_->drop(channel);
  items_ = std::move(items);
  matches_ = std::move(matches);
  model_->clear();
  result_summary_->setText(QStringLiteral("当前会话已清除"));
  // Nothing of the cleared task stays on screen: its counts, a navigation
  // that has no rows to go to, the inputs it skipped.
  risk_summary_->setText(results::risk_summary_text(results::TaskCounts{}));
  previous_button_->setEnabled(false);
  next_button_->setEnabled(false);
  show_skipped({});
  clear_previews(QStringLiteral("会话数据已清除"));
  // The titles named the cleared task's pictures.
  preview_title_a_->setText(QString::fromUtf8(results_page::kTitleA));
  preview_title_b_->setText(QString::fromUtf8(results_page::kTitleB));
  location_title_->setText(QString::fromUtf8(results_page::kLocationTitle));
  show_details();
  evidence_->setText(QStringLiteral("内存中的输入路径、候选和预览已释放；原始文件与已导出的报告未被删除。"));
  enable_reports(false);
  // Runs on the replaced lists, so the page selector loses the old task's pages too.
  refresh_overview();
}

std::vector<bool> ResultsPage::hidden_rows() const { return filter_model_->hidden_rows(); }

// Translates the table's shown row into the row of the unfiltered task list, which is the number
// the rest of the page works with; -1 means no current row. With task rows 0 and 1 filtered out,
// the first table line gives 2.
int ResultsPage::current_row() const {
  const QModelIndex current = table_->currentIndex();
  return current.isValid() ? filter_model_->task_row(current.row()) : -1;
}

// Takes a task row, the reverse of current_row. Callers pass rows the filter shows, since a hidden
// one has no line in the table to select.
void ResultsPage::select_row(int row) { table_->selectRow(filter_model_->shown_row(row)); }

// Puts the selection on the first visible row after each filter change, or clears it when no row
// is left.
void ResultsPage::apply_filter() {
  const int before = current_row();
  {
    // Between the two setters the model holds a half-applied filter. The flag is true for just
    // that span and gets its former value back at the end of the block, even after an exception.
    const QScopedValueRollback quiet(filtering_, true);
    filter_model_->set_risk_filter(result_filter_->currentData().value<results::RiskFilter>());
    filter_model_->set_score_floor(result_threshold_->value());
  }
  const std::optional<int> visible = results::first_visible(hidden_rows());
  if (!visible) {
    // Nothing is shown: nothing may stay selected or current either.
    if (table_->currentIndex().isValid() || table_->selectionModel()->hasSelection()) {
      table_->clearSelection();
      table_->setCurrentIndex(QModelIndex());
    }
    show_details();
    return;
  }
  // Selecting a row that was current before and still is changes nothing, so no selection change
  // would refresh the details. Both checks are needed, because the filter change itself may have
  // moved the current row in between.
  const bool already_current = before == *visible && current_row() == *visible;
  select_row(*visible);
  if (already_current) show_details();
}

// Steps to the next visible row in the given direction and stays put at either end, as step_target
// does not wrap round.
void ResultsPage::move_selection(int direction) {
  if (matches_->empty()) return;
  const std::optional<int> target = results::step_target(current_row(), direction, hidden_rows());
  if (!target) return;
  select_row(*target);
  // The view scrolls by shown rows, so the task row has to be translated first.
  table_->scrollTo(filter_model_->index(filter_model_->shown_row(*target), 0));
}

// Joins the image's label within the task and its display name. It may build the index on first
// use and so can throw, which is why show_evidence wraps its calls.
QString ResultsPage::image_name(const ItemPtr& item) {
  return text(report_context().image_label(*item)) + QStringLiteral(" · ") + text(item->display_name());
}

// Fills the evidence card in three stages: texts and plans are made here from the current
// selection, the work closure opens and draws the pictures, and the callback puts them into the
// views. The closure captures copies and not the page, so it must not reach for widgets or
// members. Failures travel inside the result as texts instead of exceptions.
void ResultsPage::show_evidence() {
  const int row = current_row();
  if (row < 0 || std::size_t(row) >= matches_->size()) {
    show_details();
    return;
  }
  // A copy of the shared pointer, which keeps the record alive for the drawing even if publish
  // replaces the lists meanwhile.
  const MatchPtr match = (*matches_)[std::size_t(row)];
  // The texts are set at once; what they say about failures is told after the
  // pictures' own failures, in the order the views stand on the card.
  const std::optional<QString> naming_failure = failure_of([&] {
    preview_title_a_->setText(results::preview_title(row, 'A', image_name(match->a)));
    preview_title_b_->setText(results::preview_title(row, 'B', image_name(match->b)));
  });
  const std::optional<QString> text_failure =
      failure_of([&] { evidence_->setText(results::evidence_text(row, *match)); });
  std::optional<LocationPlan> location;
  const std::optional<QString> location_failure = failure_of([&] { location = plan_location(match); });
  // Reads the detail options now and puts the detail view into its loading state, so the later
  // callback has one plan to follow.
  const std::optional<DetailPlan> detail = plan_details();

  for (ImagePreview* preview : {preview_a_, preview_b_, location_preview_}) preview->clear_image(kLoading);
  // Taking a new ticket makes the previous selection's pictures stale. With fast steps through
  // rows 1, 2 and 3, the result for row 3 is the one that counts.
  const PictureLoader::Ticket ticket = loader_->supersede(kEvidence);
  // The detail view belongs to this selection too: it arrives with it.
  const PictureLoader::Ticket detail_ticket = loader_->supersede(kDetail);
  std::function<EvidencePictures()> work = [match, location, location_failure, detail] {
    EvidencePictures out;
    // Both pictures share one guard, so a failure to open either counts as a failure of the pair.
    out.preview_failure = failure_of([&] {
      out.a = input::open_image(*match->a);
      out.b = input::open_image(*match->b);
    });
    // A planning failure is carried along, so it is reported at the same point as a drawing
    // failure. Without one, the optional is certain to hold a plan.
    if (location_failure) {
      out.location.failure = location_failure;
    } else {
      out.location = draw_location(*location);
    }
    if (detail) out.detail = draw_details(*detail);
    return out;
  };
  loader_->run<EvidencePictures>(
      kEvidence, ticket, std::move(work), [this, detail_ticket, naming_failure, text_failure](EvidencePictures& got) {
        if (!got.preview_failure) {
          // Putting a picture into a view can fail as well. The outcome goes into the same field,
          // so the branch below clears both views and A is not left beside a missing B.
          got.preview_failure = failure_of([&] {
            preview_a_->set_image(got.a);
            preview_b_->set_image(got.b);
          });
        }
        if (got.preview_failure) {
          preview_a_->clear_image(QStringLiteral("预览 A 加载失败"));
          preview_b_->clear_image(QStringLiteral("预览 B 加载失败"));
          emit status_message(QStringLiteral("预览加载失败：") + *got.preview_failure);
        }
        if (naming_failure) emit status_message(QStringLiteral("证据加载失败：") + *naming_failure);
        show_location_picture(got.location);
        // The detail view may have moved on while this was drawn, for example when an option was
        // switched and show_details took a newer ticket. The older detail picture is then
        // discarded, while the evidence pictures are still shown.
        if (loader_->current(kDetail, detail_ticket)) {
          loader_->done(kDetail, detail_ticket);
          show_detail_picture(got.detail);
        }
        if (text_failure) emit status_message(QStringLiteral("证据加载失败：") + *text_failure);
      });
}

// Prepares the detail view for the current row and returns what is needed to draw it. Without a
// valid row it also drops the pending picture and shows the empty state, so callers have nothing
// left to do on nullopt.
std::optional<ResultsPage::DetailPlan> ResultsPage::plan_details() {
  // The current row is always a shown one.
  const int row = current_row();
  const bool valid = row >= 0 && std::size_t(row) < matches_->size();
  for (QCheckBox* box : {detail_lines_, detail_gray_, detail_boxes_}) box->setEnabled(valid);
  if (!valid) {
    loader_->drop(kDetail);
    detail_preview_->clear_image(QStringLiteral("没有选中的可见候选"));
    detail_title_->setText(QStringLiteral("细节 · 请选择候选"));
    return std::nullopt;
  }
  const MatchPtr match = (*matches_)[std::size_t(row)];
  // Undoes the general enabling above for field reviews. Disabling keeps the check mark, so the
  // plan can still carry lines as true for such a match.
  detail_lines_->setEnabled(!is_field_review(*match));
  detail_preview_->clear_image(kLoading);
  return DetailPlan{match, detail_lines_->isChecked(), detail_gray_->isChecked(), detail_boxes_->isChecked()};
}

// Redraws the detail view alone, for changes that leave the evidence pictures valid. Its new
// ticket also overrides a detail picture still on its way from show_evidence.
void ResultsPage::show_details() {
  const std::optional<DetailPlan> plan = plan_details();
  if (!plan) return;
  const PictureLoader::Ticket ticket = loader_->supersede(kDetail);
  loader_->run<DetailPicture>(
      kDetail, ticket, [plan = *plan] { return draw_details(plan); },
      [this](DetailPicture& got) { show_detail_picture(got); });
}

// Works from the plan alone and touches no widget, because show_evidence and show_details both run
// it inside their drawing closures.
ResultsPage::DetailPicture ResultsPage::draw_details(const DetailPlan& plan) {
  DetailPicture out;
  out.failure = failure_of([&] {
    out.image = visualization::render_details(*plan.match, plan.lines, plan.gray, plan.boxes);
    out.caption = text(visualization::detail_caption(*plan.match));
  });
  return out;
}

// Shows the picture and its caption together: if either step fails, both are replaced by the
// failure texts, so a caption does not stand over the wrong picture. The argument is not const
// because a failure met here is written back into it.
void ResultsPage::show_detail_picture(DetailPicture& got) {
  if (!got.failure) {
    got.failure = failure_of([&] {
      detail_preview_->set_image(got.image);
      detail_title_->setText(got.caption);
    });
  }
  if (got.failure) {
    detail_preview_->clear_image(QStringLiteral("细节预览加载失败，请重新选择候选"));
    detail_title_->setText(QStringLiteral("细节 · 预览加载失败"));
    emit status_message(QStringLiteral("细节预览加载失败：") + *got.failure);
  }
}

// Resets the three evidence views. The detail view and the overview have their own channels and
// are left to the caller.
void ResultsPage::clear_previews(const QString& text) {
  loader_->drop(kEvidence);
  for (ImagePreview* preview : {preview_a_, preview_b_, location_preview_}) preview->clear_image(text);
}

void ResultsPage::open_evidence_zoom(ImagePreview* preview, const QString& label) {
  if (!preview || preview->source().isNull()) return;
  auto* dialog = new QDialog(this);
  // Nothing uses a closed zoom dialog: free its picture at once.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Korvel 证据放大 · ") + label);
  dialog->resize(1200, 850);
  auto* layout = new QVBoxLayout(dialog);
  auto* title = new QLabel(label + QStringLiteral(" · 本地证据细节"));
  title->setObjectName(QStringLiteral("previewTitle"));
  title->setTextFormat(Qt::PlainText);
  layout->addWidget(title);
  auto* picture = new QLabel;
  picture->setAlignment(Qt::AlignCenter);
  // Fits the picture into 1140 by 740 with its proportions kept: 2000 by 1000 becomes 1140 by 570.
  // Smaller sources are enlarged, so 500 by 500 becomes 740 by 740.
  picture->setPixmap(preview->source().scaled(1140, 740, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  layout->addWidget(picture, 1);
  auto* close = new QPushButton(QStringLiteral("关闭"));
  connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  layout->addWidget(close, 0, Qt::AlignRight);
  zoom_dialog_ = dialog;
  connect(dialog, &QDialog::finished, this, [this] { zoom_dialog_.clear(); });
  // Returns at once without blocking the page, which is why the dialog is created on the heap and
  // not as a local.
  dialog->show();
}

// The reference is good for immediate use, until the lists change and the index is rebuilt.
// Drawing work takes shared_context instead and so keeps its index alive.
const korvel::EvidenceIndex& ResultsPage::report_context() { return *shared_context(); }

std::shared_ptr<const korvel::EvidenceIndex> ResultsPage::shared_context() {
  // The lists are held here with the index, so a replaced list can never be
  // taken for the one the index was built from.
  if (!numbering_context_ || numbering_items_ != items_ || numbering_matches_ != matches_) {
    // Built into a local first: if the constructor throws, the index and the two lists it belongs
    // to remain a matching set.
    auto built = std::make_shared<const korvel::EvidenceIndex>(*items_, *matches_);
    numbering_context_ = std::move(built);
    numbering_items_ = items_;
    numbering_matches_ = matches_;
  }
  return numbering_context_;
}

// Chooses how a relation is located. With a parent picture in the task, the relation is drawn on
// that picture; otherwise the plan goes back with just the match and the index, and draw_location
// makes a separate page for it.
ResultsPage::LocationPlan ResultsPage::plan_location(const MatchPtr& match) {
  const std::vector<MatchPtr>& list = *matches_;
  LocationPlan plan;
  plan.match = match;
  plan.context = shared_context();
  const std::optional<std::string> parent_id = visualization::relation_parent_id(*match);
  if (parent_id && !parent_id->empty()) {
    for (const ItemPtr& item : *items_) {
      if (item->id() == *parent_id) {
        plan.parent = item;
        break;
      }
    }
  }
  // Reached with no parent id, with an empty one, or with an id that no item of this task has.
  if (!plan.parent) return plan;
  // Throws when the match is not in the current list. show_evidence catches this and reports it as
  // a location failure.
  plan.selected = results::relation_number(list, match);
  if (is_field_review(*match)) {
    // A field review is drawn alone, under its own number, as location_relations leaves field
    // reviews out.
    plan.relations = {{plan.selected, match}};
    plan.title = QStringLiteral("同视野核验 · 证据") + text(match->evidence.field_strength()) +
                 QStringLiteral(" · 当前两张核验面板，非复制范围 · 下方细节显示直接支持分块");
    return plan;
  }
  plan.relations = results::location_relations(list, match);
  const bool registration = results::cross_channel_registration(*match);
  const QString layer = registration ? QStringLiteral("跨通道共注册层") : QStringLiteral("疑似局部复制层");
  // The 65% in this title states the score limit in location_relations, so the two must change
  // together. Relation 3 is announced as 3A and 3B.
  plan.title = layer + QStringLiteral(" · 可靠关系≥65% · 当前高亮 ") + QString::number(plan.selected) +
               QStringLiteral("A ↗ ") + QString::number(plan.selected) + QStringLiteral("B · ") +
               text(plan.parent->display_name());
  return plan;
}

ResultsPage::LocationPicture ResultsPage::draw_location(const LocationPlan& plan) {
  LocationPicture out;
  out.failure = failure_of([&] {
    if (!plan.parent) {
      // The relation's own location page (the index is only read here).
      const visualization::OverviewPage page = visualization::relation_location(*plan.context, plan.match);
      out.image = page.image;
      out.title = text(page.title) + QStringLiteral(" · 双向箭头对应 · 双击放大");
      return;
    }
    // The parent picture is opened here and not in plan_location, so the slow file work stays
    // inside the drawing closure.
    out.image = visualization::annotate_relations(input::open_image(*plan.parent), plan.relations, plan.selected);
    out.title = plan.title;
  });
  return out;
}

void ResultsPage::show_location_picture(LocationPicture& got) {
  if (!got.failure) {
    got.failure = failure_of([&] {
      location_preview_->set_image(got.image);
      location_title_->setText(got.title);
    });
  }
  if (got.failure) {
    location_preview_->clear_image(QStringLiteral("整体定位加载失败，请重新选择候选"));
    emit status_message(QStringLiteral("整体定位加载失败：") + *got.failure);
  }
}

void ResultsPage::refresh_overview() {
  const std::optional<QString> failure = failure_of([&] {
    // Collected in a local first, so an exception leaves the earlier page list untouched.
    std::vector<visualization::OverviewSpec> specs = visualization::overview_specs(report_context(), *matches_);
    overview_specs_ = std::move(specs);
    {
      // Clearing and refilling move the selector's current index. With its signals blocked no
      // handler runs on a half-filled list, and the first page is shown once, by the call at the
      // end.
      const QSignalBlocker quiet(overview_selector_);
      overview_selector_->clear();
      for (const auto& page_spec : *overview_specs_) overview_selector_->addItem(text(page_spec.title));
    }
  });
  if (failure) {
    loader_->drop(kOverview);
    overview_preview_->clear_image(QStringLiteral("总图加载失败"));
    emit status_message(QStringLiteral("总图加载失败：") + *failure);
    return;
  }
  show_overview(0);
}

// Draws one page of the overview. A position outside the page list, such as the -1 of an empty
// selector, drops the pending picture and shows the empty text instead.
void ResultsPage::show_overview(int position) {
  static const std::vector<visualization::OverviewSpec> none;
  const auto& specs = overview_specs_ ? *overview_specs_ : none;
  if (position < 0 || std::size_t(position) >= specs.size()) {
    loader_->drop(kOverview);
    overview_preview_->clear_image(QStringLiteral("当前没有候选或同视野核验关系。"));
    return;
  }
  std::shared_ptr<const korvel::EvidenceIndex> context;
  if (const auto failure = failure_of([&] { context = shared_context(); })) {
    loader_->drop(kOverview);
    overview_preview_->clear_image(QStringLiteral("总图加载失败"));
    emit status_message(QStringLiteral("总图加载失败：") + *failure);
    return;
  }
  overview_preview_->clear_image(kLoading);
  const PictureLoader::Ticket ticket = loader_->supersede(kOverview);
  struct OverviewPicture {
    std::optional<QString> failure;
    cv::Mat image;
  };
  // The page description is copied and the index shared, so refresh_overview may replace both
  // while this page is still being drawn.
  std::function<OverviewPicture()> work = [context, page_spec = specs[std::size_t(position)]] {
    OverviewPicture out;
    out.failure = failure_of(
        [&] { out.image = visualization::render_overview(*context, page_spec.relations, page_spec.title).image; });
    return out;
  };
  loader_->run<OverviewPicture>(kOverview, ticket, std::move(work), [this](OverviewPicture& got) {
    if (!got.failure) got.failure = failure_of([&] { overview_preview_->set_image(got.image); });
    if (got.failure) {
      overview_preview_->clear_image(QStringLiteral("总图加载失败"));
      emit status_message(QStringLiteral("总图加载失败：") + *got.failure);
    }
  });
}

}  // namespace korvel::app
