// Fakes of the MP3, image and page-audio export tests: a speech client and run recorders.
#pragma once

#include <QFile>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "export/export_fakes.h"
#include "export/export_page_audio_worker.h"
#include "export/save_as_image_worker.h"
#include "export/save_as_mp3_worker.h"
#include "platform/speech_client.h"

// Streams `chunks` audio chunks of fake MP3 bytes per request and records what it was asked.
class FakeSpeechClient : public SpeechClient {
 public:
  int chunks = 3;
  int chunk_ms = 0;         // pause before each chunk
  int fail_after = -1;      // fail (EngineFailed) after this many chunks; -1 never
  bool write_target_on_failure = false;  // save(): leave a partial file under the target itself
  std::atomic<int> streamed_chunks{0};
  std::function<void(int chunk)> before_chunk;

  SpeechError stream(const SpeechRequest& request, const SpeechChunkSink& sink,
                     const SpeechCancelCheck& cancel = {}) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      texts.push_back(request.text);
      voices.push_back(request.voice + " " + request.rate + " " + request.volume);
    }
    for (int i = 0; i < chunks; ++i) {
      if (fail_after >= 0 && i == fail_after) return SpeechError{SpeechErrorKind::EngineFailed, "引擎失败"};
      if (chunk_ms > 0) QThread::msleep(chunk_ms);
      if (before_chunk) before_chunk(i);
      if (cancel && cancel()) return SpeechError{SpeechErrorKind::Cancelled, "cancelled"};
      SpeechChunk c;
      c.type = QString::fromLatin1(SPEECH_CHUNK_AUDIO);
      c.data = QByteArray("\xff\xfb\x90\x00", 4).repeated(64);
      if (!sink(c)) return SpeechError{SpeechErrorKind::Cancelled, "stopped"};
      ++streamed_chunks;
      SpeechChunk b;
      b.type = QString::fromLatin1(SPEECH_CHUNK_SENTENCE_BOUNDARY);
      if (!sink(b)) return SpeechError{SpeechErrorKind::Cancelled, "stopped"};
    }
    return SpeechError{};
  }

  SpeechError save(const SpeechRequest& request, const QString& path, const SpeechCancelCheck& cancel = {}) override {
    if (write_target_on_failure) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(request.text);
      }
      QFile f(path);
      if (f.open(QIODevice::WriteOnly)) f.write("\xff\xfb partial");
      return SpeechError{SpeechErrorKind::EngineFailed, "引擎失败"};
    }
    return SpeechClient::save(request, path, cancel);
  }

  std::vector<QString> asked() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  }

  std::mutex mutex;
  std::vector<QString> texts;
  std::vector<QString> voices;
};

struct MediaRun {
  std::vector<std::pair<int, QString>> progress;
  std::optional<SaveAsAudioResult> audio;
  std::optional<SaveAsImageResult> image;
  QString error;
  bool ended() const { return audio || image || !error.isEmpty(); }
};

template <class W>
std::shared_ptr<MediaRun> run_media_worker(std::shared_ptr<W> worker, const std::function<void(W&)>& before_start = {}) {
  auto run = std::make_shared<MediaRun>();
  QObject* gui = new QObject(worker.get());  // the slots run on the GUI thread, as the window's do
  QObject::connect(worker.get(), &SaveAsWorker::progress, gui, [run](int v, const QString& l) { run->progress.emplace_back(v, l); });
  QObject::connect(worker.get(), &W::export_done, gui, [run](const auto& r) {
    if constexpr (std::is_same_v<std::decay_t<decltype(r)>, SaveAsAudioResult>) {
      run->audio = r;
    } else {
      run->image = r;
    }
  });
  QObject::connect(worker.get(), &SaveAsWorker::error, gui, [run](const QString& m) { run->error = m; });
  if (before_start) before_start(*worker);
  worker->start();
  spin_until([&] { return run->ended() && !worker->is_running(); });
  QCoreApplication::processEvents();
  return run;
}

// A PDF whose pages carry the given texts (an empty text: a page without text).
inline QString write_text_pages_pdf(const QString& path, const std::vector<QString>& texts) {
  std::vector<TestPdfPage> pages;
  for (const QString& t : texts) {
    TestPdfPage p;
    p.width = 300;
    p.height = 400;
    if (!t.isEmpty()) p.texts.push_back({40, 300, 14, t});
    pages.push_back(p);
  }
  return write_test_pdf(path, pages);
}
