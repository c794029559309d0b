// Export state that the main window holds from its construction on.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <memory>

struct BatchSaveAsState;

struct ExportWindowState {
  QPointer<QThread> _save_as_worker;
  QPointer<QDialog> _save_as_progress_dialog;
  std::shared_ptr<BatchSaveAsState> _batch_save_as_state;
  QPointer<QDialog> _docked_save_as_progress_dialog;
  QPointer<QObject> _save_as_line_click_filter;
};
