// The one page renderer: loads, caps, draws and composes, holding the PDFium lock only while
// PDFium runs.
#include "core/page_renderer.h"

#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>

#include "core/pdf_document.h"
#include "core/render_scale.h"

namespace {

// The document's lock (when there is a document), then the PDFium lock.
class RenderLocks {
 public:
  // Takes the locks at once. A null doc_lock means that only the PDFium lock is used.
  explicit RenderLocks(std::recursive_mutex* doc_lock) : doc_lock_(doc_lock) { lock(); }
  ~RenderLocks() { unlock(); }
  // Call this only after unlock(). On guards still held, emplace would drop the document lock and
  // take it again while the PDFium lock is held, which reverses the order and could deadlock with
  // a thread that follows it.
  void lock() {
    if (doc_lock_) doc_.emplace(*doc_lock_);
    pdfium_.emplace(_PDFIUM_GLOBAL_LOCK);
  }
  // Releases in the reverse order. Resetting an empty guard does nothing, so the destructor may
  // run after an explicit unlock().
  void unlock() {
    pdfium_.reset();
    doc_.reset();
  }

 private:
  std::recursive_mutex* doc_lock_;
  std::optional<RenderLockGuard> doc_;
  std::optional<RenderLockGuard> pdfium_;
};

// Works on a copy of the result so far, so pages, zooms and counts already filled in still reach
// the caller; only the image is dropped.
PageRenderResult failed(PageRenderResult result, PageRenderError kind, const QString& message) {
  result.error = kind;
  result.message = message;
  result.image = QImage();
  return result;
}

PageRenderError kind_of(PdfRenderFailure failure) {
  switch (failure) {
    case PdfRenderFailure::TooLarge: return PageRenderError::TooLarge;
    case PdfRenderFailure::OutOfMemory:
    case PdfRenderFailure::BitmapFailed: return PageRenderError::OutOfMemory;
    default: return PageRenderError::RenderFailed;
  }
}

// Turns an unreadable size into nullopt, the form in which the zoom functions skip their caps
// instead of calculating with NaN or infinity.
std::optional<QSizeF> readable(const RenderedPageInfo& info) {
  if (!info.size_readable) return std::nullopt;
  return info.size_pt;
}

RenderedPageInfo describe(const PdfiumPage& page, int index) {
  RenderedPageInfo info;
  info.index = index;
  info.size_pt = QSizeF(page.width(), page.height());
  info.size_readable = std::isfinite(info.size_pt.width()) && std::isfinite(info.size_pt.height());
  const PdfRect box = page.bounding_box();
  if (std::isfinite(box.l) && std::isfinite(box.b) && std::isfinite(box.r) && std::isfinite(box.t)) info.bbox = box;
  return info;
}

// The area is multiplied as double because the product of two int sides can overflow: 65536 ×
// 65536 does not fit in 32 bits.
bool within(QSize size, const RenderCaps& caps) {
  return size.width() > 0 && size.height() > 0 && size.width() <= caps.max_edge_px &&
         size.height() <= caps.max_edge_px &&
         static_cast<double>(size.width()) * size.height() <= caps.max_area_px;
}

// One page's image: planned and allocated outside the locks, drawn under them (in slices for
// a worker, checking its token between them).
struct PageDraw {
  // Set only when error is None; a cancelled or failed draw leaves it null.
  QImage image;
  PageRenderError error = PageRenderError::None;
  QString message;
  // For a worker this includes the attempt to decode a scan, so a page then drawn in 3 slices
  // reports 4.
  int lock_holds = 0;
  double longest_lock_hold_ms = 0;
};

// A scanned page in a worker: PDFium decodes its image once under the locks and the scaling
// happens outside them, where drawing it in slices would decode the whole image per slice.
// Shrinking averages the pixels it drops; enlarging interpolates only the rows kept.
void draw_scanned_page(const PdfPageImage& scan, QImage& image) {
  const QImage source = scan.image.format() == QImage::Format_RGB32 ? scan.image
                                                                     : scan.image.convertToFormat(QImage::Format_RGB32);
  const QRectF& to = scan.target_rect;
  QPainter painter(&image);
  // One shrinking side is enough to take this branch. A 2000 × 3000 scan shown at 500 × 750 is
  // resampled once here and then painted at whole pixels without further scaling.
  if (to.width() < source.width() || to.height() < source.height()) {
    const QImage smaller =
        source.scaled(std::max(1, qRound(to.width())), std::max(1, qRound(to.height())), Qt::IgnoreAspectRatio,
                      Qt::SmoothTransformation);
    painter.drawImage(QPoint(qRound(to.x()), qRound(to.y())), smaller);
  } else {
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(to, source);
  }
}

// Must be entered with the locks held, and each return leaves them held again, because the caller
// goes on to load, draw or close pages under them. In between they are released for allocation,
// scaling and the gaps between slices.
PageDraw draw_page(const PdfiumPage& page, const RenderedPageInfo& info, const PdfRenderOptions& options,
                   const PageRenderRequest& request, RenderLocks& locks) {
  PageDraw out;
  PdfRenderFailure failure = PdfRenderFailure::None;
  const auto plan = plan_pdf_render(info.size_pt.width(), info.size_pt.height(), options, &out.message, &failure);
  if (!plan) {
    out.error = kind_of(failure);
    return out;
  }
  // Allocating a large image can take time and needs no PDFium call, so other threads may use the
  // locks meanwhile.
  locks.unlock();
  QImage image;
  // Caught here and not left to render_pages, so that the locks are taken again before returning.
  // The image stays null and the check below reports it.
  try {
    image = allocate_pdf_render_image(*plan, &out.message, &failure);
  } catch (const std::bad_alloc&) {
    failure = PdfRenderFailure::OutOfMemory;
  }
  if (image.isNull()) {
    out.error = PageRenderError::OutOfMemory;
    if (out.message.isEmpty()) out.message = QStringLiteral("内存不足");
    locks.lock();
    return out;
  }
  if (request.lock_slice_ms > 0) {
    locks.lock();
    // An empty result is no error: the page falls through to the sliced drawing below.
    std::optional<PdfPageImage> scan = decode_single_image_page(page, *plan);
    locks.unlock();
    ++out.lock_holds;
    if (scan) {
      // The token may have been set while this thread waited for the locks or decoded, so it is
      // checked before the scaling work.
      if (request.cancel.cancelled()) {
        out.error = PageRenderError::Cancelled;
        out.message = QStringLiteral("已取消");
      } else {
        draw_scanned_page(*scan, image);
        out.image = std::move(image);
      }
      scan.reset();  // frees the decoded bitmap under the PDFium lock
      locks.lock();
      return out;
    }
  }
  if (request.lock_slice_ms > 0) {
    // PDFium pauses between page objects once the slice's wall time is up; the locks are
    // given back between slices, so a waiting GUI thread or another worker gets its turn.
    PdfProgressiveRender progressive(page, *plan, image);
    for (;;) {
      // Checked before each slice with the locks free, so a cancelled render finishes at most the
      // slice it is in.
      if (request.cancel.cancelled()) {
        out.error = PageRenderError::Cancelled;
        out.message = QStringLiteral("已取消");
        break;
      }
      locks.lock();
      // The clock starts once the locks are held, so time spent waiting for them does not count as
      // holding them.
      const auto held_from = std::chrono::steady_clock::now();
      const auto step = progressive.step(request.lock_slice_ms, &out.message, &failure);
      locks.unlock();
      out.longest_lock_hold_ms =
          std::max(out.longest_lock_hold_ms,
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - held_from).count());
      ++out.lock_holds;
      if (step == PdfProgressiveRender::Step::Failed) {
        out.error = kind_of(failure);
        break;
      }
      if (step == PdfProgressiveRender::Step::Done) break;
      // Must come after unlock(). Without it this thread could take the locks straight back before
      // a waiting thread wakes up.
      yield_to_render_lock_waiters();
    }
    if (out.error != PageRenderError::None) {
      locks.lock();
      return out;
    }
  } else {
    locks.lock();
    // Without slices the whole page, from row 0 to the image height, is drawn in one hold, and the
    // cancel token is not looked at.
    const bool drawn = render_pdf_rows(page, *plan, image, 0, image.height(), &out.message, &failure);
    locks.unlock();
    ++out.lock_holds;
    if (!drawn) {
      out.error = kind_of(failure);
      locks.lock();
      return out;
    }
  }
  locks.lock();
  out.image = std::move(image);
  return out;
}

}  // namespace

// A single page uses left_pt alone. For a pair without a right page, has_right must be false so
// that the left size is counted twice.
double capped_render_zoom(std::optional<QSizeF> left_pt, std::optional<QSizeF> right_pt, bool pair, bool has_right,
                          double zoom, int rotation, const RenderCaps& caps) {
  if (pair) return safe_dual_render_zoom(left_pt, right_pt, has_right, zoom, rotation, caps.max_edge_px, caps.max_area_px);
  return safe_single_render_zoom(left_pt, zoom, rotation, caps.max_edge_px, caps.max_area_px);
}

// At scale 2 a crop from 10.2 to 50.1 points spans pixels 20.4 to 100.2 and is kept as 20 to 101,
// so no partly covered pixel is lost.
std::optional<QRect> crop_points_to_pixels(const QRectF& crop_pt, QSize full, double scale) {
  if (full.isEmpty() || !std::isfinite(scale) || scale <= 0) return std::nullopt;
  const double vals[] = {crop_pt.left(), crop_pt.top(), crop_pt.right(), crop_pt.bottom()};
  for (double v : vals) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  auto px = [scale](double v, bool up) {
    const double s = v * scale;
    const double r = up ? std::ceil(s) : std::floor(s);
    // Clamped while still a double, because converting a double outside the int range is undefined
    // behaviour.
    return static_cast<int>(std::clamp(r, -1.0, static_cast<double>(std::numeric_limits<int>::max() / 2)));
  };
  const int left = std::clamp(px(crop_pt.left(), false), 0, full.width() - 1);
  const int top = std::clamp(px(crop_pt.top(), false), 0, full.height() - 1);
  // left is at most width - 1, so left + 1 never passes the width and the clamp bounds stay in
  // order. A crop thinner than a pixel still keeps one.
  const int right = std::clamp(px(crop_pt.right(), true), left + 1, full.width());
  const int bottom = std::clamp(px(crop_pt.bottom(), true), top + 1, full.height());
  if (crop_pt.width() <= 0 || crop_pt.height() <= 0) return std::nullopt;
  // Compared after rounding: a crop that misses the edges by less than a pixel counts as the whole
  // image.
  if (left == 0 && top == 0 && right == full.width() && bottom == full.height()) return std::nullopt;
  return QRect(left, top, right - left, bottom - top);
}

// Runs in stages: load and describe the pages, settle zoom and scale, turn the crop into pixels,
// check the Refuse caps, draw each page, then compose. Exceptions derived from std::exception
// become an error in the result.
PageRenderResult render_pages(const PageRenderRequest& request) {
  PageRenderResult result;
  std::shared_ptr<PdfiumDocument> handle = request.handle;
  if (!handle && request.document) handle = request.document->handle();
  if (!handle) return failed(result, PageRenderError::NoDocument, QStringLiteral("文档未打开"));
  if (request.cancel.cancelled()) return failed(result, PageRenderError::Cancelled, QStringLiteral("已取消"));
  // Null for a private handle, so such a worker competes with others for the PDFium lock only.
  std::recursive_mutex* doc_lock = request.handle || !request.document ? nullptr : &request.document->pdf_access_lock;
  const int rotation = request.rotation;

  try {
    // A worker lets a waiting GUI thread go first before it loads its pages.
    if (request.lock_slice_ms > 0) yield_to_render_lock_waiters();
    // Declared before the pages: locals are destroyed in reverse order, so an early return closes
    // the pages before the locks are released.
    RenderLocks locks(doc_lock);
    const int count = request.document && !request.handle ? request.document->get_page_count() : handle->page_count();
    const int left_index = request.first_page;
    const int right_index = left_index + 1;
    // In a document of 5 pages, first_page 4 gives right index 5, which is not below the count, so
    // the last page stands alone.
    result.has_right_page = request.pair && right_index < count;
    QString error;
    auto left = handle->load_page(left_index, &error);
    if (!left) return failed(result, PageRenderError::PageLoadFailed, error);
    std::unique_ptr<PdfiumPage> right;
    if (result.has_right_page) {
      right = handle->load_page(right_index, &error);
      if (!right) return failed(result, PageRenderError::PageLoadFailed, error);
    }
    result.pages.push_back(describe(*left, left_index));
    if (right) result.pages.push_back(describe(*right, right_index));
    const std::optional<QSizeF> left_pt = readable(result.pages[0]);
    const std::optional<QSizeF> right_pt = right ? readable(result.pages[1]) : std::nullopt;

    const double zoom = std::max(request.zoom, MIN_RENDER_ZOOM);
    // Only LowerZoom changes the zoom here. With Refuse or without caps the requested zoom stands,
    // raised to MIN_RENDER_ZOOM if smaller, and Refuse measures pixels further down.
    result.capped_zoom = request.caps && request.over_caps == CapsPolicy::LowerZoom
                             ? capped_render_zoom(left_pt, right_pt, request.pair, result.has_right_page,
                                                  request.zoom, rotation, *request.caps)
                             : zoom;
    std::optional<double> chosen = result.capped_zoom;
    // The answer is not capped again, so a callback that must respect LowerZoom returns no more
    // than it was given.
    if (request.choose_zoom) chosen = request.choose_zoom(result.capped_zoom);
    // Describing only is a success: error stays None, the image is null, and render_zoom and scale
    // stay 0.
    if (!chosen) return result;
    result.render_zoom = *chosen;
    // Both pages of a pair at one scale, so a pair is never drawn at two sizes.
    result.scale = clamp_render_scale_for_size(left_pt, result.render_zoom, rotation);
    if (right) result.scale = std::min(result.scale, clamp_render_scale_for_size(right_pt, result.render_zoom, rotation));

    PdfRenderOptions options;
    options.scale = result.scale;
    options.rotation = rotation;
    options.printing = request.printing;
    if (request.size && !request.pair) options.size = request.size;
    std::optional<QRect> left_crop, right_crop;
    auto full_of = [&](const RenderedPageInfo& info) {
      return options.size ? std::optional<QSize>(*options.size)
                          : pdf_render_full_size(info.size_pt.width(), info.size_pt.height(), result.scale, rotation);
    };
    const auto left_full = full_of(result.pages[0]);
    const auto right_full = right ? full_of(result.pages[1]) : std::nullopt;
    if (request.crop_pt && left_full) {
      left_crop = crop_points_to_pixels(*request.crop_pt, *left_full, result.scale);
      if (right_full) right_crop = crop_points_to_pixels(*request.crop_pt, *right_full, result.scale);
      // On pages of different sizes one crop can cover all of one page but only part of the other,
      // which would set a full page beside a cut one.
      if (right && left_crop.has_value() != right_crop.has_value())
        return failed(result, PageRenderError::RenderFailed, QStringLiteral("左右页裁剪不一致"));
    }
    result.cropped = left_crop.has_value();
    if (left_crop) result.crop_px = *left_crop;

    if (request.caps && request.over_caps == CapsPolicy::Refuse) {
      // Known before anything is allocated.
      if (!left_full || (right && !right_full))
        return failed(result, PageRenderError::TooLarge, QStringLiteral("渲染尺寸无效"));
      const QSize left_px = left_crop ? left_crop->size() : *left_full;
      std::optional<QSize> right_px;
      if (right) right_px = right_crop ? right_crop->size() : *right_full;
      // A pair is measured with its gap, and a lone page in its two-page frame: at 5000 × 4000
      // with gap 2 the frame is 10002 wide and goes over an edge cap of 8192.
      const QSize whole = request.pair ? dual_pair_layout(left_px, right_px, request.pair_gap_px).composite : left_px;
      if (!within(whole, *request.caps)) {
        return failed(result, PageRenderError::TooLarge,
                      QStringLiteral("渲染尺寸过大 (%1 × %2 像素)").arg(whole.width()).arg(whole.height()));
      }
    }

    options.crop = left_crop;
    PageDraw left_draw = draw_page(*left, result.pages[0], options, request, locks);
    // Added before the error check, so a failed or cancelled draw still reports its holds.
    result.lock_holds += left_draw.lock_holds;
    result.longest_lock_hold_ms = left_draw.longest_lock_hold_ms;
    if (left_draw.error != PageRenderError::None) return failed(result, left_draw.error, left_draw.message);
    ++result.pdfium_renders;
    PageDraw right_draw;
    if (right) {
      // Scale and rotation stay shared; only the crop changes between the two pages.
      options.crop = right_crop;
      right_draw = draw_page(*right, result.pages[1], options, request, locks);
      result.lock_holds += right_draw.lock_holds;
      result.longest_lock_hold_ms = std::max(result.longest_lock_hold_ms, right_draw.longest_lock_hold_ms);
      if (right_draw.error != PageRenderError::None) return failed(result, right_draw.error, right_draw.message);
      ++result.pdfium_renders;
    }
    // The pages are closed under the locks; composing needs neither.
    left.reset();
    right.reset();
    locks.unlock();

    if (!request.pair) {
      result.image = std::move(left_draw.image);
      return result;
    }
    // Taken from the drawn image, so the layout matches the real pixels after cropping.
    const std::optional<QSize> right_size =
        result.has_right_page ? std::optional<QSize>(right_draw.image.size()) : std::nullopt;
    result.layout = dual_pair_layout(left_draw.image.size(), right_size, request.pair_gap_px);
    QImage composite(result.layout.composite, QImage::Format_RGB32);
    // QImage reports a failed allocation as a null image, not by throwing, so the catch below
    // would not see it.
    if (composite.isNull()) {
      return failed(result, PageRenderError::OutOfMemory,
                    QStringLiteral("内存不足，无法分配 %1 × %2 像素的图像")
                        .arg(result.layout.composite.width())
                        .arg(result.layout.composite.height()));
    }
    // A new QImage holds uninitialised pixels. The grey stays visible in the gap, above and below
    // a shorter page and beside a lone one.
    composite.fill(QColor::fromRgb(PAGE_PAIR_BACKGROUND));
    {
      // The inner block ends the painter before the composite is moved into the result.
      QPainter painter(&composite);
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.drawImage(result.layout.left.topLeft(), left_draw.image);
      if (result.has_right_page) painter.drawImage(result.layout.right.topLeft(), right_draw.image);
    }
    result.image = std::move(composite);
    return result;
  } catch (const std::bad_alloc&) {
    // Must stand before std::exception, its base class, or running out of memory would be reported
    // as RenderFailed.
    return failed(result, PageRenderError::OutOfMemory, QStringLiteral("内存不足"));
  } catch (const std::exception& e) {
    return failed(result, PageRenderError::RenderFailed, QString::fromUtf8(e.what()));
  }
}
