// Form fields and annotations: drawn by the one page renderer as poppler draws them, and read
// as part of the page's text with their boxes, once, without changing the handle that draws.
#include <gtest/gtest.h>

#include <QColor>

#include "core/page_renderer.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "support/form_pdfs.h"
#include "support/test_support.h"

namespace {

QString write_form_pdf(const QString& name) {
  return write_test_file(make_test_dir(name) + "/form.pdf", make_form_and_notes_pdf());
}

PageRenderResult render(const std::shared_ptr<PdfiumDocument>& handle, int page, int slice_ms) {
  PageRenderRequest request;
  request.handle = handle;
  request.first_page = page;
  request.zoom = 1.5;
  request.lock_slice_ms = slice_ms;
  return render_pages(request);
}

// Pixels of `image` inside a rectangle in points of a 792 pt high page drawn at 1.5 px/pt
// that `pick` accepts.
int pixels_in(const QImage& image, double l, double b, double r, double t, const std::function<bool(QColor)>& pick) {
  int n = 0;
  for (int y = qRound((792 - t) * 1.5); y < qRound((792 - b) * 1.5); ++y)
    for (int x = qRound(l * 1.5); x < qRound(r * 1.5); ++x)
      if (pick(QColor(image.pixel(x, y)))) ++n;
  return n;
}

int count_of(const QString& text, const QString& what) { return text.count(what); }

}  // namespace

TEST(FormLayer, FieldsAndNotesAreDrawnAsPopplerDrawsThemInOneCallAndInSlices) {
  const QString pdf = write_form_pdf("form_layer_render");
  const std::shared_ptr<PdfiumDocument> handle = open_pdfium_document_safe(pdf, 1).doc;
  ASSERT_TRUE(handle);
  EXPECT_NE(handle->form(), nullptr) << "a document with a form gets its form layer";
  if (!peer_tool_present("/usr/bin/pdftoppm")) {
    if (peer_tools_required()) FAIL() << "pdftoppm is missing";
    GTEST_SKIP() << "pdftoppm is not installed";
  }
  auto dark = [](QColor c) { return c.lightness() < 100; };
  auto list_blue = [](QColor c) { return std::abs(c.red() - 153) < 20 && std::abs(c.blue() - 242) < 20 && c.green() > 170; };
  for (const int slice_ms : {0, WORKER_RENDER_LOCK_SLICE_MS}) {
    for (const int page : {0, 1}) {
      const PageRenderResult ours = render(handle, page, slice_ms);
      ASSERT_TRUE(ours.ok()) << ours.message.toStdString();
      const QImage theirs = poppler_page_picture(pdf, page, ours.image.size());
      ASSERT_FALSE(theirs.isNull());
      EXPECT_LT(differing_block_share(ours.image, theirs), 0.02) << "page " << page << " slices " << slice_ms;
    }
    const QImage form = render(handle, 0, slice_ms).image;
    // The field values, the tick, the chosen radio button and list entry, the button: none of
    // them is drawn by the page alone.
    EXPECT_GT(pixels_in(form, 150, 662, 480, 690, dark), 100) << "the name's value";
    EXPECT_GT(pixels_in(form, 150, 602, 480, 630, dark), 100) << "the value whose appearance is made";
    EXPECT_GT(pixels_in(form, 152, 542, 170, 560, dark), 20) << "the tick";
    EXPECT_GT(pixels_in(form, 255, 485, 265, 495, dark), 20) << "the chosen radio button";
    EXPECT_LT(pixels_in(form, 155, 485, 165, 495, dark), 5) << "the other radio button";
    EXPECT_GT(pixels_in(form, 152, 362, 298, 379, list_blue), 1000) << "the chosen list entry";
    EXPECT_GT(pixels_in(form, 152, 242, 268, 268, [](QColor c) { return c.lightness() > 190 && c.lightness() < 220; }),
              1500)
        << "the button's face";
  }
}

TEST(FormLayer, ADocumentWithoutFormsHasNoFormLayer) {
  TestPdfPage page;
  page.texts.push_back(TestPdfText{72, 700, 24, "plain"});
  const QString pdf = write_test_pdf(make_test_dir("form_layer_none") + "/plain.pdf", {page});
  const std::shared_ptr<PdfiumDocument> handle = open_pdfium_document_safe(pdf, 1).doc;
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->form(), nullptr);
}

TEST(FormLayer, FieldValuesAndNotesAreThePagesTextAfterItsOwnWithTheirBoxes) {
  const QString pdf = write_form_pdf("form_layer_text");
  PDFDocument doc(pdf);
  ASSERT_TRUE(doc.load_pdf());
  const QImage before = render(doc.handle(), 0, 0).image;
  const PageText form = page_text(doc, 0);
  ASSERT_TRUE(form.ok()) << form.message().toStdString();
  const QString text = form.text();
  for (const char* words : {"Ada Lovelace Byron", "Springfield Harbour", "Red", "Green", "Blue", "Send form"})
    EXPECT_EQ(count_of(text, words), 1) << words << " in\n" << text.toStdString();
  EXPECT_LT(text.indexOf("Membership application"), text.indexOf("Ada Lovelace Byron")) << "after the page's own";
  // A field's value has its box where it is drawn: what a search hit or the spoken word is
  // highlighted with.
  const auto hit = form.find_from(QStringLiteral("springfield"), 0);
  ASSERT_TRUE(hit);
  const std::optional<PdfRect> box = pdf_rects_union(text_range_boxes(form, hit->first, hit->second));
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->l >= 150 && box->r <= 480 && box->b >= 602 && box->t <= 630)
      << box->l << " " << box->b << " " << box->r << " " << box->t;

  const QString notes = page_text(doc, 1).text();
  for (const char* words : {"Reviewer notes", "Please check the totals", "Second remark without appearance"})
    EXPECT_EQ(count_of(notes, words), 1) << words << " in\n" << notes.toStdString();
  EXPECT_EQ(page_text(doc, 0).text(), text) << "read again, the same text";

  // The handle the view draws is left as it was.
  EXPECT_EQ(differing_block_share(render(doc.handle(), 0, 0).image, before), 0.0);

  if (!peer_tool_present("/usr/bin/pdftotext")) {
    if (peer_tools_required()) FAIL() << "pdftotext is missing";
    return;
  }
  EXPECT_GE(kept_word_share(text + "\n" + notes, poppler_text(pdf)), 0.95);
}

TEST(FormLayer, TextBothPrintedOnThePageAndInAFieldIsReadOnce) {
  const QByteArray helv = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  const QByteArray xobj = "/Type /XObject /Subtype /Form /BBox [0 0 330 28] /Resources << /Font << /Helv 4 0 R >> >>";
  const QByteArray pdf_bytes = pdf_from_objects({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R 8 0 R] >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /Helv 4 0 R >> >> "
      "/Contents 5 0 R /Annots [6 0 R 8 0 R] >>",
      helv,
      // A form printed with its values, its fields left over it.
      pdf_stream(QByteArray(), "BT /Helv 14 Tf 152 670 Td (Printed Value) Tj ET"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (a) /V (Printed Value) /F 4 /Rect [150 662 480 690] "
      "/AP << /N 7 0 R >> >>",
      pdf_stream(xobj, "BT /Helv 14 Tf 2 8 Td (Printed Value) Tj ET"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (b) /V (Only In Field) /F 4 /Rect [150 602 480 630] "
      "/AP << /N 9 0 R >> >>",
      pdf_stream(xobj, "BT /Helv 14 Tf 2 8 Td (Only In Field) Tj ET"),
  });
  const QString pdf = write_test_file(make_test_dir("form_layer_printed") + "/printed.pdf", pdf_bytes);
  const std::shared_ptr<PdfiumDocument> handle = open_pdfium_document_safe(pdf, 1).doc;
  ASSERT_TRUE(handle);
  const QString text = page_text(handle, 0).text();
  EXPECT_EQ(count_of(text, "Printed Value"), 1) << text.toStdString();
  EXPECT_EQ(count_of(text, "Only In Field"), 1) << text.toStdString();
}

TEST(FormLayer, WhichAnnotationsMayShowTextAndWhenTheirTextIsAlreadyThePages) {
  struct Kind {
    int subtype, flags;
    bool shows;
  } kinds[] = {
      {OLVEN_FPDF_ANNOT_WIDGET, 4, true},
      {OLVEN_FPDF_ANNOT_FREETEXT, 0, true},
      {OLVEN_FPDF_ANNOT_STAMP, 4, true},   // a stamp's appearance may be words
      {OLVEN_FPDF_ANNOT_LINK, 4, false},   // only a place to click
      {OLVEN_FPDF_ANNOT_POPUP, 0, false},  // its parent's note, shown on demand
      {OLVEN_FPDF_ANNOT_HIGHLIGHT, 4, false},  // a highlight marks text the page has
      {OLVEN_FPDF_ANNOT_TEXT, 4, false},   // a note's icon
      {OLVEN_FPDF_ANNOT_WIDGET, OLVEN_FPDF_ANNOT_FLAG_HIDDEN, false},
      {OLVEN_FPDF_ANNOT_FREETEXT, OLVEN_FPDF_ANNOT_FLAG_NOVIEW | 4, false},
  };
  for (const Kind& k : kinds)
    EXPECT_EQ(annotation_may_show_text(k.subtype, k.flags), k.shows) << k.subtype << " flags " << k.flags;

  struct Already {
    const char* in_box;
    const char* value;
    bool already;
  } cases[] = {
      {"Printed Value", "Printed Value", true},
      {"Name:  printed\r\nvalue ", "PRINTED VALUE", true},  // white space and case aside
      {"Printed", "Printed Value", false},
      {"", "Only In Field", false},
      {"anything", "", false},  // an empty field adds nothing and takes nothing
      {"", "", false},
  };
  for (const Already& c : cases)
    EXPECT_EQ(annotation_text_already_on_page(QString::fromUtf8(c.in_box), QString::fromUtf8(c.value)), c.already)
        << c.in_box << " / " << c.value;
}
