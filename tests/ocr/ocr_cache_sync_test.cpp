// The OCR cache is saved from result handlers on the GUI thread: the save puts the file in place
// at once and leaves the wait for the disk to another thread; with background writes the whole
// write leaves that thread, one write per document at a time.
#include <gtest/gtest.h>

#include <QFile>
#include <QIODevice>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/job_runner.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_store.h"
#include "support/fsync_threads.h"
#include "support/test_support.h"

TEST(OcrCacheFileSync, SavingAPageResultWaitedForTheDiskOnTheCallersThread) {
  OcrConfig cfg;
  cfg.cache_dir = make_test_dir("ocr_cache_sync");
  OcrCacheState state;
  const QString doc = "/books/scan.pdf";
  OcrPageResult one;
  one.text = "recognised";
  one.ocr_source = "local";
  one.ocr_dpi = 264;
  clear_fsync_threads();
  state.merge_page_result(doc, 0, &one, cfg);

  QFile f(ocr_cache_file_path(doc, cfg.cache_dir));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "the file is in place when the save returns";
  EXPECT_TRUE(f.readAll().contains("recognised"));
  const std::vector<std::thread::id> threads = wait_for_fsync_threads();
  ASSERT_FALSE(threads.empty()) << "the file is still synced";
  EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 0)
      << "the saving thread did not wait for the disk";
}

namespace {

// Holds every write of the cache file until released, and keeps what each wrote and where.
struct HeldWrites {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::thread::id> threads;
  std::vector<QByteArray> written;
  OcrCacheWriteHook hook() {
    return [this](QIODevice& device, const QByteArray& bytes) {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
      threads.push_back(std::this_thread::get_id());
      written.push_back(bytes);
      return device.write(bytes) == bytes.size();
    };
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(written.size());
  }
};

OcrPageResult page_result(const char* text) {
  OcrPageResult one;
  one.text = QString::fromUtf8(text);
  one.ocr_source = "local";
  one.ocr_dpi = 264;
  return one;
}

int entries_in_file(const QString& doc, const QString& cache_dir) {
  OcrCacheState fresh;
  fresh.load_cache_file(doc, cache_dir);
  const OcrCacheMap* map = fresh.find_document_map(doc);
  return map ? static_cast<int>(map->size()) : -1;
}

}  // namespace

// Before, every page result wrote the whole cache file on the GUI thread; in the background,
// two writers of one file could put the older map in place last.
TEST(OcrCacheFileSync, BackgroundWritesOfOneDocumentFollowEachOtherAndTheLastHoldsEveryPage) {
  OcrConfig cfg;
  cfg.cache_dir = make_test_dir("ocr_cache_background");
  const QString doc = "/books/two_pages.pdf";
  const QString file = ocr_cache_file_path(doc, cfg.cache_dir);
  HeldWrites held;
  OcrCacheState state;
  state.set_background_writes(true);
  state.set_write_hook(held.hook());

  // Two pages finish together, and an explicit save comes while the first write is held.
  const OcrPageResult first = page_result("第一页"), second = page_result("第二页");
  state.merge_page_result(doc, 0, &first, cfg);
  EXPECT_TRUE(state.writes_pending());
  state.merge_page_result(doc, 1, &second, cfg);
  EXPECT_TRUE(state.save_cache_file(doc, cfg.cache_dir)) << "it follows the write in flight";
  EXPECT_EQ(state.find_document_map(doc)->size(), 2u) << "the memory has both at once";
  EXPECT_FALSE(QFile::exists(file));

  held.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.writes_pending(); }, 30000));
  ASSERT_EQ(held.count(), 2) << "one write in flight, one after it for everything that came meanwhile";
  EXPECT_FALSE(held.written[0].contains(QString::fromUtf8("第二页").toUtf8()));
  EXPECT_TRUE(held.written[1].contains(QString::fromUtf8("第一页").toUtf8()));
  EXPECT_TRUE(held.written[1].contains(QString::fromUtf8("第二页").toUtf8()));
  EXPECT_EQ(std::count(held.threads.begin(), held.threads.end(), std::this_thread::get_id()), 0)
      << "no write on the merging thread";
  EXPECT_EQ(entries_in_file(doc, cfg.cache_dir), 2);

  // No thread for the write: it is made on the merging thread rather than lost.
  JobRunner::instance().set_refuse_start_hook([](JobKind kind) { return kind == JobKind::Other; });
  const OcrPageResult third = page_result("第三页");
  state.merge_page_result(doc, 2, &third, cfg);
  const bool settled = QTest::qWaitFor([&] { return !state.writes_pending(); }, 30000);
  JobRunner::instance().set_refuse_start_hook({});
  ASSERT_TRUE(settled);
  EXPECT_EQ(entries_in_file(doc, cfg.cache_dir), 3);
}

TEST(OcrCacheFileSync, AClearedDocumentsWriteInFlightPutsNoFileBackAndAWaitingOneIsMadeAtTheEnd) {
  OcrConfig cfg;
  cfg.cache_dir = make_test_dir("ocr_cache_background_clear");
  const QString doc = "/books/cleared.pdf";
  const QString file = ocr_cache_file_path(doc, cfg.cache_dir);
  {
    HeldWrites held;
    OcrCacheState state;
    state.set_background_writes(true);
    state.set_write_hook(held.hook());
    const OcrPageResult old_page = page_result("清空前的文字");
    state.merge_page_result(doc, 0, &old_page, cfg);
    // The cache clearing drops the map and deletes the file while the write is held.
    state.drop_document_maps_if([](const QString&) { return true; });
    QFile::remove(file);
    held.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.writes_pending(); }, 30000));
    EXPECT_FALSE(QFile::exists(file)) << "the cleared text came back";

    const OcrPageResult fresh_page = page_result("清空后的文字");
    state.merge_page_result(doc, 1, &fresh_page, cfg);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.writes_pending(); }, 30000));
    EXPECT_EQ(entries_in_file(doc, cfg.cache_dir), 1);
  }

  // A write still waiting behind one in flight when the cache goes (the end of the program).
  HeldWrites held;
  std::thread releaser;
  {
    OcrCacheState state;
    state.set_background_writes(true);
    state.set_write_hook(held.hook());
    state.load_cache_file(doc, cfg.cache_dir);
    const OcrPageResult p2 = page_result("第三页"), p3 = page_result("第四页");
    state.merge_page_result(doc, 2, &p2, cfg);
    state.merge_page_result(doc, 3, &p3, cfg);
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      held.release();
    });
  }
  releaser.join();
  EXPECT_EQ(entries_in_file(doc, cfg.cache_dir), 3) << "the last two pages beside the one of before";
}
