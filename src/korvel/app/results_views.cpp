// The evidence views of the results page: filter and navigation, the evidence
// panel, detail view and zoom dialog, the task numbering, location view and
// overview.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "korvel/app/image_preview.hpp"
#include "korvel/app/main_window.hpp"
#include "korvel/app/results_model.hpp"
#include "korvel/app/slot_guard.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/visualization/annotations.hpp"
#include "korvel/visualization/details.hpp"
#include "korvel/wording.hpp"

namespace korvel::app {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

// Reads the flags back from the table, so navigation follows what is really hidden there and not a
// second evaluation of the filter.
std::vector<bool> MainWindow::_hidden_rows() const {
  std::vector<bool> hidden(std::size_t(table->rowCount()));
  for (int row = 0; row < table->rowCount(); ++row) hidden[std::size_t(row)] = table->isRowHidden(row);
  return hidden;
}

// Row r of the table must stand for relation r of the task, since the flags computed from the
// relations are applied by position. Afterwards the first visible row is selected, even if the row
// selected before is still visible.
void MainWindow::apply_result_filter() {
  const auto choice = results::filter_choice(result_filter->currentIndex(), result_threshold->value());
  const std::vector<bool> hidden = results::hidden_rows(*matches, choice);
  for (std::size_t row = 0; row < hidden.size(); ++row) table->setRowHidden(int(row), hidden[row]);
  const std::optional<int> visible = results::first_visible(_hidden_rows());
  if (!visible) {
    // Nothing is shown: nothing may stay selected or current either.
    if (table->currentRow() >= 0 || !table->selectedItems().isEmpty()) {
      // Clearing the selection leaves the current row in place, and the other views go by the
      // current row; so both are reset.
      table->clearSelection();
      table->setCurrentIndex(QModelIndex());
    }
    _show_details();
    return;
  }
  // Selecting the row that is already current causes no change of current row, so nothing would
  // redraw the details. They are redrawn by hand in that case only.
  const bool already_current = table->currentRow() == *visible;
  table->selectRow(*visible);
  if (already_current) _show_details();
}

// Hidden rows are passed along so that the step can skip them. No target means the selection stays
// where it is.
void MainWindow::move_selection(int direction) {
  if (matches->empty()) return;
  const std::optional<int> target = results::step_target(table->currentRow(), direction, _hidden_rows());
  if (!target) return;
  table->selectRow(*target);
  table->scrollToItem(table->item(*target, 0));
}

// Can throw, since it may have to build the numbering index; show_evidence therefore calls it
// under failure_of.
QString MainWindow::_image_name(const ItemPtr& item) {
  return text(_report_context().image_label(*item)) + QStringLiteral(" · ") + text(item->display_name());
}

// Fills the previews, their titles, the location view, the details and the evidence text in
// separate guarded steps. One that fails does not keep the later ones from being filled; if
// several fail, the status line shows the last failure.
void MainWindow::show_evidence() {
  const int row = table->currentRow();
  if (row < 0 || std::size_t(row) >= matches->size()) {
    _show_details();
    return;
  }
  const MatchPtr match = (*matches)[std::size_t(row)];
  const std::optional<QString> load_failure = failure_of([&] {
    preview_a->set_item(*match->a);
    preview_b->set_item(*match->b);
  });
  if (load_failure) {
    // Both sides are cleared even if only B failed, so a picture never stands beside one of
    // another relation.
    preview_a->clear_image(QStringLiteral("预览 A 加载失败"));
    preview_b->clear_image(QStringLiteral("预览 B 加载失败"));
    status->setText(QStringLiteral("预览加载失败：") + *load_failure);
  }
  const std::optional<QString> naming_failure = failure_of([&] {
    preview_title_a->setText(results::preview_title(row, 'A', _image_name(match->a)));
    preview_title_b->setText(results::preview_title(row, 'B', _image_name(match->b)));
  });
  if (naming_failure) status->setText(QStringLiteral("证据加载失败：") + *naming_failure);
  if (const auto location_failure = failure_of([&] { _show_location(match); })) {
    location_preview->clear_image(QStringLiteral("整体定位加载失败，请重新选择候选"));
    status->setText(QStringLiteral("整体定位加载失败：") + *location_failure);
  }
  _show_details();
  if (const auto text_failure = failure_of([&] { evidence->setText(results::evidence_text(row, *match)); })) {
    status->setText(QStringLiteral("证据加载失败：") + *text_failure);
  }
}

// Can be called before the table exists and then does nothing. It catches its own rendering
// errors, so callers need no guard.
void MainWindow::_show_details() {
  if (!table) return;
  const int row = table->currentRow();
  // Hiding a row does not stop it from being current, so a hidden current row must be ruled out
  // separately.
  const bool valid = row >= 0 && std::size_t(row) < matches->size() && !table->isRowHidden(row);
  for (QCheckBox* box : {detail_lines, detail_gray, detail_boxes}) box->setEnabled(valid);
  if (!valid) {
    detail_preview->clear_image(QStringLiteral("没有选中的可见候选"));
    detail_title->setText(QStringLiteral("细节 · 请选择候选"));
    return;
  }
  const MatchPtr match = (*matches)[std::size_t(row)];
  // The line option is locked for a field review, but its check mark is kept and still passed to
  // the renderer.
  detail_lines->setEnabled(!is_field_review(*match));
  const std::optional<QString> failure = failure_of([&] {
    const cv::Mat picture = visualization::render_details(*match, detail_lines->isChecked(), detail_gray->isChecked(),
                                                          detail_boxes->isChecked());
    detail_preview->set_image(picture);
    detail_title->setText(text(visualization::detail_caption(*match)));
  });
  if (failure) {
    // Picture and title are both replaced, because the caption can fail after the new picture was
    // already set.
    detail_preview->clear_image(QStringLiteral("细节预览加载失败，请重新选择候选"));
    detail_title->setText(QStringLiteral("细节 · 预览加载失败"));
    status->setText(QStringLiteral("细节预览加载失败：") + *failure);
  }
}

void MainWindow::_clear_previews(const QString& text) {
  for (ImagePreview* preview : {preview_a, preview_b, location_preview}) {
    // A preview that has not been created yet is skipped. The detail view is not cleared here;
    // _show_details looks after it.
    if (preview) preview->clear_image(text);
  }
}

void MainWindow::open_evidence_zoom(ImagePreview* preview, const QString& label) {
  if (!preview || preview->source().isNull()) return;
  auto* dialog = new QDialog(this);
  // Nothing uses a closed zoom dialog: free its picture at once.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Korvel 证据放大 · ") + label);
  dialog->resize(1200, 850);
  auto* layout = new QVBoxLayout(dialog);
  auto* title = new QLabel(label + QStringLiteral(" · 本地证据细节"));
  title->setObjectName(QStringLiteral("previewTitle"));
  // The label is shown literally: a "<" in it must not be read as markup.
  title->setTextFormat(Qt::PlainText);
  layout->addWidget(title);
  auto* picture = new QLabel;
  picture->setAlignment(Qt::AlignCenter);
  // Fits the picture into 1140 by 740 inside the 1200 by 850 dialog. A source of 2280 by 740
  // becomes 1140 by 370, and a small one of 570 by 370 is enlarged to 1140 by 740.
  picture->setPixmap(preview->source().scaled(1140, 740, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  layout->addWidget(picture, 1);
  auto* close = new QPushButton(QStringLiteral("关闭"));
  connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  layout->addWidget(close, 0, Qt::AlignRight);
  _zoom_dialog = dialog;
  connect(dialog, &QDialog::finished, this, [this] { _zoom_dialog.clear(); });
  // Returns at once and leaves the dialog open, which is why it lives on the heap and not in this
  // function.
  dialog->show();
}

// Builds the index on first use and again when either list is another object. The comparison is by
// pointer, so a list edited in place would go unnoticed: lists must be replaced whole. The
// returned reference holds until the next rebuild.
const visualization::EvidenceIndex& MainWindow::_report_context() {
  // The lists are held here with the index, so a replaced list can never be
  // taken for the one the index was built from.
  if (!_numbering_context || _numbering_items != items || _numbering_matches != matches) {
    // Built before any member changes, so if this throws, the old index and its lists still belong
    // together.
    auto built = std::make_shared<const visualization::EvidenceIndex>(*items, *matches);
    _numbering_context = std::move(built);
    _numbering_items = items;
    _numbering_matches = matches;
  }
  return *_numbering_context;
}

// Draws on the shared parent image when the relation names one that is among the items, otherwise
// on a picture made from the two images. Errors, such as a parent that cannot be opened, are
// passed on to show_evidence.
void MainWindow::_show_location(const MatchPtr& match) {
  const std::vector<MatchPtr>& list = *matches;
  const std::optional<std::string> parent_id = visualization::relation_parent_id(*match);
  ItemPtr parent;
  if (parent_id && !parent_id->empty()) {
    for (const ItemPtr& item : *items) {
      if (item->id() == *parent_id) {
        parent = item;
        break;
      }
    }
  }
  if (!parent) {
    const visualization::OverviewPage page = visualization::relation_location(_report_context(), match);
    location_preview->set_image(page.image);
    location_title->setText(text(page.title) + QStringLiteral(" · 双向箭头对应 · 双击放大"));
    return;
  }
  // The number comes from the whole task list, not from the visible rows, so it does not change
  // with the filter.
  const int selected = results::relation_number(list, match);
  if (is_field_review(*match)) {
    // A field review is drawn alone, but under its task number and not as number 1.
    const std::vector<visualization::NumberedRelation> one{{selected, match}};
    const cv::Mat picture = visualization::annotate_relations(input::open_image(*parent), one, selected);
    location_preview->set_image(picture);
    location_title->setText(QStringLiteral("同视野核验 · 证据") + text(match->evidence.field_strength) +
                            QStringLiteral(" · 当前两张核验面板，非复制范围 · 下方细节显示直接支持分块"));
    return;
  }
  const auto relations = results::location_relations(list, match);
  const cv::Mat picture = visualization::annotate_relations(input::open_image(*parent), relations, selected);
  const bool registration = wording::read_transformation(match->transformation).cross_channel;
  const QString layer = registration ? QStringLiteral("跨通道共注册层") : QStringLiteral("疑似局部复制层");
  location_preview->set_image(picture);
  // For relation 3 the title names the highlighted pair as "3A ↗ 3B".
  location_title->setText(layer + QStringLiteral(" · 可靠关系≥65% · 当前高亮 ") + QString::number(selected) +
                          QStringLiteral("A ↗ ") + QString::number(selected) + QStringLiteral("B · ") +
                          text(parent->display_name()));
}

void MainWindow::refresh_overview() {
  if (!overview_selector) return;
  const std::optional<QString> failure = failure_of([&] {
    // Worked out in full before the stored pages are replaced: if this throws, the selector and
    // the stored pages still match.
    std::vector<visualization::OverviewSpec> specs = visualization::overview_specs(_report_context(), *matches);
    _overview_specs = std::move(specs);
    {
      // Clearing and refilling change the selector's current index, to 0 with the first entry.
      // Blocked signals keep listeners from reacting to a half-filled list; the first page is
      // drawn once, after the block has ended.
      const QSignalBlocker quiet(overview_selector);
      overview_selector->clear();
      for (const auto& page_spec : *_overview_specs) overview_selector->addItem(text(page_spec.title));
    }
  });
  if (failure) {
    overview_preview->clear_image(QStringLiteral("总图加载失败"));
    status->setText(QStringLiteral("总图加载失败：") + *failure);
    return;
  }
  show_overview(0);
}

// Renders one page when it is asked for. A task without relations has no pages, so position 0 is
// already past the end and shows the message, as does the -1 of an empty selector.
void MainWindow::show_overview(int position) {
  const std::optional<QString> failure = failure_of([&] {
    // Stands in while no pages have been built, so that case takes the same path as an empty list.
    static const std::vector<visualization::OverviewSpec> none;
    const auto& specs = _overview_specs ? *_overview_specs : none;
    if (position < 0 || std::size_t(position) >= specs.size()) {
      overview_preview->clear_image(QStringLiteral("当前没有候选或同视野核验关系。"));
      return;
    }
    const auto& page_spec = specs[std::size_t(position)];
    const visualization::OverviewPage page =
        visualization::render_overview(_report_context(), page_spec.relations, page_spec.title);
    overview_preview->set_image(page.image);
  });
  if (failure) {
    overview_preview->clear_image(QStringLiteral("总图加载失败"));
    status->setText(QStringLiteral("总图加载失败：") + *failure);
  }
}

}  // namespace korvel::app
