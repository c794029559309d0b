// Letting page-OCR workers of read-aloud go.
#include "readaloud/playback_ocr.h"

void _disconnect_ocr_playback_thread_signals(PlaybackOcrWorker* worker) {
  if (!worker) return;
  QObject::disconnect(worker, &PlaybackOcrWorker::extract_done, nullptr, nullptr);
  QObject::disconnect(worker, &PlaybackOcrWorker::failed, nullptr, nullptr);
  QObject::disconnect(worker, &PlaybackOcrWorker::toolbar_progress, nullptr, nullptr);
}

void _retire_play_ocr_thread(PlaybackOcrWorker* worker) {
  if (!worker) return;
  _disconnect_ocr_playback_thread_signals(worker);
  if (worker->is_running()) {
    QObject::connect(worker, &PlaybackOcrWorker::thread_ended, worker, &QObject::deleteLater, Qt::UniqueConnection);
  } else {
    worker->deleteLater();
  }
}
