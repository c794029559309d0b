// A page's text layer for every reader of page text (export, search, read-aloud, OCR): its
// text, the box of each character and a finder, or a typed failure; and the rectangles of a
// run of characters.
#pragma once

#include <QString>
#include <QVector>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/pdfium.h"

class PDFDocument;

// What the rectangle routines read of a page's text layer: PageText, or a fake in tests.
class TextLayer {
 public:
  virtual ~TextLayer() = default;
  virtual int char_count() const = 0;
  // The first hit of `needle` at or after character `start` (case-insensitive, not whole
  // word): (first character, character count); nullopt for none.
  virtual std::optional<std::pair<int, int>> find_from(const QString& needle, int start) const = 0;
  virtual std::optional<PdfRect> char_box(int index) const = 0;
};

enum class PageTextError {
  None,
  NoDocument,      // no document is loaded
  PageLoadFailed,  // a page index outside the document or a page PDFium cannot load
  NoTextLayer,     // PDFium gives the page no text layer
};

// One page's text layer, open while held (it keeps its document alive). Every call takes the
// PDFium lock; on a document's shared handle the caller holds the document's lock as for any
// other use of it. A failed one reads as an empty page.
class PageText : public TextLayer {
 public:
  PageTextError error() const { return error_; }
  bool ok() const { return error_ == PageTextError::None; }
  const QString& message() const { return message_; }  // for people, when failed

  // The whole page, a word broken at a line end joined.
  QString text() const;
  // PDFium's text of the whole page as it gives it, nothing joined or dropped.
  QString raw_text() const;
  // Every character's box in index order, appended to `out` as l, b, r, t in floats, the
  // precision PDFium keeps them in (NaN where it gives none), read under one hold of the PDFium
  // lock; false (with `out` as it was) when a box does not fit a float exactly.
  bool append_char_boxes(std::vector<float>* out) const;
  // Only the characters inside the page box.
  QString text_in_page_box() const;
  int char_count() const override;
  std::optional<PdfRect> char_box(int index) const override;
  std::optional<std::pair<int, int>> find_from(const QString& needle, int start) const override;
  // Every hit of `needle`, case-insensitive.
  QVector<PdfiumTextPage::Match> find_all(const QString& needle) const;

 private:
  friend PageText _page_text_layer(const std::shared_ptr<PdfiumDocument>& handle, int page);
  friend PageText page_text(const std::shared_ptr<PdfiumDocument>& handle, int page);
  PageTextError error_ = PageTextError::NoDocument;
  QString message_;
  int count_ = 0;  // read once: the rectangle routines ask for it per word
  std::shared_ptr<const PdfiumPage> page_;
  std::shared_ptr<const PdfiumTextPage> text_;
};

// The text a page shows, for every reader of page text: its own text layer, followed by the
// text its annotations show (filled form fields, a list box's entries, a button's caption,
// comments written on the page) where the page has such annotations. Those are read from the
// handle's text twin with their appearances flattened into the page (made first where an
// annotation has none), so each of their characters has its box where it is drawn; an
// annotation whose text the page's own text already holds inside its box is left out. The
// handle the view draws is never changed.
PageText page_text(const PDFDocument& document, int page);
PageText page_text(const std::shared_ptr<PdfiumDocument>& handle, int page);

// Whether an annotation of this subtype and these flags may show text of its own (PDFium's
// subtype numbers and flag bits): not a link, a popup (its parent's note), a mark on the
// page's own text, an icon or strokes, nor one hidden.
bool annotation_may_show_text(int subtype, int flags);
// Whether an annotation's value or contents already stand in the page's own text found inside
// the annotation's box (white space and case aside); an empty value never does.
bool annotation_text_already_on_page(const QString& page_text_in_box, const QString& value);

// The boxes of characters first .. first + count - 1 that lie on the page and can be read.
QVector<PdfRect> text_range_boxes(const TextLayer& layer, int first, int count);
// The union (least left and bottom, greatest right and top); nullopt for none.
std::optional<PdfRect> pdf_rects_union(const QVector<PdfRect>& rects);
