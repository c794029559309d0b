// Look-ahead synthesis: while page N plays, pages N+1 to N+3 are synthesised into the audio
// cache one after another (recognised first in the background when the document is read
// with OCR), so the page advance finds its audio ready. Nothing here plays. GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "text/speech_text.h"
#include "core/job_runner.h"
#include "ocr/ocr_cache_types.h"
#include "readaloud/tts_rules.h"

class PDFDocument;
class PDFPageWidget;
class TTSSystem;

// Pages beyond the one being heard that are made ahead.
constexpr int TTS_PRECACHE_MAX_AHEAD = 3;
// The first step starts this long after a page's audio has started.
constexpr int TTS_PRECACHE_START_DELAY_MS = 10;

// The speech settings a step synthesises with (those of the moment it runs).
struct TTSPrecacheSpeech {
  QString voice;
  QString rate = QStringLiteral("+0%");
  QString volume = QStringLiteral("+0%");
  TTSOcrSettings settings;
};

// Background recognition of one page: runs on a job thread and must not touch widgets.
// The pages it recognised, the first being the page asked for; a JobError fails it.
using TTSPrecacheOcrWork = std::function<std::vector<OcrPageResult>(JobContext&)>;
// Reading one page's text layer on a job thread.
using TTSPrecacheTextWork = std::function<SpeechText(JobContext&)>;

// What the chain asks of the main window.
class TTSPrecacheHost {
 public:
  virtual ~TTSPrecacheHost() = default;
  virtual bool is_playing() const = 0;
  virtual std::optional<int> playing_page() const = 0;
  virtual std::optional<QString> playing_filepath() const = 0;
  virtual PDFPageWidget* find_pdf_widget_by_filepath(const QString& filepath) const = 0;
  // Whether the document of a synthesis request is still open in a tab.
  virtual bool is_filepath_open_in_tabs(const QString& filepath) const = 0;
  virtual TTSSystem* tts_system() = 0;
  virtual bool tts_available() const = 0;
  virtual bool ocr_available() const = 0;
  // Whether the document is read with OCR (its text comes from recognition).
  virtual bool ocr_enabled_for(PDFPageWidget* widget) const = 0;
  // The speech text of a page without OCR (empty when there is nothing to say), read by a
  // job: the work holds what it reads, never the widget.
  virtual TTSPrecacheTextWork page_text_work(PDFPageWidget* widget, int page) = 0;
  virtual TTSPrecacheSpeech speech_settings() const = 0;
  virtual TTSFileInfo file_info_for(PDFPageWidget* widget, int page) const;
  // The recognition job of one page (its spec built and the OCR cache loaded here, on the
  // GUI thread); nullopt with *error when it cannot be built.
  virtual std::optional<TTSPrecacheOcrWork> make_precache_ocr_work(PDFPageWidget* widget, int page,
                                                                   QString* error) = 0;
  // Stores a recognised page in the document's OCR caches and its file.
  virtual void merge_ocr_playback_page_caches(const QString& filepath, int page, const OcrPageResult& result) = 0;
};

// Local recognition of one page for the look-ahead (until the page-OCR worker serves it):
// the page rendered through the page renderer at `ocr_dpi` (200 when not positive) and read
// by the local engine; the result carries its pixel boxes, image height and resolution.
// Runs on any thread; a render failure is a JobError.
TTSPrecacheOcrWork tts_local_ocr_page_work(std::shared_ptr<PDFDocument> doc, int page, int rotation, double ocr_dpi,
                                           bool preserve_text_format);

// The speech text of a page's text layer.
SpeechText tts_precache_text_layer_speech(const PDFDocument& doc, int page);
// "第{n}页" for the 0-based page.
QString tts_precache_page_desc(int page);

class TTSPrecache : public QObject {
 public:
  explicit TTSPrecache(TTSPrecacheHost& host, QObject* parent = nullptr);
  ~TTSPrecache() override;

  // The first step, 10 ms after a page's audio started: pre-caches the next page, then hands
  // the chain on. A new chain of a document replaces its running one.
  void precache_next_page();

  // Background recognitions still running.
  int running_ocr_jobs() const { return static_cast<int>(_precache_ocr_jobs.size()); }
  // Text-layer readings still running.
  int running_text_jobs() const { return static_cast<int>(_text_jobs.size()); }

 private:
  void _schedule_precache_continuous(PDFPageWidget* widget, int first_page, int max_ahead = TTS_PRECACHE_MAX_AHEAD);
  void _schedule_precache_continuous_ocr_bg(PDFPageWidget* widget, int first_page, int max_ahead);
  // Recognises one page in the background; `done` gets (success, speech text).
  void _precache_ocr_page_background(PDFPageWidget* widget, int page,
                                     std::function<void(bool, const SpeechText&)> done);
  // Reads the page's text layer on a job, off the GUI thread (it takes the PDFium lock);
  // `done` gets its speech text on the GUI thread, unless the chain's widget went away.
  void _read_page_text(PDFPageWidget* widget, int page, std::function<void(const SpeechText&)> done);
  // Makes and caches the page's audio unless its file exists; `done` gets the outcome once,
  // or is not called when there is nothing to do.
  void _precache_tts_for_text(const SpeechText& speech, const QString& page_desc, const TTSFileInfo& file_info,
                              std::function<void(bool)> done);

  // A chain step's identity: its document and the chain generation it belongs to.
  struct ChainRef {
    QString document;
    quint64 generation = 0;
  };
  ChainRef _new_chain(const QString& document);
  bool _chain_current(const ChainRef& chain) const;
  void _continue(const ChainRef& chain, QPointer<PDFPageWidget> widget, int first_page, int max_ahead);
  void _continue_ocr(const ChainRef& chain, QPointer<PDFPageWidget> widget, int first_page, int max_ahead);
  void _after_page(const ChainRef& chain, QPointer<PDFPageWidget> widget, int page, int max_ahead, bool ok);

  TTSPrecacheHost& _host;
  std::map<QString, quint64> _chains;  // document path -> generation of its one chain
  quint64 _next_generation = 0;
  std::set<JobId> _precache_ocr_jobs;
  std::set<JobId> _text_jobs;
};
