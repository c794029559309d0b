// The progress window of a single-document export: status, bar, elapsed time and an estimate
// of the time left, with minimise (into the thin line), pause/resume and cancel.
#pragma once

#include <QString>

#include <memory>

#include "export/save_as_progress_window.h"

class QLabel;
class SaveAsWorker;

class SaveAsProgressDialog : public SaveAsProgressWindow {
  Q_OBJECT
 public:
  SaveAsProgressDialog(QWidget* parent, const QString& title, const QString& message, int maximum,
                       std::shared_ptr<SaveAsWorker> worker);
  ~SaveAsProgressDialog() override;

  void setLabelText(const QString& text);
  void setValue(int value);

  QString label_text() const;
  SaveAsEtaHistory& eta_history() { return _eta; }

 protected:
  QString _dock_message() const override;
  void _on_pause_clicked() override;
  bool _progress_paused() const override;

 private:
  std::shared_ptr<SaveAsWorker> _worker;
  QLabel* _label = nullptr;
};
