// The export workers of a batch's Word, MP3 and image files, built in one place so that each
// format's worker is wired here and nowhere else.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "export/batch_save_as_rules.h"
#include "export/save_as_worker.h"

class ExportController;

// What one file of a batch needs from its worker's builder.
struct BatchSaveAsWorkerSpec {
  QString format;               // "word", "txt", "md", "html", "mp3" or "image"
  BatchSaveAsTask task;         // output_base names the outputs; file_path the one-file target
  QString save_dir;
  QString image_format;         // "png" or "jpeg"
  SaveAsExportRequest request;  // all pages, the OCR settings and seed; file_path = task.file_path
};

// A file's worker, and for the page-file formats (MP3, images) how its end result reaches the
// batch: connect_page_files_done(receiver, sink) connects the worker's own result signal so
// that `sink` runs on the receiver's (GUI) thread. Empty for the one-file formats, whose end is
// export_done(path, partial), canceled or error.
struct BatchSaveAsBuiltWorker {
  std::shared_ptr<SaveAsWorker> worker;
  std::function<void(QObject* receiver, std::function<void(const BatchSaveAsPageFilesResult&)> sink)>
      connect_page_files_done;
};

// The message of a file whose format's worker is not available in this build.
QString batch_save_as_unavailable_text(const QString& format);

// Builds the worker of a Word, MP3 or image file. A format whose worker is missing gets a
// worker that fails its file with batch_save_as_unavailable_text, so the rest goes on.
BatchSaveAsBuiltWorker build_batch_save_as_format_worker(const ExportController* exports, const BatchSaveAsWorkerSpec& spec);
