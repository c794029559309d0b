// The OCR hand-off's seam: the page recognition job read-aloud hands to a page-OCR worker,
// what the worker answers, and the worker as read-aloud sees it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ocr/ocr_cache_types.h"

// The two jobs read-aloud asks for.
constexpr const char* PLAYBACK_OCR_JOB_SCAN_FIRST = "scan_first";
constexpr const char* PLAYBACK_OCR_JOB_SINGLE = "single";

// One recognition as read-aloud fills it in from the document and the settings in force.
struct PlaybackOcrJob {
  QString job;             // PLAYBACK_OCR_JOB_SCAN_FIRST or PLAYBACK_OCR_JOB_SINGLE
  QString pdfium_path;     // the PDF actually shown (loaded_path, else filepath)
  QString cache_filepath;  // the document's filepath: its OCR cache identity
  int page_count = 0;
  int scan_start = 0;  // scan_first: the first page looked at
  int scan_max = 0;    // scan_first: at most this many pages
  int page_num = 0;    // single: the page
  int rotation = 0;    // whole degrees
  int ocr_dpi = 200;
  bool preserve_format = false;
  bool column_detection = false;
  // The cloud OCR credentials; empty or false when not configured.
  QString auth_token;
  bool is_logged_in = false;
  QString paddle_token;
  QString paddle_api_url;
  QStringList paddle_api_urls;
  // A copy of the document's OCR cache, taken when the worker starts.
  OcrCacheMap memory_cache = OcrCacheMap::object();
  // Unset: read-aloud's defaults (progress on the thin line; the highlight setting).
  std::optional<bool> toolbar_progress;
  std::optional<bool> require_highlight_rects;
  int pending_seq = 0;
};

// What a worker answers: for scan_first only the first page whose text is not blank (or no
// page at all); for single the one page (found_page -1 when its text is blank).
struct PlaybackOcrResult {
  QString job;
  int found_page = -1;
  std::vector<int> pages;               // 0-based
  std::vector<OcrPageResult> results;   // one per page of `pages`
  int pending_seq = 0;
};

// A page-OCR worker for one job. Its signals arrive on the GUI thread; `thread_ended` comes
// after the result signal, once its background work is over (a worker that never started
// never sends it).
class PlaybackOcrWorker : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void start() = 0;
  // Whether its background work still runs.
  virtual bool is_running() const = 0;

 signals:
  void extract_done(const PlaybackOcrResult& result);
  void failed(const QString& message);
  void toolbar_progress(int value, int maximum, const QString& message);
  void thread_ended();
};

// Makes the worker of one job; the caller owns it.
using PlaybackOcrWorkerFactory = std::function<std::unique_ptr<PlaybackOcrWorker>(const PlaybackOcrJob& job)>;

class OcrController;

// The page-OCR worker of the OCR controller behind the seam: the job handed over as its spec,
// its answers handed back.
std::unique_ptr<PlaybackOcrWorker> make_page_ocr_worker(OcrController& ocr, const PlaybackOcrJob& job);

// Disconnects everything the worker's signals reach except its own end notice.
void _disconnect_ocr_playback_thread_signals(PlaybackOcrWorker* worker);
// Lets a worker go: one that still runs is deleted once its background work has ended,
// another at once (through the event loop). Nothing for none.
void _retire_play_ocr_thread(PlaybackOcrWorker* worker);
