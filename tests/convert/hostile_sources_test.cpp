// Damaged and hostile sources: the conversion child and its limits, the checks before MuPDF,
// layouts that end, stand-in pages, PDF repair and Markdown images kept in their folder.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>

#include <limits>
#include <thread>

#include <sys/resource.h>

#include "convert/conversion_child.h"
#include "convert/conversion_precheck.h"
#include "convert/convert_mupdf.h"
#include "convert/convert_text.h"
#include "convert/epub_unpack.h"
#include "convert/zip_repair.h"
#include "convert/markdown_story.h"
#include "convert/mupdf_context.h"
#include "core/page_renderer.h"
#include "core/pdfium.h"
#include "core/temp_dir.h"
#include "platform/capabilities.h"
#include "support/address_space_probe.h"
#include "support/convert_fixtures.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"

namespace {

QByteArray image_bytes(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return out;
}

QByteArray nested(const char* open, const char* close, int depth, const QByteArray& inner = "x") {
  return QByteArray(open).repeated(depth) + inner + QByteArray(close).repeated(depth);
}

// An SVG of `levels` levels, each drawing the one below `fan` times through <use>.
QByteArray svg_of_uses(int levels, int fan) {
  QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                   "width=\"100\" height=\"100\"><defs><rect id=\"l0\" width=\"1\" height=\"1\"/>";
  for (int l = 1; l <= levels; ++l) {
    svg += "<g id=\"l" + QByteArray::number(l) + "\">";
    for (int i = 0; i < fan; ++i) svg += "<use xlink:href=\"#l" + QByteArray::number(l - 1) + "\"/>";
    svg += "</g>";
  }
  return svg + "</defs><use href=\"#l" + QByteArray::number(levels) + "\"/></svg>";
}

// A stand-in for the helper program, written as a shell script.
class FakeChild {
 public:
  explicit FakeChild(const QByteArray& script) {
    path_ = write_test_file(make_test_dir("fake_child") + "/child.sh", "#!/bin/sh\n" + script + "\n");
    QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("OLVEN_CONVERT_CHILD", QFile::encodeName(path_));
  }
  ~FakeChild() { qunsetenv("OLVEN_CONVERT_CHILD"); }

 private:
  QString path_;
};

class CancelAfter : public RecordingProgress {
 public:
  explicit CancelAfter(int ms) : ms_(ms) { timer_.start(); }
  bool is_cancelled() const override { return timer_.elapsed() >= ms_; }

 private:
  int ms_;
  QElapsedTimer timer_;
};

int pdf_pages(const QString& path) {
  auto doc = PdfiumDocument::open(path);
  return doc ? doc->page_count() : -1;
}

}  // namespace

TEST(ConversionChild, LimitsGrowWithTheSourceAndStopAtTheCeiling) {
  struct Case {
    qint64 bytes;
    qint64 wall_ms;
  };
  const std::vector<Case> cases = {
      {-5, 60000},                    // nothing to read: the base alone
      {0, 60000},
      {1, 80000},                     // a started MiB counts whole
      {1 << 20, 80000},
      {(5 << 20) + 1, 60000 + 6 * 20000},
      {qint64(1) << 40, CONVERSION_CHILD_MAX_WALL_MS},  // never above the ceiling
  };
  for (const Case& c : cases) {
    const ConversionChildLimits l = conversion_child_limits(c.bytes);
    EXPECT_EQ(l.wall_ms, c.wall_ms * CONVERSION_CHILD_TIME_FACTOR) << c.bytes;
    EXPECT_EQ(l.cpu_seconds, c.wall_ms * CONVERSION_CHILD_TIME_FACTOR / 1000 + 1) << c.bytes;
    EXPECT_EQ(l.address_space_bytes, CONVERSION_CHILD_ADDRESS_SPACE_BYTES);
  }
}

// A sanitizer maps terabytes of shadow memory before main: an address-space bound of a few GiB
// there failed every allocation, so such a build bounds what is mapped after the start.
TEST(ConversionChild, MemoryIsBoundByTheAddressSpaceOrInASanitizerBuildByDataMappedAfterTheStart) {
  constexpr qint64 GiB = qint64(1) << 30;
  constexpr qint64 shadow = qint64(14336) * GiB;
  struct Case {
    const char* what;
    qint64 budget;
    bool sanitizer;
    qint64 mapped;
    int resource;
    qint64 soft;
    qint64 hard;
  };
  const std::vector<Case> cases = {
      {"plain", 3 * GiB, false, 0, RLIMIT_AS, 3 * GiB, 3 * GiB},
      {"plain ignores what is mapped", 300 << 20, false, shadow, RLIMIT_AS, 300 << 20, 300 << 20},
      {"plain, no budget", -1, false, 0, RLIMIT_AS, 0, 0},
      {"sanitizer", 3 * GiB, true, shadow, RLIMIT_DATA, shadow + 3 * GiB, -1},
      {"sanitizer, small budget", 300 << 20, true, shadow, RLIMIT_DATA, shadow + (300 << 20), -1},
      {"sanitizer, mapped unknown", 3 * GiB, true, 0, RLIMIT_DATA, 3 * GiB, -1},
      {"sanitizer, past the largest value", std::numeric_limits<qint64>::max() - GiB, true, shadow, RLIMIT_DATA, -1, -1},
  };
  for (const Case& c : cases) {
    const ConversionChildMemoryLimit l = conversion_child_memory_limit(c.budget, c.sanitizer, c.mapped);
    EXPECT_EQ(l.resource, c.resource) << c.what;
    EXPECT_EQ(l.soft_bytes, c.soft) << c.what;
    EXPECT_EQ(l.hard_bytes, c.hard) << c.what;
  }
}

TEST(ConversionChild, ConvertsInTheHelperAndPassesItsProgressOn) {
  EPUB_SUPPORT = true;
  const QString epub = write_test_epub(make_test_dir("child_epub") + "/book.epub", {"<p>one</p>", "<p>two</p>"});
  ConversionRequest request;
  request.kind = ConversionJobKind::Epub;
  request.source_path = epub;
  RecordingProgress progress;
  const ConversionResult r = run_conversion_in_child(request, &progress);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_TRUE(r.pdf_path.startsWith(olven_temp_dir() + "/olven_epub_cache/"));
  EXPECT_EQ(pdf_pages(r.pdf_path), 2);
  EXPECT_TRUE(progress.calls.contains("label:正在打开EPUB文件...")) << progress.calls.join(" | ").toStdString();
  EXPECT_EQ(progress.calls.last(), "label:转换完成！");
}

// The helper sets its heap up by the book's size before converting (large pages, one arena):
// a book big enough for that comes out of it byte for byte as converted in this process.
TEST(ConversionChild, ABookConvertsInTheHelperExactlyAsInProcess) {
  EPUB_SUPPORT = true;
  const QString dir = make_test_dir("child_epub_same");
  QStringList chapters;
  const QString paragraph = QString::fromUtf8("<p>The reader turns one more page (阅读器翻到下一页) of chapter %1.</p>");
  for (int i = 0; i < 300; ++i) chapters << paragraph.arg(i).repeated(12);
  const QString epub = write_test_epub(dir + "/book.epub", chapters);
  ConversionRequest request;
  request.kind = ConversionJobKind::Epub;
  request.source_path = epub;
  const ConversionResult child = run_conversion_in_child(request);
  ASSERT_TRUE(child.ok) << child.error.toStdString();
  const ConversionResult here = _convert_epub_file(epub, dir + "/here.pdf");
  ASSERT_TRUE(here.ok) << here.error.toStdString();
  EXPECT_GE(pdf_pages(child.pdf_path), 300);
  EXPECT_EQ(pdf_pages(child.pdf_path), pdf_pages(here.pdf_path));
  QFile a(child.pdf_path), b(here.pdf_path);
  ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
  EXPECT_TRUE(a.readAll() == b.readAll());
}

// A conversion starts a fresh helper: what it maps at start is paid by every conversion, and
// the reader's OCR, speech and audio engines are most of what the reader itself maps.
TEST(ConversionChild, TheHelperMapsNoneOfTheReadersEngines) {
  QProcess ldd;
  ldd.start(QStringLiteral("ldd"), {conversion_child_program()});
  ASSERT_TRUE(ldd.waitForFinished(30000));
  const QString libs = QString::fromLocal8Bit(ldd.readAllStandardOutput());
  ASSERT_TRUE(libs.contains(QLatin1String("libQt5Core"))) << libs.toStdString();
  for (const char* engine : {"libtesseract", "liblept", "libespeak-ng", "libmp3lame", "libmpg123", "libSDL2",
                             "libQt5Multimedia", "libQt5Widgets", "libgstreamer"})
    EXPECT_FALSE(libs.contains(QLatin1String(engine))) << engine;
}

// The helper's MuPDF runs without locks: a second thread must stop it, not corrupt its caches.
TEST(ConversionChildDeathTest, MupdfFromASecondThreadStopsAOneThreadProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        mupdf_use_from_one_thread();
        MupdfThreadContext first;
        std::thread([] { MupdfThreadContext second; }).join();
      },
      "second thread");
}

namespace {

double children_cpu_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

QByteArray repeated_to(const QByteArray& unit, int bytes) {
  QByteArray out;
  while (out.size() < bytes) out += unit;
  return out.left(bytes);
}

}  // namespace

TEST(ConversionChild, FourMegabyteTextsOfEveryShapeConvertInBoundedTime) {
  // Before, a UTF-8 text cut inside its last character was read as UTF-16 and its layout ran
  // for minutes in the helper.
  EPUB_SUPPORT = true;
  const QString dir = make_test_dir("child_long_texts");
  const int size = 4 << 20;
  const QByteArray manual =
      QString::fromUtf8("第 3 节 安装：运行 ./configure 然后 make install，完成后重启服务。The service starts again.\n").toUtf8();
  QByteArray rare;
  for (uint cp = 0x20000; rare.size() < size; ++cp) {
    rare += QString::fromUcs4(&cp, 1).toUtf8();
    if (cp % 40 == 0) rare += '\n';
  }
  // Cut after the first two bytes of a three-byte character, at an even size as UTF-16 wants.
  QByteArray cut = repeated_to(manual, size);
  for (int lead = cut.size() - 1; lead > 0; --lead)
    if ((uchar(cut[lead]) & 0xF0) == 0xE0 && (lead + 2) % 2 == 0) {
      cut.truncate(lead + 2);
      break;
    }
  struct Case {
    const char* what;
    QByteArray bytes;
  };
  const std::vector<Case> cases = {
      {"utf-8 cut in its last character", cut},
      {"one long line", repeated_to(QString::fromUtf8("一行很长的文字 and words; ").toUtf8(), size)},
      {"rare cjk characters", rare},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConversionRequest request;
    request.kind = ConversionJobKind::Mupdf;
    request.source_path = write_test_file(dir + QStringLiteral("/t%1.txt").arg(n++), c.bytes);
    const double cpu0 = children_cpu_seconds();
    const ConversionResult r = run_conversion_in_child(request);
    const double cpu = children_cpu_seconds() - cpu0;
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    // A few seconds on a quiet machine; a layout that is not linear takes minutes.
    EXPECT_LT(cpu, 40.0 * SANITIZER_SLOWDOWN);
    EXPECT_GT(pdf_pages(r.pdf_path), 100);
  }
}

TEST(ConversionChild, ARefusalSaysItsCauseInChineseWithTheLibrarysTextAsDetail) {
  // Before, a broken EPUB said only "cannot recognize zip archive".
  EPUB_SUPPORT = true;
  ConversionRequest request;
  request.kind = ConversionJobKind::Epub;
  request.source_path = write_test_file(make_test_dir("child_broken_epub") + "/broken.epub", "not a zip at all");
  const ConversionResult r = run_conversion_in_child(request);
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.startsWith(QString::fromUtf8("文件已损坏或不是可识别的格式"))) << r.error.toStdString();
  EXPECT_TRUE(r.error.contains("zip")) << r.error.toStdString();
  struct Case {
    ConversionErrorKind kind;
    const char* detail;
    const char* text;
  };
  const std::vector<Case> cases = {
      {ConversionErrorKind::OpenFailed, "cannot recognize zip archive", "文件已损坏或不是可识别的格式，无法打开（cannot recognize zip archive）"},
      {ConversionErrorKind::LayoutFailed, "", "文档内容已损坏，无法转换"},
      {ConversionErrorKind::Refused, "文件中的 a.svg 嵌套过深", "文件中的 a.svg 嵌套过深"},
      {ConversionErrorKind::WriteFailed, " No space left on device ", "无法写入转换结果（No space left on device）"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(conversion_error_text_for_people(c.kind, QString::fromUtf8(c.detail)), QString::fromUtf8(c.text));
}

TEST(ConversionChild, CrashHangAndCancelOfTheChildAreFailedConversions) {
  const QString source = write_test_file(make_test_dir("child_fail") + "/a.cbz", "x");
  ConversionRequest request;
  request.source_path = source;
  struct Case {
    const char* name;
    QByteArray script;
    int cancel_after_ms;  // -1: never
    ConversionErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"crash", "kill -SEGV $$", -1, ConversionErrorKind::ChildCrashed},
      {"no result", "echo half a line; exit 0", -1, ConversionErrorKind::ChildCrashed},
      {"hang", "exec sleep 60", -1, ConversionErrorKind::ChildTimedOut},
      {"cancel", "exec sleep 60", 200, ConversionErrorKind::Cancelled},
  };
  for (const Case& c : cases) {
    FakeChild child(c.script);
    ConversionChildLimits limits = conversion_child_limits(1);
    limits.wall_ms = 1000;
    CancelAfter progress(c.cancel_after_ms < 0 ? 1 << 30 : c.cancel_after_ms);
    QElapsedTimer t;
    t.start();
    const ConversionResult r = run_conversion_in_child(request, &progress, limits);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << conversion_error_kind_name(r.kind);
    EXPECT_LT(t.elapsed(), 30000) << c.name;  // ended long before the script's 60 s
    if (c.kind != ConversionErrorKind::Cancelled)
      EXPECT_EQ(r.error, conversion_child_failure_message()) << c.name;
  }
}

TEST(ConversionChild, StartingTheHelperCopiesNoneOfTheReadersMemory) {
  // A fork of the reader holds its address space while it copies the page tables, and every
  // thread that takes a page fault meanwhile (the GUI's) waits.
  const QString source = write_test_file(make_test_dir("child_no_copy") + "/a.cbz", "x");
  ConversionRequest request;
  request.source_path = source;
  FakeChild child("exit 0");
  const long faults = page_faults_after([&] {
    const ConversionResult r = run_conversion_in_child(request);
    EXPECT_EQ(r.kind, ConversionErrorKind::ChildCrashed);  // no result line
  });
  EXPECT_LT(faults, ADDRESS_SPACE_COPY_FAULTS);
}

TEST(ConversionChild, AConversionPastItsAddressSpaceFailsWithTheChildMessage) {
  EPUB_SUPPORT = true;
  // 8000 x 8000 pixels pass the header check, but not 300 MB of address space. With alpha, so
  // that the picture is decoded (an opaque PNG goes into the PDF as its own rows).
  const QImage big(8000, 8000, QImage::Format_ARGB32);
  QImage page = big;
  page.fill(Qt::white);
  const QString cbz = write_test_zip(make_test_dir("child_as") + "/big.cbz", {{"p1.png", image_bytes(page, "PNG")}});
  ConversionRequest request;
  request.source_path = cbz;
  ConversionChildLimits limits = conversion_child_limits(QFileInfo(cbz).size());
  limits.address_space_bytes = 300LL * 1024 * 1024;
  const ConversionResult r = run_conversion_in_child(request, nullptr, limits);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, conversion_child_failure_message()) << r.error.toStdString();
}

TEST(Precheck, NestingIsCountedLeniently) {
  struct Case {
    QByteArray markup;
    int depth;
  };
  const std::vector<Case> cases = {
      {"<a><b></b><c></c></a>", 2},
      {"<br><img src=x><hr/>", 0},                        // void and self-closed elements
      {"<p>a<p>b<p>c", 1},                                // a p closes the p before it
      {"<ul><li>a<li>b</ul>", 2},
      {"<!-- <div><div> --><div></div>", 1},              // comments
      {"<![CDATA[<a><b>]]>", 0},
      {"<a title='<b><c>'></a>", 1},                      // markup inside attribute values
      {"</x></y><a>", 1},                                 // stray closers close nothing
      {"<a><b><c></a><d><e><f><g>", 4},                   // a closer closes up to its opener
      {"<?xml version='1.0'?><!DOCTYPE html><html><body>", 2},
      {nested("<div>", "</div>", 600), 513},              // the scan stops past the limit
  };
  for (const Case& c : cases) EXPECT_EQ(markup_nesting_depth(c.markup), c.depth) << c.markup.left(60).toStdString();
  EXPECT_FALSE(precheck_markup(nested("<div>", "</div>", CONVERSION_MAX_NESTING_DEPTH), "a"));
  EXPECT_TRUE(precheck_markup(nested("<div>", "</div>", CONVERSION_MAX_NESTING_DEPTH + 1), "a"));
}

TEST(Precheck, ImageSizesComeFromTheirHeaders) {
  QImage image(7, 3, QImage::Format_RGB32);
  image.fill(Qt::blue);
  struct Case {
    const char* name;
    QByteArray head;
    qint64 w, h;
  };
  std::vector<Case> cases = {
      {"png", image_bytes(image, "PNG"), 7, 3},
      {"jpeg", image_bytes(image, "JPEG"), 7, 3},
      {"gif", QByteArray("GIF89a\x07\x00\x03\x00\x80\x00\x00", 13), 7, 3},
      {"bmp", image_bytes(image, "BMP"), 7, 3},
      {"png header alone", png_header_bytes(20000, 20000), 20000, 20000},
  };
  const QByteArray webp = image_bytes(image, "WEBP");
  if (!webp.isEmpty()) cases.push_back({"webp", webp, 7, 3});
  for (const Case& c : cases) {
    const auto dims = image_dimensions_from_header(c.head);
    ASSERT_TRUE(dims) << c.name;
    EXPECT_EQ(dims->width, c.w) << c.name;
    EXPECT_EQ(dims->height, c.h) << c.name;
  }
  EXPECT_FALSE(image_dimensions_from_header("not an image"));
  EXPECT_FALSE(image_dimensions_from_header(image_bytes(image, "PNG").left(12)));  // cut header
  EXPECT_FALSE(precheck_image_header(png_header_bytes(10000, 10000), "a"));           // 100 MP
  EXPECT_TRUE(precheck_image_header(png_header_bytes(20000, 20000), "a"));            // 400 MP
  EXPECT_TRUE(precheck_image_header(png_header_bytes(70000, 10), "a"));               // edge
}

TEST(Precheck, SvgUsesAreCountedExpanded) {
  struct Case {
    const char* name;
    QByteArray svg;
    qint64 count;
  };
  const std::vector<Case> cases = {
      {"no uses", "<svg><g><rect/></g></svg>", 3},
      // svg, defs and the last use; the rect once where it stands; the g with its three uses of
      // the rect where it stands and again for the last use.
      {"one level", svg_of_uses(1, 3), 3 + 1 + 2 * (4 + 3)},
      {"missing target", "<svg><use href=\"#nothing\"/></svg>", 2},
      {"cycle", "<svg><g id=\"a\"><use href=\"#a\"/></g></svg>", CONVERSION_MAX_SVG_EXPANDED_ELEMENTS + 1},
      {"10 levels of 10", svg_of_uses(10, 10), CONVERSION_MAX_SVG_EXPANDED_ELEMENTS + 1},
  };
  for (const Case& c : cases) EXPECT_EQ(svg_expanded_element_count(c.svg), c.count) << c.name;
  EXPECT_LT(svg_expanded_element_count(svg_of_uses(3, 10)), CONVERSION_MAX_SVG_EXPANDED_ELEMENTS);
}

// Before, only a standalone .svg was counted: the same uses inside a book reached MuPDF.
TEST(Precheck, SvgUsesInsideAnEpubAreCountedLikeAStandaloneSvg) {
  const QString dir = make_test_dir("precheck_epub_svg");
  const auto inline_svg = [](const QByteArray& svg) {
    // An XML parser stops at the undeclared entity; the count must go on past it.
    return QString::fromUtf8("<p>before&nbsp;the picture<br></p>" + svg.mid(svg.indexOf("<svg")));
  };
  const auto with_svg_file = [](const QByteArray& svg) {
    ZipEntries e = test_epub_entries({"<p><img src=\"uses.svg\" alt=\"u\"/></p>"});
    e.push_back({"OEBPS/uses.svg", svg});
    return e;
  };
  struct Case {
    const char* name;
    ZipEntries entries;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"svg file of 10 levels of 10 uses", with_svg_file(svg_of_uses(10, 10)), true},
      {"svg file of 3 levels of 10 uses", with_svg_file(svg_of_uses(3, 10)), false},
      {"inline svg of 10 levels of 10 uses", test_epub_entries({inline_svg(svg_of_uses(10, 10))}), true},
      {"inline svg of 3 levels of 10 uses", test_epub_entries({inline_svg(svg_of_uses(3, 10))}), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto refusal =
        precheck_conversion_source(write_test_zip(dir + QStringLiteral("/b%1.epub").arg(i), cases[i].entries));
    EXPECT_EQ(refusal.has_value(), cases[i].refused) << cases[i].name;
    if (refusal) {
      EXPECT_TRUE(refusal->contains("<use>")) << refusal->toStdString();
    }
  }
}

TEST(Precheck, SourcesPastTheLimitsAreRefusedBeforeMuPdf) {
  const QString dir = make_test_dir("precheck_sources");
  ZipEntries bomb = test_epub_entries({"<p>small</p>"});
  const QString inflating = "OEBPS/c0.xhtml";
  struct Case {
    const char* name;
    QString path;
    bool refused;
  };
  ZipEntries deep = test_epub_entries({QString::fromLatin1(nested("<div>", "</div>", 8000))});
  const std::vector<Case> cases = {
      {"epub nested 8000", write_test_zip(dir + "/deep.epub", deep), true},
      {"epub declaring 1 GiB", write_test_zip_declaring(dir + "/bomb.epub", bomb, inflating, 1u << 30), true},
      {"epub that tells the truth", write_test_zip_declaring(dir + "/fine.epub", bomb, "", 0), false},
      {"cbz with a 20000 x 20000 page",
       write_test_zip(dir + "/big.cbz", {{"p1.png", png_header_bytes(20000, 20000)}}), true},
      {"svg nested 100000",
       write_test_file(dir + "/deep.svg", "<svg xmlns='http://www.w3.org/2000/svg'>" + nested("<g>", "</g>", 100000) + "</svg>"),
       true},
      {"fb2 with a 20000 x 20000 image",
       write_test_file(dir + "/big.fb2", "<FictionBook><body><p>x</p></body><binary id='a' content-type='image/png'>" +
                                            png_header_bytes(20000, 20000).toBase64() + "</binary></FictionBook>"),
       true},
      {"svg of 10 levels of 10 uses", write_test_file(dir + "/uses.svg", svg_of_uses(10, 10)), true},
      {"svg of 3 levels of 10 uses", write_test_file(dir + "/few_uses.svg", svg_of_uses(3, 10)), false},
      {"png 20000 x 20000", write_test_file(dir + "/big.png", png_header_bytes(20000, 20000)), true},
      {"png 10 x 10", write_test_file(dir + "/small.png", png_header_bytes(10, 10)), false},
      {"text", write_test_file(dir + "/plain.txt", nested("<div>", "</div>", 1000)), false},
  };
  for (const Case& c : cases) {
    const auto refusal = precheck_conversion_source(c.path);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name << (refusal ? ": " + refusal->toStdString() : "");
  }
}

// Before, every chapter of a book was looked up through all entries of its zip, so a book of
// 6,000 chapters cost the square of that; now a book of many entries is read from a folder.
TEST(EpubUnpack, BooksOfManyEntriesAreReadFromAFolderInsteadOfLookedUpThroughTheirZip) {
  EPUB_SUPPORT = true;
  const QString dir = make_test_dir("epub_unpack");
  QStringList chapters;
  for (int i = 0; i < EPUB_UNPACK_MIN_ENTRIES; ++i) chapters << QStringLiteral("<p>chapter %1 text</p>").arg(i);
  const ZipEntries many = test_epub_entries(chapters);
  const auto with = [&](const ZipEntries& base, const QString& name, const QByteArray& data) {
    ZipEntries e = base;
    e.push_back({name, data});
    return e;
  };
  ZipEntries link_in_other_case = many;
  link_in_other_case[2].second.replace("href=\"c0.xhtml\"", "href=\"C0.xhtml\"");
  struct Case {
    const char* name;
    ZipEntries entries;
    bool unpacked;
  };
  const std::vector<Case> cases = {
      {"many entries", many, true},
      {"few entries", test_epub_entries({"<p>one</p>"}), false},
      {"a name that leaves the folder", with(many, "../outside.txt", "x"), false},
      {"an absolute name", with(many, "/etc/outside.txt", "x"), false},
      {"names that differ only in case", with(many, "OEBPS/C1.xhtml", "<p>x</p>"), false},
      {"a link naming its target in another case", link_in_other_case, false},
      {"a stylesheet naming its font in another case",
       with(with(many, "OEBPS/style.css", "@font-face { font-family: b; src: url('Fonts/Book.ttf'); }"),
            "OEBPS/fonts/book.ttf", "font"),
       false},
      {"a stylesheet naming its font exactly",
       with(with(many, "OEBPS/style.css", "@font-face { font-family: b; src: url(\"fonts/book.ttf\"); }"),
            "OEBPS/fonts/book.ttf", "font"),
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const QString epub = write_test_zip(dir + QStringLiteral("/b%1.epub").arg(i), cases[i].entries);
    const QString parent = make_test_dir(QStringLiteral("epub_unpack_into%1").arg(i));
    auto folder = unpack_epub_for_reading(epub, parent);
    EXPECT_EQ(folder != nullptr, cases[i].unpacked) << cases[i].name;
    EXPECT_FALSE(QFile::exists(parent + "/../outside.txt")) << cases[i].name;
    if (!folder) continue;
    EXPECT_TRUE(QFile::exists(unpacked_epub_container_path(*folder)));
    EXPECT_TRUE(QFile::exists(folder->path() + "/OEBPS/c255.xhtml"));
    const QString path = folder->path();
    folder.reset();
    EXPECT_FALSE(QFileInfo::exists(path)) << "the unpacked book goes with its object";
  }
  // Read unpacked or from the zip, the book converts the same; a link in another case still
  // finds its chapter through the zip.
  for (size_t i : {size_t(0), size_t(5)}) {
    const QString out = dir + QStringLiteral("/b%1.pdf").arg(i);
    const ConversionResult r = _convert_epub_file(dir + QStringLiteral("/b%1.epub").arg(i), out);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    int pages = 0;
    const QString text = pdf_all_text(out, &pages);
    EXPECT_EQ(pages, EPUB_UNPACK_MIN_ENTRIES) << cases[i].name;
    EXPECT_TRUE(text.contains("chapter 0 text")) << cases[i].name;
    EXPECT_TRUE(text.contains("chapter 255 text")) << cases[i].name;
  }
  EXPECT_TRUE(QDir(dir).entryList({".unpack-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
}

TEST(StoryLayout, DeeplyNestedQuotesEndTheLayoutInsteadOfAddingPagesForever) {
  EPUB_SUPPORT = true;
  const QString dir = make_test_dir("story_quotes");
  QElapsedTimer t;
  t.start();
  const MarkdownStoryResult r =
      convert_markdown_to_pdf_with_story(write_test_file(dir + "/q.md", QByteArray(200, '>') + " deep\n"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.kind, ConversionErrorKind::LayoutFailed);
  EXPECT_LT(t.elapsed(), 30000);
  // Nested past the limit: refused before the layout.
  const MarkdownStoryResult deep =
      convert_markdown_to_pdf_with_story(write_test_file(dir + "/d.md", nested("<div>", "</div>", 100000) + "\n"));
  EXPECT_EQ(deep.kind, ConversionErrorKind::Refused) << deep.error.toStdString();
}

// Before, a part that began below the last line that fits was placed into that sliver, and
// the story then drew nothing on the next pages: their text was lost, and three such pages in
// a row failed the layout.
TEST(StoryLayout, PartsThatBeginBelowTheLastLineThatFitsLoseNothing) {
  const QString dir = make_test_dir("story_sliver");
  // Paragraphs of varying length between blank lines, in small parts, so that many parts
  // begin near the foot of a page.
  QString text;
  const QStringList words = {"quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog", "while", "reader"};
  for (int p = 0; p < 400; ++p) {
    for (int w = 0; w < 20 + (p * 37) % 90; ++w) text += words[(p + w) % words.size()] + QLatin1Char(' ');
    text += QStringLiteral("end%1\n\n").arg(p);
  }
  StoryPageLayout layout;
  layout.margin_left = layout.margin_right = layout.margin_top = layout.margin_bottom = 56;
  layout.em = 14;
  const StoryResult r = layout_html_stories_to_pdf(txt_to_story_html_parts(text, 2048), TXT_STORY_CSS, layout,
                                                   QString(), dir + "/parts.pdf");
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  const QString laid_out = pdf_all_text(dir + "/parts.pdf");
  int missing = 0;
  for (int p = 0; p < 400; ++p) missing += laid_out.contains(QStringLiteral("end%1").arg(p)) ? 0 : 1;
  EXPECT_EQ(missing, 0);
}

TEST(StoryLayout, PartsContinueOnThePageWhereThePartBeforeEnded) {
  const QString dir = make_test_dir("story_parts");
  StoryPageLayout layout;
  const StoryResult three = layout_html_stories_to_pdf({"<p>one</p>", "<p>two</p>", "<p>three</p>"}, "", layout,
                                                       QString(), dir + "/three.pdf");
  ASSERT_TRUE(three.ok) << three.error.toStdString();
  EXPECT_EQ(three.pages, 1);
  EXPECT_EQ(pdf_all_text(dir + "/three.pdf").simplified(), "one two three");
  // A long text fills as many pages in parts as in one story.
  QString text;
  for (int i = 0; i < 3000; ++i) text += QStringLiteral("line %1 of a long text file\n").arg(i);
  const StoryResult whole = layout_html_stories_to_pdf(txt_to_story_html_parts(text, 0), TXT_STORY_CSS, layout,
                                                       QString(), dir + "/whole.pdf");
  const StoryResult parts = layout_html_stories_to_pdf(txt_to_story_html_parts(text, TXT_STORY_PART_CHARS), TXT_STORY_CSS,
                                                       layout, QString(), dir + "/parts.pdf");
  ASSERT_TRUE(whole.ok && parts.ok);
  EXPECT_GT(txt_to_story_html_parts(text, TXT_STORY_PART_CHARS).size(), 3u);
  EXPECT_EQ(parts.pages, whole.pages);
}

TEST(DamagedSources, OneBadPageOfACbzBecomesAStandInPage) {
  EPUB_SUPPORT = true;
  QImage page(60, 80, QImage::Format_RGB32);
  page.fill(Qt::green);
  const QByteArray good = image_bytes(page, "PNG");
  const QString cbz = write_test_zip(make_test_dir("bad_page") + "/comic.cbz",
                                     {{"p1.png", good}, {"p2.png", good}, {"p3.png", good.left(good.size() / 2)}, {"p4.png", good}});
  const ConversionResult r = convert_mupdf_format_to_pdf(cbz);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(pdf_pages(r.pdf_path), 4);
  // Nothing good: still a failure.
  const QString broken = write_test_zip(make_test_dir("bad_pages") + "/broken.cbz", {{"p1.png", "not a png"}});
  EXPECT_FALSE(convert_mupdf_format_to_pdf(broken).ok);
}

namespace {

// Flips one byte in the middle of the stored (deflated) data of entry `name` of a zip file.
bool flip_byte_in_entry(const QString& zip_path, const QByteArray& name) {
  QFile f(zip_path);
  if (!f.open(QIODevice::ReadWrite)) return false;
  QByteArray bytes = f.readAll();
  const QByteArray local_header("PK\x03\x04", 4);
  int at = -1;
  for (int h = bytes.indexOf(local_header); h >= 0; h = bytes.indexOf(local_header, h + 4)) {
    const int name_len = uchar(bytes[h + 26]) | (uchar(bytes[h + 27]) << 8);
    const int extra_len = uchar(bytes[h + 28]) | (uchar(bytes[h + 29]) << 8);
    const int size = uchar(bytes[h + 18]) | (uchar(bytes[h + 19]) << 8) | (uchar(bytes[h + 20]) << 16);
    if (bytes.mid(h + 30, name_len) == name) {
      at = h + 30 + name_len + extra_len + size / 2;
      break;
    }
  }
  if (at < 0) return false;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  f.seek(0);
  return f.write(bytes) == bytes.size();
}

QString chapter_text(const QString& word) {
  QString body;
  for (int i = 0; i < 40; ++i) body += QStringLiteral("<p>%1 paragraph %2 of the chapter, long enough to deflate.</p>").arg(word).arg(i);
  return body;
}

}  // namespace

TEST(DamagedSources, OneDamagedChapterOfAnEpubBecomesAStandInPageAndTheBookOpens) {
  // Before, one flipped byte in one chapter's deflated data refused the whole book ("zlib
  // inflate error").
  EPUB_SUPPORT = true;
  const QString dir = make_test_dir("damaged_chapter");
  const QString epub =
      write_test_epub(dir + "/book.epub", {chapter_text("Alpha"), chapter_text("Bravo"), chapter_text("Charlie")});
  ASSERT_TRUE(flip_byte_in_entry(epub, "OEBPS/c1.xhtml"));
  EXPECT_EQ(damaged_zip_entries(epub), QStringList{"OEBPS/c1.xhtml"});
  const ConversionResult r = convert_epub_to_pdf(epub);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  const QString text = pdf_all_text(r.pdf_path);
  EXPECT_TRUE(text.contains("Alpha paragraph 39"));
  EXPECT_TRUE(text.contains("Charlie paragraph 0"));
  EXPECT_FALSE(text.contains("Bravo"));
  EXPECT_TRUE(text.contains(QString::fromUtf8(UNREADABLE_PAGE_TEXT)));
  // The package document holds the book together: without it the book stays refused, and so
  // does a zip whose directory is cut off.
  const QString no_package = write_test_epub(dir + "/no_package.epub", {chapter_text("Delta")});
  ASSERT_TRUE(flip_byte_in_entry(no_package, "OEBPS/content.opf"));
  EXPECT_FALSE(repair_damaged_zip(no_package, dir));
  QFile whole(write_test_epub(dir + "/cut.epub", {chapter_text("Echo")}));
  ASSERT_TRUE(whole.open(QIODevice::ReadWrite));
  ASSERT_TRUE(whole.resize(whole.size() - 60));
  whole.close();
  EXPECT_FALSE(convert_epub_to_pdf(whole.fileName()).ok);
  // Nothing is left of the repaired copies.
  EXPECT_TRUE(QDir(dir).entryList({".unpack-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
}

namespace {

// Page `index` of a PDF drawn at 72 dpi.
QImage render_pdf_page(const QString& pdf, int index) {
  PageRenderRequest request;
  request.handle = PdfiumDocument::open(pdf);
  if (!request.handle) return QImage();
  request.first_page = index;
  request.zoom = 1.0;
  const PageRenderResult page = render_pages(request);
  return page.ok() ? page.image.convertToFormat(QImage::Format_RGB32) : QImage();
}

// The box around the pixels that are neither white nor the page's own colour `fill`.
QRect ink_box(const QImage& img, QRgb fill) {
  QRect box;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y);
      const bool white = qRed(p) > 235 && qGreen(p) > 235 && qBlue(p) > 235;
      const bool near_fill = std::abs(qRed(p) - qRed(fill)) + std::abs(qGreen(p) - qGreen(fill)) + std::abs(qBlue(p) - qBlue(fill)) < 60;
      if (!white && !near_fill) box |= QRect(x, y, 1, 1);
    }
  return box;
}

}  // namespace

TEST(DamagedSources, OneDamagedPageOfACbzOrXpsBecomesALegibleStandInPageAndTheRestOpens) {
  // Before, the stand-in said UNREADABLE_PAGE_TEXT as a smear some 3 px high at the left of
  // the page's middle.
  EPUB_SUPPORT = true;
  const QString dir = make_test_dir("damaged_page");
  QImage picture(600, 800, QImage::Format_RGB32);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb(0, 160 + (x * 7 + y * 3) % 60, 0));
  const QByteArray png = image_bytes(picture, "PNG");
  struct Case {
    const char* what;
    QString path;
    QByteArray damaged_entry;
    QRgb fill;  // what the good pages show
  };
  const Case cases[] = {
      {"cbz", write_test_zip(dir + "/comic.cbz", {{"p1.png", png}, {"p2.png", png}, {"p3.png", png}, {"p4.png", png}}),
       "p3.png", qRgb(0, 190, 0)},
      {"xps", write_test_xps(dir + "/book.xps", {{400, 500}, {400, 500}, {400, 500}, {400, 500}}),
       "Documents/1/Pages/3.fpage", qRgb(255, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(flip_byte_in_entry(c.path, c.damaged_entry));
    const ConversionResult r = convert_mupdf_format_to_pdf(c.path);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    ASSERT_EQ(pdf_pages(r.pdf_path), 4);
    for (int page : {0, 1, 3}) {
      const QImage good = render_pdf_page(r.pdf_path, page);
      ASSERT_FALSE(good.isNull());
      const QRgb middle = good.pixel(good.width() / 2, good.height() / 2);
      EXPECT_GT(qRed(middle) + qGreen(middle), 150) << "page " << page + 1 << " lost its picture";
    }
    // The stand-in: grey text of reading size across the middle of a white page.
    const QImage stand_in = render_pdf_page(r.pdf_path, 2);
    ASSERT_FALSE(stand_in.isNull());
    const QRect ink = ink_box(stand_in, qRgb(255, 255, 255));
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_GE(ink.height(), UNREADABLE_PAGE_TEXT_PT * 0.6) << ink.height();
    EXPECT_GE(ink.width(), UNREADABLE_PAGE_TEXT_PT * 4);
    EXPECT_LE(std::abs(ink.center().x() - stand_in.width() / 2), 6);
    EXPECT_LE(std::abs(ink.center().y() - stand_in.height() / 2), 6);
    // A zip whose central directory is cut off stays refused.
    QFile cut(dir + "/cut." + c.what);
    QFile::remove(cut.fileName());
    ASSERT_TRUE(QFile::copy(c.path, cut.fileName()));
    ASSERT_TRUE(cut.open(QIODevice::ReadWrite));
    ASSERT_TRUE(cut.resize(cut.size() - 60));
    cut.close();
    EXPECT_FALSE(convert_mupdf_format_to_pdf(cut.fileName()).ok);
  }
}

TEST(DamagedSources, PdfWithItsEndCutIsRepairedInsteadOfRefused) {
  EPUB_SUPPORT = true;
  const QByteArray pdf = make_test_pdf({TestPdfPage{}, TestPdfPage{}, TestPdfPage{}});
  const QString cut = write_test_file(make_test_dir("repair") + "/cut.pdf", pdf.left(pdf.size() - 180));
  ASSERT_EQ(pdf_pages(cut), -1) << "PDFium opens the cut file: the fixture shows nothing";
  ASSERT_FALSE(_check_repaired_pdf_cache(cut));
  const ConversionResult r = repair_pdf_into_cache(cut);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(pdf_pages(r.pdf_path), 3);
  EXPECT_EQ(_check_repaired_pdf_cache(cut), r.pdf_path);
  EXPECT_FALSE(repair_pdf_into_cache(write_test_file(make_test_dir("repair_no") + "/x.pdf", "garbage")).ok);
}

TEST(MarkdownImages, SourcesThatLeaveTheDocumentsFolderAreNotRead) {
  const QString root = make_test_dir("md_images");
  const QString folder = root + "/doc";
  QDir().mkpath(folder + "/imgs");
  QDir().mkpath(root + "/secret");
  write_test_file(folder + "/imgs/a.png", png_header_bytes(2, 2));
  write_test_file(root + "/secret/x.png", png_header_bytes(2, 2));
  QFile::link(root + "/secret/x.png", folder + "/imgs/link.png");
  QFile::link(root + "/secret", folder + "/out");
  struct Case {
    QString src;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"imgs/a.png", true},
      {"./imgs/../imgs/a.png", true},        // stays inside
      {"imgs/missing.png", true},            // nothing there to read
      {"imgs%2Fa.png", true},
      {"data:image/png;base64,AAAA", true},  // reads no file
      {"../secret/x.png", false},
      {"..%2Fsecret%2Fx.png", false},
      {"imgs/../../secret/x.png", false},
      {root + "/secret/x.png", false},       // absolute
      {"file://" + root + "/secret/x.png", false},
      {"http://example.com/x.png", false},
      {"imgs/link.png", false},              // a link leading out
      {"out/x.png", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_md_image_source_allowed(c.src, folder), c.allowed) << c.src.toStdString();
  const QByteArray html = "<p><img src=\"../secret/x.png\" alt=\"s &amp; t\" /> <IMG SRC=imgs/a.png alt=ok></p>";
  EXPECT_EQ(_md_story_confine_images(html, folder),
            "<p><span class=\"olven-img-alt\">s &amp; t</span> <IMG SRC=imgs/a.png alt=ok></p>");
}

TEST(ConversionCaches, TheCachesOfOneSourceAreFoundForClearing) {
  EPUB_SUPPORT = true;
  const QString dir = make_test_dir("cache_files");
  const QString epub = write_test_epub(dir + "/book.epub", {"<p>one</p>"});
  const QString other = write_test_epub(dir + "/other.epub", {"<p>other</p>"});
  const ConversionResult a = convert_epub_to_pdf(epub);
  const ConversionResult b = convert_epub_to_pdf(other);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(conversion_cache_files_for_source(epub), QStringList{a.pdf_path});
  // A text file in GB18030: its UTF-8 copy and the layout made from that copy.
  const QString txt = write_test_file(dir + "/gb.txt", QByteArray::fromHex("c4e3bac3cac0bde7"));
  const QString copy = _prepare_txt_for_open(txt);
  ASSERT_NE(copy, QFileInfo(txt).absoluteFilePath());
  const ConversionResult t = convert_mupdf_format_to_pdf(copy);
  ASSERT_TRUE(t.ok) << t.error.toStdString();
  const QStringList found = conversion_cache_files_for_source(txt);
  EXPECT_TRUE(found.contains(copy) && found.contains(t.pdf_path)) << found.join(", ").toStdString();
  EXPECT_EQ(found.size(), 2);
}
