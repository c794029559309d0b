// The main window's OCR caches: one map per document in memory, its file on disk, and the
// highlight boxes read-aloud draws. GUI thread only; PDFViewer holds one and forwards to it.
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ocr/ocr_cache_file.h"
#include "ocr/ocr_cache_types.h"
#include "ocr/ocr_config.h"

class QObject;

class OcrCacheState {
 public:
  OcrCacheState();
  // Writes still in flight are waited for (bounded) and those waiting are made here.
  ~OcrCacheState();
  OcrCacheState(const OcrCacheState&) = delete;
  OcrCacheState& operator=(const OcrCacheState&) = delete;

  // With background writes, the saves after a merge (page results, export pages) leave the
  // calling thread at once: the document's map is copied and a job on the job runner writes
  // it, one write per document at a time; what lands while one is written goes into the next.
  // Off by default: the file is then written before the merge returns.
  void set_background_writes(bool on) { _background_writes = on; }
  bool background_writes() const { return _background_writes; }
  // A background write of some document is in flight or waiting.
  bool writes_pending() const;
  // Waits at most bound_ms for the writes in flight, then makes the waiting ones on the
  // calling thread (the end of the program; tests).
  void finish_writes(int bound_ms);
  // normalize_text_spacing; without one, text is stored trimmed only.
  void set_text_formatter(OcrTextFormatter formatter) { _text_formatter = std::move(formatter); }
  const OcrTextFormatter& text_formatter() const { return _text_formatter; }
  // Local time of new records; the system clock unless a test sets it.
  void set_clock(std::function<std::chrono::system_clock::time_point()> clock) { _clock = std::move(clock); }
  // Replaces the plain write of the cache file (tests cut writes short with it).
  void set_write_hook(OcrCacheWriteHook hook) { _write_hook = std::move(hook); }
  // Cache files read so far (tests count the reads of an opening).
  int cache_file_reads() const { return _ocr_cache_file_reads; }

  // The document's map, by raw path or identity; nullptr when memory holds none.
  OcrCacheMap* find_document_map(const QString& filepath);
  const OcrCacheMap* find_document_map(const QString& filepath) const;
  bool has_document_map(const QString& filepath) const { return find_document_map(filepath) != nullptr; }
  OcrCacheMap& ensure_document_map(const QString& filepath);
  // Drops the document's memory map (the cache folder changed).
  void drop_document_map(const QString& filepath);
  // Identities of the documents memory holds a map for, in the order first seen.
  QStringList document_identities() const;
  // Drops every memory map whose identity `drop` accepts.
  void drop_document_maps_if(const std::function<bool(const QString& identity)>& drop);

  // The page's highlight boxes in PDF points; empty when none are known.
  std::vector<OcrPdfRect> word_rects(const OcrRectCacheKey& key) const;
  bool has_word_rects(const OcrRectCacheKey& key) const { return _ocr_word_rects_cache.count(key) > 0; }
  // Whether the page's boxes are cloud paragraph boxes rather than local word boxes.
  bool is_paragraph_rects(const OcrRectCacheKey& key) const { return _ocr_highlight_paragraph_cache.count(key) > 0; }
  // The pages that have boxes, in key order.
  std::vector<OcrRectCacheKey> word_rects_keys() const;
  // Sets the page's boxes and whether they are paragraph boxes.
  void set_word_rects(const OcrRectCacheKey& key, std::vector<OcrPdfRect> rects, bool paragraph);
  // Drops the boxes of every page whose identity `drop` accepts (the paragraph marks stay).
  void drop_word_rects_if(const std::function<bool(const QString& identity)>& drop);

  // Remembers the fingerprint of the document under its identity (when known).
  void remember_fingerprint(const QString& filepath, const std::optional<OcrSourceFingerprint>& fingerprint);
  std::optional<OcrSourceFingerprint> fingerprint_for(const QString& filepath) const;

  // Fills the document's map from its file and memory. Nothing for an empty path; never
  // lets a failure escape. `fingerprint` (file size and page count) is remembered first.
  void load_cache_file(const QString& filepath, const QString& cache_dir,
                       const std::optional<OcrSourceFingerprint>& fingerprint = std::nullopt);
  // The change of tab: loads only when memory holds no map for the document.
  void ensure_cache_loaded(const QString& filepath, const QString& cache_dir,
                           const std::optional<OcrSourceFingerprint>& fingerprint = std::nullopt);
  // Writes the document's whole map over its file, creating the folder. False on failure
  // (already reported on the console); never throws. While a background write of the
  // document is in flight, this one follows it instead (true): two writers of one file
  // could put the older map in place last.
  bool save_cache_file(const QString& filepath, const QString& cache_dir);

  // A copy of the document's map for a worker, without records of another same-named
  // document (no loading).
  OcrCacheMap ocr_cache_copy(const QString& filepath) const;
  // Loads the document's cache, then gives that copy: the seed of an export and the
  // `memory_cache` of a page-OCR job.
  OcrCacheMap cache_seed_for_export(const QString& filepath, const QString& cache_dir,
                                    const std::optional<OcrSourceFingerprint>& fingerprint = std::nullopt);

  // The stored entry under `key` when it may serve this document; none otherwise.
  std::optional<OcrCacheEntry> lookup_entry(const QString& filepath, const QString& key) const;
  // Stores a record under `key`, replacing any; it gets the document's fingerprint.
  void store_record(const QString& filepath, const QString& key, OrderedJson record);

  // The result's boxes in PDF points become the page's highlight boxes.
  void apply_result_highlight_rects(const QString& filepath, int page_num, const OcrPageResult* one,
                                    const OcrConfig& ocr_config);
  // Stores a background result (highlight boxes, then the record) and, with persist, the file.
  void merge_page_result(const QString& filepath, int page_num, const OcrPageResult* one,
                         const OcrConfig& ocr_config, bool persist = true);
  // Slot body for an export worker's merge_ocr_page_cache.
  void merge_export_page_result(const QString& filepath, int page_num, const OcrPageResult& one,
                                        const OcrConfig& ocr_config);
  // Slot body for flush_ocr_page_caches: every pair merged, then one save.
  void flush_export_page_results(const QString& filepath, const OcrPageResultItems& items,
                                         const OcrConfig& ocr_config);

 private:
  struct WriteLane;
  std::chrono::system_clock::time_point _now() const;
  // The save after a merge: in the background when that is on, else at once.
  void _persist(const QString& identity, const QString& cache_dir);
  void _start_background_write(const QString& identity, WriteLane& lane);
  // The lane's next job: a damaged file's move aside before any write.
  void _start_next(const QString& identity, WriteLane& lane);
  // The document's write lane, made on first use.
  WriteLane& _lane(const QString& identity);
  void _start_move_aside(const QString& identity, WriteLane& lane);
  // A damaged cache file read as empty is moved aside before a save can replace it: first on
  // the document's lane when saves go to the background, else at once. `note` is the console
  // line, told with where the file went.
  void _move_damaged_file_aside(const QString& identity, const QString& path, const QString& note);
  void _background_write_ended(const QString& identity, quint64 job, bool not_started);
  // A dropped map's writes in flight do not put the file back (the cache clearing deletes it).
  void _discard_writes(const QString& identity);
  // The records of this document in the file of the earlier, shared name; Missing when none
  // is surely its own.
  OcrCacheFileRead _read_legacy_ocr_cache_file(const QString& identity, const QString& cache_dir,
                                               const std::optional<OcrSourceFingerprint>& fp);

  // identity -> {OcrCacheKey: OcrCacheRecord}, in the order documents were first seen.
  std::vector<std::pair<QString, OcrCacheMap>> _ocr_cache;
  // (identity, page) -> the page's boxes in PDF points; memory only.
  std::map<OcrRectCacheKey, std::vector<OcrPdfRect>> _ocr_word_rects_cache;
  // Pages whose boxes are cloud paragraph boxes rather than local word boxes.
  std::set<OcrRectCacheKey> _ocr_highlight_paragraph_cache;
  // identity -> fingerprint of the document last opened under it; new records carry it.
  std::map<QString, OcrSourceFingerprint> _ocr_cache_fingerprints;
  OcrTextFormatter _text_formatter;
  std::function<std::chrono::system_clock::time_point()> _clock;
  OcrCacheWriteHook _write_hook;
  int _ocr_cache_file_reads = 0;
  bool _background_writes = false;
  // identity -> its background writes; the jobs' outcomes come back to the receiver.
  std::map<QString, std::unique_ptr<WriteLane>> _write_lanes;
  std::unique_ptr<QObject> _write_receiver;
};
