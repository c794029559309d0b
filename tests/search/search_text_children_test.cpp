// The first search of a long document read in child processes: how many children and which
// pages each reads, the stream of page records, the same result as the search reading every
// page itself, and children that die, never start, hang or send garbage.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "core/job_runner.h"
#include "platform/capabilities.h"
#include "search/document_search_worker.h"
#include "search/search_page_texts.h"
#include "search/search_text_children.h"
#include "support/test_support.h"

namespace {

// Searches the same PDF with and without child processes and demands the same matches, rectangles,
// kept texts and layers. The smaller tests follow the data: how many children to start, the blocks
// of pages queued for them, the page argument, and the records that come back as a byte stream.
// Shell scripts take the place of the helper program to crash, stall or send rubbish, and the
// pages they fail to deliver must then be read by the worker itself. Runs share one cache, which
// is cleared before each, so that no run is answered from the texts of another.
constexpr qint64 GiB = 1024LL * 1024 * 1024;

// What a search found, what it left in the cache, and by which way its pages were read. The two
// pointers are null where the cache kept nothing for the file.
struct Outcome {
  DocumentSearchResult result;
  std::shared_ptr<const SearchPageTexts> texts;
  std::shared_ptr<const SearchPageLayers> layers;
  int from_children = 0;
  int loaded = 0;
};

// With 0 children the worker reads each page itself, which gives the result the other runs are
// measured against. The child settings have to be in place before run, and the cache is asked only
// after it, since the run is what fills it.
Outcome search_with(const QString& pdf, const QString& keyword, int children, const QString& program = QString()) {
  SearchPageTextCache::instance().clear();
  DocumentSearchWorker worker(pdf, keyword, OcrConfig{});
  worker.text_children.children = children;
  worker.text_children.program = program;
  JobContext ctx(1, JobKind::Search, worker.cancel_token(), [](const JobProgress&) {});
  Outcome out;
  out.result = worker.run(ctx);
  out.texts = SearchPageTextCache::instance().find(search_page_text_key(pdf));
  out.layers = SearchPageTextCache::instance().find_layers(search_page_text_key(pdf));
  out.from_children = worker.pages_from_children();
  out.loaded = worker.pages_loaded();
  return out;
}

// A failed ASSERT leaves only this function, so the calling test goes on to its next check or row.
void expect_same(const Outcome& a, const Outcome& b, const QString& what) {
  EXPECT_EQ(a.result.matches, b.result.matches) << qPrintable(what);
  EXPECT_EQ(a.result.match_rects, b.result.match_rects) << qPrintable(what);
  ASSERT_TRUE(a.texts && b.texts) << qPrintable(what);
  EXPECT_EQ(*a.texts, *b.texts) << qPrintable(what);
  // Layers may be missing, but then on both sides. The same rule holds below for the layer of a
  // single page.
  ASSERT_EQ(static_cast<bool>(a.layers), static_cast<bool>(b.layers)) << qPrintable(what);
  if (!a.layers) return;
  ASSERT_EQ(a.layers->size(), b.layers->size()) << qPrintable(what);
  for (size_t p = 0; p < a.layers->size(); ++p) {
    const auto& x = (*a.layers)[p];
    const auto& y = (*b.layers)[p];
    ASSERT_EQ(static_cast<bool>(x), static_cast<bool>(y)) << qPrintable(what) << " page " << p;
    if (!x) continue;
    EXPECT_EQ(x->folded, y->folded) << qPrintable(what) << " page " << p;
    // NaN where a box is missing: compared as bytes.
    ASSERT_EQ(x->boxes.size(), y->boxes.size());
    EXPECT_EQ(0, std::memcmp(x->boxes.data(), y->boxes.data(), x->boxes.size() * sizeof(float)))
        << qPrintable(what) << " page " << p;
  }
}

// Pages with the keyword on some of them, an empty page (for OCR) and a non-ASCII line.
QString twelve_pages(const QString& dir) {
  std::vector<TestPdfPage> pages;
  for (int p = 0; p < 12; ++p) {
    TestPdfPage page;
    // Page 5 gets no text at all, yet it still counts as a page that a child has to deliver.
    if (p == 5) {
      pages.push_back(page);
      continue;
    }
    // The printed number is one more than the page index used in results: page 0 reads "Page 1".
    page.texts.push_back(TestPdfText{72, 700, 20, QStringLiteral("Page %1 of the book").arg(p + 1)});
    if (p % 3 == 0) page.texts.push_back(TestPdfText{72, 640, 20, QStringLiteral("the kernel and the Kernel")});
    if (p == 7) page.texts.push_back(TestPdfText{72, 600, 20, QStringLiteral("内核 kernel 模块")});
    pages.push_back(page);
  }
  return write_test_pdf(dir + "/book.pdf", pages);
}

// Writes a shell script and marks it executable; without the mode bits the worker could not start
// it, and the row would test a missing helper instead.
QString script(const QString& dir, const QString& name, const QString& body) {
  const QString path = dir + "/" + name;
  write_test_file(path, ("#!/bin/sh\n" + body + "\n").toUtf8());
  ::chmod(QFile::encodeName(path).constData(), 0755);
  return path;
}

}  // namespace

TEST(SearchTextChildren, CountFollowsPagesCoresAndMemory) {
  struct Case {
    int pages, cores;
    qint64 memory;
    int expected;
    const char* why;
  } cases[] = {
      {39, 16, 16 * GiB, 0, "too short: a child's start costs what these pages do"},
      {40, 16, 16 * GiB, 2, "two children of 20 pages"},
      {251, 16, 16 * GiB, 8, "no more than the most"},
      {251, 4, 16 * GiB, 3, "one processor stays with the reader"},
      {251, 2, 16 * GiB, 0, "one child alone is no faster than the search itself"},
      {1000, 16, 3 * SEARCH_TEXT_CHILD_MEMORY_BYTES + 1, 3, "what the memory holds"},
      {1000, 16, SEARCH_TEXT_CHILD_MEMORY_BYTES, 0, "memory for one child only"},
      {1000, 16, 0, 0, "no memory known"},
      {100, 16, 16 * GiB, 5, "20 pages each at least"},
  };
  // The tightest limit decides. For 251 pages on 4 cores the pages would allow 251 / 20 = 12 and
  // the cores 4 - 1 = 3, so 3 children start. Where the limit comes to a single child, as with 2
  // cores, the answer is 0.
  for (const Case& c : cases) EXPECT_EQ(search_text_child_count(c.pages, c.cores, c.memory), c.expected) << c.why;
}

TEST(SearchTextChildren, EveryPageIsInOneBlockAndTheBlocksCrossTheQueueWhole) {
  struct Case {
    int pages, children;
    int block;  // pages of every block but the last
    const char* why;
  } cases[] = {
      {40, 2, 5, "about four blocks a child"},
      {251, 8, 8, "a child takes the next block when it is done"},
      {1000, 8, SEARCH_TEXT_CHILD_BLOCK_MAX_PAGES, "blocks no longer than the bound"},
      {3, 5, 1, "more children than pages"},
      {SEARCH_TEXT_CHILD_MAX_BLOCKS * 40, 8, 40, "a longer block where the queue would hold too many"},
  };
  for (const Case& c : cases) {
    // Block length is the pages over four blocks a child, rounded up: 251 / 32 gives 8, so 31 full
    // blocks cover 248 pages and a last one holds 3.
    const std::vector<SearchPageBlock> blocks = search_text_child_blocks(c.pages, c.children);
    ASSERT_FALSE(blocks.empty()) << c.why;
    EXPECT_LE(blocks.size(), static_cast<size_t>(SEARCH_TEXT_CHILD_MAX_BLOCKS)) << c.why;
    // The page the next block has to start with. Comparing it with each block's first page rules
    // out gaps and overlaps, and its final value shows that the last page is covered.
    int next = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].first, next) << c.why;
      // The last block takes what is left and may be shorter, so it is held only to having at
      // least one page.
      if (i + 1 < blocks.size()) {
        EXPECT_EQ(blocks[i].last - blocks[i].first + 1, c.block) << c.why;
      }
      EXPECT_LE(blocks[i].first, blocks[i].last) << c.why;
      next = blocks[i].last + 1;
    }
    EXPECT_EQ(next, c.pages) << c.why;
    const QByteArray queue = encode_search_page_blocks(blocks);
    // Records have one fixed size, so block i starts at i times that size and needs no separator.
    ASSERT_EQ(queue.size(), static_cast<int>(blocks.size()) * SEARCH_PAGE_BLOCK_RECORD_BYTES);
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(decode_search_page_block(queue.constData() + i * SEARCH_PAGE_BLOCK_RECORD_BYTES), blocks[i]) << c.why;
    }
  }
  EXPECT_TRUE(search_text_child_blocks(10, 0).empty());
  EXPECT_TRUE(search_text_child_blocks(0, 4).empty());
  // Ends out of order or past what a page number holds name no pages.
  EXPECT_FALSE(decode_search_page_block("\x05\0\0\0\x04\0\0\0"));
  // A record is two 32-bit numbers with the low byte first, the first and the last page. Here the
  // last has all bits set, which no int page number can hold.
  EXPECT_FALSE(decode_search_page_block("\0\0\0\0\xff\xff\xff\xff"));
  // The last page is part of the block, so equal ends mean one page.
  EXPECT_EQ(decode_search_page_block("\x04\0\0\0\x04\0\0\0"), (SearchPageBlock{4, 4}));
}

TEST(SearchTextChildren, PagesArgumentRefusesWhatNamesNoPage) {
  struct Case {
    const char* argument;
    int limit;
    bool ok;
  } cases[] = {
      {"0-3,9", 10, true}, {"", 10, true},     {"9", 9, false},     {"3-1", 10, false}, {"-1", 10, false},
      {"1-2-3", 10, false}, {"a", 10, false},  {"1,,2", 10, false}, {"0-9", 10, true},  {"0-10", 10, false},
      {"0-2147483647", -1, false},
  };
  for (const Case& c : cases) {
    // The limit is the number of pages, so with 9 the highest valid page is 8 and "9" is refused.
    // An empty argument is valid and names no pages. A range up to the largest 32-bit int is
    // refused even with a limit of -1.
    EXPECT_EQ(parse_search_text_child_pages(QString::fromLatin1(c.argument), c.limit).has_value(), c.ok) << c.argument;
  }
}

TEST(SearchTextChildren, RecordsCrossTheStreamWholeAndABrokenOneStopsIt) {
  SearchPageRead a;
  a.page = 3;
  a.text = QStringLiteral("内核 kernel");
  SearchPageLayer layer;
  layer.folded = QStringLiteral("ab");
  // Two characters with four floats each. The second box starts with NaN, the mark of a missing
  // box, which has to cross with its bits unchanged.
  layer.boxes = {1.5f, 2.5f, 3.5f, 4.5f, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0};
  a.layer = layer;
  // 0.1 and its neighbours have no exact binary form, so the equality check below also shows that
  // the numbers are not rounded on the way.
  a.rects = QVector<PdfRect>{{1, 2, 3, 4}, {0.1, 0.2, 0.3, 0.4}};
  a.layer_differs = true;
  // The second record leaves out text, layer and rectangles and sets other flags, so a field
  // carried over from the first record would show.
  SearchPageRead b;
  b.page = 0;
  b.load_failed = true;
  b.layers_over_bound = true;
  const QByteArray stream = encode_search_page_read(a) + encode_search_page_read(b);
  // However the stream is cut, the whole records come out once each, in order.
  for (int cut = 0; cut <= stream.size(); ++cut) {
    // A part of a record is no error: the decoder takes the whole records out of the buffer and
    // leaves the rest for the next call. Both calls append to the same list.
    QByteArray buffer = stream.left(cut);
    std::vector<SearchPageRead> got;
    ASSERT_TRUE(decode_search_page_reads(&buffer, &got));
    buffer += stream.mid(cut);
    ASSERT_TRUE(decode_search_page_reads(&buffer, &got));
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(got[0].page, 3);
    EXPECT_EQ(got[0].text, a.text);
    ASSERT_TRUE(got[0].layer);
    EXPECT_EQ(got[0].layer->folded, layer.folded);
    EXPECT_EQ(0, std::memcmp(got[0].layer->boxes.data(), layer.boxes.data(), layer.boxes.size() * sizeof(float)));
    EXPECT_EQ(got[0].rects, a.rects);
    EXPECT_TRUE(got[0].layer_differs);
    EXPECT_FALSE(got[0].load_failed);
    EXPECT_EQ(got[1].page, 0);
    EXPECT_TRUE(got[1].load_failed);
    EXPECT_TRUE(got[1].layers_over_bound);
    EXPECT_FALSE(got[1].layer);
    EXPECT_FALSE(got[1].rects);
  }
  const QByteArray one = encode_search_page_read(a);
  // Writes the prefix of a record, four bytes with the low one first. It counts the body without
  // itself, so a whole record of n bytes carries n - 4. The broken records below use it to give a
  // length that fits their bytes, so that the fault lies in the body.
  const auto length = [](int n) {
    return QByteArray(1, char(n & 0xff)) + char((n >> 8) & 0xff) + char((n >> 16) & 0xff) + char((n >> 24) & 0xff);
  };
  const QByteArray broken[] = {
      QByteArray("\xff\xff\xff\x7f", 4) + "xx",                  // a length no page has
      length(one.size() - 3) + one.mid(4) + "?",                      // a byte the fields do not read
      length(5) + QByteArray(5, 'z'),                                 // a body too short for its fields
      length(one.size() - 4 - 8) + one.mid(4, one.size() - 4 - 8),    // the last rectangle cut off
  };
  for (const QByteArray& bad : broken) {
    // A good record goes first, to show that the decoder hands it over before it stops at the bad
    // one.
    QByteArray buffer = one + bad;
    std::vector<SearchPageRead> got;
    EXPECT_FALSE(decode_search_page_reads(&buffer, &got)) << bad.toHex().left(16).constData();
    // The good record before it still counts.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, a.text);
  }
}

TEST(SearchTextChildren, RealManualReadInChildrenIsWhatTheSearchReadsItself) {
  const QString pdf = real_document("debian-reference.zh-cn.pdf");
  if (pdf.isEmpty()) GTEST_SKIP() << "the manual is not installed";
  OCR_AVAILABLE = false;
  for (const char* needle : {"systemd", "软件包", "Debian 系统"}) {
    const QString keyword = QString::fromUtf8(needle);
    const Outcome itself = search_with(pdf, keyword, 0);
    const Outcome children = search_with(pdf, keyword, 4);
    EXPECT_EQ(itself.from_children, 0);
    // 251 is the whole manual, so no page was left for the search to read.
    EXPECT_EQ(children.from_children, 251) << needle;
    // The search loaded no page itself, also not for the hits' rectangles.
    EXPECT_EQ(children.loaded, 0) << needle;
    EXPECT_FALSE(children.result.matches.empty()) << needle;
    expect_same(children, itself, keyword);
  }
}

TEST(SearchTextChildren, PagesNoChildDeliveredAreReadByTheSearch) {
  OCR_AVAILABLE = false;
  const QString dir = make_test_dir("search_children_fail");
  const QString pdf = twelve_pages(dir);
  const Outcome itself = search_with(pdf, "kernel", 0);
  // Pages 0, 3, 6 and 9 get the keyword as multiples of three, page 7 through its mixed line.
  ASSERT_EQ(itself.result.matches, std::vector<int>({0, 3, 6, 7, 9}));
  const QString real = search_text_child_program();
  // Several scripts below wrap the real helper. If it were absent they would all turn into the
  // case of a helper that cannot start.
  ASSERT_TRUE(QFile::exists(real)) << qPrintable(real);
  struct Case {
    QString program;
    bool all_from_children;
    const char* why;
  } cases[] = {
      {real, true, "the helper itself"},
      {dir + "/missing-helper", false, "a helper that cannot start"},
      {script(dir, "crash.sh", "\"" + real + "\" \"$@\" | head -c 300; kill -SEGV $$"), false,
       "a child that crashes half-way through a record"},
      {script(dir, "short.sh", "\"" + real + "\" \"$@\" | head -c 300; exit 0"), false,
       "a child that ends well with pages missing"},
      {script(dir, "garbage.sh", "printf '\\377\\377\\377\\177garbage'; exec sleep 30"), false,
       "a child that sends garbage and stays"},
      {script(dir, "other.sh", "exec \"" + real + "\" --file \"" + pdf + "\" --pages 0-11"), true,
       "children that each send every page: each page taken once"},
      {script(dir, "takes.sh", "dd bs=8 count=1 status=none >/dev/null; kill -KILL $$"), false,
       "children that take a block each and die without sending it"},
  };
  for (const Case& c : cases) {
    QElapsedTimer clock;
    clock.start();
    // With three children the script that ignores its arguments sends 36 records for 12 pages. The
    // one built on dd takes eight bytes, one block record, off its standard input and dies, so no
    // other child will see that block and the search has to read it.
    const Outcome got = search_with(pdf, "kernel", 3, c.program);
    expect_same(got, itself, QString::fromUtf8(c.why));
    if (c.all_from_children) {
      EXPECT_EQ(got.from_children, 12) << c.why;
    }
    EXPECT_LT(got.from_children, 12 + 1) << c.why;
    // The child that sends garbage would sleep for 30 seconds, so staying below 15 shows that the
    // search did not wait for it to end.
    EXPECT_LT(clock.elapsed(), 15000) << c.why;
  }
}

TEST(SearchTextChildren, AChildThatIsSlowToStartLeavesItsShareToTheOthersAndIsNotWaitedFor) {
  OCR_AVAILABLE = false;
  const QString dir = make_test_dir("search_children_slow");
  const QString pdf = twelve_pages(dir);
  const Outcome itself = search_with(pdf, "kernel", 0);
  const QString real = search_text_child_program();
  // The first child to start sleeps before it reads: the other two take every block.
  const QString slow = script(dir, "slow_first.sh",
                              "if mkdir \"" + dir + "/first\" 2>/dev/null; then sleep 60; fi; exec \"" + real + "\" \"$@\"");
  QElapsedTimer clock;
  clock.start();
  // All three children run the same script, but mkdir succeeds for just one of them, and that one
  // sleeps. The others find the directory there and go straight to the real helper.
  const Outcome got = search_with(pdf, "kernel", 3, slow);
  EXPECT_LT(clock.elapsed(), 30000);
  expect_same(got, itself, "one slow child");
  // Blocks are taken from the queue by whichever child is ready, so the sleeping one holds none
  // back and the other two deliver all 12 pages.
  EXPECT_EQ(got.from_children, 12);
  EXPECT_EQ(got.loaded, 0);
}

TEST(SearchTextChildren, CancelEndsEveryChildAtOnce) {
  OCR_AVAILABLE = false;
  const QString dir = make_test_dir("search_children_cancel");
  const QString pdf = twelve_pages(dir);
  const QString marker = dir + "/started";
  // exec keeps the process number of the shell, so the number written to the marker is that of the
  // sleeping process the cancel has to end.
  const QString slow = script(dir, "slow.sh", "echo $$ >> \"" + marker + "\"; exec sleep 60");
  SearchPageTextCache::instance().clear();
  DocumentSearchWorker worker(pdf, "kernel", OcrConfig{});
  worker.text_children.children = 3;
  worker.text_children.program = slow;
  JobContext ctx(1, JobKind::Search, worker.cancel_token(), [](const JobProgress&) {});
  // run blocks this thread until the search is over, so the cancel has to come from another one.
  std::thread canceller([&] {
    // Gives up after 500 waits of 10 ms, five seconds, so that children which never start cannot
    // hang the test. The marker counts as size 0 until a child creates it.
    for (int i = 0; i < 500 && QFile(marker).size() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    worker.cancel();
  });
  QElapsedTimer clock;
  clock.start();
  EXPECT_THROW(worker.run(ctx), JobCancelled);
  // A std::thread that is still joinable when destroyed ends the program, so the join comes before
  // the ASSERT below that may leave the test.
  canceller.join();
  EXPECT_LT(clock.elapsed(), 8000);
  QFile f(marker);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QList<QByteArray> pids = f.readAll().trimmed().split('\n');
  EXPECT_EQ(pids.size(), 3);
  // On Linux the exe link under /proc resolves only while the process still runs a program, so its
  // absence shows that the child is gone.
  for (const QByteArray& pid : pids) EXPECT_FALSE(QFile::exists("/proc/" + pid + "/exe")) << pid.constData();
  // A cancelled search has not read the whole document and must not leave a partial list for the
  // next search to take as complete.
  EXPECT_FALSE(SearchPageTextCache::instance().find(search_page_text_key(pdf)));
}
