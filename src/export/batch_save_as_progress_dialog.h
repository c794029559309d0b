// The progress window of a batch export: an overall bar with elapsed and remaining time, one
// row per file with its state, pause/resume of every running worker, minimise into the thin
// line and cancel.
#pragma once

#include <QColor>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "export/batch_save_as_rules.h"
#include "export/save_as_progress_window.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class SaveAsWorker;

constexpr int BATCH_SAVE_AS_PROGRESS_MIN_WIDTH = 560;
constexpr int BATCH_SAVE_AS_PROGRESS_MIN_HEIGHT = 420;
constexpr int BATCH_SAVE_AS_PROGRESS_LIST_MIN_HEIGHT = 260;

// "{i, right-aligned in 3}. {name}    {status}", i 1-based.
QString batch_save_as_row_text(int index, const QString& name, const QString& status);
// 100 x value / maximum (maximum taken as at least 1), halves to even, at most 100.
int batch_save_as_percent(int value, int maximum);

class BatchSaveAsProgressDialog : public SaveAsProgressWindow {
  Q_OBJECT
 public:
  static inline const QString KIND_PENDING = QStringLiteral("pending");
  static inline const QString KIND_RUNNING = QStringLiteral("running");
  static inline const QString KIND_SUCCESS = QStringLiteral("success");
  static inline const QString KIND_PARTIAL = QStringLiteral("partial");
  static inline const QString KIND_FAILED = QStringLiteral("failed");
  static inline const QString KIND_CANCELED = QStringLiteral("canceled");
  static inline const QString KIND_SKIPPED = QStringLiteral("skipped");
  // The text colour of a kind; none for pending and running (the palette's text colour).
  static std::optional<QColor> kind_color(const QString& kind);

  BatchSaveAsProgressDialog(QWidget* parent, const QString& title, const std::vector<BatchSaveAsTask>& tasks,
                            int total, std::shared_ptr<SaveAsWorker> worker);
  ~BatchSaveAsProgressDialog() override;

  void set_workers(const std::vector<std::shared_ptr<SaveAsWorker>>& workers);
  // The bar's value, and what the time estimate counts: the pages read from their text layer
  // (done of all, in units) and the seconds the pages still to be recognised will take. None:
  // every unit alike.
  struct KindEstimate {
    int text_done = 0;
    int text_total = 0;
    double recognition_seconds = 0;
  };
  void set_overall_value(int value, std::optional<KindEstimate> estimate = std::nullopt);
  void update_file_status(int index, const QString& text, const QString& kind = KIND_RUNNING);
  void mark_file_done(int index, const QString& text, const QString& kind);
  void mark_remaining_skipped(int from_index);
  void set_current_file(int index);

  QString summary_text() const;
  int done_files() const { return _done_files; }
  QListWidget* list() const { return _list; }

 protected:
  QString _dock_message() const override;
  void _on_pause_clicked() override;
  bool _progress_paused() const override;
  EtaProgress _eta_progress() const override;

 private:
  QListWidgetItem* _row(int index) const;
  void _set_row(int index, const QString& text, const QString& kind);
  void _write_summary(int percent);
  std::vector<std::shared_ptr<SaveAsWorker>> _running_workers() const;
  bool _any_paused() const;

  std::vector<BatchSaveAsTask> _tasks;
  std::vector<std::shared_ptr<SaveAsWorker>> _workers;
  std::shared_ptr<SaveAsWorker> _worker;
  int _done_files = 0;
  std::optional<KindEstimate> _kind_estimate;
  QLabel* _summary = nullptr;
  QListWidget* _list = nullptr;
};
