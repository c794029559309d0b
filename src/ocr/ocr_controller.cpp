// The OCR controller: settings, switch, caches, cloud client and the page-OCR workers.
#include "ocr/ocr_controller.h"

#include <QDialog>
#include <QFileInfo>
#include <QTimer>
#include <QVariant>

#include <algorithm>

#include "core/console.h"
#include "core/pdf_document.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_types.h"
#include "ocr/ocr_config_file.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_default_decision.h"
#include "ocr/ocr_settings_dialog.h"
#include "ocr/ocr_text_result_dialog.h"
#include "ocr/screenshot_widgets.h"
#include "platform/capabilities.h"
#include "text/text_normalize.h"

// Holds the window's live OCR settings and switch, and ties documents, the result cache and page
// recognition together. Opening a document decides its switch and loads its cache; showing its tab
// brings back the switch remembered under its filepath. Cache calls are forwarded with the current
// folder or settings and, on loading, a fingerprint of the open document. Recognition packs
// document, settings and credentials into a job spec, runs a worker on it and merges the answer
// into the cache. load_config_file has to run before the first document opens if the saved cache
// folder is to be used for it.
QString ocr_button_style(bool ocr_enabled) {
  const QString color = ocr_enabled ? QStringLiteral("#4CAF50") : QStringLiteral("#333333");
  const QString weight = ocr_enabled ? QStringLiteral("bold") : QStringLiteral("normal");
  // Both markers are filled by one arg call. With the switch on the result reads "color: #4CAF50;
  // font-weight: bold;", with it off "color: #333333; font-weight: normal;".
  return QStringLiteral(
             "QPushButton { background-color: transparent; border: none; border-radius: 3px; padding: 5px; "
             "color: %1; font-weight: %2; }"
             "QPushButton:hover { background-color: transparent; }"
             "QPushButton:pressed { background-color: transparent; }")
      .arg(color, weight);
}

// Only the settings file's path is set here; the settings themselves keep their defaults until
// load_config_file runs. The context is held by reference, so it must outlive the controller.
OcrController::OcrController(OcrContext& context, QObject* parent)
    : QObject(parent), _ocr_config_file(ocr_config_file_path()), _context(context) {
  // Page results travel between threads in queued deliveries.
  register_ocr_page_job_metatypes();
  // page_job_services passes this same formatter on to the workers, so it has to be set before the
  // first worker is made.
  _ocr_cache.set_text_formatter(format_recognised_text);
  // Result handlers run on the GUI thread: their saves of the cache file go to the job runner.
  _ocr_cache.set_background_writes(true);
  _desktop = system_desktop_io();
}

// The members are QPointers: a window that has already been destroyed reads as null here, and
// deleting null does nothing.
OcrController::~OcrController() {
  // The screen tools are windows of their own, not children.
  delete _screenshot_widget.data();
  delete _screenshot_capture_widget.data();
  delete _text_result_dialog.data();
}

OcrTextResultDialog* OcrController::text_result_dialog() const { return _text_result_dialog.data(); }
ScreenshotSelectionWidget* OcrController::screenshot_selection() const { return _screenshot_widget.data(); }
ScreenshotCaptureWidget* OcrController::screenshot_capture() const { return _screenshot_capture_widget.data(); }

// --- Settings ---

void OcrController::set_settings(const OcrSettingsFile& values) {
  // The live switch belongs to the document on screen, so it is kept across the assignment. If it
  // is on and the values say enabled = false, it stays on and the button needs no update.
  const bool enabled = _ocr_config.enabled;
  _ocr_config = values.ocr;
  _ocr_config.enabled = enabled;
  _speech_settings = values.speech;
  _export_settings = values.exports;
}

void OcrController::load_config_file() {
  // The current settings go in as the base. Memory changes only on Loaded, so a missing or
  // unreadable file leaves what was there before.
  const OcrConfigLoad load = load_ocr_config_file(_ocr_config_file, settings());
  switch (load.status) {
    case OcrConfigLoadStatus::Missing:
      console_print(QStringLiteral("未找到OCR配置文件，使用默认配置"));
      break;
    case OcrConfigLoadStatus::Failed:
      console_print(QStringLiteral("加载OCR配置失败: %1").arg(load.error));
      break;
    case OcrConfigLoadStatus::Loaded:
      set_settings(load.values);
      console_print(QStringLiteral("OCR配置已加载: %1").arg(ocr_config_summary(load.values)));
      break;
  }
}

// settings() builds a copy at the call, so changes made afterwards are not part of this save. The
// callback captures the path and not the controller, so it can still report once the controller is
// gone.
void OcrController::save_config_file() {
  // Saved from the settings dialog: the disk is the ordered writer's, never the GUI thread's.
  queue_ocr_config_file_save(_ocr_config_file, settings(), [path = _ocr_config_file](bool ok, const QString& error) {
    if (ok)
      console_print(QStringLiteral("OCR配置已保存到: %1").arg(path));
    else
      console_print(QStringLiteral("保存OCR配置失败: %1").arg(error));
  });
}

void OcrController::toggle_ocr_mode() {
  if (!OCR_AVAILABLE) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("警告"), QString::fromUtf8(OCR_UNAVAILABLE_TEXT));
    return;
  }
  show_ocr_settings_dialog();
}

void OcrController::update_ocr_button_label() {
  // The status sink may be absent; the switch still changes, it just isn't drawn.
  if (OcrStatusSink* status = _context.ocr_status()) status->show_ocr_switch(_ocr_enabled);
}

std::unique_ptr<OcrSettingsDialog> OcrController::build_ocr_settings_dialog() {
  return std::make_unique<OcrSettingsDialog>(*this, _context.prompts().dialog_parent());
}

void OcrController::show_ocr_settings_dialog() {
  std::unique_ptr<OcrSettingsDialog> dialog = build_ocr_settings_dialog();
  // The switch it sets is that document's, whatever tab is current when it is confirmed.
  _settings_document = _current_document_path();
  // run_modal returns only when the dialog has closed, and the current tab may change meanwhile.
  // That is why the path is stored before this call and cleared after it.
  _context.prompts().run_modal(*dialog);
  _settings_document.reset();
}

// A stored empty path differs from no stored path. Empty means the dialog was opened with no
// document, and it stays empty even if a document becomes current later; only when nothing is
// stored is the current tab asked.
QString OcrController::_settings_dialog_document() const {
  return _settings_document ? *_settings_document : _current_document_path();
}

void OcrController::disable_ocr(QDialog* dialog) {
  const QString path = _settings_dialog_document();
  // If the dialog was opened on a.pdf and b.pdf is now current, the live switch is left alone and
  // only a.pdf's remembered one changes. Without any document both paths are empty and equal, so
  // the live switch is turned off and nothing is remembered.
  if (path == _current_document_path()) set_ocr_enabled(false);
  if (!path.isEmpty()) remember_document_switch(path, false);
  // Comes after the switch is set, because the saved settings include the enabled flag that
  // set_ocr_enabled writes.
  save_config_file();
  if (dialog) dialog->accept();
  _context.rerender_current_page();
}

void OcrController::confirm_ocr_settings(QDialog* dialog, int dpi, bool column_detection, bool preserve_format,
                                         const QString& cache_dir, const QString& tts_cache_dir,
                                         bool load_markdown_images, bool tts_highlight_tracking,
                                         bool export_txt_page_markers) {
  // Taken before the fields are overwritten, to tell below whether the speech folder really
  // changed.
  const QString previous_tts = _speech_settings.cache_dir;
  _ocr_config.ocr_dpi = dpi;
  _ocr_config.column_detection = column_detection;
  _ocr_config.preserve_text_format = preserve_format;
  _export_settings.load_markdown_images = load_markdown_images;
  _speech_settings.highlight_tracking = tts_highlight_tracking;
  _export_settings.txt_page_markers = export_txt_page_markers;
  // A field that still shows a default folder keeps the default.
  _ocr_config.cache_dir = cache_folder_setting(cache_dir, QString::fromLatin1(OCR_CACHE_DIR_NAME));
  _speech_settings.cache_dir = cache_folder_setting(tts_cache_dir, QString::fromLatin1(TTS_CACHE_DIR_NAME));
  // Compares the stored settings and not the text in the field, so a field that merely spells out
  // the default folder does not count as a change. The speech system is released only on a real
  // one.
  if (_speech_settings.cache_dir != previous_tts) _context.release_tts_system();
  const QString path = _settings_dialog_document();
  if (path == _current_document_path()) set_ocr_enabled(true);
  if (!path.isEmpty()) {
    remember_document_switch(path, true);
    // Must follow the assignment of _ocr_config.cache_dir above, since the cache is read from the
    // folder stored there.
    load_cache_file(path);
  }
  save_config_file();
  if (dialog) dialog->accept();
  _context.rerender_current_page();
}

// Expects the new folder to be in _ocr_config.cache_dir already. The map is dropped first so that
// no page read from the previous folder remains in it.
void OcrController::reload_current_cache() {
  const QString path = _current_document_path();
  if (path.isEmpty()) return;
  _ocr_cache.drop_document_map(path);
  load_cache_file(path);
}

// --- The per-document switch ---

std::optional<QString> OcrController::_doc_ocr_filepath(const PDFDocument* pdf_doc) const {
  if (!pdf_doc || pdf_doc->filepath.isEmpty()) return std::nullopt;
  return pdf_doc->filepath;
}

bool OcrController::_doc_default_enable_ocr(const PDFDocument* pdf_doc, const QString& source_format) const {
  return ::_doc_default_enable_ocr(pdf_doc, source_format);
}

// Decides on the calling thread with no cancel token, and applies the answer to the live switch
// without checking which document is current. decide_default_switch_in_background is the variant
// that checks.
void OcrController::document_opened(PDFDocument* pdf_doc, const QString& source_format,
                                          const QString& filepath) {
  _set_doc_ocr_default(pdf_doc, filepath, _doc_default_enable_ocr(pdf_doc, source_format), true);
  load_cache_on_open(pdf_doc, filepath);
}

void OcrController::decide_default_switch_in_background(const std::shared_ptr<PDFDocument>& pdf_doc,
                                                        const QString& source_format, const QString& filepath) {
  const QString format = !source_format.isEmpty() ? source_format : (pdf_doc ? pdf_doc->source_format : QString());
  // Nothing to read: decided here.
  if (!pdf_doc || !pdf_doc->handle() || format == QLatin1String("image")) {
    // The live switch changes only if this document is the current one; otherwise the decision is
    // just remembered for when its tab is shown.
    _set_doc_ocr_default(pdf_doc.get(), filepath, _doc_default_enable_ocr(pdf_doc.get(), source_format),
                         _context.current_document() == pdf_doc.get());
    return;
  }
  // The handlers hold the document weakly, so waiting for an answer doesn't keep a closed document
  // alive.
  std::weak_ptr<PDFDocument> weak = pdf_doc;
  const auto answer = [this, weak, filepath](bool on) {
    const std::shared_ptr<PDFDocument> doc = weak.lock();
    // The running job has its own strong reference, so the object can outlive its closing. A
    // missing handle is therefore checked as well as a dead pointer.
    if (!doc || !doc->handle()) return;
    const std::optional<QString> key = !filepath.isEmpty() ? std::optional<QString>(filepath) : _doc_ocr_filepath(doc.get());
    // A switch set while the job was running wins over the default. If the reader turned OCR off
    // for this document meanwhile, an answer of "on" is discarded.
    if (key && remembered_document_switch(*key)) return;
    _set_doc_ocr_default(doc.get(), filepath, on, _context.current_document() == doc.get());
  };
  JobHandlers<bool> handlers;
  handlers.done = [answer](JobId, bool on) { answer(on); };
  handlers.failed = [this, weak, source_format, answer](JobId, const JobFailure& failure) {
    // Only a job that never started is made up for, by deciding here on the spot. After other
    // failures no switch is remembered for the document.
    if (failure.kind != JobFailureKind::CouldNotStart) return;
    if (const std::shared_ptr<PDFDocument> doc = weak.lock()) answer(_doc_default_enable_ocr(doc.get(), source_format));
  };
  // The job captures the shared pointer itself, which keeps the document object alive while it is
  // being read. The token lets the decision see a cancellation.
  JobRunner::instance().start<bool>(
      JobKind::Other, this,
      [pdf_doc, source_format](JobContext& ctx) { return ::_doc_default_enable_ocr(pdf_doc.get(), source_format, &ctx.token()); },
      std::move(handlers));
}

void OcrController::_set_doc_ocr_default(const PDFDocument* pdf_doc, const QString& filepath, bool on, bool apply) {
  // A given filepath takes precedence over the document's own. With neither there is no key: the
  // switch can still be applied, but it is not remembered.
  const std::optional<QString> key = !filepath.isEmpty() ? std::optional<QString>(filepath) : _doc_ocr_filepath(pdf_doc);
  if (key) remember_document_switch(*key, on);
  if (apply) set_ocr_enabled(on);
  console_print(QStringLiteral("OCR默认%1: %2").arg(on ? QStringLiteral("开启") : QStringLiteral("关闭"),
                                                   key.value_or(QString())));
}

void OcrController::load_cache_on_open(const PDFDocument* pdf_doc, const QString& filepath) {
  // The document's cache is read here, once: the change of tab that follows finds it in memory.
  const QString path = pdf_doc && !pdf_doc->filepath.isEmpty() ? pdf_doc->filepath : filepath;
  if (!path.isEmpty())
    _ocr_cache.load_cache_file(path, _ocr_config.cache_dir, _fingerprint_for(path, pdf_doc));
}

void OcrController::document_shown(PDFDocument* pdf_doc) {
  const std::optional<QString> key = _doc_ocr_filepath(pdf_doc);
  if (!key) return;
  if (!is_cache_in_memory(*key)) load_cache_file(*key);
  const std::optional<bool> remembered = remembered_document_switch(*key);
  // With no remembered switch the live one carries over from the tab shown before. This happens
  // when the background decision has not answered yet.
  if (remembered) set_ocr_enabled(*remembered);
}

// The flag is kept twice: _ocr_enabled for the live switch, and the copy in _ocr_config that
// settings() saves and cache_key passes on. Change both through here. The per-document memory is
// not touched; callers that want it kept also call remember_document_switch.
void OcrController::set_ocr_enabled(bool enabled) {
  _ocr_enabled = enabled;
  _ocr_config.enabled = enabled;
  update_ocr_button_label();
}

// For the current document the live switch counts, even if a different value is remembered. A
// document in another tab that has no remembered switch counts as off.
bool OcrController::ocr_enabled_for(const PDFDocument& doc) const {
  if (_context.current_document() == &doc) return _ocr_enabled;
  return remembered_document_switch(doc.filepath).value_or(false);
}

void OcrController::remember_document_switch(const QString& filepath, bool enabled) {
  if (filepath.isEmpty()) return;
  _doc_ocr_enabled[filepath] = enabled;
}

// Keeps "undecided" apart from "off": after remember_document_switch(path, false) this returns
// false, while an unknown path returns nullopt. The background decision relies on that difference.
std::optional<bool> OcrController::remembered_document_switch(const QString& filepath) const {
  auto it = _doc_ocr_enabled.constFind(filepath);
  if (it == _doc_ocr_enabled.constEnd()) return std::nullopt;
  return *it;
}

// --- Caches ---

bool OcrController::is_cache_in_memory(const QString& filepath) const {
  return _ocr_cache.has_document_map(filepath);
}

bool OcrController::_cloud_session_active() const {
  return _context.is_cloud_logged_in() && !_context.cloud_credentials().auth_token.isEmpty();
}

QString OcrController::_current_document_path() const {
  const PDFDocument* doc = _context.current_document();
  return doc ? doc->filepath : QString();
}

std::optional<OcrSourceFingerprint> OcrController::_fingerprint_for(const QString& filepath,
                                                                     const PDFDocument* doc) const {
  // Without a document the open one for the path is looked up. If there is none the page count is
  // unknown, so no fingerprint is given rather than a partial one.
  if (!doc) doc = _context.document_for_path(filepath);
  if (!doc) return std::nullopt;
  return ocr_cache_source_fingerprint(filepath, doc->get_page_count());
}

QString OcrController::cache_key(int page_num, const std::optional<QString>& filepath,
                                          const std::optional<QString>& ocr_source, int rotation) const {
  QString path = filepath ? *filepath : _current_document_path();
  // Covers both an empty path passed in and no current document, so the key is always built from a
  // non-empty path.
  if (path.isEmpty()) path = QStringLiteral("unknown");
  return ::_get_ocr_cache_key(page_num, path, ocr_source, _ocr_config, _cloud_session_active(), rotation);
}

void OcrController::load_cache_file(const std::optional<QString>& filepath) {
  // Only an argument left out means the current document. An empty string passed in is taken as
  // given, and nothing is loaded.
  const QString path = filepath ? *filepath : _current_document_path();
  if (path.isEmpty()) return;
  _ocr_cache.load_cache_file(path, _ocr_config.cache_dir, _fingerprint_for(path));
}

// False also when there is no path to save under, so it doesn't always mean that a write was tried
// and failed.
bool OcrController::save_cache_file(const std::optional<QString>& filepath) {
  const QString path = filepath ? *filepath : _current_document_path();
  if (path.isEmpty()) return false;
  return _ocr_cache.save_cache_file(path, _ocr_config.cache_dir);
}

OcrCacheMap OcrController::cache_seed_for_export(const QString& filepath) {
  return _ocr_cache.cache_seed_for_export(filepath, _ocr_config.cache_dir, _fingerprint_for(filepath));
}

void OcrController::_apply_ocr_result_highlight_rects(const QString& filepath, int page_num,
                                                      const OcrPageResult* one) {
  _ocr_cache.apply_result_highlight_rects(filepath, page_num, one, _ocr_config);
}

void OcrController::merge_page_result(const QString& filepath, int page_num, const OcrPageResult* one,
                                      bool persist) {
  _ocr_cache.merge_page_result(filepath, page_num, one, _ocr_config, persist);
}

void OcrController::merge_export_page_result(const QString& filepath, int page_num,
                                                     const OcrPageResult& one) {
  _ocr_cache.merge_export_page_result(filepath, page_num, one, _ocr_config);
}

void OcrController::flush_export_page_results(const QString& filepath, const OcrPageResultItems& items) {
  _ocr_cache.flush_export_page_results(filepath, items, _ocr_config);
}

// --- Cloud client ---

ClientOCRService* OcrController::client_ocr_service() {
  if (!_client_ocr_service_made && OCR_AVAILABLE) {
    // Set before the attempt, so a constructor that throws is not tried again on every call. After
    // such a failure this keeps returning nullptr, and callers must check for it.
    _client_ocr_service_made = true;
    console_print(QStringLiteral(" 初始化OCR服务..."));
    try {
      _client_ocr_service = _create_client_ocr_service();
    } catch (const std::exception& e) {
      console_print(QStringLiteral(" OCR服务初始化失败: %1").arg(QString::fromUtf8(e.what())));
    }
  }
  return _client_ocr_service.get();
}

std::shared_ptr<ClientOCRService> OcrController::_create_client_ocr_service() {
  // The factory's unique_ptr becomes a shared_ptr here. page_job_services hands the same factory
  // to the workers, so a replacement set early enough reaches both.
  if (_cloud_client_factory) return std::shared_ptr<ClientOCRService>(_cloud_client_factory());
  return std::make_shared<ClientOCRService>();
}

void OcrController::_hand_client_credentials(ClientOCRService& client) const {
  const CloudOcrCredentials creds = _context.cloud_credentials();
  QStringList urls = creds.paddleocr_api_urls;
  // The single jobs address stands in only when the list is empty. With two addresses in the list
  // the client gets those two and the jobs address is not added.
  if (urls.isEmpty() && !creds.paddleocr_jobs_url.isEmpty()) urls << creds.paddleocr_jobs_url;
  client.set_user_token(creds.auth_token, creds.paddleocr_token, _ARG_SKIP, QVariant(urls));
}

// --- Page-OCR workers ---

OcrPageJobSpec OcrController::page_job_spec(PDFDocument* pdf_doc, int page_num,
                                            std::optional<bool> require_highlight_rects) {
  // Checked before anything is built, so a caller sees the exception before a worker exists.
  if (!pdf_doc || !pdf_doc->handle()) throw JobError(QStringLiteral("文档未打开"));
  OcrPageJobSpec spec;
  // The file to render and the identity of the cache may differ: loaded_path is preferred for
  // reading, while the cache goes by the document's filepath.
  spec.pdfium_path = !pdf_doc->loaded_path.isEmpty() ? pdf_doc->loaded_path : pdf_doc->filepath;
  spec.cache_filepath = _normalize_ocr_cache_filepath(pdf_doc->filepath);
  // A cache that can't be loaded must not stop recognition. The error is dropped and the job goes
  // on with whatever memory holds for the document.
  try {
    _ocr_cache.load_cache_file(pdf_doc->filepath, _ocr_config.cache_dir,
                               _fingerprint_for(pdf_doc->filepath, pdf_doc));
  } catch (...) {
  }
  spec.memory_cache = _ocr_cache.ocr_cache_copy(pdf_doc->filepath);
  // An explicit false is respected; the highlight tracking setting decides only when the caller
  // gave nothing.
  spec.require_highlight_rects = require_highlight_rects.value_or(_speech_settings.highlight_tracking);
  spec.job = QString::fromLatin1(OCR_JOB_SINGLE);
  spec.page_count = pdf_doc->get_page_count();
  spec.page_num = page_num;
  // Taken from the document's view now; turning the page later does not alter a spec already
  // built.
  spec.rotation = _context.view_of(*pdf_doc).rotation;
  // Zero or a negative value counts as unset: 0 gives OCR_CACHE_DEFAULT_DPI, 300 stays 300.
  spec.ocr_dpi = _ocr_config.ocr_dpi > 0 ? _ocr_config.ocr_dpi : OCR_CACHE_DEFAULT_DPI;
  spec.preserve_format = _ocr_config.preserve_text_format;
  spec.column_detection = _ocr_config.column_detection;
  const CloudOcrCredentials creds = _context.cloud_credentials();
  spec.auth_token = creds.auth_token;
  spec.is_logged_in = _context.is_cloud_logged_in();
  spec.paddle_token = creds.paddleocr_token;
  spec.paddle_api_url = creds.paddleocr_jobs_url;
  if (!creds.paddleocr_api_urls.isEmpty()) spec.paddle_api_urls = creds.paddleocr_api_urls;
  return spec;
}

// The functions are copied into the result, so replacing a renderer, engine or factory later
// affects only workers made afterwards.
OcrPageJobServices OcrController::page_job_services() const {
  OcrPageJobServices services;
  services.render = _page_renderer;
  services.make_cloud_client = _cloud_client_factory;
  services.local_ocr = _local_ocr_engine;
  services.formatter = _ocr_cache.text_formatter();
  return services;
}

// As a child of the controller the worker is destroyed with it at the latest. Callers should still
// pass it to retire_page_worker, or finished workers pile up until then.
OcrPlaybackExtractThread* OcrController::new_page_worker(const OcrPageJobSpec& spec) {
  return new OcrPlaybackExtractThread(spec, page_job_services(), this);
}

void OcrController::recognise_page_into_cache(PDFDocument* pdf_doc, int page_num, std::function<void(int chars)> done,
                                              std::function<void(const QString& message)> failed) {
  // Boxes are explicitly not required, whatever the read-aloud setting says. page_job_spec may
  // throw, which happens before the worker is created and leaves nothing to release.
  OcrPlaybackExtractThread* th = new_page_worker(page_job_spec(pdf_doc, page_num, false));
  // Copied because the answer comes later, when the raw document pointer may no longer be valid.
  // The handlers use this path and never the document.
  const QString path = pdf_doc->filepath;
  connect(th, &OcrPlaybackExtractThread::extract_done, this,
          [this, path, page_num, done = std::move(done)](const OcrJobResult& r) {
            // Results are stored under the page asked for, before done is called, so done can
            // already read the page from the cache. With no results done gets 0; otherwise it gets
            // the text size of the first one.
            for (const OcrPageResult& one : r.results) merge_page_result(path, page_num, &one);
            if (done) done(r.results.empty() ? 0 : r.results[0].text.size());
          });
  connect(th, &OcrPlaybackExtractThread::failed, this, [failed = std::move(failed)](const QString& m) {
    if (failed) failed(m);
  });
  th->start();
  // Retired straight after the start: no member holds this worker, so it has to delete itself when
  // it finishes.
  retire_page_worker(th);
}

void OcrController::retire_page_worker(OcrPlaybackExtractThread* th) {
  if (!th) return;
  if (th->isRunning()) {
    // finished comes once; the connection goes with the object.
    connect(th, &OcrPlaybackExtractThread::finished, th, &QObject::deleteLater);
  } else {
    // deleteLater rather than delete, because this may be called from one of the worker's own
    // signal handlers.
    th->deleteLater();
  }
}

// Null receiver and method match every connection of the signal. finished is left connected on
// purpose of order: a worker already retired still gets its deleteLater after being silenced here.
void OcrController::disconnect_page_worker_signals(OcrPlaybackExtractThread* th) {
  if (!th) return;
  QObject::disconnect(th, &OcrPlaybackExtractThread::extract_done, nullptr, nullptr);
  QObject::disconnect(th, &OcrPlaybackExtractThread::failed, nullptr, nullptr);
  QObject::disconnect(th, &OcrPlaybackExtractThread::toolbar_progress, nullptr, nullptr);
}

void OcrController::connect_progress_line(OcrPlaybackExtractThread* th) {
  if (!th) return;
  connect(th, &OcrPlaybackExtractThread::toolbar_progress, this, &OcrController::show_progress_line);
}

void OcrController::show_progress_line(int value, int maximum, const QString& message) {
  if (OcrStatusSink* status = _context.ocr_status()) status->show_ocr_progress(value, maximum, message.trimmed());
}

void OcrController::hide_progress_line() {
  if (OcrStatusSink* status = _context.ocr_status()) status->hide_ocr_progress();
}

// The flag is _drop_page_text_job's copying argument: false drops the extraction, true the copy.
void OcrController::retire_page_text_jobs() {
  _drop_page_text_job(false);
  _drop_page_text_job(true);
}
