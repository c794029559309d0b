// Cache names and reuse, text decoding, the XPS resolution helpers and bad input.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTextCodec>

#include <cmath>
#include <ctime>
#include <functional>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "convert/conversion_child.h"
#include "convert/convert_image.h"
#include "convert/convert_mupdf.h"
#include "convert/convert_text.h"
#include "convert/markdown_story.h"
#include "convert/mupdf_context.h"
#include "support/convert_fixtures.h"
#include "platform/capabilities.h"
#include "core/pdf_document.h"
#include "core/temp_dir.h"
#include "support/test_support.h"

namespace {

// Turns source documents into cached PDFs and decoded text copies and checks the names, the
// contents and what stays on disk. A cache name joins a content hash, the source's whole-second
// time and a format tag, so the tests set times themselves and rebuild the expected name from the
// same helpers. Conversions run against real folders under the process's temporary directory; the
// fixture empties four of them before a test, while the plain tests share the folders and must
// tolerate what others left. The Markdown cache is not among the four, so tests that use it clear
// it first. The text tests work on bytes in memory and cover encoding choice, font size and
// splitting.
class ConversionCache : public ::testing::Test {
 protected:
  // Each test starts with empty caches (this process's private temporary folder).
  void SetUp() override {
    // A process-wide switch; setting it here keeps the EPUB tests independent of the order in
    // which tests run.
    EPUB_SUPPORT = true;
    for (const char* name : {EPUB_CACHE_DIR_NAME, MUPDF_CACHE_DIR_NAME, IMAGE_CACHE_DIR_NAME, TEXT_UTF8_CACHE_DIR_NAME})
      QDir(olven_temp_dir() + "/" + name).removeRecursively();
  }
};

// Sets access and modification time to a whole second, the precision a cache name keeps. The
// ASSERT leaves only this helper, so a failure is recorded but the calling test goes on.
void set_mtime(const QString& path, qint64 secs) {
  struct utimbuf t{static_cast<time_t>(secs), static_cast<time_t>(secs)};
  ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &t), 0);
}

// Only joins strings, so the folder may not exist yet; a test that writes old files into it makes
// the folder itself.
QString cache_dir(const char* name) { return olven_temp_dir() + "/" + name; }

}  // namespace

// The source is hashed for real, but the name builders are fed a made-up digest and the second 17.
// The expected strings are written out in full, because a changed pattern would leave the files
// already cached unreachable.
TEST_F(ConversionCache, NamesAreMadeFromTheMd5TheWholeSecondAndTheTag) {
  const QString dir = make_test_dir("cache_names");
  // Larger than one 8 MiB chunk, so the chunked hash must equal the whole one.
  QByteArray big(static_cast<int>(CONVERSION_HASH_CHUNK_BYTES) + 12345, 'x');
  // Distinct bytes in the first chunk and in the 12345-byte remainder make a dropped, repeated or
  // swapped chunk change the digest; with one filler byte throughout, swapped pieces would go
  // unnoticed.
  big[5] = 'y';
  big[big.size() - 1] = 'z';
  const QString src = write_test_file(dir + "/Big.XPS", big);
  set_mtime(src, 1700000000);
  // A plain MD5 of all bytes is expected, so this size must not grow past
  // CONVERSION_FULL_HASH_MAX_BYTES, above which only three parts of the file are hashed.
  EXPECT_EQ(*conversion_file_md5(src), QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex()));
  EXPECT_EQ(*conversion_file_mtime(src), 1700000000);
  // A file that cannot be opened gives no digest at all, rather than the digest of empty input,
  // which would look like a usable cache key.
  EXPECT_FALSE(conversion_file_md5(dir + "/missing"));

  struct TagCase {
    const char* path;
    const char* tag;
  };
  // The tag comes from the text after the last dot of the file name, in lower case: "t.tar.txt"
  // counts as txt. A dot in a folder name does not count, so "/a.dir/noext" gets "bin" like a name
  // with no dot. XPS and TXT add a suffix of their own to the extension.
  for (const TagCase& c : std::vector<TagCase>{{"/a/b.CBZ", "cbz"},
                                               {"/a/b.xps", "xps_hq300"},
                                               {"/a/Doc.XPS", "xps_hq300"},
                                               {"/a/noext", "bin"},
                                               {"/a.dir/noext", "bin"},
                                               {"/a/t.tar.txt", "txt_fit14to10"}})
    EXPECT_EQ(mupdf_cache_ext_tag(c.path), c.tag) << c.path;

  const QString md5 = QString(32, 'a');
  EXPECT_EQ(epub_cache_name(md5, 17), "epub_" + md5 + "_17_w600h800f18.pdf");
  EXPECT_EQ(mupdf_cache_name("xps_hq300", md5, 17), "mupdf_xps_hq300_" + md5 + "_17.pdf");
  EXPECT_EQ(text_utf8_cache_name(md5, 17), "txt_utf8_" + md5 + "_17.txt");
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}\\.pdf$").match(random_cache_pdf_name()).hasMatch());
  // Two calls in a row must differ, since these names carry nothing of the source that could keep
  // two files apart.
  EXPECT_NE(random_cache_pdf_name(), random_cache_pdf_name());
}

// The path alone decides the ownership: conversion_copy_ownership yields Kept or Temporary, the
// document is told through set_loaded_path, and close acts on it. A file in the image cache folder
// counts as temporary although it lies in a cache folder. Both answers are checked on real files,
// because a wrong one either deletes a reusable conversion or lets copies pile up.
TEST(ConversionCopies, CacheFilesStayWhenTheirDocumentClosesAndOtherCopiesGo) {
  const QString tmp = olven_temp_dir();
  const QByteArray pdf = make_test_pdf({TestPdfPage{}});
  const struct {
    QString path;
    const char* note;  // nullptr: a temporary copy
  } cases[] = {
      {tmp + "/olven_epub_cache/epub_0123abcd_1700000000_w600h800f18.pdf", "保留EPUB缓存文件: "},
      {tmp + "/olven_mupdf_cache/mupdf_0123abcd_1700000000_xps.pdf", "保留MuPDF缓存文件: "},
      {tmp + "/olven_mupdf_cache/mupdf_repaired_0123abcd_1700000000.pdf", "保留MuPDF缓存文件: "},
      {tmp + "/olven_md_story_cache/md_0123abcd_1700000000_a4.pdf", "保留 Markdown 渲染缓存文件: "},
      // A folder whose name merely begins like the cache folder is not the cache.
      {tmp + "/olven_epub_cache_evil/epub_1_2_x.pdf", nullptr},
      {tmp + "/olven_image_cache/img_5f3a.pdf", nullptr},
  };
  for (const auto& c : cases) {
    write_test_file(c.path, pdf);
    const CopyOwnership owner = conversion_copy_ownership(c.path);
    EXPECT_EQ(owner.copy, c.note ? LoadedCopy::Kept : LoadedCopy::Temporary) << c.path.toStdString();
    // The second argument is the root under which the cache folders are looked for. This answer
    // must agree with the ownership above, or one caller would delete what another means to reuse.
    EXPECT_EQ(is_conversion_cache_file(c.path, tmp), c.note != nullptr) << c.path.toStdString();
    if (c.note) {
      EXPECT_EQ(owner.keep_note, QString::fromUtf8(c.note) + QFileInfo(c.path).fileName());
    }
    {
      // The source path does not exist and need not: the document opens the loaded path set on the
      // next line. The block ends the document's life before the file is looked for.
      PDFDocument doc("/src/book.epub", "epub");
      doc.set_loaded_path(c.path, owner.copy, owner.keep_note);
      ASSERT_TRUE(doc.load_pdf());
      doc.close();
      // The document forgets its loaded path in both cases, so a kept file is no longer tied to it
      // after close.
      EXPECT_FALSE(doc.temp_loaded_path.has_value());
    }
    EXPECT_EQ(QFileInfo::exists(c.path), c.note != nullptr) << c.path.toStdString();
  }
}

// Looks for the conversion before and after making it, then converts again with a fresh progress
// recorder. An untouched recorder together with an unchanged file time shows that nothing was
// converted.
TEST_F(ConversionCache, SecondOpenConvertsNothingAndTouchingGivesANewName) {
  const QString dir = make_test_dir("cache_reuse");
  const QString cbz = write_test_cbz(dir + "/c.cbz", {Qt::red, Qt::blue});
  set_mtime(cbz, 1600000000);
  EXPECT_FALSE(_check_mupdf_cache(cbz));
  RecordingProgress first;
  const ConversionResult a = convert_mupdf_format_to_pdf(cbz, &first);
  ASSERT_TRUE(a.ok) << a.error.toStdString();
  // The fixed time set above lets the whole name be predicted; 1600000000 must appear in it
  // exactly as written.
  EXPECT_EQ(QFileInfo(a.pdf_path).fileName(), mupdf_cache_name("cbz", *conversion_file_md5(cbz), 1600000000));
  EXPECT_EQ(_check_mupdf_cache(cbz), a.pdf_path);
  const QDateTime written = QFileInfo(a.pdf_path).lastModified();

  RecordingProgress second;
  const ConversionResult b = convert_mupdf_format_to_pdf(cbz, &second);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.pdf_path, a.pdf_path);
  EXPECT_TRUE(second.calls.isEmpty());  // answered from the cache
  // Equal paths would not prove reuse, since a repeated conversion of the same source writes to
  // the same name. The unchanged modification time does.
  EXPECT_EQ(QFileInfo(a.pdf_path).lastModified(), written);

  // The same bytes with a new time convert again under a new name; the old file stays.
  set_mtime(cbz, 1600000005);
  // The digest is still the same, so this miss comes from the time alone: 1600000000 became
  // 1600000005.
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
  // The cached path comes back without one progress call, so a caller must not wait for a final
  // progress step to know that the conversion is done.
  EXPECT_EQ(convert_epub_to_pdf(epub, &quiet).pdf_path, e1.pdf_path);
  EXPECT_TRUE(quiet.calls.isEmpty());
}

// An empty file can carry a perfectly valid cache name. The lookup must treat it as a miss and the
// conversion must overwrite it, or the source could not be opened again until its bytes or its
// time changed.
TEST_F(ConversionCache, ZeroByteFileUnderTheNameIsReplaced) {
  const QString dir = make_test_dir("cache_zero");
  const QString epub = write_test_epub(dir + "/z.epub", {"<p>Zero</p>"});
  // The source's time is read back from disk here, not set, so the target is the very name the
  // conversion will work out.
  const QString target = conversion_cache_dir(EPUB_CACHE_DIR_NAME) + "/" +
                         epub_cache_name(*conversion_file_md5(epub), *conversion_file_mtime(epub));
  write_test_file(target, QByteArray());
  EXPECT_FALSE(_check_epub_cache(epub));
  const ConversionResult r = convert_epub_to_pdf(epub);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.pdf_path, target);
  EXPECT_GT(QFileInfo(target).size(), 0);
  // A size above zero could still be a blank PDF; finding the book's own word shows that its
  // contents went through.
  EXPECT_TRUE(pdf_all_text(target).contains("Zero"));

  const QString svg = write_test_file(dir + "/z.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>");
  // The same check for the other converter, which has its own folder and puts the format tag in
  // front of the digest.
  const QString mtarget = conversion_cache_dir(MUPDF_CACHE_DIR_NAME) + "/" +
                          mupdf_cache_name("svg", *conversion_file_md5(svg), *conversion_file_mtime(svg));
  write_test_file(mtarget, QByteArray());
  EXPECT_FALSE(_check_mupdf_cache(svg));
  ASSERT_TRUE(convert_mupdf_format_to_pdf(svg).ok);
  EXPECT_GT(QFileInfo(mtarget).size(), 0);
}

// Covers the three results of preparing a text: a source in another encoding gets a UTF-8 copy in
// the cache, a source already in UTF-8 is returned as it is, and an unreadable one is returned
// unchanged so that the conversion reports the error.
TEST_F(ConversionCache, TextCopyIsMadeOnceAndNamedFromItsBytes) {
  const QString dir = make_test_dir("cache_txt");
  // Four Chinese characters of two bytes each and one ASCII letter make 9 bytes. An odd size
  // cannot be UTF-16, so the choice of encoding is not in doubt here.
  const QByteArray gb = QTextCodec::codecForName("GB18030")->fromUnicode(QString::fromUtf8("中文文本a"));  // odd length
  const QString src = write_test_file(dir + "/g.txt", gb);
  set_mtime(src, 1650000000);
  const QString copy = _prepare_txt_for_open(src);
  // The digest is that of the GB18030 bytes on disk, not of the decoded text, so the name can be
  // found without decoding the source again.
  EXPECT_EQ(copy, cache_dir(TEXT_UTF8_CACHE_DIR_NAME) + "/" +
                      text_utf8_cache_name(QCryptographicHash::hash(gb, QCryptographicHash::Md5).toHex(), 1650000000));
  QFile f(copy);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(f.readAll()), QString::fromUtf8("中文文本a"));
  f.close();
  const QDateTime written = QFileInfo(copy).lastModified();
  EXPECT_EQ(_prepare_txt_for_open(src), copy);
  // The name would be the same even if the copy were written again, so the time is compared as
  // well.
  EXPECT_EQ(QFileInfo(copy).lastModified(), written);

  const QString utf8 = write_test_file(dir + "/u.txt", QString::fromUtf8("已经是 UTF-8").toUtf8());
  EXPECT_EQ(_prepare_txt_for_open(utf8), utf8);
  // A file that cannot be read is handed on unchanged; converting it then fails cleanly.
  const QString missing = dir + "/missing.txt";
  EXPECT_EQ(_prepare_txt_for_open(missing), missing);
  // Taken before the failing conversion and compared after it, so that neither a partial file nor
  // an empty PDF can slip through.
  const QStringList before = folder_entries(conversion_cache_dir(MUPDF_CACHE_DIR_NAME));
  const ConversionResult r = convert_mupdf_format_to_pdf(missing);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_EQ(r.kind, ConversionErrorKind::ReadFailed) << conversion_error_kind_name(r.kind);
  EXPECT_EQ(folder_entries(conversion_cache_dir(MUPDF_CACHE_DIR_NAME)), before);
}

namespace {
QByteArray utf16le(const QString& s) { return QTextCodec::codecForName("UTF-16LE")->fromUnicode(s); }
QByteArray utf32le(const QString& s) { return QTextCodec::codecForName("UTF-32LE")->fromUnicode(s); }
}  // namespace

// Feeds byte strings to the decoder and compares both the text and the encoding it reports. UTF-8
// is reported as "utf-8-sig" with or without a mark. Unmarked UTF-16 is reported as "utf-16" in
// little-endian order and as "utf-16-be" in the other.
TEST(ConvertText, DecodingTriesTheEncodingsInOrder) {
  QTextCodec* gb = QTextCodec::codecForName("GB18030");
  const QString zh = QString::fromUtf8("中文");
  QByteArray u16le_bom("\xFF\xFE", 2), u16be_bom("\xFE\xFF", 2), u16le;
  for (QChar c : zh) {
    // The bytes are put together by hand so that the expectation does not rest on a codec. 中 is
    // U+4E2D: low byte first gives 2D 4E, high byte first gives 4E 2D.
    u16le_bom += char(c.unicode() & 0xFF), u16le_bom += char(c.unicode() >> 8);
    u16be_bom += char(c.unicode() >> 8), u16be_bom += char(c.unicode() & 0xFF);
    u16le += char(c.unicode() & 0xFF), u16le += char(c.unicode() >> 8);
  }
  // The ASCII letters matter: in UTF-16 each has a zero byte as its high half, and the side on
  // which the zeros fall gives away the byte order. Purely Chinese text has no such zeros.
  const QString mixed = QString::fromUtf8("第1章 Intro: 中文 text.\n");
  QByteArray u16le_ascii, u16be_ascii;
  for (QChar c : mixed) {
    u16le_ascii += char(c.unicode() & 0xFF), u16le_ascii += char(c.unicode() >> 8);
    u16be_ascii += char(c.unicode() >> 8), u16be_ascii += char(c.unicode() & 0xFF);
  }
  struct Case {
    const char* what;
    QByteArray in;
    QString text;
    const char* encoding;
  };
  // Inputs holding a zero byte are given with their length, because a C string would end there. ED
  // A0 80 would be the surrogate U+D800 in UTF-8, which is not allowed, so it is read as the GBK
  // pair ED A0 and the single byte 80, the euro sign. A null encoding means that the result is
  // only required not to be UTF-8.
  const std::vector<Case> cases = {
      {"empty", QByteArray(), QString(), "utf-8-sig"},
      {"ascii", "plain\r\nlines", "plain\r\nlines", "utf-8-sig"},
      {"utf-8 with bom", QByteArray("\xEF\xBB\xBF") + zh.toUtf8(), zh, "utf-8-sig"},
      {"utf-8 without bom", zh.toUtf8(), zh, "utf-8-sig"},
      {"utf-16 le bom", u16le_bom, zh, "utf-16"},
      {"utf-16 be bom", u16be_bom, zh, "utf-16"},
      {"utf-16 le no bom, ascii in it", u16le_ascii, mixed, "utf-16"},
      {"utf-16 be no bom, ascii in it", u16be_ascii, mixed, "utf-16-be"},
      // GB18030 reads these bytes too, but as rare characters of GBK's extension rows.
      {"utf-16 le no bom, chinese only", u16le, zh, "utf-16"},
      {"utf-16 le no bom, one sentence", utf16le(QString::fromUtf8("这些描述都使用英语。")),
       QString::fromUtf8("这些描述都使用英语。"), "utf-16"},
      {"utf-32 with bom", QByteArray("\xFF\xFE\0\0", 4) + utf32le(zh + "a"), zh + "a", "utf-32"},
      {"utf-32 be with bom", QTextCodec::codecForName("UTF-32BE")->fromUnicode(QChar(0xFEFF) + zh), zh, "utf-32"},
      {"lone high surrogate le, valid be, but no utf-16 look", QByteArray("\x00\xD8\x41\x00", 4),
       gb->toUnicode(QByteArray("\x00\xD8\x41\x00", 4)), "gb18030"},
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
      // Five letters cover both "utf-8" and "utf-8-sig", either of which would mean that the cut
      // sequence was accepted.
      EXPECT_NE(d.encoding.left(5), "utf-8");
    }
  }
  EXPECT_EQ(TXT_DECODE_ORDER, QStringList({"utf-8-sig", "utf-8", "utf-16", "utf-16-le", "utf-16-be", "gb18030", "gbk"}));
  // Without the byte-order mark stripped, "utf-8" keeps it as a character.
  EXPECT_EQ(*_decode_txt_strict("\xEF\xBB\xBFx", "utf-8"), QString(QChar(0xFEFF)) + "x");
  // Three bytes cannot be whole UTF-16 units, and the strict decoder gives no text rather than
  // dropping the odd byte.
  EXPECT_FALSE(_decode_txt_strict("abc", "utf-16"));
}

TEST(ConvertText, ShortGbkTextAndCutUtf8TextAreNotTakenForUtf16) {
  // Before, UTF-16 without a byte-order mark came ahead of GB18030 and took any even number
  // of bytes: short GBK texts came out as Hangul, and a UTF-8 text cut inside its last
  // character as CJK Extension and Hangul soup.
  QTextCodec* gb = QTextCodec::codecForName("GBK");
  // Each of these characters, the full stop included, takes two bytes in GBK: 7 characters make 14
  // bytes. The size is therefore even, which is what makes such a text a candidate for UTF-16.
  const QString one = QString::fromUtf8("今天天气很好。");
  const QString three = QString::fromUtf8("我们明天去公园散步吧。那里的花开了。你觉得怎么样？");
  const QString five = three + QString::fromUtf8("好的，我同意。下午三点见面。");
  QString manual;
  while (manual.toUtf8().size() < 200000) manual += QString::fromUtf8("第一章 安装：运行 ./configure 然后 make。\n");
  // Cut after two bytes of a three-byte character, at an even size as UTF-16 wants.
  QByteArray cut = manual.toUtf8();
  // Searches backwards for the lead byte of a three-byte character (1110xxxx) at an even offset.
  // The text is 3774 lines of 53 bytes, 200022 in all, and its last 。 starts at 200018. Keeping
  // two of its bytes gives 200020, still even, with one broken character at the end.
  for (int lead = cut.size() - 1; lead > 0; --lead)
    if ((uchar(cut[lead]) & 0xF0) == 0xE0 && lead % 2 == 0) {
      cut.truncate(lead + 2);
      break;
    }
  QByteArray damaged = manual.toUtf8();
  // Byte 1000 is offset 46 of a 53-byte line, the "a" of "make". FF occurs nowhere in UTF-8, so it
  // becomes one U+FFFD and its neighbours survive.
  damaged[1000] = '\xFF';
  // Byte 50001 is offset 22 of its line, the first byte of 行 (E8 A1 8C). With C3 in its place, C3
  // A1 reads as "á" and only the stray 8C becomes U+FFFD. That makes two replacements in all; a
  // change to the sample line shifts these offsets and may change the count.
  damaged[50001] = '\xC3';
  struct Case {
    const char* what;
    QByteArray in;
    const char* encoding;
    int replaced;  // U+FFFD in the text
  };
  const std::vector<Case> cases = {
      {"one gbk sentence", gb->fromUnicode(one), "gb18030", 0},
      {"three gbk sentences", gb->fromUnicode(three), "gb18030", 0},
      {"five gbk sentences", gb->fromUnicode(five), "gb18030", 0},
      {"utf-8 cut in its last character", cut, "utf-8", 1},
      {"utf-8 with two damaged bytes", damaged, "utf-8", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Guards the samples themselves: an edit that made one odd would leave the test passing
    // without testing the choice it is about.
    ASSERT_EQ(c.in.size() % 2, 0) << "an odd size would never have been UTF-16";
    const DecodedText d = _decode_txt_content(c.in);
    EXPECT_EQ(d.encoding, c.encoding);
    // For the damaged UTF-8 texts the exact count matters: the damage must stay local and not
    // spread to the characters around it.
    EXPECT_EQ(d.text.count(QChar(QChar::ReplacementCharacter)), c.replaced);
    if (c.replaced == 0) EXPECT_EQ(d.text, gb->toUnicode(c.in));
    else EXPECT_TRUE(d.text.startsWith(QString::fromUtf8("第一章 安装")));
  }
  // A GBK file with a few bytes that happen to be UTF-8 is still GBK.
  const QByteArray gbk_text = gb->fromUnicode(five + five);
  // A yes here would send GBK text down the tolerant UTF-8 path, where most of it would turn into
  // U+FFFD.
  EXPECT_FALSE(txt_is_utf8_with_few_bad_bytes(txt_scan_utf8(gbk_text), gbk_text.size()));
}

// Text in other encodings used to come out as GB18030, which reads nearly any byte pairs.
// The paragraphs are Debian's own documentation in its translations.
TEST(ConvertText, TextsInOtherEncodingsDecodeInTheirOwn) {
  const QString zh_tw = QString::fromUtf8(
      "所有 \"Packages\" 和 \"Sources\" 檔案的完整性是由在頂層 \"Release\" 檔\n"
      "案裡的 MD5sum 值來驗證。所有軟體包檔案的完整性由 \"Packages\" 和\n"
      "\"Sources\" 檔案裡的 MD5sum 值來驗證.參見 debsums(1)。\n");
  const QString ja = QString::fromUtf8(
      "\"全ての Packages\" と \"Sources ファイルの整合性はそのトップレベル\n"
      "の \"Release\" ファイル中の MD5sum 値を用いて検証します。\"パッケー\n"
      "ジファイルの整合性は \"Packages\" や \"Sources\" ファイル中の MD5sum\n");
  const QString ko = QString::fromUtf8(
      "/usr/local/ 디렉터리는 데비안 패키지 관리 시스템 제어 아래 있지\n"
      "않습니다. 따라서, 당신의 프로그램 소스 코드를 /usr/local/src/ 안\n"
      "에 두는 게 좋습니다. 예를 들어, 패키지 이름 \"foo.tar\"용 파일을\n");
  const QString ru = QString::fromUtf8(
      "Исходный код большинства приложений Linux совместим с другими\n"
      "системами Unix. Поддерживается почти всё, что есть в системах\n"
      "Unix System V, а также в свободных и коммерческих системах,\n");
  const QString de = QString::fromUtf8(
      "Wenn die Beschädigung des Systems nur gering ist, könnten Sie das\n"
      "ganze System möglicherweise mit dem APT-System auf eine ältere\n"
      "Version zurückrüsten, wie in Abschnitt 2.7.10 beschrieben.\n");
  const QString fr = QString::fromUtf8(
      "« suite », « nom de code » dans Section 2.1.4, « Bases concernant\n"
      "l'archive Debian ». La « distribution » est utilisée pour\n"
      "désigner à la fois « suite » et « nom de code ». Tous les noms\n");
  const QString zh_cn = QString::fromUtf8(
      "本章介绍了 Debian 系统的基础知识。在安装软件包之前，请先阅读这一章。\n"
      "软件包的依赖关系由 APT 自动处理，用户只需要选择想要的软件。\n");
  // A null encoding accepts any name beginning with windows-125 or iso-8859-, because several
  // Latin sets read the same bytes alike. The decoded text must still match exactly.
  struct Case {
    const char* what;
    QString text;
    const char* codec;
    const char* encoding;
  };
  // The name reported need not be the codec that made the bytes: EUC-KR text comes back as
  // "cp949", and GBK text as "gb18030".
  const std::vector<Case> cases = {
      {"traditional chinese", zh_tw, "Big5", "big5"},
      {"japanese", ja, "Shift_JIS", "shift_jis"},
      {"japanese euc", ja, "EUC-JP", "euc-jp"},
      {"korean", ko, "EUC-KR", "cp949"},
      {"russian, windows", ru, "windows-1251", "windows-1251"},
      {"russian, koi8", ru, "KOI8-R", "koi8-r"},
      {"german", de, "windows-1252", nullptr},  // the detector names a Latin set
      {"french", fr, "ISO-8859-1", nullptr},
      {"utf-32", zh_tw, "UTF-32", "utf-32"},
      {"simplified chinese, two lines", zh_cn, "GBK", "gb18030"},
      {"simplified chinese, long", zh_cn.repeated(40), "GB18030", "gb18030"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QByteArray raw = QTextCodec::codecForName(c.codec)->fromUnicode(c.text);
    // A character the codec lacks would be replaced while encoding, and the decoder would then be
    // blamed for a loss in the sample.
    ASSERT_EQ(QTextCodec::codecForName(c.codec)->toUnicode(raw), c.text) << "the sample must encode whole";
    const DecodedText d = _decode_txt_content(raw);
    EXPECT_EQ(d.text, c.text) << d.encoding.toStdString() << ": " << d.text.left(60).toStdString();
    if (c.encoding) EXPECT_EQ(d.encoding, c.encoding);
    else EXPECT_TRUE(d.encoding.startsWith("windows-125") || d.encoding.startsWith("iso-8859-")) << d.encoding.toStdString();
  }
  // Short GB texts that the detector takes for a single-byte set stay GB18030.
  for (const char* one : {"中文", "今天天气很好。", "好的，我同意。下午三点见面。", "这些描述都使用英语。",
                          "– 参见 winbindd(8) 和 Integrating MS Windows Networks with Samba。"}) {
    // So few bytes give a statistical detector little to go on, so these sentences pin the cases
    // in which its answer must be overruled.
    const QByteArray raw = QTextCodec::codecForName("GBK")->fromUnicode(QString::fromUtf8(one));
    const DecodedText d = _decode_txt_content(raw);
    EXPECT_EQ(d.encoding, "gb18030") << one;
    EXPECT_EQ(d.text, QString::fromUtf8(one));
  }
}

TEST(ConvertText, GbShapeAndCommonCharacters) {
  // Encodes the text with the named codec and asks whether the raw bytes have the shape of GB
  // Chinese. The bytes are not decoded, so text of another encoding can be turned down even where
  // GB18030 could read it.
  const auto shape = [](const char* codec, const char* text) {
    return txt_gb_shape_is_chinese(txt_gb_byte_shape(QTextCodec::codecForName(codec)->fromUnicode(QString::fromUtf8(text))));
  };
  EXPECT_TRUE(shape("GBK", "今天天气很好，我们去公园。"));
  EXPECT_FALSE(shape("Big5", "所有軟體包檔案的完整性由檔案裡的值來驗證"));
  EXPECT_FALSE(shape("UTF-16LE", "这些描述都使用英语。"));
  EXPECT_FALSE(shape("windows-1252", "Beschädigung könnten zurückrüsten"));
  EXPECT_FALSE(shape("windows-1251", "Исходный код большинства приложений"));
  // With nothing counted the answer is no, which also covers input without any high bytes.
  EXPECT_FALSE(txt_gb_shape_is_chinese(GbByteShape{}));
  // Together with the next case this brackets the threshold: 4 of 5 is enough, 3 of 5 is not.
  EXPECT_TRUE(txt_gb_shape_is_chinese(GbByteShape{5, 4, 4}));    // one sign outside
  EXPECT_FALSE(txt_gb_shape_is_chinese(GbByteShape{5, 3, 3}));
  EXPECT_FALSE(txt_gb_shape_is_chinese(GbByteShape{1, 0, 0}));   // "ä" before a letter
  EXPECT_DOUBLE_EQ(txt_common_cjk_share(QString::fromUtf8("这些描述都使用英语")), 1.0);
  // Common traditional characters count in full too; otherwise correctly decoded Big5 text would
  // look like a wrong guess full of rare characters.
  EXPECT_DOUBLE_EQ(txt_common_cjk_share(QString::fromUtf8("檔案軟體")), 1.0);  // Big5's common set
  // Text without ideographs has a share of zero, not an undefined 0/0.
  EXPECT_DOUBLE_EQ(txt_common_cjk_share("no ideographs"), 0.0);
  EXPECT_LT(txt_common_cjk_share(QString::fromUtf8("\u4100\u3400\u9FA0\u4E28")), 0.5);
}

// The zero-byte test answers for one byte order at a time, so the same bytes are asked about both
// ways. The character test then judges text that is already decoded.
TEST(ConvertText, Utf16GuessRules) {
  struct Case {
    const char* what;
    QByteArray in;
    bool big_endian;
    bool zeros_say_utf16;
  };
  // In "a\0b\0" the zeros stand at odd offsets, where little-endian order keeps the high byte, so
  // the answer is yes for little-endian and no for big-endian. In "a\0\0bc\0\0d" they stand at
  // offsets 1, 2, 5 and 6, on both sides, which speaks for neither order.
  const std::vector<Case> cases = {
      {"ascii le", QByteArray("a\0b\0c\0d\0e\0", 10), false, true},
      {"ascii le asked as be", QByteArray("a\0b\0c\0d\0e\0", 10), true, false},
      {"ascii be", QByteArray("\0a\0b\0c\0d\0e", 10), true, true},
      {"no zeros", QByteArray("abcdefgh"), false, false},
      {"zeros on both sides", QByteArray("a\0\0bc\0\0d", 8), false, false},
      {"empty", QByteArray(), false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(txt_zero_bytes_look_like_utf16(c.in, c.big_endian), c.zeros_say_utf16) << c.what;
  EXPECT_TRUE(txt_mostly_document_chars(QString::fromUtf8("한국어 문장입니다. 中文 English")));
  // The bytes are UTF-8 for U+20000, the private-use U+E000 and the Ethiopic U+1234, a mixture
  // typical of bytes read in the wrong encoding rather than of a document.
  EXPECT_FALSE(txt_mostly_document_chars(QString::fromUtf8("\xF0\xA0\x80\x80\xEE\x80\x80\xE1\x88\xB4")));
  // Without GB18030 text, UTF-16 that reads as Korean is taken.
  const QString korean = QString::fromUtf8("대한민국의 수도는 서울입니다");
  QByteArray le;
  for (QChar c : korean) le += char(c.unicode() & 0xFF), le += char(c.unicode() >> 8);
  // Two bytes are put in front, so the units behind them stay aligned. They rule out a strict
  // GB18030 reading and leave UTF-16 as the candidate.
  le.prepend("\xFF\x80");  // a pair GB18030 cannot read, U+80FF in UTF-16
  const DecodedText d = _decode_txt_content(le);
  EXPECT_EQ(d.encoding, "utf-16");
  // Only the end is compared, because the text begins with the extra character made by the
  // prepended pair.
  EXPECT_TRUE(d.text.endsWith(korean));
}

TEST(ConvertText, Utf16TextThatBeginsWithFeffOrFffeAfterTheMarkIsNotByteSwapped) {
  // Before, the character after the real byte-order mark was taken as a second mark and the
  // rest of the text decoded in the other byte order ("\xFF\xFE\xFE\xFF" + "AB" gave "䄀䈀").
  struct Case {
    const char* what;
    QByteArray in;
    QString text;
    const char* encoding;
  };
  const QString fffe(QChar(0xFFFE)), feff(QChar(0xFEFF));
  // In FF FE FE FF 41 00 42 00 the first pair is the mark and sets little-endian order. FE FF is
  // then the ordinary unit U+FFFE, followed by "A" and "B". Only the first two bytes may act as a
  // mark, and the last case shows that U+FEFF inside a text stays a character.
  const std::vector<Case> cases = {
      {"le mark, U+FFFE", QByteArray("\xFF\xFE\xFE\xFF\x41\x00\x42\x00", 8), fffe + "AB", "utf-16"},
      {"le mark, U+FEFF", QByteArray("\xFF\xFE\xFF\xFE\x41\x00\x42\x00", 8), feff + "AB", "utf-16"},
      {"be mark, U+FEFF", QByteArray("\xFE\xFF\xFE\xFF\x00\x41\x00\x42", 8), feff + "AB", "utf-16"},
      {"be mark, U+FFFE", QByteArray("\xFE\xFF\xFF\xFE\x00\x41\x00\x42", 8), fffe + "AB", "utf-16"},
      {"no mark, U+FEFF first", QByteArray("\x41\x00\xFF\xFE\x42\x00", 6),
       "A" + feff + "B", "utf-16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DecodedText d = _decode_txt_content(c.in);
    EXPECT_EQ(d.encoding, c.encoding);
    EXPECT_EQ(d.text, c.text);
  }
  // An encoding name that states its byte order treats the first pair as text, so FF FE comes out
  // as the character U+FEFF. The big-endian call below does the same with FE FF.
  EXPECT_EQ(*_decode_txt_strict(QByteArray("\xFF\xFE\x41\x00", 4), "utf-16-le"), feff + "A");  // no mark is taken here
  EXPECT_EQ(*_decode_txt_strict(QByteArray("\xFE\xFF\x00\x41", 4), "utf-16-be"), feff + "A");
}

TEST(ConvertText, FallbackDecodingDropsOnlyUndecodableBytesNotRealNulCharacters) {
  // Before, the fallback removed every NUL, the input's own ones too.
  QTextCodec* gb = QTextCodec::codecForName("GB18030");
  struct Case {
    const char* what;
    QByteArray in;
    QString text;
  };
  // The literals are split because a \x escape takes in all hex digits that follow: "\x00B" would
  // be one escape. In 41 00 42 FF 43 only the FF is dropped, leaving four characters with the NUL
  // among them. The last case means that dropping bad bytes cannot be done by deleting U+FFFD from
  // the result, since the input may hold a real one.
  const std::vector<Case> cases = {
      {"ascii with nul", QByteArray("A\x00" "B\xFF" "C", 5), QString("A") + QChar(0) + "BC"},
      {"chinese with nul", gb->fromUnicode(QString::fromUtf8("中")) + QByteArray("\x00\xFF", 2) +
                               gb->fromUnicode(QString::fromUtf8("文A")),
       QString::fromUtf8("中") + QChar(0) + QString::fromUtf8("文A")},
      {"bad lead byte keeps the ascii after it", QByteArray("\x81\x7F" "x", 3), "\x7Fx"},
      {"encoded replacement character stays", gb->fromUnicode(QString(QChar(0xFFFD))) + QByteArray("\xFF", 1),
       QString(QChar(0xFFFD))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DecodedText d = _decode_txt_content(c.in);
    EXPECT_EQ(d.encoding, "gb18030");
    EXPECT_EQ(d.text, c.text);
  }
}

// A file wrapped by hand at a fixed width should keep its lines, so the font shrinks until they
// fit. A file with one paragraph per line wraps anyway and keeps the normal size.
TEST(ConvertText, TextLayoutStepsTheFontDownOnlyForHardWrappedFiles) {
  const auto repeat = [](const QString& line, int lines) {
    QStringList out;
    for (int i = 0; i < lines; ++i) out << line;
    return out.join("\n");
  };
  // An ideograph is one em wide, so the count of characters is also the line's width in em.
  const auto han = [](int n) { return QString(n, QChar(0x4E2D)); };
  struct Case {
    const char* what;
    QString text;
    double size;
  };
  // Width times size must fit the text width, which these numbers place between 480 and 504 pt. 34
  // em at 14 pt is 476 and fits; 36 em would be 504 and drops to 13 pt, 468; 40 em drops to 12 pt
  // and 48 em to 10 pt, both 480. 300 em does not fit even at 10 pt, so the text is taken as
  // unwrapped and shrinking is given up.
  const std::vector<Case> cases = {
      {"empty", QString(), TXT_LAYOUT_FONT_SIZE_PT},
      {"short lines", repeat(han(20), 50), TXT_LAYOUT_FONT_SIZE_PT},
      {"34 characters fit at 14 pt", repeat(han(34), 50), TXT_LAYOUT_FONT_SIZE_PT},
      {"40 characters", repeat(han(40), 50), 12.0},
      {"36 characters", repeat(han(36), 50), 13.0},
      {"48 characters", repeat(han(48), 50), 10.0},
      {"one paragraph per line, too long for 10 pt", repeat(han(300), 50), TXT_LAYOUT_FONT_SIZE_PT},
      {"half the lines long is not most", repeat(han(40) + "\n" + han(10), 25), TXT_LAYOUT_FONT_SIZE_PT},
      {"blank lines do not count", repeat(han(40) + "\n\n   ", 25), 12.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(txt_layout_font_size(c.text), c.size);
  }
  // A Chinese character is one em; a tab stands for four spaces.
  const std::vector<double> w = txt_line_widths_em(QString::fromUtf8("中文\n\n\tx"));
  // Three lines give two widths: the empty one is left out, so that spacing between paragraphs
  // does not hide how long the written lines are.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_DOUBLE_EQ(w[0], 2.0);
  EXPECT_GT(w[1], 4 * 0.2);
  EXPECT_LT(w[1], 4 * 0.6);
  // The 90th-percentile line decides: one very long line in ten does not.
  std::vector<double> widths(9, 40.0);
  // Nine widths of 40 em and one of 400: the 40 decides and gives 12 pt. If the longest line
  // decided, no size would fit and the font would not shrink.
  widths.push_back(400.0);
  EXPECT_DOUBLE_EQ(txt_fit_font_size(widths, TXT_LAYOUT_TEXT_WIDTH_PT), 12.0);
}

TEST(ConvertText, StoryHtmlKeepsLinesBlankLinesAndEscapesMarkup) {
  struct Case {
    QString in;
    QString out;
  };
  // A blank line becomes a paragraph with a no-break space, since an empty paragraph could
  // collapse and lose the gap. The newline that ends the last line starts no further paragraph. CR
  // LF counts as one break and a lone CR as a break too. The control character U+0001 is dropped
  // and a tab becomes four spaces.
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
  // The result is 300 times the ratio, held between 300 and 400: 1.25 gives 375, 1.5 would give
  // 450 and is cut to 400, and 0.5 would give 150 and is raised to 300. NaN and infinity give 300,
  // so infinity is not treated as a very large ratio.
  for (const DpiCase& c : std::vector<DpiCase>{{1.0, 300}, {0.5, 300}, {1.25, 375}, {1.5, 400}, {2.0, 400},
                                               {std::nan(""), 300}, {std::numeric_limits<double>::infinity(), 300}})
    EXPECT_DOUBLE_EQ(xps_dpi_for_device_pixel_ratio(c.ratio), c.dpi) << c.ratio;
  EXPECT_DOUBLE_EQ(xps_target_convert_dpi(), 300);  // the offscreen screen has ratio 1

  struct ZoomCase {
    double w, h, dpi, edge, zoom;
  };
  // The zoom is dpi/72 unless the longer side would then exceed the edge limit in pixels. At 300
  // dpi, 10000 pt would become 41667 pixels, so the zoom falls to 16384/10000 = 1.6384; width and
  // height are treated alike. A page of size 0 by 0 keeps dpi/72 instead of dividing by zero.
  for (const ZoomCase& c : std::vector<ZoomCase>{{612, 792, 300, 16384, 300.0 / 72},
                                                 {612, 792, 72, 16384, 1.0},
                                                 {10000, 500, 300, 16384, 1.6384},
                                                 {500, 10000, 300, 16384, 1.6384},
                                                 {0, 0, 300, 16384, 300.0 / 72},
                                                 {100, 100, 300, 200, 2.0}})
    EXPECT_NEAR(xps_render_zoom(c.w, c.h, c.dpi, c.edge), c.zoom, 1e-9) << c.w << "x" << c.h;
  // With the default edge limit a Letter page, 3300 pixels high at 300 dpi, is not scaled down.
  EXPECT_DOUBLE_EQ(xps_render_zoom(612, 792, 300), 300.0 / 72);
}

// Each input is damaged in its own way, and each failure must give a message and the expected kind
// while leaving the cache folders as they were. The conversions of odd but usable text come last,
// because they do add files.
TEST_F(ConversionCache, BadInputFailsCleanlyAndLeavesNoFile) {
  const QString dir = make_test_dir("cache_bad");
  QByteArray junk;
  // The formula gives the same bytes on every run, so a failure can be repeated. The values stay
  // from 0 to 250 and repeat after 251 bytes.
  for (int i = 0; i < 3000; ++i) junk += char((i * 7919) % 251);
  // The ZIP signature at the front makes this look like an EPUB from its first bytes; the damage
  // shows only when the archive is read.
  write_test_file(dir + "/corrupt.epub", "PK\x03\x04 not really a zip" + junk);
  write_test_zip(dir + "/notbook.epub", {{"readme.txt", "hello"}});
  // A sound archive with no pictures in it: it opens, so the failure comes later, as NoPages
  // rather than OpenFailed.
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
  // Lists the contents of the three folders at the moment of the call. It is called once before
  // the bad inputs and once after them, and the two lists must be equal.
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
    // The completion label must not appear for a failed book, or the user would see success
    // followed by an error.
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
  // The exact wording is pinned for two failures because the user is shown this text; the kind
  // alone would not catch a changed message.
  EXPECT_EQ(convert_mupdf_format_to_pdf(dir + "/notcomic.cbz").error, "转换失败: 文档中没有可转换的页面");
  EXPECT_EQ(convert_mupdf_format_to_pdf(dir + "/empty.fb2").error, "转换失败: 文件为空");
  EXPECT_EQ(snapshot(), before);

  // Text in no known encoding still decodes (undecodable bytes dropped) and converts.
  const QString odd = write_test_file(dir + "/binary.txt", QByteArray("\x80\xFF\x80", 3) + junk.left(1001));
  const ConversionResult t = convert_mupdf_format_to_pdf(_prepare_txt_for_open(odd));
  EXPECT_TRUE(t.ok) << t.error.toStdString();
  // An empty text file is a valid document, unlike an empty book, comic or image, which fails with
  // EmptySource. It converts to a single page.
  const ConversionResult e = convert_mupdf_format_to_pdf(_prepare_txt_for_open(write_test_file(dir + "/e.txt", "")));
  ASSERT_TRUE(e.ok) << e.error.toStdString();
  int pages = 0;
  pdf_all_text(e.pdf_path, &pages);
  EXPECT_EQ(pages, 1);
}

// Converting into a folder is what triggers the clean-up, so each case makes a real conversion
// there. These leftover names hold no process id, so their age alone decides.
TEST_F(ConversionCache, PartialFilesACrashLeftAreRemovedWhenTheFolderIsNextUsed) {
  // Before, a ".convert-*.part" or ".story-*.part" file left by a crash stayed for good.
  const QString dir = make_test_dir("cache_partials");
  const QString cbz = write_test_cbz(dir + "/p.cbz", {Qt::red});
  const QString epub = write_test_epub(dir + "/p.epub", {"<p>Partial</p>"});
  const QString md = write_test_file(dir + "/p.md", "# Partial\n");
  struct Case {
    const char* folder;
    std::function<bool()> use;
  };
  const std::vector<Case> cases = {
      {MUPDF_CACHE_DIR_NAME, [&] { return convert_mupdf_format_to_pdf(cbz).ok; }},
      {EPUB_CACHE_DIR_NAME, [&] { return convert_epub_to_pdf(epub).ok; }},
      {MARKDOWN_STORY_CACHE_DIR, [&] { return convert_markdown_to_pdf_with_story(md, nullptr).ok; }},
  };
  const qint64 now = static_cast<qint64>(std::time(nullptr));
  // One minute past the age limit for the stale file, and five minutes short of it for the young
  // one below. The wide margin keeps a slow run from ageing the young file over the limit.
  const qint64 stale = now - CONVERSION_PARTIAL_FILE_MAX_AGE_S - 60;
  const qint64 young = now - CONVERSION_PARTIAL_FILE_MAX_AGE_S + 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const QString folder = cache_dir(c.folder);
    // The fixture does not clear the Markdown folder, so every folder is emptied here before the
    // files are planted.
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    const auto put = [&](const QString& name, qint64 mtime) {
      // The time must be set after writing, since writing would make the file new again.
      write_test_file(folder + "/" + name, "partial");
      set_mtime(folder + "/" + name, mtime);
    };
    put(".convert-Ab12Cd.part", stale);
    put(".story-Ef34Gh.pdf.part", stale);
    put(".convert-Young1.part", young);
    put(".story-Young2.pdf.part", young);
    put("mupdf_cbz_" + QString(32, 'a') + "_1.pdf", stale);  // a finished cache file stays, however old
    // It has the prefix but not the ".part" ending, so the clean-up has to match both ends of the
    // name.
    put(".convert-notes.txt", stale);
    ASSERT_TRUE(c.use());
    const QStringList left = folder_entries(folder);
    EXPECT_FALSE(left.contains(".convert-Ab12Cd.part"));
    EXPECT_FALSE(left.contains(".story-Ef34Gh.pdf.part"));
    for (const char* kept : {".convert-Young1.part", ".story-Young2.pdf.part", ".convert-notes.txt"})
      EXPECT_TRUE(left.contains(kept)) << kept;
    EXPECT_TRUE(left.contains("mupdf_cbz_" + QString(32, 'a') + "_1.pdf"));
  }
}

// Names of partial files and unpacked folders carry the id of the process that made them. When a
// conversion is killed, its leavings can thus be removed at once by id, without waiting for them
// to age.
TEST(ConversionCaches, AKilledConversionLeavesNeitherItsPartialFilesNorItsUnpackedBook) {
  const QString folder = conversion_cache_dir(EPUB_CACHE_DIR_NAME);
  // Both ids lie above the highest process id Linux gives out, 4194304, so they cannot belong to a
  // running process.
  const qint64 killed = 999999001, other = 999999002;
  const QString part = folder + QStringLiteral("/.convert-%1-aaaaaa.part").arg(killed);
  const QString unpacked = folder + QStringLiteral("/.unpack-%1-bbbbbb").arg(killed);
  const QString others = folder + QStringLiteral("/.unpack-%1-cccccc").arg(other);
  write_test_file(part, "x");
  ASSERT_TRUE(QDir().mkpath(unpacked + "/OEBPS") && QDir().mkpath(others));
  write_test_file(unpacked + "/OEBPS/c0.xhtml", "<p>x</p>");
  // One partial file and one unpacked folder make 2: the folder counts once, although it holds a
  // subfolder and a file and must be removed with its contents.
  EXPECT_EQ(conversion_remove_partial_files_of(killed), 2);
  EXPECT_FALSE(QFileInfo::exists(part));
  EXPECT_FALSE(QFileInfo::exists(unpacked));
  EXPECT_TRUE(QFileInfo::exists(others));
  // This test runs without the fixture, so it takes its own leftover out of the shared folder.
  QDir(others).removeRecursively();
}

// First checks which spans would be read for given sizes, then hashes a real 8 GiB file with a
// time limit. The price of the short cut is that a change outside the three parts, with size and
// time kept, goes unnoticed.
TEST(ConversionCaches, AHugeSourceIsIdentifiedFromItsSizeAndThreePartsWithoutReadingItAll) {
  // Before, an 8 GiB file was read whole for its cache name before anything was shown.
  struct SpanCase {
    qint64 size;
    std::vector<ConversionHashSpan> spans;
  };
  const qint64 part = CONVERSION_HASH_CHUNK_BYTES, limit = CONVERSION_FULL_HASH_MAX_BYTES;
  // Up to the limit one span covers the file, and a file of size 0 has none. One byte more
  // switches to three chunks: the start, the middle starting at (size - part) / 2, and the end.
  // The last chunk starts at size - part, so the final byte is included.
  const std::vector<SpanCase> span_cases = {
      {0, {}},
      {5, {{0, 5}}},
      {limit, {{0, limit}}},
      {limit + 1, {{0, part}, {(limit + 1 - part) / 2, part}, {limit + 1 - part, part}}},
      {8LL << 30, {{0, part}, {((8LL << 30) - part) / 2, part}, {(8LL << 30) - part, part}}},
  };
  for (const SpanCase& c : span_cases) EXPECT_EQ(conversion_hash_spans(c.size), c.spans) << c.size;

  const QString dir = make_test_dir("huge_source");
  const QString sparse = dir + "/sparse.txt";
  write_test_file(sparse, "");
  // Extending with truncate makes a sparse file: it reads as zeros and takes almost no disk space.
  ASSERT_EQ(::truncate(QFile::encodeName(sparse).constData(), 8LL << 30), 0);
  QElapsedTimer t;
  t.start();
  const auto first = conversion_file_md5(sparse);
  ASSERT_TRUE(first);
  EXPECT_LT(t.elapsed(), 20000) << "read far more than its parts";
  // A change in a hashed part, or of the size, gives another name.
  {
    QFile f(sparse);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The middle chunk starts at (8 GiB - 8 MiB) / 2, which is 4 MiB before this offset, so the
    // written byte falls in the hashed part. The block closes the file before it is hashed again,
    // so the byte has reached it.
    f.seek((8LL << 30) / 2);
    f.write("x");
  }
  const auto changed = conversion_file_md5(sparse);
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *first);
  // One more zero byte leaves all three chunks with the same contents, because halving rounds the
  // middle start down to the same offset. Only the size, being part of the digest, can tell the
  // two files apart.
  ASSERT_EQ(::truncate(QFile::encodeName(sparse).constData(), (8LL << 30) + 1), 0);
  EXPECT_NE(*conversion_file_md5(sparse), *changed);
  // Below the limit the digest is still the MD5 of every byte.
  const QByteArray small = "small source";
  EXPECT_EQ(*conversion_file_md5(write_test_file(dir + "/small.epub", small)),
            QString::fromLatin1(QCryptographicHash::hash(small, QCryptographicHash::Md5).toHex()));
  QFile::remove(sparse);
}

// conversion_source_refusal judges a path by its file type and size before its contents are read.
// Sparse files give the large sizes without filling the disk.
TEST(ConversionCaches, SourcesThatCannotBeConvertedAreRefusedBeforeAnythingReadsThem) {
  EPUB_SUPPORT = true;
  const QString dir = make_test_dir("refused_sources");
  const QString fifo = dir + "/x.txt";
  // Opening a FIFO for reading waits until someone writes to it, so a reader that did not check
  // the type first would hang here.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const QString big = write_test_file(dir + "/big.txt", "");
  ASSERT_EQ(::truncate(QFile::encodeName(big).constData(), TXT_MAX_SOURCE_BYTES + 1), 0);
  const QString big_pdf = write_test_file(dir + "/big.epub", "");
  // As large as the refused text file, but an EPUB: the text limit does not apply to it.
  ASSERT_EQ(::truncate(QFile::encodeName(big_pdf).constData(), TXT_MAX_SOURCE_BYTES + 1), 0);
  const QString limit = write_test_file(dir + "/limit.txt", "");
  // Exactly at the limit is still accepted; one byte more is refused.
  ASSERT_EQ(::truncate(QFile::encodeName(limit).constData(), TXT_MAX_SOURCE_BYTES), 0);
  QDir().mkpath(dir + "/folder.epub");
  struct Case {
    QString path;
    const char* says;  // nullptr: not refused
  };
  // A missing file is not refused here. The conversion itself reports it, as a read failure, so
  // the user is told the right cause.
  const std::vector<Case> cases = {
      {fifo, "不是普通文件"}, {dir + "/folder.epub", "不是普通文件"}, {big, "过大"},
      {big_pdf, nullptr},    {limit, nullptr},                     {dir + "/missing.txt", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<QString> refusal = conversion_source_refusal(c.path);
    EXPECT_EQ(refusal.has_value(), c.says != nullptr) << c.path.toStdString();
    if (refusal && c.says) EXPECT_TRUE(refusal->contains(QString::fromUtf8(c.says))) << refusal->toStdString();
  }
  // The text preparation does not block on the FIFO, and the conversion says why.
  EXPECT_EQ(_prepare_txt_for_open(fifo), fifo);
  const ConversionResult r = convert_mupdf_format_to_pdf(big);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.kind, ConversionErrorKind::Refused) << conversion_error_kind_name(r.kind);
}

TEST(ConversionCaches, PartialFilesOfProcessesThatAreGoneAreRemovedAndThoseOfLiveOnesStay) {
  // Before, what a killed reader's helper left stayed until it was an hour old.
  const QString folder = conversion_cache_dir(MUPDF_CACHE_DIR_NAME);
  // The first id is above Linux's highest, so no process can have it; the second is this test
  // program, a living owner.
  const qint64 gone = 999999011, own = static_cast<qint64>(::getpid());
  const QStringList dead = {QStringLiteral(".convert-%1-aaaaaa.part").arg(gone),
                            QStringLiteral(".story-%1-bbbbbb.pdf.part").arg(gone)};
  const QString dead_dir = QStringLiteral(".unpack-%1-cccccc").arg(gone);
  // A live process that is no OLVEN program: the id of the dead helper given to another.
  QProcess other;
  // The process must still be running when the clean-up comes, so that its id counts as alive. An
  // id in use is not enough to keep a file: its owner must also be one of the program's own
  // processes.
  other.start("sleep", {"60"});
  ASSERT_TRUE(other.waitForStarted(10000));
  const QString reused = QStringLiteral(".convert-%1-dddddd.part").arg(other.processId());
  const QString live = QStringLiteral(".convert-%1-eeeeee.part").arg(own);
  for (const QString& name : dead + QStringList{reused, live}) write_test_file(folder + "/" + name, "partial");
  ASSERT_TRUE(QDir().mkpath(folder + "/" + dead_dir + "/OEBPS"));
  EXPECT_FALSE(conversion_partial_file_is_held(gone));
  EXPECT_TRUE(conversion_partial_file_is_held(own));
  // Two dead files, the dead unpacked folder and the file under the reused id make 4. More are
  // allowed, because other tests may have left orphans in the shared folder.
  EXPECT_GE(conversion_remove_orphaned_partial_files(), 4);
  const QStringList left = folder_entries(folder);
  for (const QString& name : dead + QStringList{dead_dir, reused}) EXPECT_FALSE(left.contains(name)) << name.toStdString();
  EXPECT_TRUE(left.contains(live));
  // Its owner is this running process, so the clean-up by owner would keep it; it has to be
  // removed by hand.
  QFile::remove(folder + "/" + live);
  other.kill();
  other.waitForFinished(10000);
}

TEST(ConvertText, TheLayoutOfALongTextReportsItsPageAndShareAsItGoes) {
  // Before, the progress window kept its first label for the whole layout.
  struct Recorder : ConversionProgress {
    QStringList labels;
    int max = 0;
    // Keeps every label in order rather than the last one, so that the first layout report can be
    // examined after the conversion has ended.
    void set_label_text(const QString& text) override { labels << text; }
    void set_maximum(int m) override { max = m; }
    void set_value(int) override {}
    int maximum() const override { return max; }
  } progress;
  QString text;
  while (text.size() < 200000) text += QString::fromUtf8("第一章 开始。The text goes on and on.\n");
  const QString dir = make_test_dir("txt_progress");
  const QString txt = write_test_file(dir + "/long.txt", text.toUtf8());
  // Called directly with an output path in the test's folder, so a cached conversion cannot answer
  // and skip the layout.
  const ConversionResult r = _convert_txt_to_pdf(txt, dir + "/long.pdf", &progress);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  const QStringList layout = progress.labels.filter(QStringLiteral("正在排版 TXT 文件 (第 "));
  ASSERT_FALSE(layout.isEmpty()) << progress.labels.join(" | ").toStdString();
  // The first report is for page 1 with no part finished. The total is the number of HTML pieces,
  // so it has to come from the same split with the same piece size that the layout uses.
  EXPECT_EQ(layout.front(), txt_layout_progress_label(1, 0, txt_to_story_html_parts(text, TXT_STORY_PART_CHARS).size()));
  // One part of three is 33.3 percent and is shown as 33.
  EXPECT_EQ(txt_layout_progress_label(12, 1, 3), QStringLiteral("正在排版 TXT 文件 (第 12 页，已完成 33%)..."));
}

TEST(ConvertText, AnOverlongLineGoesInPiecesThatEndWhereALineMayBreak) {
  const uint ext_b = 0x20000;
  // U+20000 takes two UTF-16 units, here at indexes 15 and 16. A cut at the limit of 16 would fall
  // between them and lose the character, so the piece ends at 15.
  const QString wide = QString(15, 'x') + QString::fromUcs4(&ext_b, 1) + QString(20, 'x');
  struct Case {
    const char* what;
    QString text;
    int max;
    int piece_end;
  };
  // In "word word word " the spaces stand at 4, 9 and 14, so with a limit of 16 the piece ends at
  // 15, just behind the last space. Chinese text may break between any two of these characters and
  // fills the piece to 16.
  const std::vector<Case> cases = {
      {"short line whole", "short", 10, 5},
      {"after the last space", QString("word ").repeated(10), 16, 15},
      {"between CJK characters", QString::fromUtf8("中文").repeated(20), 16, 16},
      {"nowhere to break: at the limit", QString(50, 'x'), 16, 16},
      {"never inside a surrogate pair", wide, 16, 15},
  };
  for (const Case& c : cases) EXPECT_EQ(txt_long_line_piece_end(c.text, 0, c.text.size(), c.max), c.piece_end) << c.what;
  // The pieces together keep every character, in order.
  const QString line = QString::fromUtf8("一行很长的文字 and words; ").repeated(2000);
  QString joined;
  for (const QByteArray& part : txt_to_story_html_parts(line, TXT_STORY_PART_CHARS)) {
    const QString html = QString::fromUtf8(part);
    // A piece may run past its target size because it ends where a line may break and carries
    // tags. The bound allows half as much again plus 64 characters for the wrapping.
    EXPECT_LE(html.size(), TXT_STORY_PART_CHARS + TXT_STORY_PART_CHARS / 2 + 64);
    static const QRegularExpression paragraph("<p>(.*?)</p>");
    for (auto it = paragraph.globalMatch(html); it.hasNext();) joined += it.next().captured(1);
  }
  EXPECT_EQ(joined, line);
}

namespace {

// A one-page PDF at `path` that records `record` as its layout (empty: records nothing), as a
// conversion made before its layout changed left it.
void write_old_layout(const QString& path, const QByteArray& record) {
  write_test_file(path, make_test_pdf({TestPdfPage{}}));
  if (record.isEmpty()) return;
  // MuPDF calls need a context, and this one lives until the function returns, after the document
  // has been dropped.
  MupdfThreadContext tctx;
  fz_context* ctx = tctx.get();
  ASSERT_TRUE(ctx);
  const QByteArray p = QFile::encodeName(path);
  const QByteArray out = QFile::encodeName(path + ".new");
  // MuPDF's fz_try is built on setjmp and longjmp. A local that changes inside the block and is
  // read after a jump has to be volatile, or its value is undefined. It is the pointer itself that
  // is volatile here, not what it points to.
  pdf_document* volatile doc = nullptr;
  volatile bool ok = true;
  fz_try(ctx) {
    doc = pdf_open_document(ctx, p.constData());
    mupdf_record_layout(ctx, doc, record);
    // Saved under another name because the open document may still read from the original file;
    // the rename comes after it has been dropped.
    pdf_save_document(ctx, doc, out.constData(), &pdf_default_write_options);
  }
  fz_always(ctx) { pdf_drop_document(ctx, doc); }
  // The failure is only noted here and asserted below. An ASSERT inside the try block would return
  // from the function and leave MuPDF's exception stack unbalanced.
  fz_catch(ctx) { ok = false; }
  ASSERT_TRUE(ok);
  ASSERT_EQ(::rename(out.constData(), p.constData()), 0);
}

}  // namespace

// Cache names carry no version of the text, Markdown and book layouts, so a file converted
// before a layout was mended (long lines cut off, characters beyond U+FFFF lost) was served
// again under its unchanged name. A file that does not record the current layout is converted
// anew; picture-only conversions are current without a record.
TEST_F(ConversionCache, AFileOfAnEarlierLayoutIsNotServed) {
  // The fixture leaves this folder alone, and a Markdown file from an earlier test must not decide
  // the outcome.
  QDir(cache_dir(MARKDOWN_STORY_CACHE_DIR)).removeRecursively();
  const QString dir = make_test_dir("old_layouts");
  // The sample holds what the older layouts lost: 𠮷 is U+20BB7, beyond U+FFFF, and the 3000
  // letters without a space make a line too long for the page.
  const QString txt = write_test_file(dir + "/long.txt", QString::fromUtf8("𠮷野家 ").toUtf8() + QByteArray(3000, 'x'));
  const QString md = write_test_file(dir + "/note.md", QString::fromUtf8("# 标题\n\n𠮷野家的 *笔记*。\n").toUtf8());
  const QString epub = write_test_epub(dir + "/book.epub", {QString::fromUtf8("<p>𠮷野家的书。</p>")});
  const QString cbz = write_test_cbz(dir + "/pictures.cbz", {Qt::red});
  using Convert = std::function<ConversionResult()>;
  using Look = std::function<bool()>;
  // One row holds a source's cache path, a way to ask whether that file would be served and a way
  // to convert. The loop can then treat text, Markdown, books and pictures alike, though each has
  // its own functions.
  struct Case {
    const char* why;
    ConversionLayout layout;
    QString cache_path;
    Look served;
    Convert convert;
    QByteArray old_record;  // empty: the file records nothing
    bool old_served;
    QString text;           // a fresh conversion's text holds it
  };
  // Rebuilds the name the converter will look for, so that the planted old file lies exactly where
  // a real one would.
  const auto mupdf_path = [](const QString& src) {
    return cache_dir(MUPDF_CACHE_DIR_NAME) + "/" +
           mupdf_cache_name(mupdf_cache_ext_tag(src), *conversion_file_md5(src), *conversion_file_mtime(src));
  };
  const QString epub_path =
      cache_dir(EPUB_CACHE_DIR_NAME) + "/" + epub_cache_name(*conversion_file_md5(epub), *conversion_file_mtime(epub));
  const QString md_path = markdown_story_cache::markdown_story_cache_path(md);
  const auto txt_served = [&] { return _check_mupdf_cache(txt).has_value(); };
  const auto md_served = [&] { return !markdown_story_cache::_check_markdown_story_cache(md).isEmpty(); };
  const auto epub_served = [&] { return _check_epub_cache(epub).has_value(); };
  const auto cbz_served = [&] { return _check_mupdf_cache(cbz).has_value(); };
  const auto txt_convert = [&] { return convert_mupdf_format_to_pdf(txt); };
  const auto md_convert = [&] { return convert_markdown_to_pdf_with_story(md); };
  const auto epub_convert = [&] { return convert_epub_to_pdf(epub); };
  const auto cbz_convert = [&] { return convert_mupdf_format_to_pdf(cbz); };
  // A record must match in kind as well as in number: "text 2" is refused for a text, and "text 3"
  // is refused for a Markdown file. Pictures have no text layout to go out of date, so a file
  // without a record is still good.
  const std::vector<Case> cases = {
      {"text, no record", ConversionLayout::Text, mupdf_path(txt), txt_served, txt_convert, "", false, "𠮷野家"},
      {"text, an earlier record", ConversionLayout::Text, mupdf_path(txt), txt_served, txt_convert, "text 2", false, "𠮷野家"},
      {"Markdown, no record", ConversionLayout::Markdown, md_path, md_served, md_convert, "", false, "𠮷野家的"},
      {"Markdown, another layout's record", ConversionLayout::Markdown, md_path, md_served, md_convert, "text 3", false,
       "𠮷野家的"},
      {"book, no record", ConversionLayout::Epub, epub_path, epub_served, epub_convert, "", false, "𠮷野家的书"},
      {"pictures, no record", ConversionLayout::Pictures, mupdf_path(cbz), cbz_served, cbz_convert, "", true, ""},
  };
  for (const Case& c : cases) {
    // The two text rows share one path, as do the two Markdown rows, so the good file made by the
    // earlier row must go before the old one is planted.
    QFile::remove(c.cache_path);
    write_old_layout(c.cache_path, c.old_record);
    EXPECT_EQ(c.served(), c.old_served) << c.why;
    const ConversionResult r = c.convert();
    ASSERT_TRUE(r.ok) << c.why << ": " << r.error.toStdString();
    // The replacement takes the old file's name, so the outdated file is overwritten rather than
    // left beside the new one.
    EXPECT_EQ(r.pdf_path, c.cache_path) << c.why;
    // For pictures the planted one-page file is itself what was served, so it has neither a record
    // nor the sample's contents to check.
    if (c.old_served) continue;
    // Compared as optionals, so a new file without any record fails here too. Without the record
    // it would be converted again at every opening.
    EXPECT_EQ(conversion_recorded_layout(r.pdf_path), std::optional<QByteArray>(conversion_layout_record(c.layout))) << c.why;
    EXPECT_TRUE(pdf_all_text(r.pdf_path).contains(c.text)) << c.why;
    EXPECT_TRUE(c.served()) << c.why;  // the new file is served from now on
  }
}
