// The paged view's pictures: shown from the one-entry caches without touching PDFium, or made
// on the job runner. A picture ready within a frame lands in the same turn; a slower one
// leaves the window live with the last picture stretched to the new size until it lands.
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/console.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/render_bounds.h"
#include "core/render_scale.h"
#include "core/rounding.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"

namespace {

// The pair flag is part of the id because the single and the paired picture of one page are
// separate renders. With the percent in it, a page given up at one zoom can still be tried at
// another.
std::pair<bool, std::tuple<int, int, int64_t>> given_up_id(bool pair, const RenderCacheKey& key) {
  return {pair, std::make_tuple(key.page, key.rotation, key.percent)};
}

}  // namespace

bool PDFPageWidget::render_single_page() { return _show_or_ask_paged(false); }

bool PDFPageWidget::render_dual_pages() { return _show_or_ask_paged(true); }

// Returns true only when the right picture is on the label at the end of this call. False means it
// is still on its way, was given up before, or was dropped as stale; bad input goes to _fail. The
// order is cache, given-up set, running job, new job, then a short wait for a quick result.
bool PDFPageWidget::_show_or_ask_paged(bool dual) {
  // The lines below dereference the document, so they rely on _fail not returning. The same holds
  // for the zoom and page checks that follow.
  if (!_pdf_doc || !_pdf_doc->handle()) _fail(QStringLiteral("文档未打开"));
  const int first = _view.current_page;
  const int count = page_count();
  const double target_zoom = _view.zoom_level;
  if (!std::isfinite(target_zoom) || target_zoom <= 0) _fail(QStringLiteral("缩放比例无效: %1").arg(target_zoom));
  if (first < 0 || first >= count) _fail(QStringLiteral("无法加载第 %1 页").arg(first + 1));
  const auto [capped, key] = _paged_zoom_and_key(dual);
  // The last page of an odd count has no partner: with 5 pages and first = 4, 4 + 1 < 5 is false
  // and the page stands alone.
  const bool has_right = dual && first + 1 < count;

  // The pair's meta has to be present for a hit, because _show_cached_paged_picture dereferences
  // it unchecked. The page's partner must also still be what it was when the entry was written.
  const bool hit = dual ? _dual_render_cache_key && *_dual_render_cache_key == key &&
                              !_dual_render_cache_pixmap.isNull() && _dual_render_cache_meta &&
                              _dual_render_cache_meta->has_right_page == has_right
                        : _single_render_cache_key && *_single_render_cache_key == key &&
                              !_single_render_cache_pixmap.isNull();
  if (hit) {
    _show_cached_paged_picture(dual, capped);
    return true;
  }
  // A render that ran past the time limit is not started again for the same id, or each repaint
  // would tie up another thread. The empty text repeats the earlier message on the label without a
  // second dialog.
  if (_given_up_renders.count(given_up_id(dual, key))) {
    _show_paged_render_too_long(QString());
    return false;
  }

  const auto layout = _expected_paged_layout(dual, capped);
  if (_paged_pending && _paged_pending->document == _pdf_doc && _paged_pending->first_page == first &&
      _paged_pending->pair == dual) {
    // The unfinished render of these pages has already taken this long, so its time so far is a
    // lower bound on their cost. It has to be noted before _start_paged_job overwrites the pending
    // ask, and it feeds the expected time used for the wait below.
    _paged_costs.note_at_least(first, dual, _paged_pending->picture_px,
                               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                         _paged_pending->asked_at)
                                   .count());
  }
  // The key is compared, not the raw zoom, so a repeated command for the same picture joins the
  // running job instead of starting a second one.
  const bool in_flight = _paged_pending && _paged_mailbox && _paged_pending->pair == dual &&
                         _paged_pending->key == key && _paged_pending->document == _pdf_doc;
  if (!in_flight) {
    PagedRenderAsk ask;
    ask.document = _pdf_doc;
    ask.first_page = first;
    ask.pair = dual;
    ask.rotation = _view.rotation;
    ask.target_zoom = target_zoom;
    ask.key = key;
    // The new number makes the results of earlier asks stale: _land_paged_outcome takes only the
    // outcome whose number matches the pending ask.
    ask.request_id = ++_paged_request_id;
    if (layout) ask.picture_px = layout->composite;
    _start_paged_job(ask);
  }
  // This blocks the window's thread for at most wait_ms, so a quick page appears without a flash
  // of the stretched one. If the outcome is taken here, the job's done call still comes later, but
  // landing has already dropped the mailbox and it returns at once.
  if (_paged_mailbox) {
    const std::shared_ptr<PagedRenderMailbox> mailbox = _paged_mailbox;
    const std::optional<double> expected =
        layout ? _paged_costs.expected_ms(first, dual, layout->composite) : std::nullopt;
    const int wait_ms = same_turn_wait_ms(paged_render_same_turn_ms(), expected);
    if (auto outcome = mailbox->wait_take(wait_ms)) {
      if (_land_paged_outcome(*outcome)) return true;
    }
  }
  if (!_paged_pending) return false;  // landed stale, failed to start or given up meanwhile
  // Meanwhile the last picture, stretched to where the new one will be: for a moment, as a
  // zoom of the same page is. An older page is not passed off as this one for long.
  const bool busy_shown = _pdf_label && _pdf_label->pixmap().isNull() && !_pdf_label->text().isEmpty();
  if (layout) _place_paged_picture(_pdf_label->pixmap(), layout->composite, *layout, dual, capped);
  // After a mere zoom the label still shows the right pages, only stretched, so no busy mark is
  // needed.
  if (!_label_shows_current_pages()) {
    // busy_shown was read before the placing above, which empties the text of a label without a
    // picture. A mark that was already up is put back now with the new page numbers, without
    // another timer delay.
    if (busy_shown) {
      _show_paged_busy_mark();
    } else if (!_paged_busy_timer->isActive()) {
      // Started only when idle, so turning pages quickly does not keep pushing the busy mark back.
      _paged_busy_timer->start();
    }
  }
  return false;
}

// The zoom is left out of the comparison on purpose of use: a stretched picture of the same pages
// counts as current. The document pointer serves only as an identity here.
bool PDFPageWidget::_label_shows_current_pages() const {
  return _label_picture && *_label_picture == LabelPicture{_pdf_doc.get(), _view.current_page,
                                                           _view.is_dual_page_mode, _view.rotation};
}

void PDFPageWidget::_show_paged_busy_mark() {
  // The state is checked afresh because the picture may have landed, or the view changed, since
  // the mark was planned.
  if (!_paged_pending || !_pdf_label || _view.is_continuous_page_mode || _label_shows_current_pages()) return;
  const int first = _view.current_page;
  const bool has_right = _view.is_dual_page_mode && first + 1 < page_count();
  // Page numbers are shown from 1: first = 2 of 6 pages in pair view gives "3-4", while a lone
  // last page gives a single number.
  const QString pages = has_right ? QStringLiteral("%1-%2").arg(first + 1).arg(first + 2) : QString::number(first + 1);
  // The label is about to go blank. If the old identity stayed, going back to that page would pass
  // as already shown and get no busy mark.
  _label_picture.reset();
  // The label keeps the new page's place and size: a blank sheet (its own light fill in the
  // scroll area) with the words on it.
  _pdf_label->setPixmap(QPixmap());
  _pdf_label->setTextColor(QColor(0x66, 0x66, 0x66));
  _pdf_label->setText(QStringLiteral("正在渲染第 %1 页…").arg(pages));
}

// Makes the ask the pending request and hands it to a worker. The job captures its own copies of
// the ask and the mailbox, so a replaced job can finish into a mailbox the widget no longer reads.
void PDFPageWidget::_start_paged_job(const PagedRenderAsk& ask) {
  _paged_pending = ask;
  auto mailbox = std::make_shared<PagedRenderMailbox>();
  _paged_mailbox = mailbox;
  JobHandlers<int> handlers;
  handlers.done = [this](JobId id, int) { paged_render_job_done(id); };
  handlers.failed = [this](JobId id, const JobFailure& failure) { paged_render_job_failed(id, failure); };
  const JobId id = JobRunner::instance().start<int>(
      JobKind::PageRender, this,
      [ask, mailbox](JobContext& ctx) {
        // The picture travels through the mailbox, not the job's return value, so that
        // _show_or_ask_paged can pick it up in the same turn, before the done handler runs. The 0
        // carries no meaning.
        run_paged_render(ask, ctx.token(), *mailbox);
        return 0;
      },
      std::move(handlers));
  // A job that could not start still has an id; its failure arrives queued, after this.
  _paged_job.set(id);
  // One limit timer serves the latest request, and starting it again restarts the count. The floor
  // of 1 ms keeps a zero or negative limit from reaching the timer.
  _paged_limit_timer->start(std::max(1, paged_render_time_limit_ms()));
}

void PDFPageWidget::paged_render_job_done(JobId id) {
  if (!_paged_job.is_current(id) || !_paged_mailbox) return;
  // The mailbox may be empty here if the outcome was already taken during the same-turn wait; then
  // there is nothing left to do.
  if (auto outcome = _paged_mailbox->take()) _land_paged_outcome_later(std::move(*outcome));
}

void PDFPageWidget::paged_render_job_failed(JobId id, const JobFailure& failure) {
  if (!_paged_job.is_current(id) || !_paged_pending) return;
  // Copied first, because _forget_paged_request clears the pending ask that the synchronous
  // fallback needs.
  const PagedRenderAsk ask = *_paged_pending;
  _forget_paged_request();
  // Other failure kinds are dropped without a message; the request is already forgotten by then.
  if (failure.kind == JobFailureKind::CouldNotStart) {
    console_print(QStringLiteral("页面后台渲染启动失败，回退同步渲染: ") + failure.message);
    _render_paged_here(ask);
  } else if (failure.kind == JobFailureKind::Error) {
    _show_render_error(failure.message);
  }
}

// Takes over a render started before this view asked for it, so a following render_single_page or
// render_dual_pages with the same key waits for it instead of starting its own. No handlers are
// attached here: the job's end must reach paged_render_job_done or paged_render_job_failed from
// where it was started. A pending request of the view's own is never replaced.
bool PDFPageWidget::adopt_render_in_flight(const PagedRenderAsk& ask, JobId job,
                                           std::shared_ptr<PagedRenderMailbox> mailbox) {
  if (!job || !mailbox || _paged_pending || !_asks_for_current_view(ask)) return false;
  _paged_pending = ask;
  // Landing compares this number with the one in the outcome's ask, so the adopted job's ask must
  // carry 0 too.
  _paged_pending->request_id = 0;  // the view's own requests count from 1
  _paged_mailbox = std::move(mailbox);
  _paged_job.set(job);
  _paged_limit_timer->start(std::max(1, paged_render_time_limit_ms()));
  return true;
}

// Job id, ask, mailbox and both timers are dropped together, so a late done, failed or time-limit
// call finds nothing pending and returns without touching the view.
void PDFPageWidget::_forget_paged_request() {
  _paged_job.clear();
  _paged_pending.reset();
  _paged_mailbox.reset();
  if (_paged_limit_timer) _paged_limit_timer->stop();
  if (_paged_busy_timer) _paged_busy_timer->stop();
}

// Returns true when the picture was cached and shown, false when it belongs to an older request or
// another view. A failed render for the current view goes to _fail.
bool PDFPageWidget::_land_paged_outcome(PagedRenderOutcome& outcome) {
  const PagedRenderAsk& ask = outcome.ask;
  if (!_paged_pending || ask.request_id != _paged_pending->request_id) return false;
  // Done before anything that can fail, so an error leaves no dead request behind to be joined.
  // The local ask refers into the outcome and stays valid.
  _forget_paged_request();
  PageRenderResult& rendered = outcome.rendered;
  _pdfium_render_count += rendered.pdfium_renders;
  // The cost is noted even if the view has moved on, since the measurement still holds. It must
  // come before the image is moved into the pixmap below, while its size can still be read.
  if (rendered.ok()) _paged_costs.note(ask.first_page, ask.pair, rendered.image.size(), outcome.wall_ms);
  // Only into the view it was made for; a later command has asked for its own picture.
  if (!_pdf_doc || _pdf_doc != ask.document || _view.is_continuous_page_mode || _view.is_dual_page_mode != ask.pair ||
      _view.current_page != ask.first_page || _view.rotation != ask.rotation)
    return false;
  if (!rendered.ok()) _fail(rendered.message);
  QPixmap pixmap = image_to_qpixmap(std::move(rendered.image));
  if (pixmap.isNull()) _fail(QStringLiteral("无法创建页面图像"));
  _keep_paged_picture(outcome, std::move(pixmap));
  // The zoom was not among the view checks above; the picture is stretched from its capped zoom to
  // whatever zoom the view has now.
  _show_cached_paged_picture(ask.pair, rendered.capped_zoom);
  return true;
}

// Overwrites the single or the pair entry, leaving the other kind alone. The page boxes are stored
// too, and must be there before the picture is placed, because the page metrics read them.
void PDFPageWidget::_keep_paged_picture(PagedRenderOutcome& outcome, QPixmap pixmap) {
  const PagedRenderAsk& ask = outcome.ask;
  const PageRenderResult& rendered = outcome.rendered;
  for (const RenderedPageInfo& page : rendered.pages) _page_boxes[page.index] = page.bbox;
  // The key comes from the zoom the renderer really used, so the entry is filed under what the
  // picture is.
  const RenderCacheKey key = make_render_cache_key(ask.first_page, ask.rotation, rendered.capped_zoom);
  if (ask.pair) {
    _dual_render_cache_key = key;
    _dual_render_cache_pixmap = std::move(pixmap);
    _dual_render_cache_meta =
        composed_pair_meta(rendered.layout.left.size(), rendered.has_right_page, rendered.layout.right.size());
  } else {
    _single_render_cache_key = key;
    _single_render_cache_pixmap = std::move(pixmap);
  }
}

std::pair<double, RenderCacheKey> PDFPageWidget::_paged_zoom_and_key(bool dual) const {
  const int first = _view.current_page;
  const bool has_right = dual && first + 1 < page_count();
  // The caps from the page sizes read at open: a hit is known without PDFium.
  const auto left_pt = _pdf_doc->page_size(first);
  const auto right_pt = has_right ? _pdf_doc->page_size(first + 1) : std::nullopt;
  const double capped =
      capped_render_zoom(left_pt, right_pt, dual, has_right, _view.zoom_level, _view.rotation, RenderCaps{});
  return {capped, make_render_cache_key(first, _view.rotation, capped)};
}

// Builds the ask for the first picture of a freshly opened document from a default ViewState and
// the widget size, so rendering can begin before a view shows it. The result is usable only if the
// view later arrives at the same page, rotation and zoom, which _asks_for_current_view checks.
// Gives nullopt when there is no page, no page size or no usable zoom.
std::optional<PagedRenderAsk> PDFPageWidget::opening_picture_ask(const std::shared_ptr<PDFDocument>& doc,
                                                                 QSize widget_size) {
  if (!doc || !doc->handle() || doc->get_page_count() <= 0) return std::nullopt;
  const ViewState start;
  const auto page_pt = doc->page_size(start.current_page);
  if (!page_pt) return std::nullopt;
  // The scroll area's viewport: the widget less the page bar beside it.
  const QSize viewport(std::max(1, widget_size.width() - PAGE_BAR_WIDTH_PX), std::max(1, widget_size.height()));
  const double zoom = auto_fit_zoom(rotated_page_size(*page_pt, start.rotation), viewport, start.is_dual_page_mode,
                                    start.is_fit_to_width, start.is_fit_to_height);
  if (!std::isfinite(zoom) || zoom <= 0) return std::nullopt;
  const double capped = capped_render_zoom(page_pt, std::nullopt, false, false, zoom, start.rotation, RenderCaps{});
  PagedRenderAsk ask;
  ask.document = doc;
  ask.first_page = start.current_page;
  ask.rotation = start.rotation;
  ask.target_zoom = zoom;
  ask.key = make_render_cache_key(start.current_page, start.rotation, capped);
  return ask;
}

bool PDFPageWidget::_asks_for_current_view(const PagedRenderAsk& ask) const {
  // The document test comes first because the key computation at the end dereferences it. The
  // tolerance only absorbs floating-point noise; it does not accept a neighbouring zoom step.
  if (!_pdf_doc || ask.document != _pdf_doc || !has_document() || _view.is_continuous_page_mode ||
      ask.pair != _view.is_dual_page_mode || ask.first_page != _view.current_page || ask.rotation != _view.rotation ||
      std::abs(ask.target_zoom - _view.zoom_level) > 1e-9)
    return false;
  return ask.key == _paged_zoom_and_key(ask.pair).second;
}

// Puts a finished picture into the cache without showing it; the next paged render then finds a
// hit. On a refusal the cache is left as it was.
bool PDFPageWidget::adopt_ready_picture(PagedRenderOutcome outcome) {
  const PagedRenderAsk& ask = outcome.ask;
  // The key is rebuilt from the zoom really used, since that is the one _keep_paged_picture files
  // it under. If it differed from the ask's key, the next lookup would miss.
  if (!outcome.rendered.ok() || outcome.rendered.image.isNull() || !_asks_for_current_view(ask) ||
      make_render_cache_key(ask.first_page, ask.rotation, outcome.rendered.capped_zoom) != ask.key)
    return false;
  QPixmap pixmap = image_to_qpixmap(std::move(outcome.rendered.image));
  if (pixmap.isNull()) return false;
  // The size is read from the pixmap because the image has been moved away.
  _paged_costs.note(ask.first_page, ask.pair, pixmap.size(), outcome.wall_ms);
  _keep_paged_picture(outcome, std::move(pixmap));
  return true;
}

// Lands a picture outside a render call, so the follow-up work is done here: publishing the view,
// clearing layers of pages no longer shown and noting the draw. A stale outcome skips all of it.
void PDFPageWidget::_land_paged_outcome_later(PagedRenderOutcome outcome) {
  const ChangeBatch batch(*this);
  _showing_render_failures([&] {
    if (!_land_paged_outcome(outcome)) return;
    _publish_view();
    _clear_layers_of_pages_not_shown();
    _note_view_drawn();
  });
}

// Only when no thread could be started at all: the page is drawn here, as before there were
// workers.
void PDFPageWidget::_render_paged_here(const PagedRenderAsk& ask) {
  PagedRenderOutcome outcome;
  outcome.ask = ask;
  outcome.rendered = render_pages(paged_render_request(ask));
  // The failure handler cleared the pending ask. It is set again so that the request numbers match
  // and landing accepts this outcome.
  _paged_pending = ask;
  _land_paged_outcome_later(std::move(outcome));
}

void PDFPageWidget::_show_cached_paged_picture(bool dual, double render_zoom) {
  _label_picture = LabelPicture{_pdf_doc.get(), _view.current_page, dual, _view.rotation};
  if (_paged_busy_timer) _paged_busy_timer->stop();
  if (_pdf_label && !_pdf_label->text().isEmpty()) _pdf_label->setText(QString());
  if (!dual) {
    const QPixmap pixmap = _single_render_cache_pixmap;
    DualPairLayout layout;
    layout.composite = pixmap.size();
    layout.left = QRect(QPoint(0, 0), pixmap.size());
    _place_paged_picture(pixmap, pixmap.size(), layout, false, render_zoom);
    return;
  }
  const QPixmap pixmap = _dual_render_cache_pixmap;
  // Both callers guarantee the meta: the cache hit test checks it, and _keep_paged_picture has
  // just written it for a pair.
  const DualRenderCacheMeta meta = *_dual_render_cache_meta;
  // An entry written without the right cell's size holds two equal cells.
  std::optional<QSize> right_cell;
  if (meta.has_right_page) {
    right_cell = meta.right_width > 0 && meta.right_height > 0 ? QSize(meta.right_width, meta.right_height)
                                                               : QSize(meta.page_width, meta.page_height);
  }
  const DualPairLayout layout = dual_pair_layout(QSize(meta.page_width, meta.page_height), right_cell, meta.gap_width);
  _place_paged_picture(pixmap, pixmap.size(), layout, true, render_zoom);
}

std::optional<DualPairLayout> PDFPageWidget::_expected_paged_layout(bool dual, double render_zoom) const {
  const int first = _view.current_page;
  const bool has_right = dual && first + 1 < page_count();
  const auto left_pt = _pdf_doc->page_size(first);
  const auto right_pt = has_right ? _pdf_doc->page_size(first + 1) : std::nullopt;
  if (!left_pt || (has_right && !right_pt)) return std::nullopt;
  double scale = clamp_render_scale_for_size(left_pt, render_zoom, _view.rotation);
  // Both pages of a pair share the smaller scale: if the left allows 3.0 and the right 2.0, both
  // are laid out at 2.0.
  if (has_right) scale = std::min(scale, clamp_render_scale_for_size(right_pt, render_zoom, _view.rotation));
  const auto left_px = pdf_render_full_size(left_pt->width(), left_pt->height(), scale, _view.rotation);
  if (!left_px) return std::nullopt;
  if (!dual) {
    DualPairLayout layout;
    layout.composite = *left_px;
    layout.left = QRect(QPoint(0, 0), *left_px);
    return layout;
  }
  std::optional<QSize> right_px;
  if (has_right) {
    right_px = pdf_render_full_size(right_pt->width(), right_pt->height(), scale, _view.rotation);
    if (!right_px) return std::nullopt;
  }
  return dual_pair_layout(*left_px, right_px, DUAL_PAGE_GAP_PX);
}

// Sizes the label for the view's zoom and rebuilds the page metrics that overlays are placed by.
// picture_px is the size the right picture has or will have, while pixmap may still be the
// previous one or null.
void PDFPageWidget::_place_paged_picture(const QPixmap& pixmap, QSize picture_px, const DualPairLayout& layout,
                                         bool dual, double render_zoom) {
  const int first = _view.current_page;
  const double target_zoom = _view.zoom_level;
  const int rotation = _view.rotation;
  const bool has_right = dual && first + 1 < page_count();
  const double ratio = stretch_ratio(target_zoom, render_zoom);
  const auto shown = stretched_size(picture_px, ratio);
  if (!shown) _fail(QStringLiteral("页面显示尺寸过大"));
  if (!pixmap.isNull()) {
    // The second test covers waiting: an old picture of another size must be stretched even when
    // the zoom ratio is 1.
    const bool stretch = ratio_needs_stretch(ratio) || pixmap.size() != picture_px;
    _apply_pdf_label_frame(pixmap, shown->width(), shown->height(), stretch);
  } else if (_pdf_label) {
    // Nothing drawn yet (a first page on its way): the label takes the page's place.
    _pdf_label->setText(QString());
    if (_pdf_label->size() != *shown) _pdf_label->resize(*shown);
  }

  // Highlights choose their placement by whether a page has an entry here, so entries of pages no
  // longer shown must go.
  _render_page_metrics.clear();
  auto page_metric = [&](int index, QRect rect) -> bool {
    const auto size = _pdf_doc->page_size(index);
    if (!size) return false;
    std::optional<PdfRect> box;
    const auto known = _page_boxes.find(index);
    // The box is known only once the page has been rendered; until then the metric is made without
    // it.
    if (known != _page_boxes.end()) box = known->second;
    _render_page_metrics[index] = make_page_metric(rect, *size, rotation, box, target_zoom);
    return true;
  };
  if (!dual) {
    page_metric(first, QRect(QPoint(0, 0), *shown));
  } else {
    const int cell_w = stretched_length(layout.left.width(), ratio);
    const int cell_h = stretched_length(layout.left.height(), ratio);
    const int gap = stretched_length(DUAL_PAGE_GAP_PX, ratio);
    // With ratio 1.25, y = 10 gives 12.5 and rounds to the even 12, while y = 14 gives 17.5 and
    // becomes 18.
    auto shown_y = [ratio](int y) { return static_cast<int>(std::max(0.0, round_half_even(y * ratio))); };
    // A lone last page is centred in the pair's width: a 600 px cell in a 1204 px picture starts
    // at x = 302.
    const int left_x = has_right ? 0 : (shown->width() - cell_w) / 2;
    bool ok = page_metric(first, QRect(left_x, shown_y(layout.left.y()), cell_w, cell_h));
    if (ok && has_right) {
      ok = page_metric(first + 1, QRect(cell_w + gap, shown_y(layout.right.y()),
                                        stretched_length(layout.right.width(), ratio),
                                        stretched_length(layout.right.height(), ratio)));
    }
    // A pair gets metrics for both pages or for neither, so the two sides are not placed by
    // different rules.
    if (!ok) _render_page_metrics.clear();
  }
  // Comes after the metrics are rebuilt, so the overlays follow the new placement.
  _update_tts_overlay_geometry_if_needed();
  _raise_overlays();
}

void PDFPageWidget::_on_paged_render_time_limit() {
  if (!_paged_pending) return;
  const JobId id = _paged_job.current();
  // A job that has already ended is left alone: its result or failure reaches the widget through
  // its own handler.
  if (id == 0 || !JobRunner::instance().is_running(id)) return;
  const PagedRenderAsk ask = *_paged_pending;
  // PDFium cannot be stopped inside one call: the thread is left to the end of the program.
  JobRunner::instance().abandon(id);
  _forget_paged_request();
  // From now on _show_or_ask_paged answers this id from the given-up set instead of starting a
  // job.
  _given_up_renders.insert(given_up_id(ask.pair, ask.key));
  // Whether the one PDFium lock is held now (never waited for: a try only).
  const bool engine_busy = !_PDFIUM_GLOBAL_LOCK.try_lock();
  // A successful try means this thread now holds the lock, so it is released at once; otherwise
  // later renders would block on it. The answer is a snapshot that only picks the wording.
  if (!engine_busy) _PDFIUM_GLOBAL_LOCK.unlock();
  // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2, and short limits still read as 1.
  const int seconds = std::max(1, (paged_render_time_limit_ms() + 999) / 1000);
  QString text = QStringLiteral("此页渲染时间过长（超过 %1 秒），已停止等待。可以关闭此标签页。").arg(seconds);
  text += engine_busy ? QStringLiteral("PDF 渲染引擎仍被此页占用，其他标签页的页面要等它结束后才能显示。")
                      : QStringLiteral("其他标签页可以照常使用。");
  console_print(QStringLiteral("第 %1 页渲染超过 %2 秒，已放弃").arg(ask.first_page + 1).arg(seconds));
  _show_paged_render_too_long(text);
}

// Non-empty text is a new timeout: it is remembered and announced. Empty text means the user was
// told before, so only the label is filled, from the remembered message.
void PDFPageWidget::_show_paged_render_too_long(const QString& text) {
  const bool told_before = text.isEmpty();
  if (!told_before) _given_up_text = text;
  if (_pdf_label) {
    _label_picture.reset();
    _pdf_label->setPixmap(QPixmap());
    _pdf_label->setText(QStringLiteral("渲染页面失败:\n") + _given_up_text);
  }
  if (told_before) return;
  // A handler that is set replaces the dialog entirely.
  if (_render_timeout_handler) {
    _render_timeout_handler(_given_up_text);
    return;
  }
  // Not modal: the other tabs and the window's keys stay usable.
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("错误"),
                              QStringLiteral("渲染页面失败:\n") + _given_up_text, QMessageBox::Ok, this);
  // show() returns at once, so the box must outlive this function; it deletes itself on closing,
  // or goes with its parent widget.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}
