// The shared MuPDF contexts and Story layout.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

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

namespace {

// The story laid out and written as MuPDF's own writer does, with the font objects it makes
// itself (widths and Unicode map over the whole face, the whole face as the file).
bool write_story_as_mupdf_does(const QByteArray& html, const char* css, const StoryPageLayout& layout, const QString& out) {
  MupdfThreadContext tctx;
  fz_context* ctx = tctx.get();
  if (!ctx) return false;
  const QByteArray path = QFile::encodeName(out);
  fz_buffer* volatile buf = nullptr;
  fz_story* volatile story = nullptr;
  pdf_document* volatile pdf = nullptr;
  volatile bool ok = true;
  fz_try(ctx) {
    buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(html.constData()), size_t(html.size()));
    story = fz_new_story(ctx, buf, css, layout.em, nullptr);
    pdf = pdf_create_document(ctx);
    const fz_rect box = fz_make_rect(0, 0, layout.page_width, layout.page_height);
    const fz_rect where = fz_make_rect(layout.margin_left, layout.margin_top, layout.page_width - layout.margin_right,
                                       layout.page_height - layout.margin_bottom);
    for (int more = 1; more;) {
      pdf_obj* resources = nullptr;
      fz_buffer* contents = nullptr;
      fz_device* dev = pdf_page_write(ctx, pdf, box, &resources, &contents);
      fz_rect filled = fz_empty_rect;
      more = fz_place_story(ctx, story, where, &filled);
      fz_draw_story(ctx, story, dev, fz_identity);
      fz_close_device(ctx, dev);
      fz_drop_device(ctx, dev);
      pdf_obj* page = pdf_add_page(ctx, pdf, box, 0, resources, contents);
      mupdf_append_page(ctx, pdf, page);
      pdf_drop_obj(ctx, page);
      pdf_drop_obj(ctx, resources);
      fz_drop_buffer(ctx, contents);
    }
    pdf_write_options opts = pdf_default_write_options;
    pdf_save_document(ctx, pdf, path.constData(), &opts);
  }
  fz_always(ctx) {
    pdf_drop_document(ctx, pdf);
    fz_drop_story(ctx, story);
    fz_drop_buffer(ctx, buf);
  }
  fz_catch(ctx) { ok = false; }
  return ok;
}

QByteArray tool_output(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return QByteArray();
  return p.readAllStandardOutput();
}

}  // namespace

// The CJK face goes into a converted file with font objects of our own, made for the glyphs
// drawn: another reader must place and draw every glyph as with the font objects MuPDF makes
// over the whole face. Full-width, proportional Latin and half-width glyphs of the face, and
// one beyond U+FFFF, on the pages of a real manual's preface.
TEST(MupdfStory, TheSubsetFaceIsPlacedAndDrawnAsTheWholeFaceIs) {
  const QString source = real_document(QStringLiteral("debian-reference.zh-tw.txt"));
  const QString pdftotext = QStringLiteral("/usr/bin/pdftotext"), pdftoppm = QStringLiteral("/usr/bin/pdftoppm"),
                pdffonts = QStringLiteral("/usr/bin/pdffonts");
  if (source.isEmpty() || !QFileInfo(pdftotext).isExecutable() || !QFileInfo(pdftoppm).isExecutable() ||
      mupdf_cjk_font_path().isEmpty()) {
    if (qgetenv("CI") == "true") FAIL() << "poppler-utils, fonts-noto-cjk or third_party/docs/debian-reference.zh-tw.txt is missing";
    GTEST_SKIP() << "poppler-utils, fonts-noto-cjk or third_party/docs/debian-reference.zh-tw.txt is missing";
  }
  QFile file(source);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  const int from = static_cast<int>(text.lastIndexOf(QStringLiteral("1. 免責聲明")));
  ASSERT_GT(from, 0);
  QByteArray html = "<html><body>";
  html += "<p>" + QString::fromUtf8("值华队产节这们，𠮷野家。Debian packages (dpkg) 1.21; ｶﾀｶﾅ ｱｲｳ。").toHtmlEscaped().toUtf8() + "</p>";
  for (const QString& para : text.mid(from, 3000).split(QStringLiteral("\n\n"), Qt::SkipEmptyParts))
    html += "<p>" + para.toHtmlEscaped().toUtf8() + "</p>";
  html += "</body></html>";
  // The CJK face draws the Latin letters too, whose widths differ from glyph to glyph.
  const char* css = "body { font-family: 'Noto Serif CJK SC'; text-align: justify; }";
  StoryPageLayout layout;
  const QString dir = make_test_dir("subset_face");
  const QString ours = dir + "/ours.pdf", whole = dir + "/whole.pdf";
  const StoryResult r = layout_html_story_to_pdf(html, css, layout, QString(), ours);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  ASSERT_TRUE(write_story_as_mupdf_does(html, css, layout, whole));
  EXPECT_LT(QFileInfo(ours).size() * 4, QFileInfo(whole).size());
  const QString fonts = QString::fromUtf8(tool_output(pdffonts, {ours}));
  EXPECT_TRUE(fonts.contains(QRegularExpression(QStringLiteral("[A-Z]{6}\\+NotoSerifCJK\\S+\\s+CID Type 0C \\(OT\\)\\s+Identity-H\\s+yes\\s+yes\\s+yes"))))
      << fonts.toStdString();
  const QString read_back = QString::fromUtf8(tool_output(pdftotext, {"-enc", "UTF-8", ours, "-"}));
  for (const QString& word : {QString::fromUtf8("值华队产节这们，𠮷野家。"), QString::fromUtf8("ｶﾀｶﾅ"),
                              QString::fromUtf8("本文檔不能夠代替任何官方指導手冊")})
    EXPECT_TRUE(read_back.contains(word)) << word.toStdString();
  for (int page = 1; page <= r.pages; ++page) {
    const QStringList pages = {QStringLiteral("-f"), QString::number(page), QStringLiteral("-l"), QString::number(page)};
    // Word boxes follow the widths the font objects give each glyph. Their words differ: the
    // whole face's map gives some characters as their compatibility forms (不 as U+F967).
    const auto boxes_of = [&](const QString& pdf) {
      return QString::fromUtf8(tool_output(pdftotext, pages + QStringList{"-bbox", "-enc", "UTF-8", pdf, "-"}))
          .replace(QRegularExpression(QStringLiteral(">[^<]*</word>")), QStringLiteral("/>"));
    };
    const QString boxes = boxes_of(ours);
    EXPECT_GT(boxes.count(QStringLiteral("<word ")), 10) << "page " << page;
    EXPECT_EQ(boxes.toStdString(), boxes_of(whole).toStdString()) << "page " << page;
    const QByteArray drawn = tool_output(pdftoppm, pages + QStringList{"-r", "40", "-gray", ours});
    EXPECT_GT(drawn.size(), 1000);
    EXPECT_TRUE(drawn == tool_output(pdftoppm, pages + QStringList{"-r", "40", "-gray", whole})) << "page " << page;
  }
}
