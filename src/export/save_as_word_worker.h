// The Word export worker: the pages become a hidden Markdown through a nested text worker,
// then pandoc turns it into the .docx and the fonts are made uniform.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

#include "export/pandoc_command.h"
#include "export/save_as_worker.h"

class SaveAsTxtWorker;

// The hidden Markdown in the private temporary folder: "." + base name + "." + a short hash
// of the target's absolute path + this suffix, so that a killed export leaves nothing in the
// user's folder.
constexpr const char* WORD_EXPORT_HIDDEN_MARKDOWN_SUFFIX = "._word_export.md";
// The longest wait for the Markdown stage's thread to end once it has sent its outcome.
constexpr int WORD_EXPORT_MARKDOWN_STAGE_WAIT_MS = 600000;

inline const QString WORD_EXPORT_PROGRESS_LABEL = QStringLiteral("正在生成 Word…");

// In the target's folder, "." + the target's base name without extension + "._word_export.md".
QString word_export_hidden_markdown_path(const QString& docx_path);

class SaveAsWordWorker : public SaveAsWorker {
  Q_OBJECT
 public:
  // `pandoc` names the executable and time-out; empty fields mean the usual search and 600 s.
  explicit SaveAsWordWorker(SaveAsExportRequest request, PandocConversionOptions pandoc = {});
  ~SaveAsWordWorker() override;

  // The distinct pages of the request that the document has (0 when it cannot be opened).
  int _word_export_work_total() const;
  // The Markdown stage's progress, passed on as this worker's own.
  void _relay_exporter_progress(int value, const QString& label);
  // The nested text worker while the Markdown stage runs, else null.
  std::shared_ptr<SaveAsTxtWorker> markdown_exporter() const;

 protected:
  void run() override;
  void _after_cancel() override;
  void _after_set_paused(bool paused) override;

 private:
  enum class StageEnd { None, Done, Canceled, Error };
  struct StageOutcome {
    StageEnd end = StageEnd::None;
    bool partial = false;
    QString message;
  };
  // Runs the nested text worker to its end; `meanwhile` runs on this thread while it works.
  StageOutcome _run_markdown_stage(const QString& hidden_markdown, const std::function<void()>& meanwhile);

  SaveAsExportRequest _request;
  PandocConversionOptions _pandoc;
  // Set and cleared on the run's thread, read by cancel and pause from the GUI thread: the
  // lock makes sure neither is lost while the nested worker is being made.
  mutable std::mutex _md_mutex;
  std::shared_ptr<SaveAsTxtWorker> _md_exporter;
};
