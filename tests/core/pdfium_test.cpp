// The PDFium wrapper, PDFDocument and the worker-side opener.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <thread>

#include "core/document_types.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/pdfium_api.h"
#include "core/temp_dir.h"
#include "support/test_support.h"

namespace {

// The square surrounds the page centre and leaves the corners white, so one pixel in the middle
// and one near a corner tell whether a render is right, turned or not.
QString red_square_pdf() {
  TestPdfPage page;
  page.width = 200;
  page.height = 100;
  page.rects.push_back({50, 25, 100, 50, QColor(255, 0, 0)});
  return write_test_pdf(make_test_dir("red") + "/red.pdf", {page});
}

// The pages differ in size and only the first has text, so an answer taken from the wrong page
// shows. The first keeps the fixture's default size, which the tests expect to be 612 by 792.
QString text_pdf() {
  TestPdfPage a;
  a.texts.push_back({72, 700, 24, "Hello PDFium world"});
  a.texts.push_back({72, 600, 24, QString::fromUtf8("中文测试")});
  TestPdfPage b;
  b.width = 300;
  b.height = 400;
  return write_test_pdf(make_test_dir("text") + "/text.pdf", {a, b});
}

}  // namespace

TEST(Pdfium, RedSquareRendersRedOnWhite) {
  QString error;
  auto doc = PdfiumDocument::open(red_square_pdf(), &error);
  ASSERT_TRUE(doc) << error.toStdString();
  // At scale 2 the 200 by 100 page gives 400 by 200 pixels, and a quarter turn swaps the sides to
  // 200 by 400. The centre stays the centre, so the same pixel checks serve both.
  for (int rot : {0, 90}) {
    PdfRenderOptions opt;
    opt.scale = 2.0;
    opt.rotation = rot;
    QImage img = render_pdf_page(*doc, 0, opt, &error);
    ASSERT_FALSE(img.isNull()) << error.toStdString();
    const QSize expected = rot == 0 ? QSize(400, 200) : QSize(200, 400);
    EXPECT_EQ(img.size(), expected);
    EXPECT_EQ(QColor(img.pixel(img.width() / 2, img.height() / 2)), QColor(255, 0, 0));
    EXPECT_EQ(QColor(img.pixel(2, 2)), QColor(255, 255, 255));
  }
  // A crop keeps only the asked-for pixels of the full render.
  PdfRenderOptions crop;
  crop.scale = 1.0;
  // The crop is in pixels of the scaled render. At scale 1 it takes 90 to 109 across and 40 to 59
  // down, all inside the red square, and its pixel (10, 10) is pixel (100, 50) of the whole page.
  crop.crop = QRect(90, 40, 20, 20);
  QImage part = render_pdf_page(*doc, 0, crop, &error);
  ASSERT_EQ(part.size(), QSize(20, 20));
  EXPECT_EQ(QColor(part.pixel(10, 10)), QColor(255, 0, 0));
}

TEST(Pdfium, PageCountSizeAndText) {
  QString error;
  auto doc = PdfiumDocument::open(text_pdf(), &error);
  ASSERT_TRUE(doc) << error.toStdString();
  EXPECT_EQ(doc->page_count(), 2);
  EXPECT_EQ(doc->page_size(1), QSizeF(300, 400));
  // Pages count from 0, so 2 is one past the end: no value rather than an empty size.
  EXPECT_FALSE(doc->page_size(2).has_value());
  auto page = doc->load_page(0);
  ASSERT_TRUE(page);
  EXPECT_DOUBLE_EQ(page->width(), 612);
  EXPECT_DOUBLE_EQ(page->height(), 792);
  auto text = page->text_page();
  ASSERT_TRUE(text);
  const QString all = text->text();
  EXPECT_TRUE(all.contains("Hello PDFium world")) << all.toStdString();
  EXPECT_TRUE(all.contains(QString::fromUtf8("中文测试"))) << all.toStdString();
  // The first string has 18 characters, so more than 20 can only be reached with the Chinese line
  // included.
  EXPECT_GT(text->char_count(), 20);
  // Boxes are in page units with y going up: the first letter starts near x = 72 and its top lies
  // above the region of the 700 baseline.
  auto box = text->char_box(0);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->l, 72, 3);
  EXPECT_GT(box->t, 690);
  // The rectangle is left, bottom, right, top. From 680 to 740 it holds the line written at 700
  // and leaves out the one at 600.
  EXPECT_TRUE(text->bounded_text(PdfRect{60, 680, 600, 740}).contains("Hello"));
  // The lower-case query must find "PDFium"; the hit's count is its length in characters, 6.
  auto hits = text->find_all("pdfium");
  ASSERT_EQ(hits.size(), 1);
  EXPECT_EQ(hits[0].count, 6);
  EXPECT_FALSE(text->text_rects(hits[0].start, hits[0].count).isEmpty());
  // The error text is empty up to here, as the open succeeded, so what is checked next comes from
  // this failed load.
  EXPECT_FALSE(doc->load_page(5, &error));
  EXPECT_FALSE(error.isEmpty());
}

TEST(Pdfium, LineEndHyphenMarkNoLongerReachesTheText) {
  // PDFium reads a hyphen that ends a line before a continuing word as U+FFFE.
  TestPdfPage page;
  // The two strings are set 16 units apart so that PDFium sees two lines, the first ending in a
  // hyphen and the second carrying on the word.
  page.texts.push_back({72, 700, 14, "The MS-"});
  page.texts.push_back({72, 684, 14, "DOS file system"});
  const QString path = write_test_pdf(make_test_dir("hyphen") + "/hyphen.pdf", {page});
  QString error;
  auto doc = PdfiumDocument::open(path, &error);
  ASSERT_TRUE(doc) << error.toStdString();
  // The page is a temporary that the caller lets go at the end of this statement; the text page
  // has to stay usable without it.
  auto text = doc->load_page(0)->text_page();
  ASSERT_TRUE(text);
  // text_range gives the characters as PDFium reports them, while text() gives the joined form.
  // Checking the raw form first proves the mark is there; without that, its absence from the
  // joined text would prove nothing.
  const QString raw = text->text_range(0, text->char_count());
  ASSERT_TRUE(raw.contains(QChar(0xFFFE))) << "the fixture must show the mark: " << raw.toStdString();
  const QString all = text->text();
  EXPECT_FALSE(all.contains(QChar(0xFFFE)));
  // The mark and the line break after it both go, so the halves meet as "MSDOS" with neither
  // hyphen nor space.
  EXPECT_TRUE(all.contains("The MSDOS file system")) << all.toStdString();
}

TEST(Pdfium, JoinTextLayerLineEndBreaks) {
  const QChar mark(0xFFFE);
  // A mark takes a directly following CR LF or LF with it, and also goes when no break follows or
  // the text ends. Other noncharacters are dropped alone. The last two rows guard surrogate pairs:
  // U+1FFFE is a noncharacter made of two UTF-16 units, which must both go, while the pair of
  // U+1F600 must come through whole.
  struct Case {
    QString raw;
    QString joined;
  } cases[] = {
      {"MS" + QString(mark) + "\r\nDOS", "MSDOS"},
      {"MS" + QString(mark) + "\nDOS", "MSDOS"},
      {"MS" + QString(mark) + "DOS", "MSDOS"},
      {"end" + QString(mark), "end"},
      {"a\r\nb", "a\r\nb"},                                   // an ordinary line break stays
      {"x" + QString(QChar(0xFFFF)) + "y" + QString(QChar(0xFDD0)) + "z", "xyz"},  // no noncharacter
      {QString::fromUtf8("中文") + QString(mark) + "\r\n" + QString::fromUtf8("测试"), QString::fromUtf8("中文测试")},
      {QString::fromUcs4(U"a\U0001FFFEb"), "ab"},
      {QString::fromUcs4(U"a\U0001F600b"), QString::fromUcs4(U"a\U0001F600b")},
  };
  for (const Case& c : cases) EXPECT_EQ(join_text_layer_line_end_breaks(c.raw), c.joined) << c.raw.toStdString();
}

TEST(Pdfium, BadFilesGiveErrorsNotCrashes) {
  const QString dir = make_test_dir("bad");
  const QByteArray good = make_test_pdf({TestPdfPage{}});
  // Cutting the file to its first third loses the end, where a PDF keeps its cross-reference table
  // and trailer.
  const struct {
    const char* name;
    QByteArray bytes;
    PdfOpenErrorKind kind;
  } cases[] = {{"empty.pdf", {}, PdfOpenErrorKind::Format},
               {"garbage.pdf", "this is not a pdf at all", PdfOpenErrorKind::Format},
               {"truncated.pdf", good.left(good.size() / 3), PdfOpenErrorKind::Format}};
  for (const auto& c : cases) {
    QString error;
    // Reset for each file, so that a kind left by the previous one can't pass for this one's.
    PdfOpenErrorKind kind = PdfOpenErrorKind::None;
    const QString path = write_test_file(dir + "/" + c.name, c.bytes);
    auto doc = PdfiumDocument::open(path, &error, &kind);
    if (doc) {
      // PDFium may repair a truncated file; it must then still answer safely.
      EXPECT_GE(doc->page_count(), 0);
      // A repaired file counts as a plain success, so no error kind may be reported beside a
      // usable document.
      EXPECT_EQ(kind, PdfOpenErrorKind::None) << c.name;
      continue;
    }
    EXPECT_TRUE(error.contains("failed to load document")) << c.name << ": " << error.toStdString();
    EXPECT_EQ(kind, c.kind) << c.name << ": " << error.toStdString();
  }
  QString error;
  PdfOpenErrorKind kind = PdfOpenErrorKind::None;
  // A file that can't be read is told apart from one that is read but is no PDF: the text is the
  // same, the kind is File instead of Format.
  EXPECT_FALSE(PdfiumDocument::open(dir + "/missing.pdf", &error, &kind));
  EXPECT_TRUE(error.contains("failed to load document"));
  EXPECT_EQ(kind, PdfOpenErrorKind::File);

  PdfiumApi api{};
  // Two ways for the library to be unusable: a file that exists but is no shared object, and a
  // path with nothing there. Both must return false and leave the test process running.
  EXPECT_FALSE(load_pdfium_library(write_test_file(dir + "/libpdfium.so", "junk"), &api, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(load_pdfium_library(dir + "/nowhere.so", &api, &error));
}

TEST(Pdfium, AbsurdSizesAreFailedRendersNotUndefinedBehaviour) {
  // A turn of 270 degrees swaps the sides just as 90 does.
  EXPECT_EQ(pdf_render_full_size(612, 792, 1.0, 0), QSize(612, 792));
  EXPECT_EQ(pdf_render_full_size(612, 792, 1.0, 270), QSize(792, 612));
  // Converting a double beyond int's range to int is undefined in C++, so the size has to be
  // refused before any conversion: 612 times 1e12 is far past it.
  EXPECT_FALSE(pdf_render_full_size(612, 792, 1e12, 0));
  // Each ordered comparison with NaN is false, so a check for "too large" alone would let it
  // through.
  EXPECT_FALSE(pdf_render_full_size(612, 792, std::nan(""), 0));
  EXPECT_FALSE(pdf_render_full_size(0, 792, 1.0, 0));
  // The product overflows to infinity, although each factor is an ordinary finite double.
  EXPECT_FALSE(pdf_render_full_size(1e308, 1e308, 10, 0));

  TestPdfPage huge;
  // At scale 64 each side becomes 14400 x 64 = 921600 pixels. That fits an int, but the area is
  // about 849 thousand million pixels, so checking the sides against int alone would not catch it.
  // The render must come back null with a reason.
  huge.width = 14400;
  huge.height = 14400;
  auto doc = PdfiumDocument::open(write_test_pdf(make_test_dir("huge") + "/huge.pdf", {huge}));
  ASSERT_TRUE(doc);
  PdfRenderOptions opt;
  opt.scale = 64;
  QString error;
  EXPECT_TRUE(render_pdf_page(*doc, 0, opt, &error).isNull());
  EXPECT_FALSE(error.isEmpty());
}

// PDFium itself is not thread-safe, so calls from two threads on one document rely on the wrapper
// to keep them apart. Renders and text reads are mixed so that different entry points meet.
TEST(Pdfium, TwoThreadsRenderTheSameDocument) {
  auto doc = PdfiumDocument::open(text_pdf());
  ASSERT_TRUE(doc);
  std::atomic<int> ok{0};
  auto work = [&] {
    for (int i = 0; i < 20; ++i) {
      PdfRenderOptions opt;
      // The scale runs through 0.5, 0.75 and 1.0 while the page alternates, so six rounds cover
      // each pairing of page and scale.
      opt.scale = 0.5 + (i % 3) * 0.25;
      if (!render_pdf_page(*doc, i % 2, opt).isNull()) ++ok;
      auto page = doc->load_page(i % 2);
      // The result is dropped: the call is here to run beside the other thread's render. Only the
      // renders are counted, 20 from each thread, which makes the 40 below.
      if (page && page->text_page()) page->text_page()->text();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 40);
}

// PDFium carries its own FreeType; bound to the system one that Qt loaded it draws other glyphs
// (and recognition of its pages reads other text). Every FreeType slot PDFium's relocations
// filled must point into PDFium itself, in every build.
TEST(Pdfium, ItsFreeTypeCallsReachItsOwnFreeType) {
  // Loads the library first; the lookup below finds only what is already in the process.
  ASSERT_TRUE(pdfium_api());
  // RTLD_NOLOAD gives a handle to the copy already loaded, or null, so the test inspects the
  // library the wrapper uses and does not bring in a second one. The handle still adds a
  // reference, which the dlclose at the end gives back.
  void* handle = ::dlopen(QFile::encodeName(pdfium_library_path()).constData(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(handle);
  link_map* map = nullptr;
  ASSERT_EQ(::dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
  // Depending on the loader, the pointers in the dynamic section are already absolute or still
  // offsets from the load base. A value below the base can't be an address inside the library, so
  // it is taken as an offset.
  const auto addr = [&](ElfW(Addr) p) { return p < map->l_addr ? p + map->l_addr : p; };
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  // Collects what is needed to walk the relocations: the symbol and string tables, and two
  // relocation tables with their sizes in bytes. DT_RELA is the general table and DT_JMPREL the
  // one for calls through the PLT; an imported function may appear in either. DT_NULL ends the
  // list.
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_SYMTAB) symtab = reinterpret_cast<const ElfW(Sym)*>(addr(d->d_un.d_ptr));
    if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char*>(addr(d->d_un.d_ptr));
    if (d->d_tag == DT_RELA) tables[0] = reinterpret_cast<const ElfW(Rela)*>(addr(d->d_un.d_ptr));
    if (d->d_tag == DT_RELASZ) sizes[0] = d->d_un.d_val;
    if (d->d_tag == DT_JMPREL) tables[1] = reinterpret_cast<const ElfW(Rela)*>(addr(d->d_un.d_ptr));
    if (d->d_tag == DT_PLTRELSZ) sizes[1] = d->d_un.d_val;
  }
  ASSERT_TRUE(symtab && strtab);
  int filled = 0;
  for (int t = 0; t < 2; ++t) {
    // A table that is absent keeps its null pointer and is passed over. The sizes are in bytes,
    // hence the division by the size of one entry.
    for (size_t i = 0; tables[t] && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto type = ELF64_R_TYPE(r.r_info);
      // These two x86-64 types fill a slot with a symbol's address; the others say nothing about
      // where a named function was bound.
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
      const char* name = strtab + symtab[ELF64_R_SYM(r.r_info)].st_name;
      if (std::strncmp(name, "FT_", 3) != 0) continue;
      // r_offset counts from the load base. What stands in the slot is the address the loader
      // chose, and so the function a call really reaches.
      const void* target = *reinterpret_cast<void* const*>(map->l_addr + r.r_offset);
      Dl_info info{};
      ASSERT_TRUE(::dladdr(target, &info)) << name;
      // dladdr names the object that contains the address. If the system FreeType had won, its
      // file name would stand here instead of PDFium's.
      EXPECT_STREQ(info.dli_fname, map->l_name) << name << " is bound into " << info.dli_fname;
      ++filled;
    }
  }
  // Without this the test would pass when the walk matched no slot at all, for example because the
  // names had changed.
  EXPECT_GT(filled, 10) << "PDFium's FreeType slots were not found";
  ::dlclose(handle);
}

TEST(DocumentTypes, ExtensionTable) {
  // The length and both ends of the list are pinned, so adding or reordering an extension has to
  // be matched here.
  EXPECT_EQ(SUPPORTED_DOCUMENT_EXTENSIONS.size(), 18);
  EXPECT_EQ(SUPPORTED_DOCUMENT_EXTENSIONS.first(), ".pdf");
  EXPECT_EQ(SUPPORTED_DOCUMENT_EXTENSIONS.at(1), ".epub");
  EXPECT_EQ(SUPPORTED_DOCUMENT_EXTENSIONS.last(), ".markdown");
  // The last suffix decides, in either case of letters: "a.pdf.bak" is judged by ".bak". A bare
  // "pdf" has no dot and so no extension, and an empty path is simply unsupported.
  const struct {
    const char* path;
    bool supported;
  } cases[] = {{"A.PDF", true},          {"notes.Markdown", true}, {"/x/book.epub", true}, {"scan.TIFF", true},
               {"a.pdf.bak", false},     {"scan.heic", false},     {"", false},            {"pdf", false},
               {"comic.cbz", true},      {"page.webp", true}};
  for (const auto& c : cases) EXPECT_EQ(is_supported_document(c.path), c.supported) << c.path;
}

TEST(PDFDocumentTest, FieldsLoadAndPageCount) {
  const QString path = text_pdf();
  PDFDocument doc(path);
  EXPECT_EQ(doc.filepath, QFileInfo(path).absoluteFilePath());
  EXPECT_EQ(doc.display_name, doc.filepath);
  EXPECT_EQ(doc.filename, "text.pdf");
  EXPECT_EQ(doc.source_format, "pdf");
  EXPECT_EQ(doc.loaded_path, doc.filepath);
  // The count is 0 until load_pdf has succeeded, and goes back to 0 on close, so 0 also means "not
  // loaded".
  EXPECT_EQ(doc.get_page_count(), 0);
  ASSERT_TRUE(doc.load_pdf());
  EXPECT_EQ(doc.get_page_count(), 2);
  doc.close();
  EXPECT_EQ(doc.get_page_count(), 0);
  // A second close must be harmless; the destructor closes too, so a document closed by hand is
  // always closed twice.
  doc.close();

  PDFDocument bad(write_test_file(make_test_dir("badload") + "/x.pdf", "nope"));
  EXPECT_FALSE(bad.load_pdf());
  EXPECT_EQ(bad.get_page_count(), 0);

  // The shown name wins over the real path: filename comes from the third argument and not from
  // c.epub.
  PDFDocument named("/a/b/c.epub", "epub", "/shown/Book Name.epub");
  EXPECT_EQ(named.filename, "Book Name.epub");
  // An empty loaded path falls back to the document's own file.
  named.set_loaded_path("");
  EXPECT_EQ(named.loaded_path, "/a/b/c.epub");
  named.set_loaded_path("/tmp/x.pdf");
  // Setting a path alone does not make the file temporary. That takes an explicit
  // LoadedCopy::Temporary, so a caller who forgets it leaves a file behind rather than losing one.
  EXPECT_FALSE(named.temp_loaded_path.has_value());
}

TEST(PDFDocumentTest, CloseKeepsKeptCopiesAndDeletesTemporaryOnes) {
  const QString dir = make_test_dir("loaded_copies");
  const QByteArray pdf = make_test_pdf({TestPdfPage{}});
  const struct {
    const char* name;
    LoadedCopy copy;
    bool stays;
  } cases[] = {
      {"kept.pdf", LoadedCopy::Kept, true},
      {"temporary.pdf", LoadedCopy::Temporary, false},
      {"source.pdf", LoadedCopy::Source, true},
  };
  for (const auto& c : cases) {
    const QString path = write_test_file(dir + "/" + c.name, pdf);
    {
      // The document stands for an .epub, while the PDF that is loaded is the copy set next; the
      // two paths are kept apart.
      PDFDocument doc("/src/book.epub", "epub");
      doc.set_loaded_path(path, c.copy, "kept note");
      EXPECT_EQ(doc.loaded_copy(), c.copy) << c.name;
      ASSERT_TRUE(doc.load_pdf());
      doc.close();
      // The second close, and the destructor after it, must find nothing left to delete.
      doc.close();
      EXPECT_FALSE(doc.temp_loaded_path.has_value()) << c.name;
    }
    // Checked outside the scope, so that both closes and the destructor have had their chance to
    // remove the file.
    EXPECT_EQ(QFileInfo::exists(path), c.stays) << c.name;
  }
  // The destructor closes too; the file the user opened is never deleted.
  const QString own = text_pdf();
  { PDFDocument doc(own); ASSERT_TRUE(doc.load_pdf()); }
  EXPECT_TRUE(QFileInfo::exists(own));
  const QString copy = write_test_file(dir + "/by_destructor.pdf", pdf);
  {
    // No close here: the destructor alone has to delete the temporary copy.
    PDFDocument doc("/src/pic.png", "image");
    doc.set_loaded_path(copy, LoadedCopy::Temporary);
    ASSERT_TRUE(doc.load_pdf());
  }
  EXPECT_FALSE(QFileInfo::exists(copy));
}

TEST(OpenPdfiumDocumentSafe, RetryRule) {
  std::vector<double> pauses;
  // Notes the pauses instead of sleeping, so the schedule can be checked and the test takes no
  // time.
  auto sleeper = [&](double s) { pauses.push_back(s); };

  // An empty path is refused before the first attempt, hence 0 tries and a kind of its own.
  auto r = open_pdfium_document_safe("", 4, 0.2, sleeper);
  EXPECT_FALSE(r.doc);
  EXPECT_EQ(r.tries, 0);
  EXPECT_EQ(r.error, QString::fromUtf8("PDF路径无效"));
  EXPECT_EQ(r.kind, PdfOpenErrorKind::InvalidPath);

  const QString garbage = write_test_file(make_test_dir("retry") + "/g.pdf", "garbage");
  r = open_pdfium_document_safe(garbage, 4, 0.2, sleeper);
  EXPECT_FALSE(r.doc);
  EXPECT_EQ(r.tries, 4);
  // Four tries have three pauses between them and none after the last. The pause grows by the base
  // each time: 0.2, 0.4, 0.6.
  ASSERT_EQ(pauses.size(), 3u);
  EXPECT_DOUBLE_EQ(pauses[0], 0.2);
  EXPECT_DOUBLE_EQ(pauses[1], 0.4);
  // Compared with a tolerance because 3 x 0.2 in binary floating point is not exactly 0.6.
  EXPECT_NEAR(pauses[2], 0.6, 1e-12);
  EXPECT_TRUE(r.error.contains("failed to load document"));
  EXPECT_EQ(r.kind, PdfOpenErrorKind::Format);

  pauses.clear();
  // A try count of 0 still makes one attempt, and with no second one there is no pause.
  r = open_pdfium_document_safe(garbage, 0, 0.2, sleeper);
  EXPECT_EQ(r.tries, 1);
  EXPECT_TRUE(pauses.empty());

  // A failure outside PDFium stops at once.
  int calls = 0;
  // Stands in for the real opener, to give a failure that a file on disk can't easily produce.
  // Four tries are allowed, yet one call must be all.
  auto failing = [&](const QString&, QString* e, PdfOpenErrorKind* kind) {
    ++calls;
    *e = "invalid argument";
    *kind = PdfOpenErrorKind::System;
    return std::shared_ptr<PdfiumDocument>();
  };
  r = open_pdfium_document_safe(garbage, 4, 0.2, sleeper, failing);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error, "invalid argument");
  EXPECT_EQ(r.kind, PdfOpenErrorKind::System);

  r = open_pdfium_document_safe(text_pdf(), 4, 0.2, sleeper);
  ASSERT_TRUE(r.doc);
  EXPECT_EQ(r.doc->page_count(), 2);
  EXPECT_EQ(r.tries, 1);
  EXPECT_EQ(r.kind, PdfOpenErrorKind::None);
}

TEST(OpenPdfiumDocumentSafe, RetriesEveryPdfiumLoadErrorAndNoOtherFailure) {
  // PDFium's load error codes, as FPDF_GetLastError gives them.
  const struct {
    unsigned long code;
    PdfOpenErrorKind kind;
  } codes[] = {
      {OLVEN_FPDF_ERR_UNKNOWN, PdfOpenErrorKind::Unknown},   {OLVEN_FPDF_ERR_FILE, PdfOpenErrorKind::File},
      {OLVEN_FPDF_ERR_FORMAT, PdfOpenErrorKind::Format},     {OLVEN_FPDF_ERR_PASSWORD, PdfOpenErrorKind::Password},
      {OLVEN_FPDF_ERR_SECURITY, PdfOpenErrorKind::Security}, {OLVEN_FPDF_ERR_PAGE, PdfOpenErrorKind::Page},
      {OLVEN_FPDF_ERR_SUCCESS, PdfOpenErrorKind::Unknown},   // no document, yet no error: still a failure
      {7, PdfOpenErrorKind::Unknown},                        // codes of later PDFium versions
  };
  // The mapping is checked apart from the retrying. Success maps to Unknown because the code is
  // asked for only when no document came back, and codes not in the table map there too.
  for (const auto& c : codes) EXPECT_EQ(pdf_open_error_kind_for(c.code), c.kind) << c.code;

  // Kinds that come from PDFium, and a failure that names no kind, use all four tries. A missing
  // library, a system failure or a bad path won't improve by waiting and ends after one.
  const struct {
    const char* name;
    PdfOpenErrorKind kind;
    int tries;
  } cases[] = {
      {"file", PdfOpenErrorKind::File, 4},
      {"format", PdfOpenErrorKind::Format, 4},
      {"password", PdfOpenErrorKind::Password, 4},
      {"security", PdfOpenErrorKind::Security, 4},
      {"page", PdfOpenErrorKind::Page, 4},
      {"unknown", PdfOpenErrorKind::Unknown, 4},
      {"no kind named", PdfOpenErrorKind::None, 4},
      {"library missing", PdfOpenErrorKind::LibraryMissing, 1},
      {"outside PDFium", PdfOpenErrorKind::System, 1},
      {"bad path", PdfOpenErrorKind::InvalidPath, 1},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // Numbers its error texts, so the check on the result can tell the last failure from the
    // first.
    auto opener = [&](const QString&, QString* e, PdfOpenErrorKind* kind) {
      ++calls;
      *e = QStringLiteral("try %1").arg(calls);
      *kind = c.kind;
      return std::shared_ptr<PdfiumDocument>();
    };
    const PdfiumOpenResult r = open_pdfium_document_safe("/x.pdf", 4, 0.0, [](double) {}, opener);
    EXPECT_FALSE(r.doc) << c.name;
    EXPECT_EQ(r.tries, c.tries) << c.name;
    EXPECT_EQ(calls, c.tries) << c.name;
    EXPECT_EQ(r.error, QStringLiteral("try %1").arg(c.tries)) << c.name;  // the last failure
    // A failure without a kind is reported as Unknown; None is what a successful open carries.
    EXPECT_EQ(r.kind, c.kind == PdfOpenErrorKind::None ? PdfOpenErrorKind::Unknown : c.kind) << c.name;
  }
}
