// The single-document export progress window.
#include "export/save_as_progress_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "export/save_as_worker.h"

// Progress window for one document: it puts a message label above the bar and control row built by
// the base class, and passes pause clicks to the worker it shares ownership of. New text and
// values are also passed on to the dock, and values feed the time estimate.
SaveAsProgressDialog::SaveAsProgressDialog(QWidget* parent, const QString& title, const QString& message, int maximum,
                                           std::shared_ptr<SaveAsWorker> worker)
    : SaveAsProgressWindow(parent, title), _worker(std::move(worker)) {
  setMinimumWidth(400);
  auto* layout = new QVBoxLayout(this);
  _label = new QLabel(message, this);
  _label->setWordWrap(true);
  layout->addWidget(_label);
  // A maximum of 0 gives the range 0 to 0, which Qt draws as a busy bar.
  _add_progress_bar(layout, std::max(0, maximum));
  _add_control_row(layout);
}

// Done here because the base destructor could no longer reach this class's _dock_message()
// override.
SaveAsProgressDialog::~SaveAsProgressDialog() { exit_dock_on_finish(); }

QString SaveAsProgressDialog::label_text() const { return _label->text(); }
QString SaveAsProgressDialog::_dock_message() const { return _label->text().trimmed(); }

bool SaveAsProgressDialog::_progress_paused() const { return _worker && _worker->is_save_as_paused(); }

void SaveAsProgressDialog::setLabelText(const QString& text) {
  _label->setText(text);
  sync_save_as_bar_dock();
}

void SaveAsProgressDialog::setValue(int value) {
  _bar->setValue(value);
  _eta.note_value(value);
  refresh_eta_line();
  sync_save_as_bar_dock();
}

void SaveAsProgressDialog::_on_pause_clicked() {
  if (!_worker) return;
  if (_worker->is_save_as_paused()) {
    _worker->set_paused(false);
    _pause_btn->setText(QStringLiteral("暂停"));
  } else {
    _worker->set_paused(true);
    _pause_btn->setText(QStringLiteral("继续"));
  }
  // Shows the new state at once instead of at the next timer tick.
  refresh_eta_line();
}
