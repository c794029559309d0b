// The batch export's progress window.
#include "export/batch_save_as_progress_dialog.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "core/rounding.h"
#include "export/save_as_worker.h"

QString batch_save_as_row_text(int index, const QString& name, const QString& status) {
  return QStringLiteral("%1. %2    %3").arg(index + 1, 3).arg(name, status);
}

int batch_save_as_percent(int value, int maximum) {
  const double m = std::max(1, maximum);
  return std::min(100, int(round_half_even(100.0 * value / m)));
}

std::optional<QColor> BatchSaveAsProgressDialog::kind_color(const QString& kind) {
  static const std::map<QString, QColor> colors = {
      {_KIND_SUCCESS, QColor(0, 128, 0)},     {_KIND_PARTIAL, QColor(180, 120, 0)},
      {_KIND_FAILED, QColor(200, 0, 0)},      {_KIND_CANCELED, QColor(128, 128, 128)},
      {_KIND_SKIPPED, QColor(128, 128, 128)},
  };
  const auto it = colors.find(kind);
  if (it == colors.end()) return std::nullopt;
  return it->second;
}

namespace {

double _monotonic_now() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer.nsecsElapsed() / 1e9;
}

QString _file_name(const BatchSaveAsTask& t) { return QFileInfo(t.pdf_path).fileName(); }

}  // namespace

BatchSaveAsProgressDialog::BatchSaveAsProgressDialog(QWidget* parent, const QString& title,
                                                     const std::vector<BatchSaveAsTask>& tasks, int total,
                                                     std::shared_ptr<SaveAsWorker> worker)
    : QDialog(parent), clock(&_monotonic_now), _tasks(tasks), _worker(std::move(worker)) {
  if (_worker) _workers.push_back(_worker);
  setWindowTitle(title);
  setModal(false);
  _apply_save_as_window_flags();
  setMinimumSize(BATCH_SAVE_AS_PROGRESS_MIN_WIDTH, BATCH_SAVE_AS_PROGRESS_MIN_HEIGHT);
  auto* layout = new QVBoxLayout(this);
  _summary = new QLabel(QStringLiteral("共 %1 个文件").arg(_tasks.size()), this);
  layout->addWidget(_summary);
  _bar = new QProgressBar(this);
  _bar->setRange(0, std::max(1, total));
  _bar->setValue(0);
  _bar->setTextVisible(true);
  layout->addWidget(_bar);
  _list = new QListWidget(this);
  _list->setMinimumHeight(BATCH_SAVE_AS_PROGRESS_LIST_MIN_HEIGHT);
  for (int i = 0; i < int(_tasks.size()); ++i) {
    auto* item = new QListWidgetItem(_list);
    item->setToolTip(_tasks[i].pdf_path);
    _set_row(i, QStringLiteral("等待"), _KIND_PENDING);
  }
  layout->addWidget(_list, 1);
  auto* row = new QHBoxLayout();
  _eta_label = new QLabel(QStringLiteral("已用：0:00") + SAVE_AS_ETA_SEPARATOR + QStringLiteral("预计剩余：计算中…"), this);
  _eta_label->setStyleSheet(QStringLiteral("color: palette(mid);"));
  _eta_label->setWordWrap(false);
  row->addWidget(_eta_label, 1);
  _min_btn = new QPushButton(QStringLiteral("最小化"), this);
  _min_btn->setToolTip(QStringLiteral("最小化到主窗口标签栏下方细线，点击细线可恢复"));
  _pause_btn = new QPushButton(QStringLiteral("暂停"), this);
  _cancel_btn = new QPushButton(QStringLiteral("取消"), this);
  for (QPushButton* b : {_min_btn, _pause_btn, _cancel_btn}) row->addWidget(b, 0, Qt::AlignVCenter);
  layout->addLayout(row);
  connect(_min_btn, &QPushButton::clicked, this, [this] { enter_save_as_bar_dock(); });
  connect(_pause_btn, &QPushButton::clicked, this, &BatchSaveAsProgressDialog::_on_pause_clicked);
  connect(_cancel_btn, &QPushButton::clicked, this, [this] { reject(); });
  _eta_timer = new QTimer(this);
  _eta_timer->setInterval(SAVE_AS_ETA_TIMER_MS);
  connect(_eta_timer, &QTimer::timeout, this, &BatchSaveAsProgressDialog::_refresh_eta_line);
}

BatchSaveAsProgressDialog::~BatchSaveAsProgressDialog() { _exit_save_as_bar_dock_on_finish(); }

QString BatchSaveAsProgressDialog::summary_text() const { return _summary->text(); }
QString BatchSaveAsProgressDialog::eta_text() const { return _eta_label->text(); }
QString BatchSaveAsProgressDialog::_dock_message() const { return _summary->text().trimmed(); }

QListWidgetItem* BatchSaveAsProgressDialog::_row(int index) const {
  if (index < 0 || index >= _list->count() || index >= int(_tasks.size())) return nullptr;
  return _list->item(index);
}

void BatchSaveAsProgressDialog::_set_row(int index, const QString& text, const QString& kind) {
  QListWidgetItem* item = _row(index);
  if (!item) return;
  item->setText(batch_save_as_row_text(index, _file_name(_tasks[index]), text));
  item->setData(Qt::UserRole, kind);
  const std::optional<QColor> color = kind_color(kind);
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
  if (!_workers.empty()) _worker = _workers.front();
}

void BatchSaveAsProgressDialog::set_overall_value(int value) {
  _bar->setValue(value);
  _eta.note_value(value);
  _write_summary(batch_save_as_percent(value, _bar->maximum()));
  _refresh_eta_line();
  sync_save_as_bar_dock();
}

void BatchSaveAsProgressDialog::update_file_status(int index, const QString& text, const QString& kind) {
  if (!_row(index)) return;
  _set_row(index, text, kind);
  if (kind == _KIND_RUNNING) set_current_file(index);
}

void BatchSaveAsProgressDialog::mark_file_done(int index, const QString& text, const QString& kind) {
  if (!_row(index)) return;
  _set_row(index, text, kind);
  if (kind == _KIND_SUCCESS || kind == _KIND_PARTIAL) {
    ++_done_files;
    _write_summary(batch_save_as_percent(_bar->value(), _bar->maximum()));
  }
  sync_save_as_bar_dock();
}

void BatchSaveAsProgressDialog::mark_remaining_skipped(int from_index) {
  for (int i = std::max(0, from_index); i < _list->count(); ++i) {
    QListWidgetItem* item = _row(i);
    if (item && item->data(Qt::UserRole).toString() == _KIND_PENDING) _set_row(i, QStringLiteral("已跳过"), _KIND_SKIPPED);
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

void BatchSaveAsProgressDialog::_refresh_eta_line() {
  _eta_label->setText(_eta.line(clock(), _bar->maximum(), _bar->value(), _any_paused()));
}

void BatchSaveAsProgressDialog::_on_pause_clicked() {
  const auto workers = _running_workers();
  if (workers.empty()) return;
  const bool resume = _any_paused();
  for (const auto& w : workers) w->set_paused(!resume);
  _pause_btn->setText(resume ? QStringLiteral("暂停") : QStringLiteral("继续"));
  _refresh_eta_line();
}

void BatchSaveAsProgressDialog::_emit_canceled_once() {
  if (_cancel_emitted) return;
  _cancel_emitted = true;
  emit canceled();
}

void BatchSaveAsProgressDialog::reject() {
  if (!_finished_ok) _emit_canceled_once();
  QDialog::reject();
}

void BatchSaveAsProgressDialog::finish_without_cancel_signal() {
  _exit_save_as_bar_dock_on_finish();
  _finished_ok = true;
  _eta_timer->stop();
  _refresh_eta_line();
}

void BatchSaveAsProgressDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!_did_center) {
    _did_center = true;
    if (QWidget* p = parentWidget(); p && p->isVisible()) {
      QRect frame = frameGeometry();
      frame.moveCenter(p->frameGeometry().center());
      move(frame.topLeft());
    }
  }
  if (!_eta._time_start) _eta._time_start = clock();
  if (!_eta_timer->isActive() && !_finished_ok) _eta_timer->start();
  _refresh_eta_line();
  raise();
  activateWindow();
}

void BatchSaveAsProgressDialog::closeEvent(QCloseEvent* event) {
  _exit_save_as_bar_dock_on_finish();
  _eta_timer->stop();
  if (!_finished_ok) _emit_canceled_once();
  QDialog::closeEvent(event);
  // Focus goes back to the main window once this window has gone.
  QPointer<QWidget> parent = parentWidget();
  QTimer::singleShot(0, [parent] {
    if (parent) {
      parent->raise();
      parent->activateWindow();
    }
  });
}

void BatchSaveAsProgressDialog::changeEvent(QEvent* event) {
  _dock_on_window_state_change(event);
  QDialog::changeEvent(event);
}
