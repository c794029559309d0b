// The shared MuPDF contexts and Story layout.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <thread>

#include "convert/cjk_font_embed.h"
#include "convert/mupdf_context.h"
#include "core/pdfium.h"
#include "support/test_support.h"

TEST(MupdfStory, LaysOutChineseAndLatinTextThatPdfiumReads) {
  const QString out = make_test_dir("story") + "/out.pdf";
  QByteArray html = "<html><body><h1>Title Line</h1><p>";
  for (int i = 0; i < 400; ++i) html += QString::fromUtf8("简体中文段落 paragraph %1. ").arg(i).toUtf8();
  html += "</p></body></html>";
  int progress_calls = 0;
  StoryResult r = layout_html_story_to_pdf(html, "body { font-family: sans-serif; }", StoryPageLayout{}, QString(), out,
                                           [&](int) { ++progress_calls; return true; });
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_GT(r.pages, 1);
  EXPECT_EQ(progress_calls, r.pages);
  auto doc = PdfiumDocument::open(out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->page_count(), r.pages);
  EXPECT_EQ(doc->page_size(0), QSizeF(595, 842));
  const QString text = doc->load_page(0)->text_page()->text();
  EXPECT_TRUE(text.contains("Title Line"));
  EXPECT_TRUE(text.contains(QString::fromUtf8("简体中文段落"))) << text.left(200).toStdString();
  EXPECT_EQ(QDir(QFileInfo(out).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(MupdfStory, CancelAndBadInputLeaveNoFile) {
  const QString dir = make_test_dir("story_cancel");
  QByteArray html = "<p>";
  for (int i = 0; i < 3000; ++i) html += "word ";
  StoryResult r = layout_html_story_to_pdf(html, "", StoryPageLayout{}, QString(), dir + "/c.pdf",
                                           [](int pages) { return pages < 2; });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.kind, ConversionErrorKind::Cancelled) << conversion_error_kind_name(r.kind);
  EXPECT_TRUE(QDir(dir).entryList(QDir::Files | QDir::Hidden).isEmpty());
  r = layout_html_story_to_pdf("<p>x</p>", "", StoryPageLayout{}, QString(), dir + "/no/such/../x.pdf");
  EXPECT_TRUE(r.ok || QDir(dir).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST(MupdfStory, ThreadsLayOutAtTheSameTime) {
  const QString dir = make_test_dir("story_threads");
  bool ok[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const QByteArray html = QString::fromUtf8("<p>线程 %1 的文字</p>").arg(i).toUtf8();
      ok[i] = layout_html_story_to_pdf(html, "", StoryPageLayout{}, QString(), dir + QString("/t%1.pdf").arg(i)).ok;
    });
  }
  for (auto& t : threads) t.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

// MuPDF writes the characters of a CJK font it does not embed as "%04x" codes: five digits for
// one beyond U+FFFF, which shifted every code after it. The strings of such fonts are written
// anew in UTF-16 from the characters drawn, wherever the writer split them.
TEST(MupdfStory, UcsCodedStringsAreWrittenAgainInUtf16) {
  struct Case {
    const char* why;
    QByteArray content;
    std::u32string chars;
    bool ok;
    QByteArray out;
  };
  const std::set<QByteArray> cjk{"F0"};
  const std::vector<Case> cases = {
      {"one string", "/F0 18 Tf\n[<20bb791ce5bb6>]TJ\n", U"\U00020BB7野家", true, "/F0 18 Tf\n[<d842dfb791ce5bb6>]TJ\n"},
      {"split by a kerning number and a move", "/F0 9 Tf [<4e0020bb7>-314<5bb6>]TJ 0 -21 Td [<2000b>]TJ",
       U"一\U00020BB7家\U0002000B", true, "/F0 9 Tf [<4e00d842dfb7>-314<5bb6>]TJ 0 -21 Td [<d840dc0b>]TJ"},
      {"another font's glyph ids stay", "/F1 9 Tf [<20bb7>]TJ /F0 9 Tf [<3001>]TJ", U"、", true,
       "/F1 9 Tf [<20bb7>]TJ /F0 9 Tf [<3001>]TJ"},
      {"dictionaries and literal strings pass", "/P <</MCID 0>> BDC (a\\)<b>) Tj /F0 9 Tf [<20bb7>]TJ EMC",
       U"\U00020BB7", true, "/P <</MCID 0>> BDC (a\\)<b>) Tj /F0 9 Tf [<d842dfb7>]TJ EMC"},
      {"strings that do not spell the characters", "/F0 9 Tf [<91ce>]TJ", U"\U00020BB7", false, "/F0 9 Tf [<91ce>]TJ"},
      {"characters left over", "/F0 9 Tf [<20bb7>]TJ", U"\U00020BB7野", false, "/F0 9 Tf [<20bb7>]TJ"},
  };
  for (const Case& c : cases) {
    bool ok = !c.ok;
    const QByteArray out = mend_ucs_coded_strings(c.content, cjk, std::vector<char32_t>(c.chars.begin(), c.chars.end()), &ok);
    EXPECT_EQ(ok, c.ok) << c.why;
    EXPECT_EQ(out.toStdString(), c.out.toStdString()) << c.why;
  }
}

// MuPDF's writer embeds only whole font files: a face of the Noto CJK collection reads as a font
// of its own once its table directory stands first, with the tables where they were.
TEST(MupdfStory, AFaceOfACollectionReadsAsAFontFileOfItsOwn) {
  const QString path = mupdf_cjk_font_path();
  if (path.isEmpty()) {
    if (qgetenv("CI") == "true") FAIL() << "fonts-noto-cjk is missing";
    GTEST_SKIP() << "fonts-noto-cjk is missing";
  }
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray collection = file.readAll();
  struct Case {
    const char* why;
    QByteArray bytes;
    int index;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the simplified face", collection, MUPDF_NOTO_CJK_SC_INDEX, true},
      {"the first face", collection, 0, true},
      {"no such face", collection, 99, false},
      {"cut before its tables end", collection.left(4096), MUPDF_NOTO_CJK_SC_INDEX, false},
      {"not a collection", QByteArray("OTTO").append(64, '\0'), 0, false},
  };
  for (const Case& c : cases) {
    QByteArray bytes = c.bytes;
    const bool ok = sfnt_put_face_first(reinterpret_cast<unsigned char*>(bytes.data()), size_t(bytes.size()), c.index);
    EXPECT_EQ(ok, c.ok) << c.why;
    if (!ok) {
      EXPECT_EQ(bytes, c.bytes) << c.why << ": nothing written";
      continue;
    }
    MupdfThreadContext tctx;
    fz_context* ctx = tctx.get();
    ASSERT_TRUE(ctx);
    fz_buffer* buf = fz_new_buffer_from_shared_data(ctx, reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()));
    fz_font* font = fz_new_font_from_buffer(ctx, nullptr, buf, 0, 0);
    fz_drop_buffer(ctx, buf);
    ASSERT_TRUE(font) << c.why;
    EXPECT_TRUE(pdf_font_writing_supported(font)) << c.why;
    EXPECT_GT(fz_encode_character(ctx, font, 0x503C), 0) << c.why;  // 值
    fz_drop_font(ctx, font);
    // A subset keeps the glyph ids and is far smaller than the face.
    const QByteArray subset =
        subset_face_keeping_glyph_ids(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()), {100, 2000});
    EXPECT_GT(subset.size(), 0) << c.why;
    EXPECT_LT(subset.size(), 2 * 1024 * 1024) << c.why;
  }
}
