// The OCR cache is saved from result handlers on the GUI thread: the save puts the file in place
// at once and leaves the wait for the disk to another thread.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_store.h"
#include "support/test_support.h"

namespace {

std::mutex g_sync_mutex;
std::vector<std::thread::id> g_sync_threads;

std::vector<std::thread::id> sync_threads() {
  std::lock_guard<std::mutex> lock(g_sync_mutex);
  return g_sync_threads;
}

}  // namespace

// This test program's fsync: notes the thread that waits for the disk, then syncs.
extern "C" int fsync(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_sync_mutex);
    g_sync_threads.push_back(std::this_thread::get_id());
  }
  using Sync = int (*)(int);
  static const Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
  return real ? real(fd) : 0;
}

TEST(OcrCacheFileSync, SavingAPageResultWaitedForTheDiskOnTheCallersThread) {
  OcrConfig cfg;
  cfg.cache_dir = make_test_dir("ocr_cache_sync");
  OcrCacheState state;
  const QString doc = "/books/scan.pdf";
  OcrPageResult one;
  one.text = "recognised";
  one.ocr_source = "local";
  one.ocr_dpi = 264;
  {
    std::lock_guard<std::mutex> lock(g_sync_mutex);
    g_sync_threads.clear();
  }
  state.merge_page_result(doc, 0, &one, cfg);

  QFile f(ocr_cache_file_path(doc, cfg.cache_dir));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "the file is in place when the save returns";
  EXPECT_TRUE(f.readAll().contains("recognised"));
  QElapsedTimer waited;
  waited.start();
  while (sync_threads().empty() && waited.elapsed() < 10000) QThread::msleep(5);
  const std::vector<std::thread::id> threads = sync_threads();
  ASSERT_FALSE(threads.empty()) << "the file is still synced";
  EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 0)
      << "the saving thread did not wait for the disk";
}
