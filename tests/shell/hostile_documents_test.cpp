// Damaged and hostile documents through the real opening road: each one opens or fails with a
// message within a bound, the reader survives them all, damaged caches heal, 取消 ends a
// conversion and PDFs that PDFium refuses are repaired.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProgressDialog>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>

#include "convert/conversion_cache.h"
#include "core/pdf_document.h"
#include "core/temp_dir.h"
#include "platform/capabilities.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"
#include "support/convert_fixtures.h"
#include "support/fake_user_prompts.h"
#include "support/test_support.h"
#include "view/pdf_page_widget.h"

namespace {

// A shown window whose message boxes are recorded instead of waiting for an answer. prompts is
// declared before w, so it is built before the window that is given it and destroyed after it.
struct Viewer {
  FakeUserPrompts prompts;
  PDFViewer w;
  QStringList messages;
  Viewer() {
    prompts.parent_widget = &w;
    // Each message is kept as "title|text", so one entry of the list is one box.
    prompts.on_message = [this](MessageKind, const QString& t, const QString& x) { messages << t + "|" + x; };
    w.use_prompts(prompts);
    EPUB_SUPPORT = true;
    w.resize(1200, 800);
    w.show();
  }
  // Opens through the window's road and waits until the opening is over (it runs on a job).
  void open(const QString& path) {
    w.open_pdf_file(path);
    // The wait of 120 s is longer than the 90 s a crafted case may take, so a case that is merely
    // too slow still ends and shows its real time.
    EXPECT_TRUE(pump_until([&] { return !w.is_opening(); }, 120000)) << path.toStdString();
  }
  // Counts only tabs that hold a PDF page widget, so a tab of another kind does not pass for an
  // opened document.
  int document_tabs() const {
    int n = 0;
    for (int i = 0; i < w.tabs()->count(); ++i) n += qobject_cast<PDFPageWidget*>(w.tabs()->widget(i)) != nullptr;
    return n;
  }
  // Null when the current tab is no document, so callers first check document_tabs().
  PDFPageWidget* current() const { return qobject_cast<PDFPageWidget*>(w.tabs()->currentWidget()); }
};

// Repeats the opening and closing marks around inner: nested("<g>", "</g>", 2) gives
// <g><g>x</g></g>.
QByteArray nested(const char* open, const char* close, int depth, const QByteArray& inner = "x") {
  return QByteArray(open).repeated(depth) + inner + QByteArray(close).repeated(depth);
}

QByteArray png(int w, int h, QColor colour) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out;
}

// The same seed gives the same bytes on each run, so a failing case can be repeated. bounded(256)
// excludes its limit and yields 0 to 255, every value of a byte.
QByteArray random_bytes(int n, quint32 seed) {
  QRandomGenerator gen(seed);
  QByteArray out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen.bounded(256));
  return out;
}

// The binary part stands beside the body, not in it, as FB2 keeps its pictures.
QByteArray fb2(const QByteArray& body, const QByteArray& binary = QByteArray()) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\">"
         "<body><section>" + body + "</section></body>" + binary + "</FictionBook>";
}

// The smallest package that leads to a page: the sequence names the document and the document
// names the page. Only the page's markup varies, so an outcome can be put down to it.
ZipEntries xps_entries(const QByteArray& page) {
  return {{"[Content_Types].xml",
           "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
           "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
           "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/></Types>"},
          {"FixedDocSeq.fdseq", "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                                "<DocumentReference Source=\"Doc.fdoc\"/></FixedDocumentSequence>"},
          {"Doc.fdoc", "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\"><PageContent Source=\"P1.fpage\"/>"
                       "</FixedDocument>"},
          {"P1.fpage", page}};
}

// PDFium's and the conversion caches' folders start empty, so each case converts.
void clear_conversion_caches() {
  for (const char* name : {EPUB_CACHE_DIR_NAME, MUPDF_CACHE_DIR_NAME, MD_STORY_CACHE_DIR_NAME, IMAGE_CACHE_DIR_NAME})
    QDir(olven_temp_path(QString::fromLatin1(name))).removeRecursively();
}

}  // namespace

TEST(HostileDocuments, EachCraftedFileOpensOrFailsWithAMessageAndTheReaderSurvivesThemAll) {
  clear_conversion_caches();
  // One window takes all the cases in turn, so tabs and messages pile up. Each case is therefore
  // judged by the change in the counts, not by their totals.
  Viewer v;
  const QString dir = make_test_dir("hostile");
  const QByteArray good_page = png(40, 60, Qt::green);
  const QByteArray pdf = make_test_pdf({TestPdfPage{}, TestPdfPage{}});
  // The picture lies beside the md folder, where ../secret/x.png leads from outside.md. It has to
  // exist: a missing file would be absent from the result anyway and prove nothing.
  QDir().mkpath(dir + "/secret");
  write_test_file(dir + "/secret/x.png", png(50, 50, Qt::red));
  QDir().mkpath(dir + "/md");
  // Either leaves the outcome open where a damaged file may still be partly readable. It must
  // still end in one of the two, a tab or a message.
  enum Expect { Opens, Fails, Either };
  struct Case {
    const char* name;
    QString path;
    Expect expect;
  };
  // The files are all written while this table is built, before the first one is opened. The depth
  // that must be refused depends on the format: 300 nested <div> in an EPUB must open, while 185
  // nested quotes in Markdown must fail. The pictures of 20,000 x 20,000 stand for 400 million
  // pixels each, far more than the size of their files suggests.
  const std::vector<Case> cases = {
      {"EPUB, <div> nested 8,000", write_test_epub(dir + "/div8000.epub", {QString::fromLatin1(nested("<div>", "</div>", 8000))}), Fails},
      {"EPUB, <div> nested 100,000", write_test_epub(dir + "/div100k.epub", {QString::fromLatin1(nested("<div>", "</div>", 100000))}), Fails},
      {"EPUB, <div> nested 300", write_test_epub(dir + "/div300.epub", {QString::fromLatin1(nested("<div>", "</div>", 300))}), Opens},
      {"SVG, <g> nested 100,000",
       write_test_file(dir + "/g100k.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"50\" height=\"50\">" +
                                               nested("<g>", "</g>", 100000, "<rect width=\"9\" height=\"9\"/>") + "</svg>"),
       Fails},
      {"SVG, 10 levels of 10 <use>", write_test_file(dir + "/uses.svg", [] {
         QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                          "width=\"100\" height=\"100\"><defs><rect id=\"l0\" width=\"1\" height=\"1\"/>";
         // Each group draws the one below it ten times: l1 holds 10 rectangles, l2 holds 100 and
         // l10 holds 10 to the 10th. A file of a few kilobytes thus asks for ten billion shapes,
         // though its nesting is shallow.
         for (int l = 1; l <= 10; ++l) {
           svg += "<g id=\"l" + QByteArray::number(l) + "\">";
           for (int i = 0; i < 10; ++i) svg += "<use xlink:href=\"#l" + QByteArray::number(l - 1) + "\"/>";
           svg += "</g>";
         }
         // The groups stand inside defs, which draws nothing by itself; this last use sets the
         // whole expansion off.
         return svg + "</defs><use xlink:href=\"#l10\"/></svg>";
       }()),
       Fails},
      {"Markdown, > nested 100,000", write_test_file(dir + "/quote100k.md", QByteArray(100000, '>') + " x\n"), Fails},
      {"Markdown, * nested 100,000", write_test_file(dir + "/star100k.md", nested("*", "*", 100000) + "\n"), Fails},
      {"Markdown, raw <div> nested 100,000", write_test_file(dir + "/div100k.md", nested("<div>", "</div>", 100000) + "\n"), Fails},
      {"Markdown, > nested 200", write_test_file(dir + "/quote200.md", QByteArray(200, '>') + " deep\n"), Fails},
      {"Markdown, > nested 185", write_test_file(dir + "/quote185.md", QByteArray(185, '>') + " deep\n"), Fails},
      {"FB2, <section> nested 100,000",
       write_test_file(dir + "/deep.fb2", fb2(nested("<section>", "</section>", 100000, "<p>x</p>"))), Fails},
      {"MOBI, <div> nested 100,000", write_test_mobi(dir + "/deep.mobi", nested("<div>", "</div>", 100000)), Either},
      {"MOBI, damaged", write_test_file(dir + "/damaged.mobi", write_test_mobi(dir + "/tmp.mobi", "<p>x</p>").isEmpty()
                                                                 ? QByteArray()
                                                                 : random_bytes(7500, 7)), Fails},
      {"EPUB, chapter declaring 1 GiB",
       write_test_zip_declaring(dir + "/bomb.epub", test_epub_entries({"<p>x</p>"}), "OEBPS/c0.xhtml", 1u << 30), Fails},
      {"CBZ, page of 20,000 x 20,000", write_test_zip(dir + "/big.cbz", {{"p1.png", png_header_bytes(20000, 20000)}}), Fails},
      {"PNG, 20,000 x 20,000", write_test_file(dir + "/big.png", png_header_bytes(20000, 20000)), Fails},
      {"FB2, image of 20,000 x 20,000",
       write_test_file(dir + "/big.fb2", fb2("<p>x</p>", "<binary id=\"i\" content-type=\"image/png\">" +
                                                             png_header_bytes(20000, 20000).toBase64() + "</binary>")),
       Fails},
      {"XPS, page nested 100,000",
       write_test_zip(dir + "/deep.xps", xps_entries("<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"100\" "
                                                     "Height=\"100\">" + nested("<Canvas>", "</Canvas>", 100000) + "</FixedPage>")),
       Fails},
      {"CBZ, one bad page of four",
       write_test_zip(dir + "/badpage.cbz",
                      {{"p1.png", good_page}, {"p2.png", good_page.left(good_page.size() / 2)}, {"p3.png", good_page}, {"p4.png", good_page}}),
       Opens},
      {"CBZ, no pictures", write_test_zip(dir + "/nopics.cbz", {{"readme.txt", "no pages here"}}), Fails},
      {"PDF, last 180 bytes cut", write_test_file(dir + "/cut.pdf", pdf.left(pdf.size() - 180)), Opens},
      {"PDF, half cut", write_test_file(dir + "/half.pdf", pdf.left(pdf.size() / 2)), Either},
      {"PDF, random bytes", write_test_file(dir + "/random.pdf", random_bytes(4000, 3)), Fails},
      {"EPUB, zip cut in half", write_test_file(dir + "/cut.epub", [&] {
         // A sound book is written first and read back, then its first half is kept. A zip's
         // directory stands at its end, so the cut takes it away while the first entries may
         // survive.
         QFile f(write_test_epub(dir + "/whole.epub", {"<p>one</p>", "<p>two</p>"}));
         f.open(QIODevice::ReadOnly);
         const QByteArray all = f.readAll();
         return all.left(all.size() / 2);
       }()),
       Either},
      {"EPUB, empty file", write_test_file(dir + "/empty.epub", ""), Fails},
      {"XPS, random bytes", write_test_file(dir + "/random.xps", random_bytes(3000, 5)), Fails},
      {"SVG, not XML", write_test_file(dir + "/broken.svg", "<svg><g><<<&&&"), Either},
      {"TXT, random bytes", write_test_file(dir + "/random.txt", random_bytes(20000, 11)), Opens},
      {"JPEG, cut", write_test_file(dir + "/cut.jpg", QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10)), Fails},
      {"GIF, random bytes", write_test_file(dir + "/random.gif", "GIF89a" + random_bytes(200, 13)), Either},
      {"Markdown, image outside its folder",
       write_test_file(dir + "/md/outside.md", "# Title\n\n![secret-alt](../secret/x.png)\n\n<img src=\"../secret/x.png\" alt=\"raw-alt\">\n"),
       Opens},
  };
  std::printf("| %-40s %-8s %s\n", "case", "seconds", "outcome");
  for (const Case& c : cases) {
    // An empty path means that the case's file was not made. Without this stop, such a case would
    // pass as a document that rightly failed to open.
    ASSERT_FALSE(c.path.isEmpty()) << c.name;
    const int tabs = v.document_tabs();
    const int messages = v.messages.size();
    QElapsedTimer t;
    t.start();
    v.open(c.path);
    const double seconds = t.elapsed() / 1000.0;
    // Exactly one more of each is asked for. A refused file that shows two boxes counts as not
    // told, so it fails the check below just like one that says nothing.
    const bool opened = v.document_tabs() == tabs + 1;
    const bool told = v.messages.size() == messages + 1;
    // Line breaks in the message become blanks, so each case stays one row of the table.
    std::printf("| %-40s %-8.1f %s\n", c.name, seconds,
                opened ? "opened" : told ? v.messages.last().toUtf8().replace('\n', ' ').constData() : "NOTHING");
    EXPECT_NE(opened, told) << c.name;  // one of the two, never both, never neither
    EXPECT_LT(seconds, 90) << c.name;
    if (c.expect == Opens) EXPECT_TRUE(opened) << c.name;
    if (c.expect == Fails) EXPECT_TRUE(told) << c.name;
  }
  // The Markdown's pictures from outside its folder were not read; their alt text stands there.
  PDFPageWidget* md = nullptr;
  // Looks the tab up by file name, because its position depends on how many cases before it
  // opened.
  for (int i = 0; i < v.w.tabs()->count(); ++i) {
    auto* w = qobject_cast<PDFPageWidget*>(v.w.tabs()->widget(i));
    if (w && w->document()->filename == "outside.md") md = w;
  }
  ASSERT_TRUE(md);
  // loaded_path is the PDF laid out from the Markdown, not the .md file itself.
  QFile laid_out(md->document()->loaded_path);
  ASSERT_TRUE(laid_out.open(QIODevice::ReadOnly));
  // A picture in a PDF is an object whose dictionary has the subtype /Image, so the raw bytes are
  // searched for that name.
  EXPECT_FALSE(laid_out.readAll().contains("/Image"));
  // Both ways of naming a picture are covered: Markdown's own syntax and a raw <img> tag.
  const QString text = pdf_all_text(md->document()->loaded_path);
  EXPECT_TRUE(text.contains("secret-alt") && text.contains("raw-alt")) << text.toStdString();
  // And the reader goes on.
  const int before = v.document_tabs();
  // A sound PDF goes into the same window that took all the cases; a fresh window would not show
  // that it survived them.
  v.open(write_test_pdf(dir + "/after.pdf", {TestPdfPage{}}));
  EXPECT_EQ(v.document_tabs(), before + 1);
}

TEST(HostileDocuments, DamagedConversionCacheIsConvertedAgainInsteadOfRefusingTheDocumentForGood) {
  clear_conversion_caches();
  const QString epub = write_test_epub(make_test_dir("heal") + "/book.epub", {"<p>one</p>", "<p>two</p>"});
  // Kept outside the block, because the path is needed after the first window is gone.
  QString cache;
  {
    Viewer v;
    v.open(epub);
    ASSERT_EQ(v.document_tabs(), 1);
    // For a converted book loaded_path is the PDF in the cache, which is the file to damage.
    cache = v.current()->document()->loaded_path;
  }
  // Not empty, so the look-up takes it; not a PDF, so PDFium refuses it.
  write_test_file(cache, "damaged cache file");
  // A new window, so nothing the first one held in memory can stand in for the damaged file.
  Viewer again;
  again.open(epub);
  ASSERT_EQ(again.document_tabs(), 1) << again.messages.join("; ").toStdString();
  EXPECT_TRUE(again.messages.isEmpty());
  // The same path shows that the damaged file was replaced under its own name, so the next look-up
  // finds a good one.
  EXPECT_EQ(again.current()->document()->loaded_path, cache);
  // Two chapters give two pages, so the content comes from a new conversion of the book.
  EXPECT_EQ(again.current()->document()->get_page_count(), 2);
}

TEST(HostileDocuments, CancelEndsTheConversionAtOnceAndOpensNothing) {
  // With a cached result there would be no conversion to cancel.
  clear_conversion_caches();
  // exec puts sleep in the shell's place under the same process id, so ending the child ends the
  // sleep too and leaves no process behind.
  const QString child = write_test_file(make_test_dir("cancel") + "/child.sh", "#!/bin/sh\nexec sleep 60\n");
  // The script can be started as a program only with the owner's execute right.
  QFile::setPermissions(child, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // Makes the conversion start this script as its child. It is set before the opening and removed
  // right after it, so later tests in this process do not get the sleeping script.
  qputenv("OLVEN_CONVERT_CHILD", QFile::encodeName(child));
  Viewer v;
  bool window_answered = false;
  // The timer is armed before the opening, because v.open() returns only when the opening is over.
  // It fires from the events pumped there, 300 ms in, when the dialog should be up.
  QTimer::singleShot(300, [&] {
    // The window is live while the child works: timers run and the dialog can be used.
    window_answered = true;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QProgressDialog*>(w)) dialog->cancel();
    // The dialog may be a child of the window and no top-level widget of its own, so both places
    // are searched.
    const auto dialogs = v.w.findChildren<QProgressDialog*>();
    for (QProgressDialog* dialog : dialogs) dialog->cancel();
  });
  QElapsedTimer t;
  t.start();
  v.open(write_test_epub(make_test_dir("cancel_book") + "/book.epub", {"<p>one</p>"}));
  qunsetenv("OLVEN_CONVERT_CHILD");
  EXPECT_TRUE(window_answered);
  EXPECT_LT(t.elapsed(), 30000);  // long before the child's 60 s
  EXPECT_EQ(v.document_tabs(), 0);
  // Cancelling is the user's choice and no failure: neither a tab nor a message may appear, unlike
  // the crafted files, which must give one of the two.
  EXPECT_TRUE(v.messages.isEmpty()) << v.messages.join("; ").toStdString();
  EXPECT_TRUE(!v.w.is_opening());
}
