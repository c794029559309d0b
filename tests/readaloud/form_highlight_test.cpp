// Read aloud on a filled-in form: the highlight of a field's spoken value lands in the field's
// box, and a note's in the note's.
#include <gtest/gtest.h>

#include "core/page_text.h"
#include "core/pdf_document.h"
#include "readaloud/tts_char_rects.h"
#include "support/form_pdfs.h"
#include "support/test_support.h"

// Each case opens a page's text layer, finds the expected words in the trimmed page text, and has
// build_tts_char_rects give rectangles for each character. Those of the matched words must lie in
// the case's box.
TEST(FormHighlight, TheSpokenValuesOfFieldsAndNotesAreHighlightedInTheirBoxes) {
  const QString pdf = write_test_file(make_test_dir("form_highlight") + "/form.pdf", make_form_and_notes_pdf());
  PDFDocument doc(pdf);
  ASSERT_TRUE(doc.load_pdf());
  struct Case {
    int page;
    const char* words;
    PdfRect box;
  } cases[] = {
      {0, "Springfield Harbour", {150, 602, 480, 630}},
      {0, "Green", {150, 340, 300, 400}},
      {1, "Second remark without appearance", {72, 500, 372, 540}},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<TtsTextLayer> layer = open_pdfium_tts_text_layer(doc, c.page);
    ASSERT_TRUE(layer) << c.words;
    const QString spoken = page_text(doc, c.page).text().trimmed();
    const int at = spoken.indexOf(QString::fromUtf8(c.words));
    ASSERT_GE(at, 0) << c.words << " not in\n" << spoken.toStdString();
    TtsCharRectSources sources;
    // A borrowed pointer: layer keeps ownership and must outlive the build below.
    sources.text_layer = layer.get();
    const TtsCharRectsResult result = build_tts_char_rects(sources, spoken, nullptr);
    ASSERT_TRUE(result.entries) << c.words;
    int boxes = 0;
    // Entries are indexed by position in spoken. strlen counts bytes, which match QString
    // positions only while the words stay ASCII.
    for (int i = at; i < at + int(strlen(c.words)); ++i) {
      for (const PdfRect& r : (*result.entries)[size_t(i)]) {
        ++boxes;
        // One unit of slack per side: the first box, 150 to 480 across, accepts 149 to 481.
        EXPECT_TRUE(r.l >= c.box.l - 1 && r.r <= c.box.r + 1 && r.b >= c.box.b - 1 && r.t <= c.box.t + 1)
            << c.words << " character " << i - at << ": " << r.l << "," << r.b << " " << r.r << "," << r.t;
      }
    }
    // Without this count, words with no rectangles at all would pass.
    EXPECT_GT(boxes, 0) << c.words;
  }
}
