// The Word export worker's run: pandoc at hand, the Markdown stage, the conversion, the end.
#include "export/save_as_word_worker.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <set>

#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/temp_dir.h"
#include "export/export_scratch.h"
#include "export/pandoc_locator.h"
#include "export/save_as_txt_worker.h"

QString word_export_hidden_markdown_path(const QString& docx_path) {
  const QFileInfo target(docx_path);
  const QByteArray hash =
      QCryptographicHash::hash(target.absoluteFilePath().toUtf8(), QCryptographicHash::Md5).toHex().left(8);
  // The owner's id in the name: a later start removes what a killed run left.
  return olven_temp_path(QLatin1Char('.') + target.completeBaseName() + QLatin1Char('.') + QString::fromLatin1(hash) +
                         export_scratch_owner_tag() + QString::fromLatin1(WORD_EXPORT_HIDDEN_MARKDOWN_SUFFIX));
}

SaveAsWordWorker::SaveAsWordWorker(SaveAsExportRequest request, PandocConversionOptions pandoc)
    : _request(std::move(request)), _pandoc(std::move(pandoc)) {
  _install_save_as_pause();
}

SaveAsWordWorker::~SaveAsWordWorker() = default;

std::shared_ptr<SaveAsTxtWorker> SaveAsWordWorker::markdown_exporter() const {
  std::lock_guard<std::mutex> lock(_md_mutex);
  return _md_exporter;
}

void SaveAsWordWorker::_after_cancel() {
  std::lock_guard<std::mutex> lock(_md_mutex);
  if (_md_exporter) _md_exporter->cancel();
}

void SaveAsWordWorker::_after_set_paused(bool paused) {
  std::lock_guard<std::mutex> lock(_md_mutex);
  if (_md_exporter) _md_exporter->set_paused(paused);
}

int SaveAsWordWorker::_word_export_work_total() const {
  int count = 0;
  {
    PdfiumOpenResult opened = open_pdfium_document_safe(_request.pdf_path);
    if (!opened.doc) return 0;
    count = opened.doc->page_count();
  }
  if (count <= 0) return 0;
  if (!_request.page_indices) return count;
  std::set<int> pages;
  for (int p : *_request.page_indices)
    if (p >= 0 && p < count) pages.insert(p);
  return int(pages.size());
}

void SaveAsWordWorker::_relay_exporter_progress(int value, const QString& label) { emit progress(value, label); }

SaveAsWordWorker::StageOutcome SaveAsWordWorker::_run_markdown_stage(const QString& hidden_markdown,
                                                                     const std::function<void()>& meanwhile) {
  SaveAsExportRequest req = _request;
  req.file_path = hidden_markdown;
  req.figures_folder = QFileInfo(_request.file_path).absolutePath();
  req.as_markdown = true;
  req.as_html = false;
  req.for_word_export = true;
  std::shared_ptr<SaveAsTxtWorker> nested = make_save_as_worker<SaveAsTxtWorker>(std::move(req));
  // Its last reference may go on any thread; its deletion is then posted to the GUI thread,
  // which outlives this one.
  if (QCoreApplication* app = QCoreApplication::instance()) nested->moveToThread(app->thread());

  struct Shared {
    std::mutex mutex;
    std::condition_variable cond;
    StageOutcome outcome;
  };
  auto shared = std::make_shared<Shared>();
  auto settle = [shared](StageEnd end, bool partial, const QString& message) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->outcome.end != StageEnd::None) return;
    shared->outcome = {end, partial, message};
    shared->cond.notify_all();
  };
  // Direct connections: the nested worker's threads call these; this worker's own signals
  // then reach the GUI thread queued. A weak reference, since the write-back may come late.
  std::weak_ptr<SaveAsWorker> weak = shared_from_this();
  SaveAsWorker* source = nested.get();
  QList<QMetaObject::Connection> stage_links;
  stage_links << connect(source, &SaveAsWorker::progress, [weak](int value, const QString& label) {
    if (auto self = weak.lock()) static_cast<SaveAsWordWorker*>(self.get())->_relay_exporter_progress(value, label);
  });
  stage_links << connect(source, &SaveAsWorker::export_done,
                         [settle](const QString&, bool partial) { settle(StageEnd::Done, partial, QString()); });
  stage_links << connect(source, &SaveAsWorker::canceled, [settle] { settle(StageEnd::Canceled, false, QString()); });
  stage_links << connect(source, &SaveAsWorker::error,
                         [settle](const QString& message) { settle(StageEnd::Error, false, message); });
  const QMetaObject::Connection flush_link =
      connect(source, &SaveAsWorker::flush_ocr_page_caches, [weak](const QString& path, const OcrPageResultItems& items) {
        if (auto self = weak.lock()) emit self->flush_ocr_page_caches(path, items);
      });

  {
    std::lock_guard<std::mutex> lock(_md_mutex);
    nested->set_paused(is_save_as_paused());
    if (is_cancelled()) nested->cancel();
    _md_exporter = nested;
  }
  nested->start();
  if (meanwhile) meanwhile();
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (shared->outcome.end == StageEnd::None) {
      shared->cond.wait_for(lock, std::chrono::milliseconds(SAVE_AS_PAUSE_POLL_MS));
      // A runner shutting down delivers no start failure: nothing would ever come.
      if (shared->outcome.end == StageEnd::None && !nested->is_running() && JobRunner::instance().is_shut_down())
        shared->outcome.end = StageEnd::Canceled;
    }
  }
  QElapsedTimer waited;
  waited.start();
  while (nested->is_running() && waited.elapsed() < WORD_EXPORT_MARKDOWN_STAGE_WAIT_MS) QThread::msleep(5);
  {
    std::lock_guard<std::mutex> lock(_md_mutex);
    _md_exporter.reset();
  }
  for (const QMetaObject::Connection& c : stage_links) disconnect(c);
  if (!nested->is_running()) disconnect(flush_link);
  std::lock_guard<std::mutex> lock(shared->mutex);
  return shared->outcome;
}

void SaveAsWordWorker::run() {
  if (_request.pdf_path.isEmpty()) {
    emit error(QStringLiteral("PDF路径无效"));
    return;
  }
  const QString target = _request.file_path;
  const QString hidden = word_export_hidden_markdown_path(target);
  try {
    QString pandoc = _pandoc.pandoc.isEmpty() ? find_pandoc_executable() : _pandoc.pandoc;
    if (pandoc.isEmpty()) {
      // Not interrupted by a cancel: an installation finishes first.
      const EnsurePandocResult ensured =
          ensure_pandoc_executable([this](int, const QString& label) { emit progress(0, label); });
      if (!ensured.ok()) {
        emit error(ensured.message);
        return;
      }
      pandoc = ensured.path;
    }
    const int n = _word_export_work_total();
    if (n <= 0) {
      emit error(QStringLiteral("没有可导出的页面"));
      return;
    }
    if (is_cancelled()) {
      emit canceled();
      return;
    }
    // A hidden Markdown left by a run that crashed must not pass for this run's.
    _cleanup_temp_markdown_export(hidden);
    // What the conversion asks of pandoc besides the document (whether it knows
    // --embed-resources, the reference document made once) is settled while the pages are read.
    const StageOutcome stage = _run_markdown_stage(hidden, [&pandoc] {
      pandoc_supports_embed_resources(pandoc);
      _get_pandoc_reference_docx_path_with(pandoc);
    });
    if (stage.end == StageEnd::Error) {
      _cleanup_temp_markdown_export(hidden);
      emit error(stage.message);
      return;
    }
    if (!QFileInfo(hidden).isFile()) {
      if (stage.end == StageEnd::Canceled || is_cancelled()) {
        emit canceled();
      } else {
        emit error(QStringLiteral("Markdown 中间文件生成失败"));
      }
      return;
    }
    bool partial = stage.partial || is_cancelled() || stage.end == StageEnd::Canceled;
    _wait_if_paused();
    if (is_cancelled()) partial = true;
    const QString suffix = partial ? QStringLiteral("（部分页）") : QString();
    emit progress(n + 1, WORD_EXPORT_PROGRESS_LABEL + suffix);

    PandocConversionOptions options = _pandoc;
    options.pandoc = pandoc;
    const PandocConversionResult converted = convert_markdown_to_docx_with_pandoc(hidden, target, options);
    _cleanup_temp_markdown_export(hidden);
    if (!converted.ok()) {
      // A failed conversion never touched the target: the old document, if any, is as it was.
      emit error(converted.message);
      return;
    }
    emit progress(std::max(2 * n, n + 1), WORD_EXPORT_PROGRESS_LABEL + suffix);
    emit export_done(target, partial);
  } catch (const std::exception& e) {
    _cleanup_temp_markdown_export(hidden);
    emit error(QStringLiteral("保存 Word 文件失败：") + QString::fromUtf8(e.what()));
  }
}
