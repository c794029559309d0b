// The search of one document for one keyword, run as a job on the job runner: text layers
// first, then local OCR for pages without text, with the process-wide search OCR cache.
#pragma once

#include <QImage>
#include <QSet>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/job_runner.h"
#include "core/pdfium.h"
#include "ocr/ocr_config.h"
#include "ocr/windows_ocr.h"
#include "search/search_ocr_cache.h"
#include "search/search_rects.h"

class PdfiumDocument;

// Pages the text-layer phase keeps loaded behind the one it reads (their fonts stay built).
constexpr int SEARCH_KEEP_RECENT_PAGES = 2;

// What a finished search found.
struct DocumentSearchResult {
  QString keyword;
  std::vector<int> matches;                    // 0-based pages, ascending, each once
  std::map<int, QVector<PdfRect>> match_rects;  // only pages with at least one rectangle
  int ocr_used_pages = 0;                      // OCR-phase pages with non-empty text
};

// Why a search ended without a result (cancels are the job's own Cancelled kind).
enum class SearchErrorKind {
  InvalidArguments = 1,  // no path or no keyword
  Failed = 2,            // the document could not be opened or reading it failed
};

// One recognition of a page image: `ok` false when it failed (not when it found nothing).
struct SearchRecognition {
  bool ok = false;
  WindowsOcrOutput output;
  QString error;
};
using SearchRecognizer = std::function<SearchRecognition(const QImage& image, bool preserve_text_format)>;
// The local engine's recognition, with a failure told apart from an empty page.
SearchRecognition recognize_search_page_image(const QImage& image, bool preserve_text_format);

// The shared search OCR cache's limits: entries in memory, and entries one document keeps in
// its file.
constexpr int SEARCH_OCR_CACHE_MAX_ITEMS = 5000;
constexpr int SEARCH_OCR_PERSIST_MAX_ITEMS_PER_FILE = 3000;

// The process-wide search OCR text map (insertion-ordered) behind its plain lock, which also
// guards every read and write of a search cache file. Any thread; every operation takes the
// lock itself.
class SearchOcrTextCache {
 public:
  static SearchOcrTextCache& instance();

  SearchOcrBundle lookup(const SearchOcrCacheKey& key) const;
  // Stores `entry` under `key`, then drops the oldest entries beyond SEARCH_OCR_CACHE_MAX_ITEMS;
  // returns what the key held before.
  std::optional<SearchOcrCacheEntry> store(const SearchOcrCacheKey& key, SearchOcrCacheEntry entry);
  void clear();
  size_t size() const;
  std::vector<SearchOcrCacheKey> keys() const;
  // Whether the map has taken in the file as it looks by `stamp`.
  bool holds_file(const QString& path, const SearchOcrTextMap::FileStamp& stamp) const;
  // Removes the entries of the given documents (absolute paths, lower-cased); returns how many.
  int remove_paths(const QSet<QString>& lower_paths);
  // Runs `steps` on the map with the lock held, for steps no other search may interleave with
  // (taking a file in, writing one out).
  template <typename Steps>
  auto locked(Steps&& steps) {
    std::lock_guard<std::mutex> guard(_lock);
    return steps(_map);
  }

 private:
  SearchOcrTextCache() = default;
  mutable std::mutex _lock;
  SearchOcrTextMap _map;
};

class DocumentSearchWorker {
 public:

  // Built on the GUI thread, reading nothing; the run takes the document's cache file into the
  // shared map first (once per version of the file).
  DocumentSearchWorker(const QString& pdf_path, const QString& keyword, const OcrConfig& ocr_config,
                       const std::optional<QString>& cache_identity_path = std::nullopt,
                       bool force_ocr_all_pages = false);

  const QString pdf_path;
  const QString keyword;  // trimmed
  const OcrConfig ocr_config;
  const QString cache_file_path;
  // Trimmed; empty counts as none.
  const std::optional<QString>& cache_identity_path() const { return _cache_identity_path; }
  bool force_ocr_all_pages() const { return _force_ocr_all_pages; }

  // The job (worker thread): progress through `ctx` (value, page count, message). Returns
  // the result; throws JobCancelled after a cancel and JobError (SearchErrorKind) on failure.
  // Whatever the outcome, a changed cache is saved before it returns.
  DocumentSearchResult run(JobContext& ctx);

  // Any thread, any time: seen before the next page and after the last one.
  void cancel() { _cancel_token.cancel(); }
  bool is_cancelled() const { return _cancel_token.cancelled(); }
  // The token to start the job with, so the runner's cancel and ours are one.
  const CancelToken& cancel_token() const { return _cancel_token; }
  // Cancels and makes the rest of this search leave the cache alone: nothing more is stored
  // and its file is not written (the document's caches are being cleared).
  void cancel_and_discard_cache();

  // ---- cache operations ----
  SearchOcrCacheKey page_cache_key(int page_num) const;
  SearchOcrBundle cached_bundle(const SearchOcrCacheKey& cache_key) const;
  void store_record(const SearchOcrCacheKey& cache_key, const QString& text, std::optional<int> hpx = std::nullopt,
                    const std::optional<QVector<OcrPixelRect>>& word_rects = std::nullopt,
                    std::optional<double> coord_dpi = std::nullopt);
  void load_cache_file();
  void save_cache_file();
  // Removes the entries of the given documents (absolute paths, lower-cased); returns how many.
  static int purge_search_ocr_text_cache_for_norm_paths(const QSet<QString>& norm_path_keys);
  bool cache_dirty() const { return _dirty.load(); }

  // The recognition used (tests count or replace it).
  SearchRecognizer recognize_page = &recognize_search_page_image;
  // Pages recognised by this search (diagnostics, tests, benchmarks).
  int recognised_pages() const { return _recognised.load(); }
  // Pages whose text layer this search loaded (diagnostics, tests, benchmarks).
  int pages_loaded() const { return _pages_loaded.load(); }
  // Pages whose text came from child processes.
  int pages_from_children() const { return _pages_from_children.load(); }

  // How a first search reads a long document's pages in child processes.
  struct TextChildren {
    int children = -1;  // -1: by the document, the processors and the memory; 0 or 1: none
    QString program;    // empty: the helper beside the program
  };
  TextChildren text_children;

 private:
  QString _cache_path_for_keys() const;
  double _cache_mtime_for_keys() const;
  QString _get_search_ocr_cache_dir() const;
  QString _get_search_ocr_cache_file_path() const;
  // ---- page steps (worker thread) ----
  // The display text of a page without text layer and its hit rectangles.
  std::pair<QString, QVector<PdfRect>> _ocr_search_page(PdfiumDocument& doc, int page_num);
  // Word boxes for a cached page whose entry has none; refreshes the entry when given.
  QVector<PdfRect> _extract_ocr_search_rects_for_page(PdfiumDocument& doc, int page_num, const QString& keyword,
                                                      int max_hits = SEARCH_MAX_HITS_PER_PAGE,
                                                      const std::optional<SearchOcrCacheKey>& cache_key = std::nullopt,
                                                      const std::optional<QString>& cached_text = std::nullopt);

  struct PageImage {
    QImage image;
    double coord_dpi = 0;
  };
  // The page at the OCR resolution for the local engine, unrotated; nullopt on failure.
  std::optional<PageImage> _render_page_for_ocr(PdfiumDocument& doc, int page_num, QString* error) const;
  int _ocr_dpi() const { return search_ocr_dpi_setting(ocr_config.ocr_dpi); }
  QString _identity() const { return _cache_identity_path ? *_cache_identity_path : pdf_path; }
  DocumentSearchResult _search(JobContext& ctx);

  const std::optional<QString> _cache_identity_path;
  const bool _force_ocr_all_pages;
  CancelToken _cancel_token;
  std::atomic<bool> _dirty{false};
  std::atomic<bool> _discard_cache{false};  // read and written under the shared cache's lock
  std::atomic<int> _recognised{0};
  std::atomic<int> _pages_loaded{0};
  std::atomic<int> _pages_from_children{0};
  QString _needle;
};
