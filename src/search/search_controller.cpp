// The find dialog's search, its landing, stepping through matched pages and the hit highlight.
#include "search/search_controller.h"

#include "search/search_ocr_cache.h"
#include "search/search_page_texts.h"

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

#include "core/debug_log.h"
#include "core/pdf_document.h"
#include "ocr/ocr_controller.h"
#include "search/cache_clearing.h"
#include "search/document_search_worker.h"
#include "view/highlight_overlay.h"
#include "view/pdf_page_widget.h"
#include "search/search_context.h"

SearchController::SearchController(SearchContext& context, OcrController& ocr, QObject* parent)
    : QObject(parent), _context(context), _ocr(ocr) {}

SearchController::~SearchController() { shutdown(); }

// Cancels both the worker's own flag and the tracked job, and waits for neither. The job's closure
// shares ownership of the worker, so a run still finishing its page keeps a valid object after
// this controller is gone.
void SearchController::shutdown() {
  if (_search_worker) _search_worker->cancel();
  _search_job.cancel();
}

// ---- helpers ----

QString SearchController::_document_path(const PDFDocument* doc) {
  // The loaded path wins over the opened one, because results, the "same document" checks and the
  // page-text cache are all keyed by what this returns. Null gives an empty string, which callers
  // treat as "no document".
  if (!doc) return QString();
  if (!doc->loaded_path.isEmpty()) return doc->loaded_path;
  return doc->filepath;
}

// Returns the widget only when its document is open, so callers need a single null check before
// they touch pages or highlights.
PDFPageWidget* SearchController::_current_widget_with_document() const {
  PDFPageWidget* w = _context.get_current_pdf_widget();
  if (!w || !w->document() || !w->document()->is_open()) return nullptr;
  return w;
}

// Drops the page texts held for this document. The key is built from the same path a search is
// started with, so the two have to stay in step.
void SearchController::document_closed(const PDFDocument* doc) {
  if (!doc) return;
  SearchPageTextCache::instance().forget(search_ocr_key_path(_document_path(doc)));
}

QString SearchController::_current_document_path() const {
  PDFPageWidget* w = _context.get_current_pdf_widget();
  return w && w->document() ? _document_path(w->document().get()) : QString();
}

// Having a worker is not enough, since the runner must also still be running the current job.
// Cancelled searches that are finishing their last page do not count, because they have left both
// members.
bool SearchController::search_running() const {
  return _search_worker && JobRunner::instance().is_running(_search_job.current());
}

bool SearchController::_search_panel_is_open() const { return _search_dialog && _search_dialog->isVisible(); }

// ---- opening and the dialog's step ----

void SearchController::search_current_document() {
  if (!_current_widget_with_document()) {
    _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), QStringLiteral("请先打开文档再搜索"));
    return;
  }
  // The dialog is built once and reused. On reopening, the field goes back to the keyword of the
  // last finished search, so the stored matches still belong to the text shown and Return can step
  // on through them.
  if (!_search_dialog) {
    _build_search_dialog();
  } else if (!_search_keyword.isEmpty()) {
    _search_input->setText(_search_keyword);
  }
  _search_dialog->show();
  _search_dialog->raise();
  _search_dialog->activateWindow();
  _search_input->setFocus();
  _search_input->selectAll();
  _update_search_status_label();
  // Closing the dialog removed the highlight but kept the matches, so it is drawn again here. This
  // must follow show(), because a hidden panel makes the refresh clear instead of draw.
  refresh_highlight_for_current_view();
}

// Either starts a search or steps through the last one. Stepping needs the same trimmed keyword,
// the same document and at least one match; a keyword that found nothing is therefore searched
// again on every call.
void SearchController::search_from_dialog(int jump_direction) {
  const QString keyword = _search_input ? _search_input->text().trimmed() : QString();
  if (keyword.isEmpty()) {
    _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), QStringLiteral("关键词不能为空"));
    return;
  }
  // A second request during a search is dropped, as _perform_document_search replaces the worker
  // without cancelling the one before.
  if (search_running()) return;
  const QString current = _current_document_path();
  if (keyword != _search_keyword || _search_matches.empty() || _search_pdf_path.isEmpty() ||
      current != _search_pdf_path) {
    _perform_document_search(keyword, true, jump_direction);
    return;
  }
  if (jump_direction < 0) {
    goto_prev_search_result();
  } else {
    goto_next_search_result();
  }
}

void SearchController::_on_keyword_changed(const QString& text) {
  // Compared without surrounding spaces, so typing a blank or restoring the old keyword keeps the
  // results. Any other edit discards them, and even typing the old word back then needs a new
  // search.
  if (text.trimmed() == _search_keyword.trimmed()) return;
  _search_matches.clear();
  _search_match_rects.clear();
  _search_match_cursor = -1;
  _clear_search_highlight();
  _update_search_status_label();
}

// Cancels a running search and removes the highlight, but leaves keyword, matches and cursor in
// place for the next opening.
void SearchController::_on_dialog_closed() {
  _cancel_current_document_search();
  _hide_inline_search_progress();
  _clear_search_highlight();
  _update_search_status_label();
}

// ---- starting and landing ----

void SearchController::_perform_document_search(const QString& keyword, bool show_summary, int jump_direction_after) {
  PDFPageWidget* widget = _context.get_current_pdf_widget();
  if (!widget || !widget->document()) return;
  PDFDocument* doc = widget->document().get();
  const int page_count = doc->get_page_count();
  if (page_count <= 0) {
    _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), QStringLiteral("当前文档没有可搜索页面"));
    return;
  }
  const QString path = _document_path(doc);
  if (path.isEmpty()) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("提示"),
                          QStringLiteral("无法获取当前文档路径，暂无法搜索"));
    return;
  }
  if (_search_dialog) {
    _search_dialog->raise();
    _search_dialog->activateWindow();
  }
  _show_inline_search_progress(page_count);

  // Documents opened from an image get a new converted copy each time: their cache is
  // named by the file the user opened, and every page is recognised.
  const bool from_image = doc->source_format == QLatin1String("image");
  const std::optional<QString> identity = from_image ? std::optional<QString>(doc->filepath) : std::nullopt;
  auto worker = std::make_shared<DocumentSearchWorker>(path, keyword, _ocr.ocr_config(), identity,
                                                       from_image);
  // The hook must run before the job starts: from then on the worker is used on another thread,
  // and fields such as its recogniser may no longer be changed from here.
  if (_prepare_worker_hook) _prepare_worker_hook(*worker);
  _search_worker = worker;
  // Kept apart from _search_pdf_path, which goes on naming the document of the stored matches
  // until this search succeeds. A cancelled or failed search thus leaves the earlier results with
  // their right path.
  _running_search_pdf_path = path;
  _running_show_summary = show_summary;
  _running_jump_direction = jump_direction_after;

  JobHandlers<DocumentSearchResult> handlers;
  handlers.done = [this](JobId id, DocumentSearchResult result) { _on_search_finished(id, std::move(result)); };
  handlers.failed = [this](JobId id, const JobFailure& f) { _on_search_failed(id, f.kind, f.message); };
  handlers.progress = [this](JobId id, const JobProgress& p) { _on_search_progress(id, p.value, p.label); };
  // The closure holds its own reference to the worker, so resetting _search_worker on a cancel
  // does not destroy it mid-run. Passing the worker's token makes cancelling the job and
  // cancelling the worker the same thing.
  const JobId id = JobRunner::instance().start<DocumentSearchResult>(
      JobKind::Search, this, [worker](JobContext& ctx) { return worker->run(ctx); }, std::move(handlers),
      worker->cancel_token());
  // The handlers ignore any id that is not the current one, so progress and results only count
  // once the id is recorded here.
  _search_job.set(id);
}

// Forgets an ended job. The current worker is reset only when the id is still the current one, so
// a late ending cannot take away the worker of a newer search.
void SearchController::_release_worker(JobId id) {
  _ending_workers.erase(id);
  if (_search_job.is_current(id)) {
    _search_job.clear();
    _search_worker.reset();
  }
}

void SearchController::_on_search_progress(JobId id, int value, const QString& message) {
  if (!_search_job.is_current(id)) return;
  if (_search_progress_bar && _search_progress_bar->maximum() > 0) {
    // Clamped to the bar's range, since QProgressBar ignores values outside it and would stay
    // where it was.
    _search_progress_bar->setValue(std::clamp(value, 0, _search_progress_bar->maximum()));
  }
  if (_search_progress_msg_label) _search_progress_msg_label->setText(message);
}

// Takes over the result of the current search and lands on a match. A superseded search that still
// completes is only removed from _ending_workers, and its result is dropped.
void SearchController::_on_search_finished(JobId id, DocumentSearchResult result) {
  if (!_search_job.is_current(id)) {
    _ending_workers.erase(id);
    return;
  }
  // Read before _release_worker, which resets the worker that holds the count.
  const int recognised = _search_worker ? _search_worker->recognised_pages() : 0;
  _hide_inline_search_progress();
  _release_worker(id);
  _search_keyword = result.keyword;
  _search_matches = std::move(result.matches);
  _search_match_rects = std::move(result.match_rects);
  // -1 means "before any match": the landing step below then goes to the first match, or to the
  // last one when the direction is negative.
  _search_match_cursor = -1;
  _search_pdf_path = _running_search_pdf_path;
  debug_log(QStringLiteral("🔍 搜索完成: “%1” 匹配 %2 页, OCR 页 %3, 本次识别 %4 页")
                .arg(_search_keyword)
                .arg(_search_matches.size())
                .arg(result.ocr_used_pages)
                .arg(recognised));

  if (_search_matches.empty()) {
    if (_running_show_summary) {
      _context.prompts().show_message(MessageKind::Information, QStringLiteral("搜索结果"),
                            QStringLiteral("未找到“%1”。\n").arg(_search_keyword));
    }
    _clear_search_highlight();
    _update_search_status_label();
    return;
  }
  // If the user has switched to another document meanwhile, the results are kept but no jump is
  // made. Stepping here would bring up the "not searched" message and move nothing.
  const QString current = _current_document_path();
  if (!current.isEmpty() && !_search_pdf_path.isEmpty() && current != _search_pdf_path) {
    _clear_search_highlight();
    _update_search_status_label();
    return;
  }
  _update_search_status_label();
  if (_running_jump_direction < 0) {
    goto_prev_search_result();
  } else {
    goto_next_search_result();
  }
}

// A cancel ends silently, and other failures show the job's message. The progress display and the
// worker are released first in both cases, so the dialog is usable again.
void SearchController::_on_search_failed(JobId id, JobFailureKind kind, const QString& message) {
  if (!_search_job.is_current(id)) {
    _ending_workers.erase(id);
    return;
  }
  _hide_inline_search_progress();
  _release_worker(id);
  if (kind == JobFailureKind::Cancelled) return;
  _context.prompts().show_message(MessageKind::Warning, QStringLiteral("搜索失败"), message);
}

void SearchController::_cancel_current_document_search() {
  if (!_search_worker) return;
  // The job is forgotten at once; it ends on its own after its current page (and saves).
  _search_worker->cancel();
  // The id is read before the job is forgotten. A worker still running moves to _ending_workers,
  // because it will yet save its cache file and _cancel_searches_of_keys must be able to reach it
  // until its end is reported.
  const JobId id = _search_job.current();
  if (JobRunner::instance().is_running(id)) _ending_workers[id] = _search_worker;
  _search_job.cancel();
  _search_worker.reset();
  _hide_inline_search_progress();
}

// Stops searches of documents whose caches are being cleared. A plain cancel would not do, as a
// cancelled worker still saves its cache on the way out and could bring back a file just deleted.
void SearchController::_cancel_searches_of_keys(const QSet<QString>& keys) {
  auto of_document = [&keys](const DocumentSearchWorker& w) {
    if (keys.contains(_norm_cache_path_key(w.pdf_path))) return true;
    // Documents opened from an image are cached under the file the user opened rather than the
    // converted copy, so either path may be the one in the keys.
    return w.cache_identity_path() && keys.contains(_norm_cache_path_key(*w.cache_identity_path()));
  };
  if (_search_worker && search_running() && of_document(*_search_worker)) {
    _search_worker->cancel_and_discard_cache();
  }
  // These were cancelled before, but only the discard keeps them from writing. Entries stay in the
  // map until their job's handler erases them.
  for (auto& [id, worker] : _ending_workers) {
    if (worker && of_document(*worker)) worker->cancel_and_discard_cache();
  }
}

// ---- status and progress ----

void SearchController::_show_inline_search_progress(int page_count) {
  if (!_search_progress_container) return;
  _search_progress_container->setVisible(true);
  // The upper bound is at least 1, because a QProgressBar with the range 0 to 0 turns into a busy
  // indicator.
  _search_progress_bar->setRange(0, std::max(1, page_count));
  _search_progress_bar->setValue(0);
  _search_progress_msg_label->setText(QStringLiteral("正在搜索文档..."));
  _search_btn_prev->setEnabled(false);
  _search_btn_next->setEnabled(false);
  _search_input->setEnabled(false);
}

void SearchController::_hide_inline_search_progress() {
  if (!_search_progress_container) return;
  _search_progress_container->setVisible(false);
  _search_progress_bar->setValue(0);
  _search_progress_msg_label->clear();
  _search_btn_prev->setEnabled(true);
  _search_btn_next->setEnabled(true);
  _search_input->setEnabled(true);
  if (_search_dialog && _search_dialog->isVisible()) {
    // The field lost the focus while it was disabled: Return must step on from it.
    _search_input->setFocus();
    QPointer<QDialog> dialog = _search_dialog;
    // Deferred to the next pass of the event loop, then the layout is activated so that the size
    // hint no longer counts the hidden progress row. The dialog is also the timer's context, so
    // the call is dropped if it is destroyed first.
    QTimer::singleShot(0, dialog, [dialog] {
      if (!dialog) return;
      if (dialog->layout()) dialog->layout()->activate();
      dialog->resize(dialog->sizeHint());
    });
  }
}

// Shows position and total, counted in matched pages rather than single hits. With five pages, a
// cursor of -1 gives "0/5" and a cursor of 2 gives "3/5"; no matches give "0/0".
void SearchController::_update_search_status_label() {
  if (!_search_status_label) return;
  const int total = static_cast<int>(_search_matches.size());
  if (total == 0) {
    _search_status_label->setText(QStringLiteral("0/0"));
  } else if (_search_match_cursor < 0) {
    _search_status_label->setText(QStringLiteral("0/%1").arg(total));
  } else {
    _search_status_label->setText(QStringLiteral("%1/%2").arg(_search_match_cursor + 1).arg(total));
  }
}

// ---- stepping ----

void SearchController::goto_next_search_result() { _step(1); }
void SearchController::goto_prev_search_result() { _step(-1); }

// Moves the cursor around the matched pages with wrap-around, shows the page and highlights its
// hits. Matches of another document are refused, and the cursor goes back to -1 so that stepping
// there later starts afresh.
void SearchController::_step(int direction) {
  const QString current = _current_document_path();
  if (!_search_pdf_path.isEmpty() && !current.isEmpty() && current != _search_pdf_path) {
    _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"),
                          QStringLiteral("当前文档未搜索，请先在当前文档执行搜索"));
    _clear_search_highlight();
    _search_match_cursor = -1;
    _update_search_status_label();
    return;
  }
  const int n = static_cast<int>(_search_matches.size());
  if (n == 0) {
    _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"),
                          QStringLiteral("暂无搜索结果，请先按 Ctrl+F 搜索"));
    return;
  }
  if (direction >= 0) {
    _search_match_cursor = (_search_match_cursor + 1) % n;
  } else {
    // Without this, going back from -1 with five matches would give (-1 - 1 + 5) % 5 = 3, the
    // fourth. Starting from 0 gives 4, the last one.
    if (_search_match_cursor < 0) _search_match_cursor = 0;
    _search_match_cursor = (_search_match_cursor - 1 + n) % n;
  }
  const int page = _search_matches[static_cast<size_t>(_search_match_cursor)];
  // The page change has to come first, because the highlight step draws only on a page the view
  // currently shows.
  if (PDFPageWidget* w = _context.get_current_pdf_widget()) w->go_to_page(PageIndex(page));
  _apply_search_highlight_for_page(page);
  _update_search_status_label();
  auto rects = _search_match_rects.find(page);
  debug_log(QStringLiteral("🔍 搜索跳转: 第 %1 页 (%2/%3), 高亮 %4 处")
                .arg(page + 1)
                .arg(_search_match_cursor + 1)
                .arg(n)
                .arg(rects == _search_match_rects.end() ? 0 : rects->second.size()));
}

// ---- the hit highlight ----

void SearchController::_apply_search_highlight_for_page(int page_num) {
  PDFPageWidget* w = _current_widget_with_document();
  if (!w) return;
  const ViewState& view = w->view();
  // In dual-page mode the view also shows the page after current_page, so a hit on the right-hand
  // page counts as visible.
  const bool shown = page_num == view.current_page || (view.is_dual_page_mode && page_num == view.current_page + 1);
  if (!_search_panel_is_open() || !shown) {
    clear_search_highlight(w);
    return;
  }
  auto it = _search_match_rects.find(page_num);
  // A matched page may have no rectangles, as the worker lists only pages with at least one. The
  // empty list then clears the highlight left from the page before.
  const QVector<PdfRect> rects = it == _search_match_rects.end() ? QVector<PdfRect>() : it->second;
  set_search_highlight_rects(w, rects, page_num);
  // A page taller or wider than the view may hold its hit out of sight: the first is brought in.
  if (!rects.isEmpty()) w->scroll_pdf_rect_into_view(PageIndex(page_num), rects.front(), SEARCH_HIT_SCROLL_MARGIN_PX);
}

void SearchController::follow_page_view(ViewChanges changes) {
  if (changes & ViewChangeRedrawn) refresh_highlight_for_current_view();
}

// Redraws the highlight for whatever pages are in view, without scrolling or moving the cursor. It
// clears instead when the panel is hidden, the document is not the searched one, or there are no
// rectangles.
void SearchController::refresh_highlight_for_current_view() {
  PDFPageWidget* w = _current_widget_with_document();
  if (!w) return;
  const QString current = _document_path(w->document().get());
  if (!_search_panel_is_open() || (!_search_pdf_path.isEmpty() && !current.isEmpty() && current != _search_pdf_path) ||
      _search_match_rects.empty()) {
    clear_search_highlight(w);
    return;
  }
  const ViewState& view = w->view();
  std::vector<int> shown{view.current_page};
  if (view.is_dual_page_mode) shown.push_back(view.current_page + 1);
  // Only one page is highlighted at a time. With pages 4 and 5 side by side, 4 is tried first and
  // 5 gets the highlight only if 4 has no rectangles.
  for (int page : shown) {
    auto it = _search_match_rects.find(page);
    if (it != _search_match_rects.end() && !it->second.isEmpty()) {
      set_search_highlight_rects(w, it->second, page);
      return;
    }
  }
  clear_search_highlight(w);
}

void SearchController::_clear_search_highlight() {
  if (PDFPageWidget* w = _context.get_current_pdf_widget()) clear_search_highlight(w);
}

void SearchController::set_search_highlight_rects(PDFPageWidget* widget, const QVector<PdfRect>& rects_pdf,
                                                  std::optional<int> page_index) {
  if (!widget) return;
  if (!widget->document() || !widget->document()->is_open() || rects_pdf.isEmpty()) {
    clear_search_highlight(widget);
    return;
  }
  const int count = widget->document()->get_page_count();
  // A missing or out-of-range page index falls back to the page in view, so the layer is not set
  // for a page the document does not have.
  const int page = page_index && *page_index >= 0 && *page_index < count ? *page_index : widget->view().current_page;
  widget->set_highlight_layer(HighlightLayer::SearchHits, PageIndex(page), rects_pdf);
}

void SearchController::clear_search_highlight(PDFPageWidget* widget) {
  if (widget) widget->clear_highlight_layer(HighlightLayer::SearchHits);
}
