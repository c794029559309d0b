// The OCR cache is saved from result handlers on the GUI thread: the save puts the file in place
// at once and leaves the wait for the disk to another thread.
#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <thread>
#include <vector>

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
