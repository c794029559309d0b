// Cache names and reuse, text decoding, the XPS resolution helpers and bad input.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include <cmath>
#include <limits>

#include <sys/stat.h>
#include <utime.h>

#include "convert/convert_image.h"
#include "convert/convert_mupdf.h"
#include "convert/convert_text.h"
#include "support/convert_fixtures.h"
#include "platform/capabilities.h"
#include "core/temp_dir.h"
#include "support/test_support.h"

namespace {

class ConversionCache : public ::testing::Test {
 protected:
  // Each test starts with empty caches (this process's private temporary folder).
  void SetUp() override {
    EPUB_SUPPORT = true;
    for (const char* name : {EPUB_CACHE_DIR_NAME, MUPDF_CACHE_DIR_NAME, IMAGE_CACHE_DIR_NAME, TEXT_UTF8_CACHE_DIR_NAME})
      QDir(olven_temp_dir() + "/" + name).removeRecursively();
  }
};

void set_mtime(const QString& path, qint64 secs) {
  struct utimbuf t{static_cast<time_t>(secs), static_cast<time_t>(secs)};
  ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &t), 0);
}

QString cache_dir(const char* name) { return olven_temp_dir() + "/" + name; }

}  // namespace

TEST_F(ConversionCache, NamesAreMadeFromTheMd5TheWholeSecondAndTheTag) {
  const QString dir = make_test_dir("cache_names");
  // Larger than one 8 MiB chunk, so the chunked hash must equal the whole one.
  QByteArray big(static_cast<int>(CONVERSION_HASH_CHUNK_BYTES) + 12345, 'x');
  big[5] = 'y';
  big[big.size() - 1] = 'z';
  const QString src = write_test_file(dir + "/Big.XPS", big);
  set_mtime(src, 1700000000);
  EXPECT_EQ(*conversion_file_md5(src), QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex()));
  EXPECT_EQ(*conversion_file_mtime(src), 1700000000);
  EXPECT_FALSE(conversion_file_md5(dir + "/missing"));

  struct TagCase {
    const char* path;
    const char* tag;
  };
  for (const TagCase& c : std::vector<TagCase>{{"/a/b.CBZ", "cbz"},
                                               {"/a/b.xps", "xps_hq300"},
                                               {"/a/Doc.XPS", "xps_hq300"},
                                               {"/a/noext", "bin"},
                                               {"/a.dir/noext", "bin"},
                                               {"/a/t.tar.txt", "txt"}})
    EXPECT_EQ(mupdf_cache_ext_tag(c.path), c.tag) << c.path;

  const QString md5 = QString(32, 'a');
  EXPECT_EQ(epub_cache_name(md5, 17), "epub_" + md5 + "_17_w600h800f18.pdf");
  EXPECT_EQ(mupdf_cache_name("xps_hq300", md5, 17), "mupdf_xps_hq300_" + md5 + "_17.pdf");
  EXPECT_EQ(text_utf8_cache_name(md5, 17), "txt_utf8_" + md5 + "_17.txt");
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}\\.pdf$").match(random_cache_pdf_name()).hasMatch());
  EXPECT_NE(random_cache_pdf_name(), random_cache_pdf_name());
}

TEST_F(ConversionCache, SecondOpenConvertsNothingAndTouchingGivesANewName) {
  const QString dir = make_test_dir("cache_reuse");
  const QString cbz = write_test_cbz(dir + "/c.cbz", {Qt::red, Qt::blue});
  set_mtime(cbz, 1600000000);
  EXPECT_FALSE(_check_mupdf_cache(cbz));
  RecordingProgress first;
  const ConversionResult a = convert_mupdf_format_to_pdf(cbz, &first);
  ASSERT_TRUE(a.ok) << a.error.toStdString();
  EXPECT_EQ(QFileInfo(a.pdf_path).fileName(), mupdf_cache_name("cbz", *conversion_file_md5(cbz), 1600000000));
  EXPECT_EQ(_check_mupdf_cache(cbz), a.pdf_path);
  const QDateTime written = QFileInfo(a.pdf_path).lastModified();

  RecordingProgress second;
  const ConversionResult b = convert_mupdf_format_to_pdf(cbz, &second);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.pdf_path, a.pdf_path);
  EXPECT_TRUE(second.calls.isEmpty());  // answered from the cache
  EXPECT_EQ(QFileInfo(a.pdf_path).lastModified(), written);

  // The same bytes with a new time convert again under a new name; the old file stays.
  set_mtime(cbz, 1600000005);
  EXPECT_FALSE(_check_mupdf_cache(cbz));
  const ConversionResult c = convert_mupdf_format_to_pdf(cbz);
  ASSERT_TRUE(c.ok);
  EXPECT_NE(c.pdf_path, a.pdf_path);
  EXPECT_TRUE(c.pdf_path.endsWith("_1600000005.pdf"));
  EXPECT_TRUE(QFileInfo::exists(a.pdf_path));

  // EPUB the same way.
  const QString epub = write_test_epub(dir + "/b.epub", {"<p>Cached book</p>"});
  const ConversionResult e1 = convert_epub_to_pdf(epub);
  ASSERT_TRUE(e1.ok) << e1.error.toStdString();
  EXPECT_EQ(_check_epub_cache(epub), e1.pdf_path);
  RecordingProgress quiet;
  EXPECT_EQ(convert_epub_to_pdf(epub, &quiet).pdf_path, e1.pdf_path);
  EXPECT_TRUE(quiet.calls.isEmpty());
}

TEST_F(ConversionCache, ZeroByteFileUnderTheNameIsReplaced) {
  const QString dir = make_test_dir("cache_zero");
  const QString epub = write_test_epub(dir + "/z.epub", {"<p>Zero</p>"});
  const QString target = conversion_cache_dir(EPUB_CACHE_DIR_NAME) + "/" +
                         epub_cache_name(*conversion_file_md5(epub), *conversion_file_mtime(epub));
  write_test_file(target, QByteArray());
  EXPECT_FALSE(_check_epub_cache(epub));
  const ConversionResult r = convert_epub_to_pdf(epub);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.pdf_path, target);
  EXPECT_GT(QFileInfo(target).size(), 0);
  EXPECT_TRUE(pdf_all_text(target).contains("Zero"));

  const QString svg = write_test_file(dir + "/z.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>");
  const QString mtarget = conversion_cache_dir(MUPDF_CACHE_DIR_NAME) + "/" +
                          mupdf_cache_name("svg", *conversion_file_md5(svg), *conversion_file_mtime(svg));
  write_test_file(mtarget, QByteArray());
  EXPECT_FALSE(_check_mupdf_cache(svg));
  ASSERT_TRUE(convert_mupdf_format_to_pdf(svg).ok);
  EXPECT_GT(QFileInfo(mtarget).size(), 0);
}

TEST_F(ConversionCache, TextCopyIsMadeOnceAndNamedFromItsBytes) {
  const QString dir = make_test_dir("cache_txt");
  const QByteArray gb = QTextCodec::codecForName("GB18030")->fromUnicode(QString::fromUtf8("中文文本a"));  // odd length
  const QString src = write_test_file(dir + "/g.txt", gb);
  set_mtime(src, 1650000000);
  const QString copy = _prepare_txt_for_open(src);
  EXPECT_EQ(copy, cache_dir(TEXT_UTF8_CACHE_DIR_NAME) + "/" +
                      text_utf8_cache_name(QCryptographicHash::hash(gb, QCryptographicHash::Md5).toHex(), 1650000000));
  QFile f(copy);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(f.readAll()), QString::fromUtf8("中文文本a"));
  f.close();
  const QDateTime written = QFileInfo(copy).lastModified();
  EXPECT_EQ(_prepare_txt_for_open(src), copy);
  EXPECT_EQ(QFileInfo(copy).lastModified(), written);

  const QString utf8 = write_test_file(dir + "/u.txt", QString::fromUtf8("已经是 UTF-8").toUtf8());
  EXPECT_EQ(_prepare_txt_for_open(utf8), utf8);
  // A file that cannot be read is handed on unchanged; converting it then fails cleanly.
  const QString missing = dir + "/missing.txt";
  EXPECT_EQ(_prepare_txt_for_open(missing), missing);
  const QStringList before = folder_entries(conversion_cache_dir(MUPDF_CACHE_DIR_NAME));
  const ConversionResult r = convert_mupdf_format_to_pdf(missing);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_EQ(r.kind, ConversionErrorKind::ReadFailed) << conversion_error_kind_name(r.kind);
  EXPECT_EQ(folder_entries(conversion_cache_dir(MUPDF_CACHE_DIR_NAME)), before);
}

TEST(ConvertText, DecodingTriesTheEncodingsInOrder) {
  QTextCodec* gb = QTextCodec::codecForName("GB18030");
  const QString zh = QString::fromUtf8("中文");
  QByteArray u16le_bom("\xFF\xFE", 2), u16be_bom("\xFE\xFF", 2), u16le;
  for (QChar c : zh) {
    u16le_bom += char(c.unicode() & 0xFF), u16le_bom += char(c.unicode() >> 8);
    u16be_bom += char(c.unicode() >> 8), u16be_bom += char(c.unicode() & 0xFF);
    u16le += char(c.unicode() & 0xFF), u16le += char(c.unicode() >> 8);
  }
  struct Case {
    const char* what;
    QByteArray in;
    QString text;
    const char* encoding;
  };
  const std::vector<Case> cases = {
      {"empty", QByteArray(), QString(), "utf-8-sig"},
      {"ascii", "plain\r\nlines", "plain\r\nlines", "utf-8-sig"},
      {"utf-8 with bom", QByteArray("\xEF\xBB\xBF") + zh.toUtf8(), zh, "utf-8-sig"},
      {"utf-8 without bom", zh.toUtf8(), zh, "utf-8-sig"},
      {"utf-16 le bom", u16le_bom, zh, "utf-16"},
      {"utf-16 be bom", u16be_bom, zh, "utf-16"},
      {"utf-16 le no bom", u16le, zh, "utf-16"},
      {"lone high surrogate le, valid be", QByteArray("\x00\xD8\x41\x00", 4), QString::fromUtf8("\xC3\x98\xE4\x84\x80"),
       "utf-16-be"},
      {"gb18030 odd length", gb->fromUnicode(zh + "a"), zh + "a", "gb18030"},
      {"gb18030 four-byte", gb->fromUnicode(QString::fromUtf8("€中a")), QString::fromUtf8("€中a"), "gb18030"},
      {"utf-8 noncharacter", "a\xEF\xBF\xBF", QString("a") + QChar(0xFFFF), "utf-8-sig"},
      {"encoded surrogate is not utf-8", "\xED\xA0\x80", QString::fromUtf8("頎€"), "gbk"},
      {"cut utf-8 sequence, odd", QByteArray("ab\xE4\xB8", 4) + "c", QString(), nullptr},
      {"0x80 is only GBK's euro sign", QByteArray("\x80\x61\x62", 3), QString::fromUtf8("€ab"), "gbk"},
      {"nothing decodes", QByteArray("\xFF\x61\x62", 3), "ab", "gb18030"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DecodedText d = _decode_txt_content(c.in);
    if (c.encoding) {
      EXPECT_EQ(d.encoding, c.encoding);
      EXPECT_EQ(d.text, c.text) << d.text.toStdString();
    } else {
      EXPECT_NE(d.encoding.left(5), "utf-8");
    }
  }
  EXPECT_EQ(TXT_DECODE_ORDER, QStringList({"utf-8-sig", "utf-8", "utf-16", "utf-16-le", "utf-16-be", "gb18030", "gbk"}));
  // Without the byte-order mark stripped, "utf-8" keeps it as a character.
  EXPECT_EQ(*_decode_txt_strict("\xEF\xBB\xBFx", "utf-8"), QString(QChar(0xFEFF)) + "x");
  EXPECT_FALSE(_decode_txt_strict("abc", "utf-16"));
}

TEST(ConvertText, StoryHtmlKeepsLinesBlankLinesAndEscapesMarkup) {
  struct Case {
    QString in;
    QString out;
  };
  const std::vector<Case> cases = {
      {"", "<p>&#160;</p>\n"},
      {"a\n", "<p>a</p>\n"},
      {"a\r\n\r\nb", "<p>a</p>\n<p>&#160;</p>\n<p>b</p>\n"},
      {"x<y> & \"z\"\r", "<p>x&lt;y&gt; &amp; \"z\"</p>\n"},
      {QString::fromUtf8("\t缩进\x01"), QString::fromUtf8("<p>    缩进</p>\n")},
  };
  for (const Case& c : cases) {
    const QString html = QString::fromUtf8(txt_to_story_html(c.in));
    EXPECT_EQ(html, "<html><body>\n" + c.out + "</body></html>\n") << c.in.toStdString();
  }
}

TEST(ConvertXps, ResolutionAndScaleHelpers) {
  struct DpiCase {
    double ratio;
    double dpi;
  };
  for (const DpiCase& c : std::vector<DpiCase>{{1.0, 300}, {0.5, 300}, {1.25, 375}, {1.5, 400}, {2.0, 400},
                                               {std::nan(""), 300}, {std::numeric_limits<double>::infinity(), 300}})
    EXPECT_DOUBLE_EQ(xps_dpi_for_device_pixel_ratio(c.ratio), c.dpi) << c.ratio;
  EXPECT_DOUBLE_EQ(xps_target_convert_dpi(), 300);  // the offscreen screen has ratio 1

  struct ZoomCase {
    double w, h, dpi, edge, zoom;
  };
  for (const ZoomCase& c : std::vector<ZoomCase>{{612, 792, 300, 16384, 300.0 / 72},
                                                 {612, 792, 72, 16384, 1.0},
                                                 {10000, 500, 300, 16384, 1.6384},
                                                 {500, 10000, 300, 16384, 1.6384},
                                                 {0, 0, 300, 16384, 300.0 / 72},
                                                 {100, 100, 300, 200, 2.0}})
    EXPECT_NEAR(xps_render_zoom(c.w, c.h, c.dpi, c.edge), c.zoom, 1e-9) << c.w << "x" << c.h;
  EXPECT_DOUBLE_EQ(xps_render_zoom(612, 792, 300), 300.0 / 72);
}

TEST_F(ConversionCache, BadInputFailsCleanlyAndLeavesNoFile) {
  const QString dir = make_test_dir("cache_bad");
  QByteArray junk;
  for (int i = 0; i < 3000; ++i) junk += char((i * 7919) % 251);
  write_test_file(dir + "/corrupt.epub", "PK\x03\x04 not really a zip" + junk);
  write_test_zip(dir + "/notbook.epub", {{"readme.txt", "hello"}});
  write_test_zip(dir + "/notcomic.cbz", {{"readme.txt", "hello"}});
  write_test_file(dir + "/empty.epub", QByteArray());
  write_test_file(dir + "/empty.cbz", QByteArray());
  write_test_file(dir + "/empty.xps", QByteArray());
  write_test_file(dir + "/corrupt.xps", junk);
  write_test_file(dir + "/empty.fb2", QByteArray());
  write_test_file(dir + "/broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect");
  write_test_file(dir + "/junk.mobi", junk);
  write_test_file(dir + "/junk.png", junk);
  write_test_file(dir + "/empty.jpg", QByteArray());
  write_test_file(dir + "/junk.webp", junk);

  const QStringList folders = {cache_dir(EPUB_CACHE_DIR_NAME), cache_dir(MUPDF_CACHE_DIR_NAME),
                               cache_dir(IMAGE_CACHE_DIR_NAME)};
  auto snapshot = [&] {
    QStringList all;
    for (const QString& f : folders) all << folder_entries(f);
    return all;
  };
  const QStringList before = snapshot();
  using K = ConversionErrorKind;
  const struct {
    const char* name;
    ConversionErrorKind kind;
  } epubs[] = {{"corrupt.epub", K::OpenFailed}, {"notbook.epub", K::OpenFailed}, {"empty.epub", K::EmptySource}};
  for (const auto& c : epubs) {
    RecordingProgress progress;
    const ConversionResult r = convert_epub_to_pdf(dir + "/" + c.name, &progress);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.error.isEmpty()) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << conversion_error_kind_name(r.kind);
    EXPECT_TRUE(r.pdf_path.isEmpty());
    EXPECT_FALSE(progress.calls.contains("label:转换完成！"));
  }
  const struct {
    const char* name;
    ConversionErrorKind kind;
  } others[] = {{"notcomic.cbz", K::NoPages},  {"empty.cbz", K::EmptySource},   {"empty.xps", K::EmptySource},
                {"corrupt.xps", K::OpenFailed}, {"empty.fb2", K::EmptySource}, {"broken.svg", K::OpenFailed},
                {"junk.mobi", K::OpenFailed}};
  for (const auto& c : others) {
    const ConversionResult r = convert_mupdf_format_to_pdf(dir + "/" + c.name);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.error.isEmpty()) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << conversion_error_kind_name(r.kind);
  }
  const struct {
    const char* name;
    ConversionErrorKind kind;
  } images[] = {{"junk.png", K::LayoutFailed},  // MuPDF decodes an image only when its page is loaded
                {"empty.jpg", K::EmptySource},
                {"junk.webp", K::ReadFailed}};  // Qt decodes WebP before MuPDF sees it
  for (const auto& c : images) {
    const ConversionResult r = convert_image_to_pdf(dir + "/" + c.name);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.error.isEmpty()) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << conversion_error_kind_name(r.kind);
  }
  EXPECT_EQ(convert_mupdf_format_to_pdf(dir + "/notcomic.cbz").error, "转换失败: 文档中没有可转换的页面");
  EXPECT_EQ(convert_mupdf_format_to_pdf(dir + "/empty.fb2").error, "转换失败: 文件为空");
  EXPECT_EQ(snapshot(), before);

  // Text in no known encoding still decodes (undecodable bytes dropped) and converts.
  const QString odd = write_test_file(dir + "/binary.txt", QByteArray("\x80\xFF\x80", 3) + junk.left(1001));
  const ConversionResult t = convert_mupdf_format_to_pdf(_prepare_txt_for_open(odd));
  EXPECT_TRUE(t.ok) << t.error.toStdString();
  const ConversionResult e = convert_mupdf_format_to_pdf(_prepare_txt_for_open(write_test_file(dir + "/e.txt", "")));
  ASSERT_TRUE(e.ok) << e.error.toStdString();
  int pages = 0;
  pdf_all_text(e.pdf_path, &pages);
  EXPECT_EQ(pages, 1);
}
