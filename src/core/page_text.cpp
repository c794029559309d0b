// A page's text layer, and the rectangles of a run of its characters.
#include "core/page_text.h"

#include <algorithm>
#include <limits>

#include "core/pdf_document.h"
#include "core/pdfium_optional.h"

// Builds a PageText in up to two passes. The first opens the page's own text layer on the given
// handle; only when an annotation there may show words is the same page prepared on the handle's
// text twin, flattened and read again. Any failure on the twin falls back to the first pass, so
// annotations can add text but never cost the page its own. The rectangle helpers work through the
// TextLayer interface alone and pass over characters that have no box.
PageText page_text(const PDFDocument& document, int page) { return page_text(document.handle(), page); }

namespace {

// `bytes` counts bytes and includes the terminator, so it is halved and trailing zeros are
// trimmed: 8 bytes holding a, b, c, 0 give n = 4, then 3. The buffer must hold at least bytes / 2
// units.
QString utf16_value(const QVector<unsigned short>& buf, unsigned long bytes) {
  int n = static_cast<int>(bytes / 2);
  while (n > 0 && buf[n - 1] == 0) --n;
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(buf.constData()), n);
}

// What an annotation says in words: a field's value, else its contents. Under the PDFium lock.
QString annotation_value(FPDF_FORMHANDLE form, FPDF_ANNOTATION annot, int subtype) {
  const PdfiumApi& a = *pdfium_api();
  unsigned long bytes = 0;
  QVector<unsigned short> buf;
  // A field's value can only be asked through a form handle; without one a widget is read by its
  // contents like other annotations.
  if (subtype == OLVEN_FPDF_ANNOT_WIDGET && form) {
    bytes = a.FPDFAnnot_GetFormFieldValue(form, annot, nullptr, 0);
    // The call without a buffer only asked for the length. Two bytes are a lone terminator, so
    // there is no value, and the 16 MiB ceiling keeps an absurd length from becoming a huge
    // allocation.
    if (bytes > 2 && bytes < (1u << 24)) {
      buf.fill(0, static_cast<int>(bytes / 2 + 1));
      a.FPDFAnnot_GetFormFieldValue(form, annot, buf.data(), bytes);
      return utf16_value(buf, bytes);
    }
    // A field without a value ends here and does not fall back to its contents.
    return QString();
  }
  bytes = a.FPDFAnnot_GetStringValue(annot, "Contents", nullptr, 0);
  if (bytes <= 2 || bytes >= (1u << 24)) return QString();
  buf.fill(0, static_cast<int>(bytes / 2 + 1));
  a.FPDFAnnot_GetStringValue(annot, "Contents", buf.data(), bytes);
  return utf16_value(buf, bytes);
}

// Whether any annotation of a loaded page may show text. Under the PDFium lock.
bool page_shows_annotation_text(FPDF_PAGE page) {
  const PdfiumApi& a = *pdfium_api();
  const int count = a.FPDFPage_GetAnnotCount(page);
  for (int i = 0; i < count; ++i) {
    FPDF_ANNOTATION annot = a.FPDFPage_GetAnnot(page, i);
    if (!annot) continue;
    const bool shows = annotation_may_show_text(a.FPDFAnnot_GetSubtype(annot), a.FPDFAnnot_GetFlags(annot));
    // Closed before the early return, so the handle is released whichever way the test went.
    a.FPDFPage_CloseAnnot(annot);
    if (shows) return true;
  }
  return false;
}

}  // namespace

// Works by exclusion: a subtype not listed counts as one that may show text. A wrong yes only
// costs page_text() a second read, while a wrong no would lose words.
bool annotation_may_show_text(int subtype, int flags) {
  switch (subtype) {
    case OLVEN_FPDF_ANNOT_TEXT:  // a note's icon; its words open in a popup
    case OLVEN_FPDF_ANNOT_LINK:
    case OLVEN_FPDF_ANNOT_HIGHLIGHT:  // marks on the page's own text
    case OLVEN_FPDF_ANNOT_UNDERLINE:
    case OLVEN_FPDF_ANNOT_SQUIGGLY:
    case OLVEN_FPDF_ANNOT_STRIKEOUT:
    case OLVEN_FPDF_ANNOT_INK:  // strokes
    case OLVEN_FPDF_ANNOT_POPUP:
    case OLVEN_FPDF_ANNOT_FILEATTACHMENT:  // icons
    case OLVEN_FPDF_ANNOT_SOUND:
      return false;
    default: break;
  }
  // One of the three bits is enough to rule the annotation out.
  return (flags & (OLVEN_FPDF_ANNOT_FLAG_INVISIBLE | OLVEN_FPDF_ANNOT_FLAG_HIDDEN | OLVEN_FPDF_ANNOT_FLAG_NOVIEW)) == 0;
}

// Both sides lose white space and U+FFFE, the mark PDFium puts where a word is split at a line
// end, and are then case-folded. A value "Ab c" is therefore found in page text "xAB\r\nC";
// standing somewhere inside the text is enough.
bool annotation_text_already_on_page(const QString& page_text_in_box, const QString& value) {
  auto squeezed = [](const QString& s) {
    QString out;
    out.reserve(s.size());
    for (const QChar c : s)
      if (!c.isSpace() && c.unicode() != 0xFFFE) out.append(c);
    return out.toCaseFolded();
  };
  const QString v = squeezed(value);
  // Every string contains the empty one, so without the first test an annotation without words
  // would count as already present.
  return !v.isEmpty() && squeezed(page_text_in_box).contains(v);
}

PageText _page_text_layer(const std::shared_ptr<PdfiumDocument>& handle, int page) {
  PageText out;
  if (!handle) {
    // error_ is left alone because it starts as NoDocument, so only the message is needed.
    out.message_ = QStringLiteral("文档未打开");
    return out;
  }
  QString error;
  std::unique_ptr<PdfiumPage> loaded = handle->load_page(page, &error);
  if (!loaded) {
    out.error_ = PageTextError::PageLoadFailed;
    out.message_ = error.isEmpty() ? QStringLiteral("无法加载页面") : error;
    return out;
  }
  std::unique_ptr<PdfiumTextPage> text = loaded->text_page();
  if (!text) {
    out.error_ = PageTextError::NoTextLayer;
    out.message_ = QStringLiteral("页面没有文字层");
    return out;
  }
  out.error_ = PageTextError::None;
  out.count_ = text->char_count();
  // Members are destroyed in reverse order of declaration, so text_ closes before the page_ it was
  // built from.
  out.page_ = std::move(loaded);
  out.text_ = std::move(text);
  return out;
}

PageText page_text(const std::shared_ptr<PdfiumDocument>& handle, int page) {
  PageText own = _page_text_layer(handle, page);
  if (!own.ok()) return own;
  // Held to the end of the function, so no other thread reaches the twin between flattening its
  // page and reading it back. The lock is recursive, so the wrapper calls below can take it again.
  RenderLockGuard hold(_PDFIUM_GLOBAL_LOCK);
  if (!page_shows_annotation_text(own.page_->raw())) return own;
  const PdfiumPageFlattenFn flatten = pdfium_page_flatten();
  // Without the flatten function the twin would be of no use, so it is not even opened.
  const std::shared_ptr<PdfiumDocument> twin = flatten ? handle->text_twin() : nullptr;
  if (!twin) return own;
  {
    // Lives in its own block so that it closes before the page is loaded again below.
    std::unique_ptr<PdfiumPage> shown = twin->load_page(page);
    if (!shown) return own;
    const PdfiumApi& a = *pdfium_api();
    FPDF_PAGE raw = shown->raw();
    const FPDF_FORMHANDLE form = twin->form();
    // The page's form view makes the appearances that fields and notes lack; they stay in the
    // twin's page when the view goes, before anything is taken off the page.
    if (form) {
      a.FORM_OnAfterLoadPage(raw, form);
      a.FORM_OnBeforeClosePage(raw, form);
    }
    bool any = false;
    // Goes backwards because a removal shifts the later annotations down: with three of them,
    // removing index 1 moves index 2 to 1, which has already been visited.
    for (int i = a.FPDFPage_GetAnnotCount(raw) - 1; i >= 0; --i) {
      FPDF_ANNOTATION annot = a.FPDFPage_GetAnnot(raw, i);
      if (!annot) continue;
      const int subtype = a.FPDFAnnot_GetSubtype(annot);
      bool drop = false;
      if (annotation_may_show_text(subtype, a.FPDFAnnot_GetFlags(annot))) {
        // The rectangle's corners may come in either order, so they are sorted before use. The
        // text is looked up in `own`, the untouched page, which shares the twin's coordinates
        // because both come from the same file.
        FS_RECTF_ r{};
        const QString in_box = a.FPDFAnnot_GetRect(annot, &r)
                                   ? own.text_->bounded_text(PdfRect{std::min(r.left, r.right), std::min(r.bottom, r.top),
                                                                     std::max(r.left, r.right), std::max(r.bottom, r.top)})
                                   : QString();
        drop = annotation_text_already_on_page(in_box, annotation_value(form, annot, subtype));
        // Stays false when each text-bearing annotation was dropped as a duplicate; flattening
        // would then add no words and is skipped.
        any = any || !drop;
      }
      a.FPDFPage_CloseAnnot(annot);
      // Text both in the page and in an appearance is read once, from the page.
      if (drop) a.FPDFPage_RemoveAnnot(raw, i);
    }
    if (any) flatten(raw, OLVEN_FLAT_NORMALDISPLAY);
  }
  // The flattened page is parsed again when it is loaded next; a page read before already is.
  PageText shown_text = _page_text_layer(twin, page);
  return shown_text.ok() ? shown_text : own;
}

QString PageText::text() const { return text_ ? text_->text() : QString(); }

QString PageText::raw_text() const { return text_ ? text_->text_range(0, count_) : QString(); }

bool PageText::append_char_boxes(std::vector<float>* out) const {
  // A failed page has count_ 0 and so succeeds with nothing appended.
  if (!text_) return count_ == 0;
  const size_t start = out->size();
  out->reserve(start + 4 * static_cast<size_t>(count_));
  RenderLockGuard hold(_PDFIUM_GLOBAL_LOCK);
  for (int i = 0; i < count_; ++i) {
    const std::optional<PdfRect> box = text_->char_box(i);
    if (!box) {
      // Four NaNs keep the stride fixed, so the box of character i begins at start + 4 * i even
      // after characters without one.
      out->insert(out->end(), 4, std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    for (const double v : {box->l, box->b, box->r, box->t}) {
      const float f = static_cast<float>(v);
      // The round trip shows whether the float is exact: 0.5 comes back unchanged, while 0.1 comes
      // back as about 0.1000000015 and fails the call.
      if (static_cast<double>(f) != v) {
        out->resize(start);
        return false;
      }
      out->push_back(f);
    }
  }
  return true;
}

QString PageText::text_in_page_box() const {
  if (!text_) return QString();
  return text_->bounded_text(PdfRect{0, 0, page_->width(), page_->height()});
}

int PageText::char_count() const { return count_; }

std::optional<PdfRect> PageText::char_box(int index) const {
  return text_ ? text_->char_box(index) : std::nullopt;
}

std::optional<std::pair<int, int>> PageText::find_from(const QString& needle, int start) const {
  if (!text_) return std::nullopt;
  const std::optional<PdfiumTextPage::Match> m = text_->find_first(needle, start);
  if (!m) return std::nullopt;
  return std::make_pair(m->start, m->count);
}

QVector<PdfiumTextPage::Match> PageText::find_all(const QString& needle) const {
  return text_ ? text_->find_all(needle) : QVector<PdfiumTextPage::Match>();
}

// The range is cut to the page at both ends: with ten characters, first = -2 and count = 5 give
// stop = 3 and read 0 to 2. Characters without a box are skipped, so the result can be shorter
// than the range and its positions are not character indices.
QVector<PdfRect> text_range_boxes(const TextLayer& layer, int first, int count) {
  QVector<PdfRect> boxes;
  const int stop = std::min(first + count, layer.char_count());
  for (int i = std::max(0, first); i < stop; ++i) {
    if (const std::optional<PdfRect> box = layer.char_box(i)) boxes.push_back(*box);
  }
  return boxes;
}

std::optional<PdfRect> pdf_rects_union(const QVector<PdfRect>& rects) {
  if (rects.isEmpty()) return std::nullopt;
  // Seeded with a real rectangle, since starting from zeros would stretch the union to the origin.
  PdfRect u = rects.front();
  for (const PdfRect& r : rects) {
    u.l = std::min(u.l, r.l);
    u.b = std::min(u.b, r.b);
    u.r = std::max(u.r, r.r);
    u.t = std::max(u.t, r.t);
  }
  return u;
}
