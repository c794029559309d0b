// The batch export's progress window.
#include "export/batch_save_as_progress_dialog.h"

#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "core/rounding.h"
#include "export/save_as_worker.h"

QString batch_save_as_row_text(int index, const QString& name, const QString& status) {
  // The name and status go in with one call, so a "%1" or "%3" inside a file name is left as it
  // is. Index 0 reads "  1. a.pdf", then four spaces and the status.
  return QStringLiteral("%1. %2    %3").arg(index + 1, 3).arg(name, status);
}

// 1 of 8 is 12.5 and gives 12; 3 of 8 is 37.5 and gives 38. A value past the maximum stays at 100.
int batch_save_as_percent(int value, int maximum) {
  const double m = std::max(1, maximum);
  return std::min(100, int(round_half_even(100.0 * value / m)));
}

std::optional<QColor> BatchSaveAsProgressDialog::kind_color(const QString& kind) {
  static const std::map<QString, QColor> colors = {
      {KIND_SUCCESS, QColor(0, 128, 0)},     {KIND_PARTIAL, QColor(180, 120, 0)},
      {KIND_FAILED, QColor(200, 0, 0)},      {KIND_CANCELED, QColor(128, 128, 128)},
      {KIND_SKIPPED, QColor(128, 128, 128)},
  };
  const auto it = colors.find(kind);
  if (it == colors.end()) return std::nullopt;
  return it->second;
}

namespace {

QString _file_name(const BatchSaveAsTask& t) { return QFileInfo(t.pdf_path).fileName(); }

}  // namespace

BatchSaveAsProgressDialog::BatchSaveAsProgressDialog(QWidget* parent, const QString& title,
                                                     const std::vector<BatchSaveAsTask>& tasks, int total,
                                                     std::shared_ptr<SaveAsWorker> worker)
    : SaveAsProgressWindow(parent, title), _tasks(tasks), _worker(std::move(worker)) {
  // A missing worker is left out of the list, so the loops over it need no null test.
  if (_worker) _workers.push_back(_worker);
  setMinimumSize(BATCH_SAVE_AS_PROGRESS_MIN_WIDTH, BATCH_SAVE_AS_PROGRESS_MIN_HEIGHT);
  auto* layout = new QVBoxLayout(this);
  _summary = new QLabel(QStringLiteral("共 %1 个文件").arg(_tasks.size()), this);
  layout->addWidget(_summary);
  // A total of 0 becomes 1, since a Qt bar that ranges from 0 to 0 shows a busy indicator instead
  // of progress.
  _add_progress_bar(layout, std::max(1, total));
  _list = new QListWidget(this);
  _list->setMinimumHeight(BATCH_SAVE_AS_PROGRESS_LIST_MIN_HEIGHT);
  for (int i = 0; i < int(_tasks.size()); ++i) {
    // Building the item with the list as its parent appends it, so row i exists by the time
    // _set_row looks it up.
    auto* item = new QListWidgetItem(_list);
    item->setToolTip(_tasks[i].pdf_path);
    _set_row(i, QStringLiteral("等待"), KIND_PENDING);
  }
  layout->addWidget(_list, 1);
  _add_control_row(layout);
}

// Called here while the overrides and the summary label still exist; in the base class's
// destructor a virtual call would no longer reach _dock_message of this class.
BatchSaveAsProgressDialog::~BatchSaveAsProgressDialog() { exit_dock_on_finish(); }

QString BatchSaveAsProgressDialog::summary_text() const { return _summary->text(); }
QString BatchSaveAsProgressDialog::_dock_message() const { return _summary->text().trimmed(); }

// The bounds check for the row methods: an index must fit both the list and the tasks, and a null
// answer makes the callers do nothing.
QListWidgetItem* BatchSaveAsProgressDialog::_row(int index) const {
  if (index < 0 || index >= _list->count() || index >= int(_tasks.size())) return nullptr;
  return _list->item(index);
}

void BatchSaveAsProgressDialog::_set_row(int index, const QString& text, const QString& kind) {
  QListWidgetItem* item = _row(index);
  if (!item) return;
  item->setText(batch_save_as_row_text(index, _file_name(_tasks[index]), text));
  // The kind is kept with the row because mark_remaining_skipped later reads it to find the rows
  // still waiting.
  item->setData(Qt::UserRole, kind);
  const std::optional<QColor> color = kind_color(kind);
  // A kind without a colour gets the palette's text brush explicitly, so a row coloured earlier
  // does not keep its old colour.
  item->setForeground(color ? QBrush(*color) : _list->palette().brush(QPalette::Text));
}

void BatchSaveAsProgressDialog::_write_summary(int percent) {
  _summary->setText(
      QStringLiteral("共 %1 个文件，已完成 %2 个，总进度 %3%").arg(_tasks.size()).arg(_done_files).arg(percent));
}

void BatchSaveAsProgressDialog::set_workers(const std::vector<std::shared_ptr<SaveAsWorker>>& workers) {
  _workers.clear();
  for (const auto& w : workers) {
    if (w) _workers.push_back(w);
  }
  // An empty list leaves the earlier worker in place, and _running_workers then falls back to it.
  if (!_workers.empty()) _worker = _workers.front();
}

// The answer holds the units in all, the units done and the extra seconds for recognition. Without
// an estimate the base class's own count is used.
SaveAsProgressWindow::EtaProgress BatchSaveAsProgressDialog::_eta_progress() const {
  if (!_kind_estimate) return SaveAsProgressWindow::_eta_progress();
  // Scans alone: only their time is left to tell.
  if (_kind_estimate->text_total <= 0) return {1, 1, _kind_estimate->recognition_seconds};
  return {_kind_estimate->text_total, _kind_estimate->text_done, _kind_estimate->recognition_seconds};
}

void BatchSaveAsProgressDialog::set_overall_value(int value, std::optional<KindEstimate> estimate) {
  _bar->setValue(value);
  // Stored before the time line is refreshed, since _eta_progress reads it. A call without an
  // estimate clears the one before it.
  _kind_estimate = estimate;
  // The value noted must be in the units _eta_progress reports: text units when there is an
  // estimate, otherwise the bar's value.
  _eta.note_value(estimate ? estimate->text_done : value);
  _write_summary(batch_save_as_percent(value, _bar->maximum()));
  refresh_eta_line();
  sync_save_as_bar_dock();
}

void BatchSaveAsProgressDialog::update_file_status(int index, const QString& text, const QString& kind) {
  if (!_row(index)) return;
  _set_row(index, text, kind);
  // Only a running row is selected and scrolled to; other states change without moving the list.
  if (kind == KIND_RUNNING) set_current_file(index);
}

void BatchSaveAsProgressDialog::mark_file_done(int index, const QString& text, const QString& kind) {
  if (!_row(index)) return;
  _set_row(index, text, kind);
  // Failed, cancelled and skipped files are not counted as done. Each call with a success or
  // partial kind adds one, so a file must be marked done once.
  if (kind == KIND_SUCCESS || kind == KIND_PARTIAL) {
    ++_done_files;
    _write_summary(batch_save_as_percent(_bar->value(), _bar->maximum()));
  }
  sync_save_as_bar_dock();
}

void BatchSaveAsProgressDialog::mark_remaining_skipped(int from_index) {
  for (int i = std::max(0, from_index); i < _list->count(); ++i) {
    QListWidgetItem* item = _row(i);
    // Rows that are running or already have a result keep it; only the ones still waiting are
    // marked.
    if (item && item->data(Qt::UserRole).toString() == KIND_PENDING) _set_row(i, QStringLiteral("已跳过"), KIND_SKIPPED);
  }
}

void BatchSaveAsProgressDialog::set_current_file(int index) {
  QListWidgetItem* item = _row(index);
  if (!item) return;
  _list->setCurrentItem(item);
  _list->scrollToItem(item);
}

std::vector<std::shared_ptr<SaveAsWorker>> BatchSaveAsProgressDialog::_running_workers() const {
  if (!_workers.empty()) return _workers;
  if (_worker) return {_worker};
  return {};
}

bool BatchSaveAsProgressDialog::_any_paused() const {
  for (const auto& w : _running_workers()) {
    if (w->is_save_as_paused()) return true;
  }
  return false;
}

bool BatchSaveAsProgressDialog::_progress_paused() const { return _any_paused(); }

void BatchSaveAsProgressDialog::_on_pause_clicked() {
  const auto workers = _running_workers();
  if (workers.empty()) return;
  // One direction is chosen for all workers before any is changed: with one of two paused, a click
  // resumes both instead of swapping them. The button then names what the next click will do.
  const bool resume = _any_paused();
  for (const auto& w : workers) w->set_paused(!resume);
  _pause_btn->setText(resume ? QStringLiteral("暂停") : QStringLiteral("继续"));
  refresh_eta_line();
}
