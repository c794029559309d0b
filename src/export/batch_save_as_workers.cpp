// The batch's Word, MP3 and image workers. A format whose worker is not part of this build yet
// fails each of its files with a clear message through an ordinary worker error.
#include "export/batch_save_as_workers.h"

#include "export/save_as_word_worker.h"
#include "view/viewer_context.h"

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

QString _format_label(const QString& format) {
  if (format == QLatin1String("word")) return QStringLiteral("Word");
  if (format == QLatin1String("mp3")) return QStringLiteral("MP3");
  if (format == QLatin1String("image")) return QStringLiteral("图片");
  return format;
}

}  // namespace

QString batch_save_as_unavailable_text(const QString& format) {
  return QStringLiteral("此版本暂不支持批量另存为%1").arg(_format_label(format));
}

BatchSaveAsBuiltWorker build_batch_save_as_format_worker(ViewerContext& context, const BatchSaveAsWorkerSpec& spec) {
  (void)context;
  BatchSaveAsBuiltWorker built;
  if (spec.format == QLatin1String("word")) {
    built.worker = make_save_as_worker<SaveAsWordWorker>(spec.request);
    return built;
  }
  built.worker = make_save_as_worker<BatchSaveAsUnavailableWorker>(batch_save_as_unavailable_text(spec.format));
  return built;
}
