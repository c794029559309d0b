// The page-audio worker: one ready speech text into one MP3 file the user chose.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

#include "text/speech_text.h"
#include "core/job_runner.h"
#include "platform/speech_client.h"

struct ExportPageAudioRequest {
  SpeechText text;
  QString voice;
  QString rate = QStringLiteral("+0%");
  QString volume = QStringLiteral("+0%");
  QString output_path;
  QString log_prefix = QStringLiteral("导出MP3");
  std::shared_ptr<SpeechClient> speech_client;  // empty: the local speech engine
};

// Built on the GUI thread and held by shared_ptr (make_export_page_audio_worker): the running
// job keeps its own reference, so the worker outlives its thread. Each run sends exactly one
// answer, on the GUI thread as the job's result: the audio at output_path, an empty text, or a
// failure (Cancelled when stopped).
class ExportPageAudioWorker : public QObject, public std::enable_shared_from_this<ExportPageAudioWorker> {
  Q_OBJECT
 public:
  explicit ExportPageAudioWorker(ExportPageAudioRequest request);
  ~ExportPageAudioWorker() override;

  const ExportPageAudioRequest& request() const { return _request; }
  // Starts the run on the job runner; false when it was started before.
  bool start();
  // Any thread; the stream stops at its next chunk.
  void cancel() { _cancelled.cancel(); }
  bool is_cancelled() const { return _cancelled.cancelled(); }
  bool is_running() const { return _running.load(); }
  // GUI thread: waits at most ms for the run's thread to end.
  bool wait(int ms);

  // The run's body, on the calling thread: its one answer.
  SpeechAnswer run();

 signals:
  // Both on the GUI thread, the answer first; the worker's thread is then done with it.
  void answered(const SpeechAnswer& answer);
  void finished();

 private:
  ExportPageAudioRequest _request;
  CancelToken _cancelled;
  std::atomic<bool> _started{false};
  std::atomic<bool> _running{false};
  JobId _job_id = 0;
};

std::shared_ptr<ExportPageAudioWorker> make_export_page_audio_worker(ExportPageAudioRequest request);
