// The page-OCR worker: one job (one page, or the first page with text in a range) recognised
// off the GUI thread from a private PDFium handle and a copy of the document's OCR cache.
// Read-aloud, pre-caching, extraction and copying start it; the window merges its results
// into the OCR cache (OcrCacheState::merge_page_result).
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/job_runner.h"
#include "ocr/ocr_cache_types.h"
#include "ocr/ocr_page_render.h"
#include "ocr/windows_ocr.h"

class ClientOCRService;

// A "scan_first" job tries at most this many pages when its scan_max is 0.
constexpr int OCR_SCAN_FIRST_DEFAULT_MAX = 6;

inline const char* const OCR_JOB_SINGLE = "single";
inline const char* const OCR_JOB_SCAN_FIRST = "scan_first";

// Failure texts of a job (shown by its receiver under "OCR 失败").
inline const char* const OCR_ERR_CANNOT_OPEN = "无法打开文档进行 OCR";
inline const char* const OCR_ERR_LOCAL_UNAVAILABLE = "Windows OCR 不可用";
inline const char* const OCR_ERR_DEPENDENCIES = "OCR 依赖不可用";
inline const char* const OCR_ERR_GENERIC = "OCR 失败";
inline const char* const OCR_ERR_UNKNOWN_JOB = "未知 OCR 任务类型";

// The job, built on the GUI thread and owned by the worker from then on.
struct OcrPageJobSpec {
  QString job = QString::fromLatin1(OCR_JOB_SINGLE);  // "single" or "scan_first"
  QString pdfium_path;     // the PDF to open: the document's loaded_path, else its filepath
  QString cache_filepath;  // the document's identity for the cache keys
  int page_count = 0;      // 0: the opened document's count
  int page_num = 0;        // "single": the 0-based page
  int scan_start = 0;      // "scan_first": the first 0-based page...
  int scan_max = 0;        // ...and the most pages to try (0: OCR_SCAN_FIRST_DEFAULT_MAX)
  int rotation = 0;        // degrees; the page is rendered rotated
  int ocr_dpi = 200;
  bool column_detection = false;
  bool preserve_format = false;
  QString auth_token;      // with is_logged_in: cloud OCR; otherwise local
  bool is_logged_in = false;
  QString paddle_token;
  QString paddle_api_url;
  std::optional<QStringList> paddle_api_urls;  // none: not given
  OcrCacheMap memory_cache = OcrCacheMap::object();  // a copy of the document's map
  bool require_highlight_rects = true;  // a cloud entry counts only with boxes
  bool toolbar_progress = false;        // report cloud progress through toolbar_progress
  std::optional<qint64> pending_seq;   // the read-aloud request, copied into the result
};

// What extract_done carries.
struct OcrJobResult {
  QString job;
  int found_page = -1;  // the 0-based page whose text is not blank, -1 for none
  std::vector<int> pages;  // the pages whose results follow, in order
  std::vector<OcrPageResult> results;
  std::optional<qint64> pending_seq;
};

Q_DECLARE_METATYPE(OcrPageJobSpec)
Q_DECLARE_METATYPE(OcrJobResult)

// What a job needs beyond its spec; tests replace parts.
struct OcrPageJobServices {
  // The page renderer; render_pages when empty.
  OcrPageRenderer render;
  // Local recognition; run_windows_ocr when empty.
  std::function<WindowsOcrOutput(const QImage&, bool preserve_text_format)> local_ocr;
  // A new cloud client for one page; a plain ClientOCRService when empty.
  std::function<std::unique_ptr<ClientOCRService>()> make_cloud_client;
  // normalize_text_spacing when empty.
  OcrTextFormatter formatter;
};

// How one job ended: a result, or a failure message.
struct OcrPageJobOutcome {
  bool failed = false;
  QString message;  // when failed
  OcrJobResult result;
};

// Progress as (value, maximum, message).
using OcrJobProgress = std::function<void(int value, int maximum, const QString& message)>;

// Runs a job on the calling thread (a worker thread; never the GUI). Never throws.
OcrPageJobOutcome run_ocr_page_job(const OcrPageJobSpec& spec, const OcrPageJobServices& services,
                                   const OcrJobProgress& progress = {}, const CancelToken& cancel = CancelToken());

// Recognises one page of an open private handle (exposed for tests and the benchmark).
OcrPageResult _ocr_recognise_page(const OcrPageJobSpec& spec, const std::shared_ptr<PdfiumDocument>& handle,
                                  int page, const OcrPageJobServices& services, const OcrJobProgress& progress,
                                  const CancelToken& cancel);

// The scan_first progress value of the k-th page tried: int(5 + k * 85 / max(1, scan_max)).
int _ocr_scan_progress_value(int k, int scan_max);

// The worker. Built with one spec, started once; the job runs on the job runner
// (JobKind::PageOcr). Its signals are emitted on the GUI thread: exactly one extract_done or
// failed (toolbar_progress before it), then finished. A worker deleted before its outcome
// stops its job and waits for it; one whose signals were disconnected lets its job run to its
// end, and nothing reaches anyone.
class OcrPlaybackExtractThread : public QObject {
  Q_OBJECT
 public:
  OcrPlaybackExtractThread(OcrPageJobSpec spec, OcrPageJobServices services, QObject* parent = nullptr);
  ~OcrPlaybackExtractThread() override;

  void start();
  // Started and its outcome not delivered yet.
  bool isRunning() const { return _started && !_finished; }
  bool isFinished() const { return _finished; }
  JobId job_id() const { return _job; }
  const OcrPageJobSpec& spec() const { return _spec; }

 signals:
  void extract_done(const OcrJobResult& result);
  void failed(const QString& message);
  void toolbar_progress(int value, int maximum, const QString& message);
  // After extract_done or failed: the stand-in for a Qt thread's own end notification, which
  // retirement waits for.
  void finished();

 private:
  OcrPageJobSpec _spec;
  OcrPageJobServices _services;
  JobId _job = 0;
  bool _started = false;
  bool _finished = false;
};

// Once at start-up, before results travel through queued signals.
void register_ocr_page_job_metatypes();
