// The window's OCR caches: file round trip, merges, same-named documents, interrupted writes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_store.h"
#include "support/fsync_threads.h"
#include "support/test_support.h"

namespace {

// A fixed clock makes the cached_time field predictable, which the byte-for-byte file comparison
// needs.
const std::chrono::system_clock::time_point FIXED{std::chrono::seconds(1700000000)};

// gtest builds a new object for each test, so config, memory maps, clock and write hook never
// carry over from one to the next.
struct OcrCacheStoreTest : ::testing::Test {
  OcrConfig cfg;
  OcrCacheState state;
  void SetUp() override {
    cfg.cache_dir = make_test_dir("ocr_cache");
    // Clock and formatter have to be set before the first merge, because both end up in the stored
    // record. The "F:" marks text that went through the formatter.
    state.set_clock([] { return FIXED; });
    state.set_text_formatter([](const QString& s) { return "F:" + s; });
  }
  // The same rule as the store's own, so a test can look at, plant or damage exactly the file that
  // the state will use.
  QString file_of(const QString& doc) const { return ocr_cache_file_path(doc, cfg.cache_dir); }
  // A missing file and an empty one both give an empty array, so a test that relies on content
  // checks for that first.
  static QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // A page without boxes, image height or coord_dpi; tests that need those set them on the
  // returned copy.
  static OcrPageResult result(const QString& text, const QString& source = "cloud") {
    OcrPageResult r;
    r.text = text;
    r.ocr_source = source;
    r.ocr_dpi = 264;
    return r;
  }
  // The source is passed on every call, so the session flag at the end has no effect here.
  QString key(const QString& doc, int page, const QString& source = "cloud") const {
    return _get_ocr_cache_key(page, doc, source, cfg, false);
  }
};

}  // namespace

// The whole file is compared as text, which fixes the field order, the indentation, Chinese
// written unescaped and the number forms all at once. A change to any of them changes the format
// on disk.
TEST_F(OcrCacheStoreTest, FileRoundTripKeepsChineseAndBoxNumbers) {
  const QString doc = "/books/中文书.pdf";
  // The document does not exist, so its size and page count are given by hand. This has to come
  // before the merge, which copies them into the record.
  state.remember_fingerprint(doc, OcrSourceFingerprint{1234, 9});
  OcrPageResult one = result(" 第一段。\n第二段 ");
  // The second box has no text and a fractional width: it must be written with an empty string and
  // come back as 280.5, not cut to 280.
  one.word_rects_pixels = {{"第一段。", 12, 20, 300, 40, true}, {"", 12, 70, 280.5, 40, false}};
  one.img_h = 1100;
  one.coord_dpi = 264;
  // Without a persist argument the merge also saves, so the file can be read right after it.
  state.merge_page_result(doc, 0, &one, cfg);

  // text_length is 12: "F:第一段。" has 6 characters, the line break 1 and "F:第二段" 5. The only place
  // mark in the text is %1 for the time.
  const QString expected = QString::fromUtf8(
                               "{\n"
                               "  \"ocr_cloud_中文书_p0_264_single_formatted\": {\n"
                               "    \"text\": \"F:第一段。\\nF:第二段\",\n"
                               "    \"metadata\": {\n"
                               "      \"page_num\": 1,\n"
                               "      \"ocr_source\": \"cloud\",\n"
                               "      \"dpi\": 264,\n"
                               "      \"column_mode\": \"single\",\n"
                               "      \"format_mode\": \"formatted\",\n"
                               "      \"cached_time\": \"%1\",\n"
                               "      \"text_length\": 12,\n"
                               "      \"source_fingerprint\": {\n"
                               "        \"file_size\": 1234,\n"
                               "        \"page_count\": 9\n"
                               "      }\n"
                               "    },\n"
                               "    \"word_rects_pixels\": [\n"
                               "      [\n        \"第一段。\",\n        12.0,\n        20.0,\n        300.0,\n        40.0\n      ],\n"
                               "      [\n        \"\",\n        12.0,\n        70.0,\n        280.5,\n        40.0\n      ]\n"
                               "    ],\n"
                               "    \"img_h\": 1100,\n"
                               "    \"coord_dpi\": 264.0\n"
                               "  }\n"
                               "}")
                               .arg(format_ocr_cache_time(FIXED));
  EXPECT_EQ(QString::fromUtf8(read_all(file_of(doc))), expected);

  // A new state has nothing in memory, so what it answers must come from the file.
  OcrCacheState fresh;
  fresh.load_cache_file(doc, cfg.cache_dir, OcrSourceFingerprint{1234, 9});
  const auto entry = fresh.lookup_entry(doc, key(doc, 0));
  ASSERT_TRUE(entry);
  // Each recognised line is tidied and kept.
  EXPECT_EQ(entry->text, "F:第一段。\nF:第二段");
  ASSERT_EQ(entry->word_rects_pixels.size(), 2u);
  EXPECT_EQ(entry->word_rects_pixels[1].width, 280.5);
  EXPECT_EQ(entry->img_h, 1100);
  EXPECT_EQ(entry->coord_dpi, 264.0);
}

// The text of a hit came from the cache, so storing it again would only rewrite what is there. The
// highlight boxes live in memory only and still have to be filled.
TEST_F(OcrCacheStoreTest, HitAddsNothingButRefreshesHighlightBoxes) {
  const QString doc = "/books/hit.pdf";
  OcrPageResult one = result("cached text");
  one.cache_hit = true;
  one.word_rects_pixels = {{"w", 0, 0, 264, 264, true}};
  one.img_h = 264;
  one.coord_dpi = 264;
  state.merge_page_result(doc, 2, &one, cfg);
  // Neither a map nor a file may appear, since the state began without either.
  EXPECT_FALSE(state.has_document_map(doc));
  EXPECT_FALSE(QFile::exists(file_of(doc)));
  const auto rects = state.word_rects(_ocr_rect_cache_key(doc, 2));
  ASSERT_EQ(rects.size(), 1u);
  // 264 pixels at 264 DPI are one inch, which is 72 points.
  EXPECT_DOUBLE_EQ(rects[0].r, 72.0);
  // The boxes came from the cloud source, whose boxes are treated as paragraphs rather than single
  // words.
  EXPECT_TRUE(state.is_paragraph_rects(_ocr_rect_cache_key(doc, 2)));
}

TEST_F(OcrCacheStoreTest, EmptyTextIsNotStoredAndBoxesNeedHeight) {
  const QString doc = "/books/empty.pdf";
  OcrPageResult first = result("kept");
  first.word_rects_pixels = {{"w", 1, 1, 1, 1, true}};  // img_h 0: stored without boxes
  state.merge_page_result(doc, 0, &first, cfg);
  const auto stored = state.lookup_entry(doc, key(doc, 0));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->word_rects_pixels.empty());
  // The highlight boxes follow the same rule as the record: without an image height there is
  // nothing to place them by.
  EXPECT_TRUE(state.word_rects_keys().empty());

  // Neither a null result nor a blank one may wipe out the text already stored for the page.
  state.merge_page_result(doc, 0, nullptr, cfg);
  OcrPageResult blank = result("  \n ");
  state.merge_page_result(doc, 0, &blank, cfg);
  EXPECT_EQ(state.lookup_entry(doc, key(doc, 0))->text, "F:kept");
  EXPECT_EQ(state.find_document_map(doc)->size(), 1u);
}

TEST_F(OcrCacheStoreTest, SameNamedDocumentsOfDifferentSizesDoNotSharePages) {
  // The first two files share a name but differ in size. The third has A's content in another
  // folder, as if the document had been moved, so its fingerprint equals A's while its path does
  // not.
  const QString dir = make_test_dir("same_name");
  const QString a = write_test_file(dir + "/one/book.pdf", QByteArray(100, 'a'));
  const QString b = write_test_file(dir + "/two/book.pdf", QByteArray(200, 'b'));
  const QString copy_of_a = write_test_file(dir + "/moved/book.pdf", QByteArray(100, 'a'));
  // The page count is the same 3 for all, so only the file size tells the documents apart.
  const auto fp = [](const QString& p) { return ocr_cache_source_fingerprint(p, 3); };

  state.load_cache_file(a, cfg.cache_dir, fp(a));
  OcrPageResult text_a = result("text of A");
  state.merge_page_result(a, 0, &text_a, cfg);

  // B has a file of its own: A's page is a miss for it everywhere.
  EXPECT_NE(file_of(a), file_of(b));
  // A separate state stands for another window, which knows A only through what is on disk.
  OcrCacheState other;
  const OcrCacheMap seed_b = other.cache_seed_for_export(b, cfg.cache_dir, fp(b));
  // Keys hold just the name "book", so A's key and B's key are the same string. A shared file
  // would therefore show up here as a hit.
  EXPECT_FALSE(other.find_document_map(b)->contains(key(b, 0).toStdString()));
  EXPECT_FALSE(seed_b.contains(key(b, 0).toStdString()));
  EXPECT_FALSE(other.lookup_entry(b, key(b, 0)));
  EXPECT_TRUE(other.ocr_cache_copy(b).empty());

  // The file of the earlier shared name still serves the records that carry the document's
  // fingerprint, and only those.
  OcrCacheMap shared = OcrCacheMap::object();
  // The three records test the three answers in turn: page 0 carries the moved document's
  // fingerprint, page 1 that of the other document, and page 2 none at all.
  shared[key(a, 0).toStdString()] = {
      {"text", "A in the shared file"},
      {"metadata", {{"page_num", 1}, {"source_fingerprint", {{"file_size", 100}, {"page_count", 3}}}}}};
  shared[key(a, 1).toStdString()] = {
      {"text", "B in the shared file"},
      {"metadata", {{"page_num", 2}, {"source_fingerprint", {{"file_size", 200}, {"page_count", 3}}}}}};
  shared[key(a, 2).toStdString()] = {{"text", "whose?"}, {"metadata", {{"page_num", 3}}}};
  // The records go under the earlier name, so the load below has to find them there; nothing has
  // been saved yet under the moved document's own name.
  ASSERT_TRUE(write_ocr_cache_file(ocr_cache_legacy_file_path(copy_of_a, cfg.cache_dir), shared));
  OcrCacheState moved;
  moved.load_cache_file(copy_of_a, cfg.cache_dir, fp(copy_of_a));
  ASSERT_TRUE(moved.lookup_entry(copy_of_a, key(copy_of_a, 0)));
  EXPECT_EQ(moved.lookup_entry(copy_of_a, key(copy_of_a, 0))->text, "A in the shared file");
  EXPECT_FALSE(moved.lookup_entry(copy_of_a, key(copy_of_a, 1)));
  // In a file that several documents shared, a record without a fingerprint could belong to any of
  // them and is refused.
  EXPECT_FALSE(moved.lookup_entry(copy_of_a, key(copy_of_a, 2)));

  // B's own result replaces the shared record; A, loaded again in the same window as B,
  // keeps its own record in memory rather than B's.
  state.load_cache_file(b, cfg.cache_dir, fp(b));
  OcrPageResult text_b = result("text of B");
  state.merge_page_result(b, 0, &text_b, cfg);
  // This load passes no fingerprint, and A's text must still come through with B's map open beside
  // it.
  state.load_cache_file(a, cfg.cache_dir);
  EXPECT_EQ(state.lookup_entry(a, key(a, 0))->text, "F:text of A");
  EXPECT_EQ(state.lookup_entry(b, key(b, 0))->text, "F:text of B");

  // Records of older files carry no fingerprint and stay usable.
  OcrCacheMap old_file = OcrCacheMap::object();
  old_file[key(b, 1).toStdString()] = {{"text", "older record"}, {"metadata", {{"page_num", 2}}}};
  // Here the file has B's own name, which already settles whose records they are. That is why a
  // missing fingerprint is accepted here and refused in the shared file.
  ASSERT_TRUE(write_ocr_cache_file(file_of(b), old_file));
  OcrCacheState later;
  later.load_cache_file(b, cfg.cache_dir, fp(b));
  ASSERT_TRUE(later.lookup_entry(b, key(b, 1)));
  EXPECT_EQ(later.lookup_entry(b, key(b, 1))->text, "older record");
}

TEST_F(OcrCacheStoreTest, InterruptedWriteLeavesTheOldFileReadable) {
  const QString doc = "/books/crash.pdf";
  OcrPageResult page0 = result("page zero");
  state.merge_page_result(doc, 0, &page0, cfg);
  const QByteArray before = read_all(file_of(doc));
  // An empty result would make the later comparison of old and new bytes meaningless.
  ASSERT_FALSE(before.isEmpty());

  // The process dies half-way through the next write.
  state.set_write_hook([](QIODevice& dev, const QByteArray& bytes) {
    // Half the bytes reach the device and then false reports the failure, so the save must give up
    // its partial output and not put it in place.
    dev.write(bytes.left(bytes.size() / 2));
    return false;
  });
  OcrPageResult page1 = result("page one");
  state.merge_page_result(doc, 1, &page1, cfg);
  // The merge above has already tried to save and failed without a sign; the direct call shows the
  // failure in its return value.
  EXPECT_FALSE(state.save_cache_file(doc, cfg.cache_dir));
  EXPECT_EQ(read_all(file_of(doc)), before);

  OcrCacheState fresh;
  fresh.load_cache_file(doc, cfg.cache_dir);
  EXPECT_EQ(fresh.lookup_entry(doc, key(doc, 0))->text, "F:page zero");
  // The memory kept the new record; the next good save writes it.
  state.set_write_hook({});
  EXPECT_TRUE(state.save_cache_file(doc, cfg.cache_dir));
  // Loading merges into a map already in memory, so the map is dropped first. The count of 2 then
  // comes from the file alone.
  fresh.drop_document_map(doc);
  fresh.load_cache_file(doc, cfg.cache_dir);
  EXPECT_EQ(fresh.find_document_map(doc)->size(), 2u);
}

TEST_F(OcrCacheStoreTest, ADamagedCacheFileReadAsEmptyIsKeptAsideBeforeTheNextSaveReplacesIt) {
  // Before, the next save wrote the one new page over the damaged file, and whatever text was
  // still in it was gone. With saves in the background (the window's), the move is theirs
  // too: before, the GUI thread renamed the file as it read it.
  struct Case {
    const char* what;
    QByteArray bytes;
  };
  // One file breaks off in mid-string and cannot be parsed; the other is valid JSON of the wrong
  // kind. Both are read as empty, and the bytes of both must be kept.
  const std::vector<Case> cases = {
      {"cut JSON", "{\"page_0\": {\"text\": \"识别的文字"},
      {"not an object", "[\"识别的文字\"]"},
  };
  int n = 0;
  for (const bool background : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (background ? ", saved in the background" : ", saved at once"));
      // Each round gets its own document, so a file set aside in one round cannot match the name
      // pattern of the next.
      const QString doc = QStringLiteral("/books/damaged%1.pdf").arg(n++);
      write_test_file(file_of(doc), c.bytes);
      OcrCacheState fresh;
      fresh.set_background_writes(background);
      // The list of renaming threads is shared by all rounds and has to start empty for the counts
      // below to hold.
      clear_rename_threads();
      set_slow_disk_ms(background ? 200 : 0);
      fresh.load_cache_file(doc, cfg.cache_dir);
      OcrPageResult page = result("new page");
      fresh.merge_page_result(doc, 3, &page, cfg);
      ASSERT_TRUE(fresh.save_cache_file(doc, cfg.cache_dir));
      // In the background mode the save can return before the file is in place. The checks on disk
      // have to wait until no write is pending.
      ASSERT_TRUE(pump_until([&] { return !fresh.writes_pending(); }, 30000));
      set_slow_disk_ms(0);
      const QFileInfo info(file_of(doc));
      const QStringList aside = QDir(info.absolutePath()).entryList({info.fileName() + ".damaged-*"}, QDir::Files);
      // Exactly one copy: none would mean the damaged text was lost, two that it was set aside
      // more than once.
      ASSERT_EQ(aside.size(), 1);
      EXPECT_EQ(read_all(info.absolutePath() + "/" + aside.front()), c.bytes);
      OcrCacheState again;
      again.load_cache_file(doc, cfg.cache_dir);
      EXPECT_TRUE(again.lookup_entry(doc, key(doc, 3))) << "the new page was saved";
      if (background) {
        const std::vector<std::thread::id> renames = rename_threads();
        // One rename moves the damaged file aside and one puts the new file in its place. The
        // test's own thread plays the GUI thread here, so it must not appear in the list.
        EXPECT_GE(renames.size(), 2u) << "the move and the save";
        EXPECT_EQ(std::count(renames.begin(), renames.end(), std::this_thread::get_id()), 0)
            << "the GUI thread renamed a file";
      }
    }
  }
}

// Whether a page's boxes are read as paragraphs is remembered apart from the boxes. A local result
// therefore has to replace the boxes and clear that mark; otherwise single words would be treated
// as paragraphs.
TEST_F(OcrCacheStoreTest, LocalResultTakesAPageOutOfTheParagraphSet) {
  const QString doc = "/books/para.pdf";
  OcrPageResult cloud = result("云端", "cloud");
  cloud.word_rects_pixels = {{"云端", 0, 0, 100, 20, true}};
  cloud.img_h = 200;
  state.merge_page_result(doc, 4, &cloud, cfg, false);
  const auto k = _ocr_rect_cache_key(doc, 4);
  EXPECT_TRUE(state.is_paragraph_rects(k));

  OcrPageResult local = result("本地", "local");
  local.word_rects_pixels = {{"本", 0, 0, 10, 20, true}, {"地", 10, 0, 10, 20, true}};
  local.img_h = 200;
  state.merge_page_result(doc, 4, &local, cfg, false);
  EXPECT_FALSE(state.is_paragraph_rects(k));
  ASSERT_TRUE(state.has_word_rects(k));
  // Two boxes, not three: the local words replace the cloud paragraph and are not added to it.
  EXPECT_EQ(state.word_rects(k).size(), 2u);
  EXPECT_FALSE(QFile::exists(file_of(doc)));  // persist off
}

TEST_F(OcrCacheStoreTest, LoadingASameNamedDocumentTookTheOtherDocumentsPages) {
  const QString d1 = "/a/Book.pdf", d2 = "/b/Book.pdf";
  OcrPageResult p0 = result("from d1");
  // With persist off the record exists only in this state's memory, so d2 could get it only
  // through a mix-up there.
  state.merge_page_result(d1, 0, &p0, cfg, false);  // memory only
  state.load_cache_file(d2, cfg.cache_dir);
  // Both documents have the key of "Book" page 0, so the miss shows that memory is kept apart by
  // path and not by key.
  EXPECT_FALSE(state.lookup_entry(d2, key(d2, 0)));
  EXPECT_EQ(state.lookup_entry(d1, key(d1, 0))->text, "F:from d1");

  // A file that is not an object leaves the memory map as it was.
  write_test_file(file_of(d1), "[1, 2]");
  state.load_cache_file(d1, cfg.cache_dir);
  EXPECT_EQ(state.find_document_map(d1)->size(), 1u);
  const QString d3 = "/c/Other.pdf";
  write_test_file(file_of(d3), "{ not json");
  state.load_cache_file(d3, cfg.cache_dir);
  // The map exists but is empty: a load that finds nothing usable still leaves the document with a
  // map to merge into.
  ASSERT_TRUE(state.has_document_map(d3));
  EXPECT_TRUE(state.find_document_map(d3)->empty());
}

TEST_F(OcrCacheStoreTest, FlushMergesEveryPageAndWritesOnce) {
  const QString doc = "/books/flush.pdf";
  int writes = 0;
  // Counts the writes and then does them in full. It returns true only if the device took every
  // byte, so the saves go through as usual.
  state.set_write_hook([&](QIODevice& dev, const QByteArray& bytes) {
    ++writes;
    return dev.write(bytes) == bytes.size();
  });
  // The third page is blank and is skipped, which is why the file read back holds 2 records and
  // not 3.
  OcrPageResultItems items = {{0, result("p0")}, {1, result("p1")}, {2, result("  ")}};
  state.flush_export_page_results(doc, items, cfg);
  // The file is rewritten whole on each save, so one write after all merges replaces one for each
  // page.
  EXPECT_EQ(writes, 1);
  OcrCacheState fresh;
  fresh.load_cache_file(doc, cfg.cache_dir);
  EXPECT_EQ(fresh.find_document_map(doc)->size(), 2u);
  // No pages means no write. The single-page merge after it saves by itself, and together they
  // bring the count from 1 to 2.
  state.flush_export_page_results(doc, {}, cfg);
  state.merge_export_page_result(doc, 5, result("p5"), cfg);
  EXPECT_EQ(writes, 2);
}

// Before, a cache folder another user had planted was read (its text taken for the page's)
// and written back into with the mode of the planted file.
TEST_F(OcrCacheStoreTest, AFolderOtherUsersCanWriteIsNeitherReadNorWrittenAndFilesAreTheOwnersOnly) {
  const QString doc = "/books/Planted.pdf";
  OcrPageResult page = result("mine");
  // A planted file with the planted folder's open modes.
  write_test_file(file_of(doc), QByteArray::fromStdString(
                                    OrderedJson({{key(doc, 0).toStdString(), {{"text", "planted"}}}}).dump()));
  // Qt's permission flags use one hex digit each for owner, current user, group and others, so
  // 0x6666 is read and write for all, the 0666 of chmod.
  ASSERT_TRUE(QFile::setPermissions(file_of(doc), QFileDevice::Permissions(0x6666)));
  // What counts is that others may write in the folder: whoever can do that can swap the files in
  // it, whatever modes the files have.
  ASSERT_EQ(::chmod(QFile::encodeName(cfg.cache_dir).constData(), 0777), 0);
  state.load_cache_file(doc, cfg.cache_dir);
  // The planted record has the right key, so only the refusal of the folder can make this a miss.
  EXPECT_FALSE(state.lookup_entry(doc, key(doc, 0))) << "the planted text is not read";
  // The merge keeps the page in memory although its save is refused. The later save depends on
  // that record.
  state.merge_page_result(doc, 0, &page, cfg);
  EXPECT_TRUE(read_all(file_of(doc)).contains("planted")) << "nothing is written into it";

  // The folder made private again: the next save replaces the file, readable by its owner only.
  ASSERT_EQ(::chmod(QFile::encodeName(cfg.cache_dir).constData(), 0755), 0);
  ASSERT_TRUE(state.save_cache_file(doc, cfg.cache_dir));
  EXPECT_TRUE(read_all(file_of(doc)).contains("F:mine"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(file_of(doc)).constData(), &st), 0);
  // The mask leaves just the permission bits without the file type. The planted file was open to
  // all, so 0600 shows that the save does not take over the mode of the file it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
