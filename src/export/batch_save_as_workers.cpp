// The batch's Word, MP3 and image workers: one worker per file, built from the batch request.
#include "export/batch_save_as_workers.h"

#include "export/export_controller.h"
#include "export/save_as_image_worker.h"
#include "export/save_as_mp3_worker.h"
#include "export/save_as_word_worker.h"

namespace {

// Ends its run at once with an error, as a worker whose export failed does.
class BatchSaveAsUnavailableWorker : public SaveAsWorker {
 public:
  explicit BatchSaveAsUnavailableWorker(QString message) : _message(std::move(message)) {}

 protected:
  void run() override { emit error(_message); }

 private:
  QString _message;
};

// A key outside these three comes back unchanged, so the message for "txt" has "txt" itself in it
// instead of a gap.
QString _format_label(const QString& format) {
  if (format == QLatin1String("word")) return QStringLiteral("Word");
  if (format == QLatin1String("mp3")) return QStringLiteral("MP3");
  if (format == QLatin1String("image")) return QStringLiteral("图片");
  return format;
}

// Brings the differing MP3 and image results to the one type the batch's sink takes; the save
// directory they also carry is not passed on.
BatchSaveAsPageFilesResult _page_files_result(int success_count, const std::vector<int>& failed_pages, bool canceled) {
  BatchSaveAsPageFilesResult r;
  r.success_count = success_count;
  r.failed_pages = failed_pages;
  r.canceled = canceled;
  return r;
}

}  // namespace

QString batch_save_as_unavailable_text(const QString& format) {
  return QStringLiteral("此版本暂不支持批量另存为%1").arg(_format_label(format));
}

// `exports` may be null; the MP3 branch is the one place that reads it. Keys without a branch
// here, "txt", "md" and "html" among them, reach the failing worker at the end.
BatchSaveAsBuiltWorker build_batch_save_as_format_worker(const ExportController* exports, const BatchSaveAsWorkerSpec& spec) {
  BatchSaveAsBuiltWorker built;
  if (spec.format == QLatin1String("word")) {
    // The Word request goes in as it stands, file_path included. connect_page_files_done stays
    // empty, so a caller has to test it before calling.
    built.worker = make_save_as_worker<SaveAsWordWorker>(spec.request);
    return built;
  }
  if (spec.format == QLatin1String("mp3")) {
    SaveAsMp3Request req;
    // Assigns just the shared base part of the request; the MP3 fields keep their defaults until
    // they are set below.
    static_cast<SaveAsExportRequest&>(req) = spec.request;
    // The output is named by save_dir and base_name, so the one-file target is dropped.
    req.file_path.clear();
    req.save_dir = spec.save_dir;
    req.base_name = spec.task.output_base;
    // The window's voice, rate and volume; without the export side the defaults speak.
    if (exports) {
      const ExportController::SpeechVoiceChoice voice = exports->speech_voice();
      req.voice = voice.voice;
      req.rate = voice.rate;
      req.volume = voice.volume;
      req.speech_client = exports->speech_client();
    }
    std::shared_ptr<SaveAsMp3Worker> worker = make_save_as_worker<SaveAsMp3Worker>(std::move(req));
    built.worker = worker;
    // The returned function holds the worker, while the connection made inside holds just the
    // sink. If that inner lambda held the worker too, the worker's own connection would keep it
    // alive.
    built.connect_page_files_done = [worker](QObject* receiver,
                                             std::function<void(const BatchSaveAsPageFilesResult&)> sink) {
      QObject::connect(worker.get(), &SaveAsMp3Worker::export_done, receiver, [sink](const SaveAsAudioResult& r) {
        sink(_page_files_result(r.success_count, r.failed_pages, r.canceled));
      });
    };
    return built;
  }
  if (spec.format == QLatin1String("image")) {
    SaveAsImageRequest req;
    static_cast<SaveAsExportRequest&>(req) = spec.request;
    req.file_path.clear();
    req.rotation = 0;
    req.base_name = spec.task.output_base;
    // An empty image_format becomes "png"; a non-empty one is passed on unchecked.
    req.save_format = spec.image_format.isEmpty() ? QStringLiteral("png") : spec.image_format;
    req.save_dir = spec.save_dir;
    std::shared_ptr<SaveAsImageWorker> worker = make_save_as_worker<SaveAsImageWorker>(std::move(req));
    built.worker = worker;
    built.connect_page_files_done = [worker](QObject* receiver,
                                             std::function<void(const BatchSaveAsPageFilesResult&)> sink) {
      QObject::connect(worker.get(), &SaveAsImageWorker::export_done, receiver, [sink](const SaveAsImageResult& r) {
        sink(_page_files_result(r.success_count, r.failed_pages, r.canceled));
      });
    };
    return built;
  }
  built.worker = make_save_as_worker<BatchSaveAsUnavailableWorker>(batch_save_as_unavailable_text(spec.format));
  return built;
}
