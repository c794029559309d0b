// The search job: text-layer phase, OCR phase, and the shared search OCR cache with its files.
#include "search/document_search_worker.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include "core/console.h"
#include "core/page_renderer.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "core/temp_dir.h"
#include "core/time_format.h"
#include "platform/capabilities.h"
#include "search/search_page_texts.h"
#include "search/search_text_children.h"
#include "text/text_normalize.h"

namespace {

// Searches a document for a keyword in two phases: the text layer of each page, then OCR for pages
// whose layer gave no text, or for all pages when forced. A run loads the cache file, searches,
// and saves if a stored record changed, even when it ends by cancellation or failure. Recognised
// text lives in one process-wide cache whose lock also covers merging and writing its files. The
// discard flag is set and tested under that lock, so a worker whose document is being cleared
// cannot put entries back.
std::optional<QString> trimmed_or_none(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  const QString t = value->trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t;
}

QString what_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

SearchOcrTextCache& SearchOcrTextCache::instance() {
  // The static local is built on first use, once even if several threads arrive together. All
  // workers therefore share one map and one lock.
  static SearchOcrTextCache cache;
  return cache;
}

SearchOcrBundle SearchOcrTextCache::lookup(const SearchOcrCacheKey& key) const {
  std::lock_guard<std::mutex> guard(_lock);
  // The bundle is built while the guard is held, so no other thread can change or evict the entry
  // meanwhile.
  return search_ocr_bundle_of(_map.find(key));
}

std::optional<SearchOcrCacheEntry> SearchOcrTextCache::store(const SearchOcrCacheKey& key, SearchOcrCacheEntry entry) {
  std::lock_guard<std::mutex> guard(_lock);
  // The new entry goes in before the eviction, so the map is over its limit only while the lock is
  // held. The caller gets the entry that was replaced, if there was one.
  std::optional<SearchOcrCacheEntry> before = _map.put(key, std::move(entry));
  _map.evict_to(static_cast<size_t>(SEARCH_OCR_CACHE_MAX_ITEMS));
  return before;
}

void SearchOcrTextCache::clear() {
  std::lock_guard<std::mutex> guard(_lock);
  _map.clear();
}

size_t SearchOcrTextCache::size() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _map.size();
}

std::vector<SearchOcrCacheKey> SearchOcrTextCache::keys() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _map.keys();
}

bool SearchOcrTextCache::holds_file(const QString& path, const SearchOcrTextMap::FileStamp& stamp) const {
  // load_cache_file asks this before parsing, so a file version already taken in is not read
  // again.
  std::lock_guard<std::mutex> guard(_lock);
  return _map.holds_file(path, stamp);
}

int SearchOcrTextCache::remove_paths(const QSet<QString>& lower_paths) {
  std::lock_guard<std::mutex> guard(_lock);
  return _map.remove_paths(lower_paths);
}

SearchRecognition recognize_search_page_image(const QImage& image, bool preserve_text_format) {
  // A failure is reported instead of looking like a page with no text: such a page must be
  // tried again, not remembered as empty.
  SearchRecognition out;
  if (image.isNull()) {
    out.error = QStringLiteral("no page image");
    return out;
  }
  try {
    // `ok` is set only after the recogniser returns, so any throw leaves it false. The
    // cancellation handler must stay ahead of the std::exception one, which would otherwise catch
    // it and lose the distinction.
    out.output = _recognize_page_image(image, preserve_text_format, false);
    out.ok = true;
  } catch (const WindowsOcrCancelled& e) {
    out.cancelled = true;
    out.error = what_of(e);
  } catch (const std::exception& e) {
    out.error = what_of(e);
  } catch (...) {
    out.error = QStringLiteral("unknown error");
  }
  return out;
}

// Members are initialised in the order the class declares them, so `keyword` must be declared
// before `_needle`, which is made from it. For " Report " the keyword is "Report" and the needle
// "report", and page text is compared in lower case. A blank identity counts as none, and `path`
// then names the cache file.
DocumentSearchWorker::DocumentSearchWorker(const QString& path, const QString& kw, const OcrConfig& config,
                                           const std::optional<QString>& cache_identity_path,
                                           bool force_ocr_all_pages)
    : pdf_path(path),
      keyword(kw.trimmed()),
      ocr_config(config),
      cache_file_path(search_ocr_cache_file_path(config.cache_dir, trimmed_or_none(cache_identity_path).value_or(path))),
      _cache_identity_path(trimmed_or_none(cache_identity_path)),
      _force_ocr_all_pages(force_ocr_all_pages),
      _needle(keyword.toLower()) {}

void DocumentSearchWorker::cancel_and_discard_cache() {
  {
    // Under the lock: a save that is writing now finishes first, and none starts after.
    SearchOcrTextCache::instance().locked([this](SearchOcrTextMap&) { _discard_cache.store(true); });
  }
  // The flag has to be set before the cancellation. run saves changed records even when cancelled,
  // so a job that saw the cancellation first could write the file again.
  cancel();
}

// ---- cache ----

QString DocumentSearchWorker::_cache_path_for_keys() const { return search_ocr_key_path(_identity()); }

double DocumentSearchWorker::_cache_mtime_for_keys() const { return search_ocr_file_mtime(_identity()); }

QString DocumentSearchWorker::_get_search_ocr_cache_dir() const { return search_ocr_cache_dir(ocr_config.cache_dir); }

QString DocumentSearchWorker::_get_search_ocr_cache_file_path() const {
  return search_ocr_cache_file_path(ocr_config.cache_dir, _identity());
}

// Everything that can change the recognised text is part of the key. A file with a new
// modification time, another resolution or another formatting choice misses the old entry and is
// recognised afresh. Records made without a recogniser carry the source "none", so they do not
// answer for a page once recognition is available.
SearchOcrCacheKey DocumentSearchWorker::page_cache_key(int page_num) const {
  SearchOcrCacheKey key;
  key.path = _cache_path_for_keys();
  key.mtime = _cache_mtime_for_keys();
  key.page = page_num;
  key.ocr_dpi = _ocr_dpi();
  key.preserve_text_format = ocr_config.preserve_text_format;
  key.source = WINDOWS_OCR_AVAILABLE ? QStringLiteral("local") : QStringLiteral("none");
  return key;
}

SearchOcrBundle DocumentSearchWorker::cached_bundle(const SearchOcrCacheKey& cache_key) const {
  return SearchOcrTextCache::instance().lookup(cache_key);
}

void DocumentSearchWorker::store_record(const SearchOcrCacheKey& cache_key, const QString& text,
                                             std::optional<int> hpx,
                                             const std::optional<QVector<OcrPixelRect>>& word_rects,
                                             std::optional<double> coord_dpi) {
  SearchOcrCacheEntry entry = make_search_ocr_entry(text, hpx, word_rects, coord_dpi);
  SearchOcrTextCache::instance().locked([&](SearchOcrTextMap& map) {
    // The flag is tested inside the lock that cancel_and_discard_cache takes to set it. Once that
    // call returns, no record of this worker enters the map.
    if (_discard_cache.load()) return;
    // The copy is needed because the entry is moved into the map before the comparison below.
    const SearchOcrCacheEntry copy = entry;
    const std::optional<SearchOcrCacheEntry> before = map.put(cache_key, std::move(entry));
    map.evict_to(static_cast<size_t>(SEARCH_OCR_CACHE_MAX_ITEMS));
    // Only a new or changed record marks the worker dirty. Storing the same text and boxes again
    // does not cause the file to be rewritten.
    if (!before || *before != copy) _dirty.store(true);
  });
}

void DocumentSearchWorker::load_cache_file() {
  // On the search's own thread, once per version of the file: a large cache takes a while to
  // parse, and the lock is held only to take the entries in.
  try {
    QString path = cache_file_path;
    // The older file name is only read. save_cache_file writes to cache_file_path, so entries
    // taken in from the older file are stored under the current name at the next save.
    if (!QFileInfo(path).isFile()) path = search_ocr_cache_legacy_file_path(ocr_config.cache_dir, _identity());
    // The stamp is taken before the file is read. If the file changes during parsing, the noted
    // stamp no longer fits it and a later search loads it again.
    const SearchOcrTextMap::FileStamp stamp = SearchOcrTextMap::stamp_of_file(path);
    if (stamp.size < 0) return;
    QString why;
    // Entries from a folder open to other users are not taken in. The search continues and
    // recognises the pages itself.
    if (folder_open_to_other_users(QFileInfo(path).absolutePath(), &why)) {
      console_print(QStringLiteral("⚠️ 搜索OCR缓存文件夹%1，不读取其中的缓存: %2").arg(why, QFileInfo(path).absolutePath()));
      return;
    }
    if (SearchOcrTextCache::instance().holds_file(path, stamp)) return;
    QString error;
    JsonFileStatus status = JsonFileStatus::Loaded;
    const std::optional<OrderedJson> doc = read_json_file(path, &error, &status, JSON_CACHE_FILE_MAX_BYTES);
    if (!doc) {
      // The file may disappear between the stamp and the read, for instance when the cache is
      // cleared; that is not reported as a failure.
      if (status != JsonFileStatus::Missing) console_print(QStringLiteral(" 加载搜索OCR缓存失败: %1").arg(error));
      return;
    }
    auto items = search_ocr_cache_file_items(*doc);
    SearchOcrTextCache::instance().locked([&](SearchOcrTextMap& map) {
      // Parsing ran without the lock, so the document may have been cleared meanwhile. Testing
      // here keeps the old entries from returning to memory.
      if (_discard_cache.load()) return;
      // What the map holds is at least as new as the file, which is written from it.
      for (auto& [key, entry] : items) {
        if (!map.find(key)) map.put(key, std::move(entry));
      }
      map.evict_to(static_cast<size_t>(SEARCH_OCR_CACHE_MAX_ITEMS));
      map.note_file(path, stamp);
    });
  } catch (const std::exception& e) {
    console_print(QStringLiteral(" 加载搜索OCR缓存失败: %1").arg(what_of(e)));
  }
}

void DocumentSearchWorker::save_cache_file() {
  try {
    const QString dir = QFileInfo(cache_file_path).absolutePath();
    // The exceptions thrown here and below end in this method's own handler. A failed save is
    // logged and does not take the search result away from run.
    if (!QDir().mkpath(dir)) throw std::runtime_error(("cannot create " + dir).toStdString());
    const QString target = _cache_path_for_keys();
    // Reading the old file, merging and writing happen under one lock. Otherwise two workers
    // sharing a file could each write back a copy without the other's entries.
    SearchOcrTextCache::instance().locked([&](SearchOcrTextMap& map) {
      if (_discard_cache.load()) return;
      const size_t keep = static_cast<size_t>(SEARCH_OCR_PERSIST_MAX_ITEMS_PER_FILE);
      auto keep_last = [keep](std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>>& v) {
        // The entries at the end are kept: with a limit of 3, five entries lose their first two.
        // The size test is required, since stepping back further than the vector's length would
        // leave its range.
        if (v.size() > keep) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(keep));
      };
      // Another document with the same base name writes the same file: its entries stay.
      std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>> entries;
      // If the old file cannot be read, the merge starts empty and the new file replaces it.
      if (QFileInfo(cache_file_path).isFile()) {
        if (const std::optional<OrderedJson> old =
                read_json_file(cache_file_path, nullptr, nullptr, JSON_CACHE_FILE_MAX_BYTES)) {
          for (auto& item : search_ocr_cache_file_items(*old)) {
            if (item.first.path != target) entries.push_back(std::move(item));
          }
          keep_last(entries);
        }
      }
      std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>> own = map.entries_of_path(target);
      // The limit is applied to this document's entries separately from the others', so neither
      // group pushes the other out.
      keep_last(own);
      entries.insert(entries.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
      const OrderedJson doc =
          search_ocr_cache_file_json(_identity(), format_local_iso_time(std::chrono::system_clock::now()), entries);
      QString error;
      // Recognised text is the reader's own, as the OCR cache's is.
      if (!write_json_file(cache_file_path, doc, &error, WriteSync::BeforeRename, 0600))
        throw std::runtime_error(error.toStdString());
      // Noting the file just written spares the next search from parsing entries the map already
      // holds.
      map.note_file(cache_file_path, SearchOcrTextMap::stamp_of_file(cache_file_path));
    });
  } catch (const std::exception& e) {
    console_print(QStringLiteral(" 保存搜索OCR缓存失败: %1").arg(what_of(e)));
  }
}

int DocumentSearchWorker::purge_search_ocr_text_cache_for_norm_paths(const QSet<QString>& norm_path_keys) {
  // The keys must come from search_ocr_key_path, as the cached paths do; other spellings would
  // match nothing.
  if (norm_path_keys.isEmpty()) return 0;
  return SearchOcrTextCache::instance().remove_paths(norm_path_keys);
}

// ---- the run ----

DocumentSearchResult DocumentSearchWorker::run(JobContext& ctx) {
  // Cancellation and failure are held back until the cache is saved, and only then thrown on.
  // JobError passes unchanged and keeps its kind; any other exception is wrapped as a general
  // search failure.
  DocumentSearchResult result;
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    load_cache_file();
    result = _search(ctx);
  } catch (const JobCancelled&) {
    cancelled = true;
  } catch (const JobError&) {
    failure = std::current_exception();
  } catch (const std::exception& e) {
    failure = std::make_exception_ptr(
        JobError(QStringLiteral("搜索失败：%1").arg(what_of(e)), static_cast<int>(SearchErrorKind::Failed)));
  } catch (...) {
    failure = std::make_exception_ptr(
        JobError(QStringLiteral("搜索失败：unknown error"), static_cast<int>(SearchErrorKind::Failed)));
  }
  // Pages recognised before a cancellation or failure are saved as well, so the next search need
  // not recognise them again.
  if (_dirty.load()) save_cache_file();
  if (cancelled) throw JobCancelled();
  if (failure) std::rethrow_exception(failure);
  return result;
}

DocumentSearchResult DocumentSearchWorker::_search(JobContext& ctx) {
  if (pdf_path.isEmpty() || keyword.isEmpty()) {
    throw JobError(QStringLiteral("搜索参数无效"), static_cast<int>(SearchErrorKind::InvalidArguments));
  }
  // With the page texts of this version of the file kept, the document is opened only when a
  // page needs it (a matched page's rectangles, a page for OCR).
  const SearchPageTextKey text_key = _force_ocr_all_pages ? SearchPageTextKey{} : search_page_text_key(pdf_path);
  std::shared_ptr<const SearchPageTexts> kept = SearchPageTextCache::instance().find(text_key);
  // An empty list of texts is treated as no list, so the page count is taken from the document
  // itself.
  if (kept && kept->empty()) kept = nullptr;
  std::shared_ptr<const SearchPageLayers> kept_layers =
      kept ? SearchPageTextCache::instance().find_layers(text_key) : nullptr;
  // Copies are looked up by page number, so a list of another length could be read past its end or
  // give the wrong page. The kept texts are still used without it.
  if (kept_layers && kept_layers->size() != kept->size()) kept_layers = nullptr;
  PdfiumOpenResult opened;
  // Opens the document on the first call and returns the same one afterwards. A failure to open is
  // thrown as a JobError, which ends the whole search.
  const auto document = [&]() -> const std::shared_ptr<PdfiumDocument>& {
    if (!opened.doc) {
      opened = open_pdfium_document_safe(pdf_path);
      if (!opened.doc) {
        throw JobError(QStringLiteral("搜索失败：%1").arg(opened.error), static_cast<int>(SearchErrorKind::Failed));
      }
    }
    return opened.doc;
  };
  DocumentSearchResult result;
  result.keyword = keyword;
  const int page_count = kept ? static_cast<int>(kept->size()) : document()->page_count();
  if (page_count <= 0) return result;

  std::vector<int> ocr_pages;
  // The last pages stay loaded while the next ones are: the fonts they share (and the glyph
  // boxes measured for them) are then not freed and built again for every page.
  std::deque<PageText> recent_pages;
  if (_force_ocr_all_pages) {
    for (int p = 0; p < page_count; ++p) ocr_pages.push_back(p);
  } else {
    // A document searched before keeps its page texts, and (within their bound) a copy of each
    // page's text layer from which a matched page's hit rectangles come without loading it.
    auto read = std::make_shared<SearchPageTexts>();
    auto layers = std::make_shared<SearchPageLayers>();
    size_t layer_chars = 0;
    // Texts that came from the cache are not stored a second time, so this starts false for them.
    bool all_read = !kept;
    if (!kept) {
      read->reserve(static_cast<size_t>(page_count));
      layers->reserve(static_cast<size_t>(page_count));
    }
    // A long document read for the first time: its pages go to a few children of their own,
    // each with its own PDFium, and the pages none delivered are read below as usual.
    SearchChildReads from_children;
    if (!kept) {
      // A set number of children, zero included, overrides the calculation; a negative one leaves
      // it to page count, cores and memory. Below two, no child is started and the loop reads the
      // pages itself.
      const int children = text_children.children >= 0
                               ? text_children.children
                               : search_text_child_count(page_count, search_usable_cores(), search_available_memory());
      if (children >= 2) {
        from_children = read_search_pages_in_children(
            pdf_path, page_count, keyword, children,
            [&](int done) {
              // `done` counts pages while progress counts from zero, so the first finished page
              // reports 0, as the loop below does for page 0.
              ctx.report_progress(done - 1, page_count,
                                  QStringLiteral("正在扫描文字层第 %1/%2 页...").arg(done).arg(page_count));
            },
            [&] { return ctx.cancelled(); }, text_children.program);
        // A cancelled read may have delivered only some pages, so it ends here before they are
        // used.
        ctx.throw_if_cancelled();
        if (from_children.layers_over_bound) layers = nullptr;
      }
    }
    for (int p = 0; p < page_count; ++p) {
      ctx.throw_if_cancelled();
      // Two levels are tested: the pointer is null when no children ran, and the optional is empty
      // when no child delivered this page.
      std::optional<SearchPageRead>* delivered =
          from_children.pages.empty() ? nullptr : &from_children.pages[static_cast<size_t>(p)];
      // Delivered pages were already reported while the children read them; reporting them again
      // would move the progress backwards.
      if (!delivered || !*delivered) {
        ctx.report_progress(p, page_count, QStringLiteral("正在扫描文字层第 %1/%2 页...").arg(p + 1).arg(page_count));
      }
      QString text;  // trimmed, lower-cased
      PageText layer;
      bool loaded = false;
      // The page's own rectangles where they were taken with its text.
      std::optional<QVector<PdfRect>> page_rects;
      if (kept) {
        text = (*kept)[static_cast<size_t>(p)];
      } else {
        try {
          SearchPageRead page;
          if (delivered && *delivered) {
            page = std::move(**delivered);
            ++_pages_from_children;
          } else {
            // Once the copies have been given up, `layers` is null and the page is read without
            // making one. `layer` receives the loaded page, which is reused for rectangles and
            // then kept among the recent pages.
            page = read_search_page(document(), p, keyword, _needle, layers != nullptr, &layer);
            loaded = true;
            ++_pages_loaded;
          }
          text = std::move(page.text);
          page_rects = std::move(page.rects);
          // A page that could not be read is tried again by the next search.
          if (page.load_failed) all_read = false;
          // Copies that differ from the real layer would give wrong rectangles later, so all are
          // dropped. The texts can still be stored.
          if (page.layer_differs) layers = nullptr;
          if (layers) {
            layer_chars += page.layer ? static_cast<size_t>(page.layer->char_count()) : 0;
            // The bound covers the whole document. The page that passes it discards the copies
            // gathered so far too, because the list is only usable with one entry per page.
            if (layer_chars <= SEARCH_PAGE_LAYERS_MAX_CHARS) {
              layers->push_back(std::move(page.layer));
            } else {
              layers = nullptr;
            }
          }
        } catch (const std::exception&) {
          // An unreadable page does not end the search. Its empty text sends it to the OCR phase
          // below, and `all_read` keeps the incomplete texts from being stored.
          text.clear();
          all_read = false;
          page_rects.reset();
          // The copies stay one per page.
          if (layers) layers->push_back(std::nullopt);
        }
        // One text is added per page, failures included, so the index in the stored list is the
        // page number.
        read->push_back(text);
      }
      // Only pages without any text go to OCR. A page that has text but not the keyword is
      // finished here.
      if (text.isEmpty()) {
        ocr_pages.push_back(p);
      } else if (text.contains(_needle)) {
        result.matches.push_back(p);
        // Rectangles are sought in order of cost: those read with the text, then the kept copy of
        // the layer, then the page itself. An empty list counts as an answer; only a missing one
        // leads to the next source.
        std::optional<QVector<PdfRect>> rects = std::move(page_rects);
        const std::optional<SearchPageLayer>* copy =
            kept_layers ? &(*kept_layers)[static_cast<size_t>(p)] : nullptr;
        if (!rects && copy && *copy) rects = search_rects_on_layer(**copy, keyword);
        if (!rects) {
          if (!loaded) {
            try {
              // With kept texts this may be the first use of the document. A failure to open it
              // must end the search, so JobError is passed on, while a failure of this page alone
              // leaves it a match without highlights.
              layer = page_text(document(), p);
              loaded = true;
              ++_pages_loaded;
            } catch (const JobError&) {
              throw;
            } catch (const std::exception&) {
            }
          }
          rects = _extract_search_rects(layer, keyword);
        }
        // A page can be in `matches` without an entry in `match_rects`, so readers of the result
        // must allow for that.
        if (!rects->isEmpty()) result.match_rects[p] = std::move(*rects);
      }
      // The layer is moved only now, after its last use for rectangles. A page that failed to load
      // has nothing worth keeping.
      if (loaded && layer.error() != PageTextError::PageLoadFailed) recent_pages.push_back(std::move(layer));
      if (recent_pages.size() > static_cast<size_t>(SEARCH_KEEP_RECENT_PAGES)) recent_pages.pop_front();
      // A view waiting to draw goes first: it waits for one page step at most.
      if (loaded) yield_to_render_lock_waiters();
    }
    // The recent pages serve only the text phase, so they are released before the OCR phase
    // begins.
    recent_pages.clear();
    // Only a complete reading is stored. Otherwise a page that failed once would count as having
    // no text in every later search of this version. A null `layers` means the texts are stored
    // without copies.
    if (all_read) SearchPageTextCache::instance().store(text_key, std::move(read), std::move(layers));
  }

  const int list_size = static_cast<int>(ocr_pages.size());
  for (int k = 0; k < list_size; ++k) {
    const int p = ocr_pages[static_cast<size_t>(k)];
    ctx.throw_if_cancelled();
    const QString message = _force_ocr_all_pages && page_count == 1
                                ? QStringLiteral("正在识别图片中的文字...")
                                : QStringLiteral("正在OCR搜索第 %1/%2 页...").arg(p + 1).arg(page_count);
    // With 10 pages and 3 for OCR this reports 7, 8 and 9, and the closing report gives 10.
    ctx.report_progress(page_count - list_size + k, page_count, message);
    // When the texts came from the cache, the document may be opened only here.
    auto [text, rects] = _ocr_search_page(*document(), p);
    if (text.isEmpty()) continue;
    // Text answered from the OCR cache counts here as well as text recognised just now.
    ++result.ocr_used_pages;
    if (text.toLower().contains(_needle)) {
      result.matches.push_back(p);
      if (!rects.isEmpty()) result.match_rects[p] = std::move(rects);
    }
  }

  // Text matches come first and OCR matches after them, each ascending: 0, 4 and then 2 become 0,
  // 2, 4. Removing duplicates needs the sorted order, since only equal neighbours are merged.
  std::sort(result.matches.begin(), result.matches.end());
  result.matches.erase(std::unique(result.matches.begin(), result.matches.end()), result.matches.end());
  ctx.throw_if_cancelled();
  ctx.report_progress(page_count, page_count, QStringLiteral("搜索完成"));
  return result;
}

// ---- OCR pages ----

std::optional<DocumentSearchWorker::PageImage> DocumentSearchWorker::_render_page_for_ocr(PdfiumDocument& doc,
                                                                                         int page_num,
                                                                                         QString* error) const {
  const std::optional<QSizeF> size = doc.page_size(page_num);
  PageRenderRequest request;
  // The request holds shared ownership, so the document stays alive while it is rendered.
  request.handle = doc.shared_from_this();
  request.first_page = page_num;
  request.rotation = 0;
  request.zoom = ocr_render_scale_for_page(doc, page_num, _ocr_dpi(), 0, true);
  // Rendering takes the lock in slices, so a view waiting to draw is not held up for a whole page.
  request.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
  PageRenderResult rendered = render_pages(request);
  if (!rendered.ok() || rendered.image.isNull()) {
    if (error) *error = rendered.message.isEmpty() ? QStringLiteral("render failed") : rendered.message;
    return std::nullopt;
  }
  PageImage out;
  out.image = std::move(rendered.image);
  // Word boxes are in pixels of the image actually produced, so the resolution is worked out from
  // its size. The requested one serves only when that gives no positive value.
  const std::optional<double> effective = _effective_ocr_dpi_for_page_size(size, out.image.size(), 0);
  out.coord_dpi = effective && *effective > 0 ? *effective : _ocr_dpi();
  return out;
}

// Returns the page's text and the keyword's rectangles. Every failure gives an empty text, which
// the caller passes over, so one bad page does not end the search.
std::pair<QString, QVector<PdfRect>> DocumentSearchWorker::_ocr_search_page(PdfiumDocument& doc, int page_num) {
  if (!OCR_AVAILABLE) return {};
  const SearchOcrCacheKey key = page_cache_key(page_num);
  const SearchOcrBundle cached = cached_bundle(key);
  const bool preserve = ocr_config.preserve_text_format;

  // A hit with empty text is a page already found blank; it is returned without rendering.
  if (cached.hit) {
    QVector<PdfRect> rects;
    if (!cached.text.isEmpty() && cached.text.toLower().contains(_needle) && WINDOWS_OCR_AVAILABLE) {
      // With stored boxes, a new keyword is highlighted without rendering. A record holding text
      // only needs one more recognition to get the boxes.
      if (cached.word_rects && cached.image_height) {
        rects = _search_highlight_rects_from_ocr_words(search_ocr_words_to_pixel_rects(*cached.word_rects),
                                                       *cached.image_height, cached.coord_dpi.value_or(_ocr_dpi()),
                                                       keyword, preserve);
      } else {
        rects = _extract_ocr_search_rects_for_page(doc, page_num, keyword, SEARCH_MAX_HITS_PER_PAGE, key, cached.text);
      }
    }
    return {cached.text, rects};
  }

  try {
    if (!WINDOWS_OCR_AVAILABLE) {
      store_record(key, QString());
      return {};
    }
    QString error;
    const std::optional<PageImage> page = _render_page_for_ocr(doc, page_num, &error);
    if (!page) {
      // Nothing is stored after a failed rendering or recognition, so the next search tries the
      // page again. A page recognised as blank is stored below and is not repeated.
      console_print(QStringLiteral("⚠️ 搜索OCR第%1页渲染失败: %2").arg(page_num + 1).arg(error));
      return {};
    }
    ++_recognised;
    const SearchRecognition recognition = recognize_page(page->image, preserve);
    if (!recognition.ok) {
      if (recognition.cancelled)
        console_print(QStringLiteral("搜索OCR第%1页识别已取消").arg(page_num + 1));
      else
        console_print(QStringLiteral("⚠️ 搜索OCR第%1页识别失败: %2").arg(page_num + 1).arg(recognition.error));
      return {};
    }
    const QString raw = recognition.output.text;
    if (raw.trimmed().isEmpty()) {
      store_record(key, QString());
      return {};
    }
    // The display form is what gets stored and searched, so this choice must agree with the
    // formatting flag in the cache key.
    const QString display = preserve ? raw : normalize_text_spacing(raw.trimmed());
    const QVector<OcrPixelRect>& words = recognition.output.rects;
    QVector<PdfRect> rects;
    if (display.toLower().contains(_needle) && !words.isEmpty()) {
      rects = _search_highlight_rects_from_ocr_words(words, page->image.height(), page->coord_dpi, keyword, preserve);
    }
    if (words.isEmpty()) {
      // Text without boxes is stored without image size or resolution. A later match on it takes
      // the path through _extract_ocr_search_rects_for_page.
      store_record(key, display);
    } else {
      store_record(key, display, page->image.height(), words, page->coord_dpi);
    }
    return {display, rects};
  } catch (const std::exception& e) {
    console_print(QStringLiteral("⚠️ 搜索OCR第%1页失败: %2").arg(page_num + 1).arg(what_of(e)));
    return {};
  }
}

// Recognises a page again only to get its word boxes. Any failure returns no rectangles, and the
// page remains a match because its text came from the cache.
QVector<PdfRect> DocumentSearchWorker::_extract_ocr_search_rects_for_page(PdfiumDocument& doc, int page_num,
                                                                          const QString& kw, int max_hits,
                                                                          const std::optional<SearchOcrCacheKey>& cache_key,
                                                                          const std::optional<QString>& cached_text) {
  if (!OCR_AVAILABLE || !WINDOWS_OCR_AVAILABLE || kw.trimmed().isEmpty()) return {};
  try {
    const std::optional<PageImage> page = _render_page_for_ocr(doc, page_num, nullptr);
    if (!page) return {};
    ++_recognised;
    const SearchRecognition recognition = recognize_page(page->image, ocr_config.preserve_text_format);
    if (!recognition.ok || recognition.output.rects.isEmpty()) return {};
    const QVector<OcrPixelRect>& words = recognition.output.rects;
    QVector<PdfRect> rects = _search_highlight_rects_from_ocr_words(words, page->image.height(), page->coord_dpi, kw,
                                                                    ocr_config.preserve_text_format, max_hits);
    // The cached text is stored back with the new boxes, not the text just recognised, so earlier
    // matches stay the same. The changed record marks the worker dirty, and later searches find
    // the boxes without rendering.
    if (cache_key && cached_text) store_record(*cache_key, *cached_text, page->image.height(), words, page->coord_dpi);
    return rects;
  } catch (const std::exception&) {
    return {};
  }
}
