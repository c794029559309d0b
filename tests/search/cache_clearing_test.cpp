// Clearing one document's caches: the question, the files of the document and only them,
// failed deletions in the report, the memory caches, read-aloud and a running search.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>

#include "convert/conversion_cache.h"
#include "convert/convert_mupdf.h"
#include "platform/capabilities.h"
#include "core/temp_dir.h"
#include "core/cache_names.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_config.h"
#include "search/search_ocr_cache.h"
#include "search/cache_clearing.h"
#include "search/document_search_worker.h"
#include "search/search_fakes.h"
#include "support/convert_fixtures.h"
#include "support/test_support.h"

namespace {

// The content is a throwaway byte; what counts is that the file exists. The path comes back, so a
// file can be created and remembered in one expression.
QString touch(const QString& path) { return write_test_file(path, "x"); }

// Constructing one empties both cache folders and creates them again, so a test declares it before
// touching any file in them. These are the folders the viewer's own code works in, not the test's
// directory, and nothing is removed at destruction: what a test leaves there is swept by the next
// instance.
struct CacheFolders {
  QString ocr = ocr_cache_folder(QString());
  QString audio = olven_temp_path(QString::fromLatin1(AUDIO_CACHE_DIR_NAME));
  CacheFolders() {
    QDir(ocr).removeRecursively();
    QDir(audio).removeRecursively();
    QDir().mkpath(ocr);
    QDir().mkpath(audio);
  }
};

TestPdfPage page_with(const QString& text) {
  TestPdfPage p;
  p.texts.push_back(TestPdfText{72, 700, 24, text});
  return p;
}

}  // namespace

// Without a hash, the document's name must be followed directly by _p and digits, and the file
// name must end in .mp3. For "report", tts_report_p1_… fits, while tts_report_2023_p1_… fails
// because 2023 stands where the page part belongs, and _px_ fails for want of a number.
TEST(CacheClearing, AudioNamesOfTheDocumentOnly) {
  const struct {
    QString file_name;
    bool matches;
  } cases[] = {
      {"tts_report_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3", true},
      {"TTS_Report_P12_zh-CN-YunxiNeural_-20%+f_ocr_local.MP3", true},  // any letter case
      {"tts_report_p3_en-US-AndrewNeural_+100%+b_ocr_cloud.mp3", true},
      {"tts_report_2023_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3", false},  // another document
      {"tts_report_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3.words.json", false},
      {"tts_reports_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3", false},
      {"tts_report_px_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_document_audio_file_name(c.file_name, "report"), c.matches) << c.file_name.toStdString();
  // Spaces and Chinese characters stay, the colon turns into an underscore, and only the last
  // extension is dropped, so .v1 survives.
  EXPECT_EQ(audio_cache_document_name("/d/我的 a:b.v1.pdf"), "我的 a_b.v1");
}

// When a hash is passed, a name fits if it carries this hash or none at all. A different hash in
// that place rules the file out even though the readable part is equal, which keeps same-named
// documents in other folders apart.
TEST(CacheClearing, AudioNamesWithTheDocumentsHash) {
  const QString mine = document_path_hash("/d/report.pdf");
  const QString theirs = document_path_hash("/e/report.pdf");
  // Eighty characters exceed the 60 that stay in the file name, so the matcher has to shorten the
  // document's name in the same way before it compares.
  const QString long_doc = QString(80, QChar(0x6587));
  const struct {
    QString file_name;
    QString document_name;
    bool matches;
  } cases[] = {
      {"tts_report_" + mine + "_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3", "report", true},
      {"tts_report_" + theirs + "_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3", "report", false},  // same name, other folder
      {"tts_report_2023_" + mine + "_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3", "report", false},
      {"tts_" + long_doc.left(60) + "_" + mine + "_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3", long_doc, true},  // shortened
      {"tts_report_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3", "report", true},  // the earlier name
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_document_audio_file_name(c.file_name, c.document_name, mine), c.matches) << c.file_name.toStdString();
}

TEST(CacheClearing, PathVariantsAndKeys) {
  // The trimmed path comes first and the raw one follows because it differs. An empty second path
  // adds no entry. In the next case trimming changes nothing, so each path is listed once.
  EXPECT_EQ(cache_clearing_path_variants(" /d/A.pdf ", ""), QStringList({"/d/A.pdf", " /d/A.pdf "}));
  EXPECT_EQ(cache_clearing_path_variants("/d/a.png", "/t/conv.pdf"), QStringList({"/d/a.png", "/t/conv.pdf"}));
  // The key is lower-cased and its dot-dot step is resolved: /D/x/../Report.PDF loses x and
  // becomes /d/report.pdf. An empty path stays empty instead of becoming some folder.
  EXPECT_EQ(_norm_cache_path_key("/D/x/../Report.PDF"), "/d/report.pdf");
  EXPECT_EQ(_norm_cache_path_key(""), "");
}

// The question comes before any deletion, so a refusal must leave the disk as it was and produce
// no message.
TEST(CacheClearing, AnsweringNoDeletesNothing) {
  CacheFolders folders;
  FakeViewer v;
  const QString dir = make_test_dir("clear_no");
  PDFPageWidget* w = v.open(write_test_pdf(dir + "/report.pdf", {page_with("a")}));
  // This name is one that a confirmed clearing of report.pdf deletes, so its survival below is due
  // to the answer and not to a name that fails to match.
  const QString cached = touch(folders.ocr + "/ocr_cache_report.json");
  int asked = 0;
  v.on_question = [&asked](const QString& title, const QString& text) {
    ++asked;
    EXPECT_EQ(title, "清空文件缓存");
    EXPECT_TRUE(text.endsWith("\n\n若正在朗读本文件，将先停止播放。是否继续？"));
    return false;
  };
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(QFileInfo::exists(cached));
  EXPECT_TRUE(v.message_lines().isEmpty());

  // A document without a path cannot be cleared.
  PDFDocument pathless{QString()};
  // The path is checked before the question is put: the handler is not called again, and asked
  // stays at 1.
  v.search.clear_disk_cache_for_tab_pdf_doc(&pathless);
  EXPECT_EQ(v.message_lines(), QStringList({"0|提示|当前标签没有可识别的文件路径，无法定位缓存。"}));
  EXPECT_EQ(asked, 1);
}

// Three groups of files are laid out: names without a hash that fit "report", names derived from
// this document's full path, and names of other documents. The first two groups must go and the
// third must stay. The count in the message covers 6 + 4 = 10 files.
TEST(CacheClearing, DeletesTheFilesOfTheDocumentAndOnlyThem) {
  CacheFolders folders;
  FakeViewer v;
  v.answer_yes = true;
  const QString dir = make_test_dir("clear_files");
  PDFPageWidget* w = v.open(write_test_pdf(dir + "/report.pdf", {page_with("a")}));
  const QString mp3 = folders.audio + "/tts_report_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3";
  // touch runs while the list is built, so the files exist before the clearing starts. The entry
  // with REPORT shows that letter case does not protect an audio file.
  const QStringList gone = {
      touch(folders.ocr + "/ocr_cache_report.txt"), touch(folders.ocr + "/ocr_cache_report.json"),
      touch(folders.ocr + "/ocr_search_cache_report.json"), touch(mp3), touch(mp3 + ".words.json"),
      touch(folders.audio + "/tts_REPORT_p12_zh-CN-YunxiNeural_-10%+f_ocr_local.mp3"),
  };
  // The names of this document's own entries, and of a document of the same name elsewhere.
  const QString doc = w->document()->filepath, twin = dir + "/twin/report.pdf";
  // The hash is taken from the path the open document holds, not from the string the test wrote
  // to, so it is the one the clearing computes.
  const QString own_mp3 = folders.audio + "/tts_report_" + document_path_hash(doc) + "_p2_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3";
  // No PDF has to exist at the twin's path; the hash and the cache names follow from the string
  // alone.
  const QString twin_mp3 = folders.audio + "/tts_report_" + document_path_hash(twin) + "_p2_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3";
  const QStringList gone_too = {
      touch(folders.ocr + "/" + ocr_cache_json_filename(doc)), touch(search_ocr_cache_file_path(QString(), doc)),
      touch(own_mp3), touch(own_mp3 + ".words.json"),
  };
  // The search cache of report_2023 guards against matching by prefix, and the twin's files guard
  // against matching by the readable name while ignoring the hash.
  const QStringList kept = {
      touch(folders.ocr + "/ocr_cache_other.json"),
      touch(folders.ocr + "/ocr_search_cache_report_2023.json"),
      touch(folders.audio + "/tts_other_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3"),
      touch(folders.ocr + "/" + ocr_cache_json_filename(twin)), touch(search_ocr_cache_file_path(QString(), twin)),
      touch(twin_mp3), touch(twin_mp3 + ".words.json"),
  };
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  for (const QString& f : gone + gone_too) EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
  for (const QString& f : kept) EXPECT_TRUE(QFileInfo::exists(f)) << f.toStdString();
  EXPECT_EQ(v.message_lines(), QStringList({"0|清空文件缓存|已删除 10 个缓存文件，并清理了内存中的相关项。"}));
}

// Audio whose synthesis is still running has no file to delete yet. The clearing therefore has to
// take the document's own paths out of audio_being_made; the loop after it plays the syntheses
// that end later and writes whatever paths are left.
TEST(CacheClearing, SynthesesStillRunningPutTheDocumentsAudioBackAfterTheClearing) {
  CacheFolders folders;
  FakeViewer v;
  v.answer_yes = true;
  const QString dir = make_test_dir("clear_syntheses");
  PDFPageWidget* w = v.open(write_test_pdf(dir + "/report.pdf", {page_with("a")}));
  const QString tail = "_p3_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3";
  const QString own = folders.audio + "/tts_report_" + document_path_hash(w->document()->filepath) + tail;
  const QString twin = folders.audio + "/tts_report_" + document_path_hash(dir + "/twin/report.pdf") + tail;
  const QString other = folders.audio + "/tts_other_" + document_path_hash(dir + "/other.pdf") + tail;
  v.audio_being_made = QStringList{own, twin, other};
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  // The syntheses that were not stopped end now and write their audio.
  for (const QString& path : v.audio_being_made) touch(path);
  // No step before the loop creates this file, so it could exist only if its path were still in
  // the list after the clearing.
  EXPECT_FALSE(QFileInfo::exists(own));
  EXPECT_TRUE(QFileInfo::exists(twin));
  EXPECT_TRUE(QFileInfo::exists(other));
}

// The audio of report_2023 has to survive the clearing of report, although one name is the
// beginning of the other. The word file beside the MP3 is checked too, since it is deleted along
// with its MP3.
TEST(CacheClearing, ClearingReportDeletedTheAudioOfReport2023) {
  CacheFolders folders;
  FakeViewer v;
  v.answer_yes = true;
  const QString dir = make_test_dir("clear_prefix");
  PDFPageWidget* w = v.open(write_test_pdf(dir + "/report.pdf", {page_with("a")}));
  const QString other = folders.audio + "/tts_report_2023_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3";
  touch(other);
  touch(other + ".words.json");
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  EXPECT_TRUE(QFileInfo::exists(other));
  EXPECT_TRUE(QFileInfo::exists(other + ".words.json"));
  // Finding nothing to delete is still a success: the count is 0 and the message is a plain
  // notice.
  EXPECT_EQ(v.message_lines().last(), "0|清空文件缓存|已删除 0 个缓存文件，并清理了内存中的相关项。");
}

TEST(CacheClearing, UndeletableFilesAreReportedAndTheRestStillGoes) {
  CacheFolders folders;
  FakeViewer v;
  v.answer_yes = true;
  const QString dir = make_test_dir("clear_denied");
  PDFPageWidget* w = v.open(write_test_pdf(dir + "/report.pdf", {page_with("a")}));
  const QString mp3 = touch(folders.audio + "/tts_report_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3");
  const QString words = touch(mp3 + ".words.json");
  // The replaced remover refuses one path and hands the rest to the real function, so the failure
  // does not depend on file permissions. It holds mp3 by reference, so that variable must live as
  // long as clearings run. The text put into error reappears after the path in the message.
  v.search.set_file_remover([&mp3](const QString& path, QString* error) {
    if (path == mp3) {
      *error = "in use";
      return false;
    }
    return remove_cache_file(path, error);
  });
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  EXPECT_TRUE(QFileInfo::exists(mp3));
  EXPECT_FALSE(QFileInfo::exists(words));  // the word file goes although its MP3 stays
  // The leading 1 marks a warning, where a clearing without failures gives 0.
  EXPECT_EQ(v.message_lines(), QStringList({"1|清空文件缓存|已删除 1 个缓存文件；部分路径失败：\n" + mp3 + ": in use"}));

  // A report filled by hand is enough to test the wording. Of its seven errors, p0 to p4 are
  // listed, and the ellipsis stands for the other two.
  CacheClearingReport many;
  many.removed_files = 2;
  for (int i = 0; i < 7; ++i) many.errors << QStringLiteral("/p%1: e").arg(i);
  const auto [warning, text] = cache_clearing_report_message(many);
  EXPECT_TRUE(warning);
  EXPECT_EQ(text, "已删除 2 个缓存文件；部分路径失败：\n/p0: e\n/p1: e\n/p2: e\n/p3: e\n/p4: e\n…");
}

// The same document is entered under several spellings in the document maps, the word boxes and
// the search texts. One clearing must remove all of them and leave other.pdf in each place.
TEST(CacheClearing, MemoryCachesLoseTheDocumentUnderEveryLetterCase) {
  CacheFolders folders;
  FakeViewer v;
  v.answer_yes = true;
  const QString dir = make_test_dir("clear_memory");
  PDFPageWidget* w = v.open(write_test_pdf(dir + "/Report.PDF", {page_with("a")}));
  const QString path = w->document()->filepath;
  OcrCacheState& ocr = v.ocr.ocr_cache();
  ocr.ensure_document_map(path);
  ocr.ensure_document_map(path.toUpper());
  ocr.ensure_document_map(dir + "/other.pdf");
  // Checks the setup first: the upper-case spelling has to be a map of its own, or its removal
  // below would prove nothing about letter case.
  ASSERT_EQ(ocr.document_identities(),
            QStringList({_normalize_ocr_cache_filepath(path), path.toUpper(), dir + "/other.pdf"}));
  ocr.set_word_rects({path.toLower(), 0}, {}, false);
  ocr.set_word_rects({dir + "/other.pdf", 0}, {}, false);
  SearchOcrTextCache& search_cache = SearchOcrTextCache::instance();
  // This cache is one object for the whole process, so entries left by earlier tests must go
  // before its size can be compared with 1.
  search_cache.clear();
  search_cache.store({path.toLower(), 1, 0, 200, false, "local"}, SearchOcrCacheEntry::plain("x"));
  search_cache.store({path.toUpper(), 1, 1, 200, false, "local"}, SearchOcrCacheEntry::plain("x"));
  search_cache.store({(dir + "/other.pdf").toLower(), 1, 0, 200, false, "local"}, SearchOcrCacheEntry::plain("x"));
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  EXPECT_EQ(ocr.document_identities(), QStringList({dir + "/other.pdf"}));
  ASSERT_EQ(ocr.word_rects_keys().size(), 1u);
  EXPECT_EQ(ocr.word_rects_keys().front().first, dir + "/other.pdf");
  ASSERT_EQ(search_cache.size(), 1u);
  EXPECT_EQ(search_cache.keys().front().path, (dir + "/other.pdf").toLower());
}

// An image has two paths, the picture the user opened and the PDF it was converted to, and a
// search cache may be named after either. One file of each name is created, and both must go.
TEST(CacheClearing, ImageDocumentTriesBothSearchCacheNames) {
  CacheFolders folders;
  FakeViewer v;
  v.answer_yes = true;
  const QString dir = make_test_dir("clear_image");
  const QString converted = write_test_pdf(dir + "/conv_1234.pdf", {page_with("a")});
  PDFPageWidget* w = v.open(dir + "/photo.png", "image", converted);
  ASSERT_TRUE(w);
  const QString by_copy = touch(folders.ocr + "/ocr_search_cache_conv_1234.json");
  const QString by_image = touch(folders.ocr + "/ocr_search_cache_photo.json");
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  EXPECT_FALSE(QFileInfo::exists(by_copy));
  EXPECT_FALSE(QFileInfo::exists(by_image));
  EXPECT_EQ(v.message_lines().last(), "0|清空文件缓存|已删除 2 个缓存文件，并清理了内存中的相关项。");
}

TEST(CacheClearing, StopsTheReadingOfThisDocumentOnly) {
  CacheFolders folders;
  FakeViewer v;
  v.answer_yes = true;
  const QString dir = make_test_dir("clear_playing");
  PDFPageWidget* w = v.open(write_test_pdf(dir + "/a.pdf", {page_with("a")}));
  v.playing = true;
  // Reading b.pdf aloud is no reason to stop when a.pdf is cleared. The second round gives the
  // document's own path in upper case, which must count as the same document. The counter runs
  // over both rounds, so 1 means that the second alone stopped the playback.
  v.playing_path = dir + "/b.pdf";
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  EXPECT_EQ(v.stops, 0);
  v.playing_path = w->document()->filepath.toUpper();
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  EXPECT_EQ(v.stops, 1);
}

TEST(CacheClearing, ClearingDeletesTheDocumentsConversionCachesThatItLeftBefore) {
  CacheFolders folders;
  FakeViewer v;
  v.answer_yes = true;
  const QString dir = make_test_dir("clear_conversions");
  const QString epub = write_test_epub(dir + "/book.epub", {"<p>one</p>"});
  const QString other = write_test_epub(dir + "/other.epub", {"<p>two</p>"});
  const QString cache_dir = conversion_cache_dir(EPUB_CACHE_DIR_NAME);
  // Builds the name that a conversion of this source would have in the cache: the source key is
  // split at its underscore, the first part used as text and the second as a number. The key is
  // dereferenced without a check, so the EPUB must be written first.
  const auto cache_of = [&](const QString& source) {
    const QString key = *conversion_source_key(source);
    return touch(cache_dir + "/" + epub_cache_name(key.section('_', 0, 0), key.section('_', 1, 1).toLongLong()));
  };
  const QString mine = cache_of(epub);
  const QString theirs = cache_of(other);
  // The tab shows a PDF outside the conversion cache, so the cached copy is not on screen and may
  // be deleted.
  const QString shown = write_test_pdf(dir + "/shown.pdf", {page_with("a")});
  PDFPageWidget* w = v.open(epub, "epub", shown);
  ASSERT_TRUE(w);
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  EXPECT_FALSE(QFileInfo::exists(mine));
  EXPECT_TRUE(QFileInfo::exists(theirs));
  EXPECT_EQ(v.message_lines().last(), "0|清空文件缓存|已删除 1 个缓存文件，并清理了内存中的相关项。");
}

// Before: the clearing deleted the EPUB's converted copy, which is the PDF its tab shows; the
// next search said "搜索失败：failed to load document".
TEST(CacheClearing, ClearingDeletedThePdfItsOwnTabShows) {
  CacheFolders folders;
  FakeViewer v;
  v.answer_yes = true;
  EPUB_SUPPORT = true;
  const QString dir = make_test_dir("clear_shown_copy");
  const QString epub = write_test_epub(dir + "/book.epub", {"<p>alpha chapter</p>", "<p>needle chapter</p>"});
  // A real conversion is needed instead of a touched file, because the end of the test searches
  // the PDF that the tab shows.
  const ConversionResult converted = convert_epub_to_pdf(epub);
  ASSERT_TRUE(converted.ok) << converted.error.toStdString();
  // A stale conversion of the same source (another layout) goes; the one on screen stays.
  const QString stale = touch(QFileInfo(converted.pdf_path).absolutePath() + "/" +
                              QFileInfo(converted.pdf_path).completeBaseName() + "_old.pdf");
  PDFPageWidget* w = v.open(epub, "epub", converted.pdf_path);
  ASSERT_TRUE(w);
  QString question;
  // Keeps the wording for the checks below and answers yes, so the clearing goes ahead.
  v.on_question = [&question](const QString&, const QString& text) {
    question = text;
    return true;
  };
  v.search.clear_disk_cache_for_tab_pdf_doc(w->document().get());
  EXPECT_TRUE(QFileInfo::exists(converted.pdf_path));
  EXPECT_FALSE(QFileInfo::exists(stale));
  EXPECT_TRUE(question.contains("转换副本")) << "the question says what goes";
  EXPECT_TRUE(question.contains("正在显示的副本保留"));
  EXPECT_EQ(v.message_lines().last(), "0|清空文件缓存|已删除 1 个缓存文件，并清理了内存中的相关项。");

  // The tab still searches its document.
  v.search.search_current_document();
  // The word occurs in the second paragraph alone, so a hit requires the readable content of the
  // copy and not merely its existence on disk.
  v.search.search_input()->setText("needle");
  v.search.search_from_dialog(1);
  ASSERT_TRUE(v.wait_for_search());
  EXPECT_FALSE(v.search.search_matches().empty()) << v.message_lines().join("\n").toStdString();
  for (const QString& line : v.message_lines()) EXPECT_FALSE(line.contains("搜索失败")) << line.toStdString();
}

// A conversion another open tab shows stays as well.
TEST(CacheClearing, ConversionShownByAnotherTabStays) {
  CacheFolders folders;
  const QString dir = make_test_dir("clear_other_tab");
  const QString epub = write_test_epub(dir + "/book.epub", {"<p>one</p>"});
  EPUB_SUPPORT = true;
  const ConversionResult converted = convert_epub_to_pdf(epub);
  ASSERT_TRUE(converted.ok) << converted.error.toStdString();
  CacheClearingReport report;
  // Calls the deletion step directly, without a viewer or a question. The document's own tab shows
  // elsewhere.pdf, but the list of shown PDFs also names the conversion, and that keeps it
  // although it was made from this very EPUB.
  delete_document_cache_files(epub, dir + "/elsewhere.pdf", "epub", OcrConfig{}, QString(),
                              {dir + "/elsewhere.pdf", converted.pdf_path}, &remove_cache_file, report);
  EXPECT_TRUE(QFileInfo::exists(converted.pdf_path));
  // Leaving out a copy that is on screen is not recorded as a failed deletion.
  EXPECT_TRUE(report.errors.isEmpty());
}
