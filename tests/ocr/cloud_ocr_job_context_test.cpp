// Per-thread job context readers, the cloud job semaphore and the export elastic pool.
#include <gtest/gtest.h>

#include <QVariant>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ocr/ocr_job_context.h"

TEST(CloudOcrJobContext, ReadersGiveDefaultsAndConvertedValues) {
  clear_ocr_job_tls();
  EXPECT_FALSE(_ocr_job_cancel_requested());
  EXPECT_FALSE(_ocr_job_fast_skip_blank_enabled());
  EXPECT_FALSE(_ocr_job_skip_structure_fallback());
  EXPECT_FALSE(_ocr_job_pending_defer_sec().has_value());
  EXPECT_FALSE(_ocr_job_vl_max_attempts().has_value());
  _ocr_job_report_wait("m", "pending", 1.0);  // no reporter: nothing happens

  struct Attempts {
    QVariant in;
    std::optional<int> out;
  } attempts[] = {{QVariant(0), 1},     {QVariant(-3), 1},   {QVariant(2), 2},
                  {QVariant(2.7), 2},   {QVariant("4"), 4},  {QVariant("abc"), std::nullopt},
                  {QVariant(), std::nullopt}};
  for (const Attempts& a : attempts) {
    install_ocr_job_tls(nullptr, nullptr, false, false, QVariant(), a.in);
    EXPECT_EQ(_ocr_job_vl_max_attempts(), a.out) << a.in.toString().toStdString();
  }
  struct Defer {
    QVariant in;
    std::optional<double> out;
  } defers[] = {{QVariant(60.0), 60.0}, {QVariant("12.5"), 12.5}, {QVariant("soon"), std::nullopt}, {QVariant(), std::nullopt}};
  for (const Defer& d : defers) {
    install_ocr_job_tls(nullptr, nullptr, false, false, d.in);
    EXPECT_EQ(_ocr_job_pending_defer_sec(), d.out) << d.in.toString().toStdString();
  }

  std::vector<double> reported;
  install_ocr_job_tls([]() -> bool { throw std::runtime_error("broken test"); },
                      [](const QString&, const QString&, double) { throw std::runtime_error("broken reporter"); },
                      true, true, 60.0, 1);
  EXPECT_FALSE(_ocr_job_cancel_requested());                 // a failing test is not a cancellation
  EXPECT_NO_THROW(_ocr_job_report_wait("m", "running", 30));  // a failing reporter is ignored
  EXPECT_TRUE(_ocr_job_fast_skip_blank_enabled());
  EXPECT_TRUE(_ocr_job_skip_structure_fallback());

  // Another thread sees only its own (default) context.
  bool other_sees_flags = true;
  std::thread([&]() { other_sees_flags = _ocr_job_fast_skip_blank_enabled() || _ocr_job_pending_defer_sec(); }).join();
  EXPECT_FALSE(other_sees_flags);

  install_ocr_job_tls([]() { return true; }, [&](const QString&, const QString&, double s) { reported.push_back(s); });
  EXPECT_TRUE(_ocr_job_cancel_requested());
  _ocr_job_report_wait("m", "pending", 30.5);
  EXPECT_EQ(reported, std::vector<double>{30.5});
  clear_ocr_job_tls();
  EXPECT_FALSE(_ocr_job_cancel_requested());
  EXPECT_FALSE(_ocr_job_fast_skip_blank_enabled());
}

TEST(CloudOcrElasticPool, LimitRules) {
  ExportCloudOcrElasticPool pool;
  EXPECT_EQ(pool.current_limit(), 2);
  pool.record_success_fast(45.0);
  EXPECT_EQ(pool.current_limit(), 3);
  pool.record_success_fast(45.1);
  EXPECT_EQ(pool.current_limit(), 3);
  pool.record_success_fast(std::nullopt);  // nothing counts as 0 s
  EXPECT_EQ(pool.current_limit(), 4);
  pool.record_success_fast(1.0);
  EXPECT_EQ(pool.current_limit(), 4);
  pool.record_pending_defer();
  EXPECT_EQ(pool.current_limit(), 3);
  pool.record_quota_error();
  EXPECT_EQ(pool.current_limit(), 1);
  pool.record_pending_defer();
  EXPECT_EQ(pool.current_limit(), 1);
  pool.reset_for_new_export();
  EXPECT_EQ(pool.current_limit(), 2);

  pool.release();  // without a matching acquire
  EXPECT_EQ(pool.in_use(), 0);
  EXPECT_FALSE(pool.acquire([]() { return true; }));  // cancelled: no slot even when free
  EXPECT_EQ(pool.in_use(), 0);
}

TEST(CloudOcrElasticPool, QuotaHoldsNewPagesUntilBelowTheNewLimit) {
  ExportCloudOcrElasticPool pool;
  pool.wait_step_sec = 0.01;
  pool.record_success_fast(1.0);  // limit 3
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.acquire());
  pool.record_quota_error();
  EXPECT_EQ(pool.in_use(), 3);

  std::atomic<bool> got{false};
  std::atomic<bool> cancel{false};
  std::thread waiter([&]() { got = pool.acquire([&]() { return cancel.load(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  pool.release();
  pool.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(got.load());  // one page still in recognition, limit 1
  pool.release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pool.in_use(), 1);

  // A waiter gives up when its cancel test fires.
  std::atomic<bool> result{true};
  std::thread canceled([&]() { result = pool.acquire([&]() { return cancel.load(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  cancel = true;
  canceled.join();
  EXPECT_FALSE(result.load());
  EXPECT_EQ(pool.in_use(), 1);
}

TEST(CloudOcrJobSemaphore, NeverMoreThanItsPermits) {
  // Holders wait inside until the permits are all taken (or no thread is left to come), so
  // the peak is reached by construction, not by a lucky overlap of sleeps; a semaphore that
  // let one too many in would show a higher peak, one that let too few in would time out.
  CloudJobSemaphore sem(PADDLEOCR_CLOUD_MAX_CONCURRENT);
  constexpr int kThreads = 24;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, done = 0, peak = 0, timed_out = 0, seen_exhausted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&]() {
      CloudJobSemaphoreGuard permit(sem);
      std::unique_lock<std::mutex> lock(m);
      ++inside;
      peak = std::max(peak, inside);
      cv.notify_all();
      const bool full = cv.wait_for(lock, std::chrono::seconds(10), [&] {
        return inside >= PADDLEOCR_CLOUD_MAX_CONCURRENT || inside + done >= kThreads;
      });
      if (!full) ++timed_out;
      if (inside >= PADDLEOCR_CLOUD_MAX_CONCURRENT && sem.available() == 0) ++seen_exhausted;
      --inside;
      ++done;
      cv.notify_all();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(timed_out, 0);
  EXPECT_EQ(peak, PADDLEOCR_CLOUD_MAX_CONCURRENT);
  EXPECT_GT(seen_exhausted, 0);
  EXPECT_EQ(sem.available(), PADDLEOCR_CLOUD_MAX_CONCURRENT);
}
