// The page-OCR worker: its failures, the scan over blank pages, the cloud upload and boxes
// against the fake jobs service, the cache copy's rules, and a superseded worker.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QPointer>
#include <QTest>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

#include "core/job_runner.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/cloud_ocr_fakes.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_job_context.h"
#include "ocr/ocr_page_job.h"
#include "ocr/ocr_window_fakes.h"
#include "platform/capabilities.h"
#include "support/test_support.h"

namespace {

// A render of a blank (or page-like) picture of a fixed size; counts its calls.
struct FakeRender {
  // The picture gets this size whatever scale or page the request asks for.
  QSize size{612, 792};
  bool blank = true;
  // Shared, because the renderer is copied into a job's services and its calls must still be
  // counted here; atomic, because a job may render on another thread.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  // Copies size and blank at the time of the call, so set them first: a renderer already handed
  // out does not see later changes. Renderers made from one FakeRender add to the same count.
  OcrPageRenderer fn() const {
    auto count = calls;
    const QSize s = size;
    const bool b = blank;
    return [count, s, b](const PageRenderRequest&) {
      ++*count;
      PageRenderResult out;
      out.image = make_page_image(s.width(), s.height(), b);
      return out;
    };
  }
};

// Without a name, each call writes job.pdf again, so a test that needs two documents at once has
// to name them.
QString pdf_of(int pages, const QString& name = "job.pdf") {
  return QFileInfo(write_test_pdf(make_test_dir("ocr_page_job") + "/" + name,
                                  std::vector<TestPdfPage>(static_cast<size_t>(pages))))
      .absoluteFilePath();
}

OcrPageJobSpec local_spec(const QString& pdf, int page = 0) {
  OcrPageJobSpec spec;
  spec.pdfium_path = pdf;
  spec.cache_filepath = pdf;
  spec.page_num = page;
  // CacheCopyRules builds its keys with the same 264, so changing it here alone would turn its
  // expected hits into misses.
  spec.ocr_dpi = 264;
  return spec;
}

// The jobs service, a virtual clock and cloud clients pointed at them.
struct CloudFixture {
  CloudFixture() { OCR_AVAILABLE = true; }
  FakeJobsService jobs;
  std::shared_ptr<FakeCloudClock> clock = std::make_shared<FakeCloudClock>();
  // The client factory captures this, so the fixture must outlive a job that uses these services.
  OcrPageJobServices services(const OcrPageRenderer& render) {
    OcrPageJobServices s;
    s.render = render;
    s.make_cloud_client = [this] {
      auto c = std::make_unique<ClientOCRService>();
      c->paddleocr_jobs_url = jobs.jobs_url();
      c->clock = clock;
      // Short limits let a test whose service does not answer fail within seconds.
      c->timings.submit_timeout_ms = 2000;
      c->timings.poll_timeout_ms = 2000;
      c->timings.download_timeout_ms = 2000;
      return c;
    };
    return s;
  }
  // Turns a local spec into a cloud one. The login state and token travel inside the spec, so the
  // job needs no window to ask.
  static OcrPageJobSpec cloud(OcrPageJobSpec spec) {
    spec.auth_token = "access";
    spec.is_logged_in = true;
    // The blanks around the token are deliberate: the upload test expects the header without them.
    spec.paddle_token = " ptok ";
    return spec;
  }
};

}  // namespace

TEST(OcrPageJob, FailuresReachTheReceiverAsMessages) {
  const QString pdf = pdf_of(2);
  const QString damaged = write_test_file(make_test_dir("ocr_page_job_bad") + "/damaged.pdf", "%PDF-1.4 not really");
  FakeRender render;
  OcrPageJobServices services;
  services.render = render.fn();
  // The engine succeeds whenever it is called, so the failures below come from the checks ahead of
  // it.
  services.local_ocr = [](const QImage&, bool) { return WindowsOcrOutput{"text", {}}; };
  struct Case {
    const char* why;
    OcrPageJobSpec spec;
    bool local_available;
    QString expected;  // empty: any message
  };
  OcrPageJobSpec unknown = local_spec(pdf);
  // The path and page are valid here, so only the job kind can be refused.
  unknown.job = "double";
  const Case cases[] = {
      {"a document that vanished", local_spec(pdf + ".gone"), true, QString::fromUtf8("无法打开文档进行 OCR")},
      {"no path at all", local_spec(QString()), true, QString::fromUtf8("无法打开文档进行 OCR")},
      {"a damaged document gives the opening error", local_spec(damaged), true, QString()},
      {"an unknown job kind", unknown, true, QString::fromUtf8("未知 OCR 任务类型")},
      {"local job without the local engine", local_spec(pdf), false, QString::fromUtf8("Windows OCR 不可用")},
      {"a page past the end", local_spec(pdf, 5), true, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Set for each case, since the flag is process-wide and the case without the engine would
    // otherwise spoil the page-past-the-end case after it.
    WINDOWS_OCR_AVAILABLE = c.local_available;
    const OcrPageJobOutcome out = run_ocr_page_job(c.spec, services);
    EXPECT_TRUE(out.failed);
    EXPECT_FALSE(out.message.isEmpty());
    if (!c.expected.isEmpty()) {
      EXPECT_EQ(out.message, c.expected);
    }
  }
  WINDOWS_OCR_AVAILABLE = true;
  EXPECT_EQ(*render.calls, 0) << "nothing was rendered for a job that cannot run";
}

// A scan walks forward from scan_start until a page yields text, and is bounded: from index 1 of
// nine pages, eight remain but only six are tried. Finding nothing is a normal result with
// found_page -1, not a failure.
TEST(OcrPageJob, ScanFirstOverBlankCloudPagesReportsEachPageAndFindsNone) {
  CloudFixture f;
  // The service completes the job with an empty text, so each page counts as blank because of the
  // answer, not because of the picture.
  f.jobs.download = [](const FakeHttpRequest&) { return FakeHttpResponse::text(200, paddle_jsonl_line("", {})); };
  FakeRender render;
  OcrPageJobSpec spec = CloudFixture::cloud(local_spec(pdf_of(9)));
  spec.job = "scan_first";
  spec.scan_start = 1;
  spec.toolbar_progress = true;
  // Comes back unchanged in the result, which lets a receiver match an answer to its request.
  spec.pending_seq = 7;
  std::vector<std::pair<int, QString>> steps;
  const OcrPageJobOutcome out = run_ocr_page_job(spec, f.services(render.fn()), [&](int v, int m, const QString& msg) {
    EXPECT_EQ(m, 100);
    steps.emplace_back(v, msg);
  });
  ASSERT_FALSE(out.failed) << out.message.toStdString();
  EXPECT_EQ(out.result.found_page, -1);
  EXPECT_TRUE(out.result.pages.empty());
  EXPECT_TRUE(out.result.results.empty());
  EXPECT_EQ(out.result.pending_seq, 7);
  EXPECT_EQ(out.result.job, "scan_first");
  ASSERT_EQ(steps.size(), 6u) << "one step per page, no phases while scanning";
  // Six pages spread the steps 14 apart, from 5 to 75, so the bar stays short of 100 while the
  // scan runs.
  const int expected[] = {5, 19, 33, 47, 61, 75};
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(steps[k].first, expected[k]);
    // Page indices start at 0 and the message counts from 1, so the first step, k = 0, is index 1
    // and reads as page 2.
    EXPECT_EQ(steps[k].second, QString::fromUtf8("扫描第 %1 页…").arg(k + 2));
  }
  EXPECT_EQ(*render.calls, 6);

  // Starting at the last page tries that page only; past the end ends at once.
  spec.scan_start = 8;
  steps.clear();
  EXPECT_EQ(run_ocr_page_job(spec, f.services(render.fn()), [&](int v, int, const QString& m) { steps.emplace_back(v, m); })
                .result.found_page,
            -1);
  EXPECT_EQ(steps.size(), 1u);
  // Nine pages end at index 8, so 9 leaves nothing to scan. The call also omits the progress
  // callback, which is optional.
  spec.scan_start = 9;
  steps.clear();
  EXPECT_EQ(run_ocr_page_job(spec, f.services(render.fn())).result.found_page, -1);
  // Six renders from the first scan, one from the last page and none from the start past the end.
  EXPECT_EQ(*render.calls, 7);
}

// The upload is reduced to 1200 pixels on its longer side, while boxes are handed on in pixels of
// the full render. A 2480 x 3508 page goes out as 848 x 1200, since 2480 * 1200 / 3508 is 848.3.
TEST(OcrPageJob, CloudPageIsUploadedAt1200PixelsAndItsBoxesScaledBack) {
  CloudFixture f;
  FakeRender render;
  render.size = QSize(2480, 3508);
  render.blank = false;
  OcrPageJobSpec spec = CloudFixture::cloud(local_spec(pdf_of(1)));
  spec.toolbar_progress = true;
  spec.require_highlight_rects = false;
  std::vector<int> steps;
  const OcrPageJobOutcome out =
      run_ocr_page_job(spec, f.services(render.fn()), [&](int v, int, const QString&) { steps.push_back(v); });
  ASSERT_FALSE(out.failed) << out.message.toStdString();
  // A single page reports phases within the page, unlike a scan, and ends at 100.
  EXPECT_EQ(steps, (std::vector<int>{10, 38, 100}));
  ASSERT_EQ(out.result.results.size(), 1u);
  const OcrPageResult& one = out.result.results[0];
  EXPECT_EQ(out.result.found_page, 0);
  EXPECT_EQ(one.text, QString::fromUtf8("识别的文字"));
  EXPECT_EQ(one.ocr_source, "cloud");
  EXPECT_EQ(one.img_h, 3508);
  EXPECT_FALSE(one.cache_hit);
  EXPECT_FALSE(one.cloud_error);

  const auto submits = f.jobs.requests_to("/api/v2/ocr/jobs", "POST");
  ASSERT_EQ(submits.size(), 1u);
  const QByteArray& body = submits[0].body;
  // The picture sits inside a larger request body, so it is cut out between the JPEG start marker
  // FF D8 and the last end marker FF D9. The end marker's two bytes belong to the picture, hence
  // the + 2.
  const int start = body.indexOf("\xFF\xD8");
  const int end = body.lastIndexOf("\xFF\xD9");
  ASSERT_GE(start, 0);
  const QImage uploaded = QImage::fromData(body.mid(start, end + 2 - start), "JPEG");
  EXPECT_EQ(uploaded.size(), QSize(848, 1200));
  EXPECT_EQ(submits[0].header("Authorization"), "bearer ptok") << "the trimmed token";

  // The service answered in upload pixels: (10, 20, 100 x 40).
  ASSERT_EQ(one.word_rects_pixels.size(), 1u);
  const OcrPixelRect& box = one.word_rects_pixels[0];
  // Each axis has its own factor, because rounding the width to 848 makes them differ slightly:
  // 2480 / 848 is 2.9245 and 3508 / 1200 is 2.9233. A left edge of 10 becomes about 29.2.
  EXPECT_DOUBLE_EQ(box.left, 10 * 2480.0 / 848);
  EXPECT_DOUBLE_EQ(box.top, 20 * 3508.0 / 1200);
  EXPECT_DOUBLE_EQ(box.width, 100 * 2480.0 / 848);
  EXPECT_DOUBLE_EQ(box.height, 40 * 3508.0 / 1200);
}

// Before, a failed cloud page was only an empty text: nobody could tell it from a blank page.
TEST(OcrPageJob, FailedCloudRecognitionCarriesItsKindBesideTheEmptyText) {
  CloudFixture f;
  f.jobs.submit = [](const FakeHttpRequest&) { return FakeHttpResponse::text(500, R"({"msg":"boom"})"); };
  FakeRender render;
  render.blank = false;
  const OcrPageJobOutcome out = run_ocr_page_job(CloudFixture::cloud(local_spec(pdf_of(1))), f.services(render.fn()));
  ASSERT_FALSE(out.failed) << "a cloud failure is no job failure";
  ASSERT_EQ(out.result.results.size(), 1u);
  const OcrPageResult& one = out.result.results[0];
  // The page result is still ok with an empty text, just as for a blank page, so cloud_error is
  // the field that tells the two apart.
  EXPECT_TRUE(one.ok);
  EXPECT_TRUE(one.text.isEmpty());
  EXPECT_EQ(out.result.found_page, -1);
  ASSERT_TRUE(one.cloud_error.has_value());
  EXPECT_EQ(one.cloud_error->code, CloudOcrErrorCode::PaddleHttp);
  EXPECT_FALSE(one.cloud_error->message.contains("ptok"));
}

// The job looks in the cache copy carried by its spec before it renders. A hit needs text that is
// not blank, and for a cloud entry also boxes when the caller requires them.
TEST(OcrPageJob, CacheCopyRules) {
  WINDOWS_OCR_AVAILABLE = true;  // the start-up probe does not run in tests
  const QString pdf = pdf_of(1, "cached.pdf");
  struct Case {
    const char* why;
    bool cloud;
    // Counts for cloud entries only: the first case requires boxes, has none and is a hit all the
    // same.
    bool require_boxes;
    bool entry_has_boxes;
    QString entry_text;
    bool hit;
  };
  const Case cases[] = {
      {"a local entry without boxes is a hit", false, true, false, "本地文字", true},
      {"a cloud entry without boxes when boxes are required is recognised again", true, true, false, "云端文字", false},
      {"a cloud entry without boxes when none are required is a hit", true, false, false, "云端文字", true},
      {"a cloud entry with boxes is a hit", true, true, true, "云端文字", true},
      {"an entry with blank text counts as none", false, false, false, "   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Service, renderer and spec are new in each round, so the render count starts at 0 and no
    // entry carries over.
    CloudFixture f;
    FakeRender render;
    OcrPageJobSpec spec = local_spec(pdf);
    if (c.cloud) spec = CloudFixture::cloud(spec);
    spec.require_highlight_rects = c.require_boxes;
    // Path, page, source and resolution must equal what the job derives from its spec. With a
    // mismatch even the good entries would be missed.
    const QString key = build_ocr_cache_key(pdf, 0, c.cloud ? "cloud" : "local", 264, false, false);
    std::vector<OcrPixelRect> boxes;
    if (c.entry_has_boxes) boxes.push_back({QString::fromUtf8("云端文字"), 1, 2, 30, 40, true});
    spec.memory_cache[key.toStdString()] = build_ocr_cache_record(c.entry_text, OrderedJson::object(), boxes, 800, 264);
    OcrPageJobServices services = f.services(render.fn());
    // Gives the blank local entry something to fall back on, so its miss ends in a recognised page
    // and not in a failure.
    services.local_ocr = [](const QImage&, bool) { return WindowsOcrOutput{"recognised", {}}; };
    const OcrPageJobOutcome out = run_ocr_page_job(spec, services);
    ASSERT_FALSE(out.failed) << out.message.toStdString();
    ASSERT_EQ(out.result.results.size(), 1u);
    EXPECT_EQ(out.result.results[0].cache_hit, c.hit);
    EXPECT_EQ(*render.calls, c.hit ? 0 : 1) << "a hit costs no render";
    if (c.hit) {
      EXPECT_EQ(out.result.results[0].text, c.entry_text.trimmed());
      EXPECT_EQ(out.result.results[0].word_rects_pixels.size(), boxes.size());
    }
  }
}

// Follows one worker through its life: a spec from the controller, signals connected before
// start(), one result, then finished, the merge into the cache and retirement.
TEST(OcrPageJob, WorkerDeliversOnceThenFinishes) {
  WINDOWS_OCR_AVAILABLE = true;  // the start-up probe does not run in tests
  FakeOcrWindow window;
  OcrController controller(window);
  controller.set_page_renderer(window.page_renderer());
  controller.set_local_ocr_engine([](const QImage&, bool) { return WindowsOcrOutput{QString::fromUtf8("第一页"), {}}; });
  PDFDocument* doc = window.open(pdf_of(2, "worker.pdf"));
  OcrPageJobSpec spec = controller.page_job_spec(doc, 1, false);
  EXPECT_EQ(spec.page_count, 2);
  EXPECT_EQ(spec.cache_filepath, doc->filepath);
  OcrPlaybackExtractThread* th = controller.new_page_worker(spec);
  std::vector<OcrJobResult> done;
  int finished = 0;
  QObject::connect(th, &OcrPlaybackExtractThread::extract_done, [&](const OcrJobResult& r) { done.push_back(r); });
  QObject::connect(th, &OcrPlaybackExtractThread::finished, [&] { ++finished; });
  th->start();
  EXPECT_TRUE(th->isRunning());
  // Waits with the event loop running, so signals and deferred deletions can be handled meanwhile.
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 1; }, 10000));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].found_page, 1);
  EXPECT_EQ(done[0].results[0].text, QString::fromUtf8("第一页"));
  EXPECT_EQ(*window.renders, 1) << "rendered through the controller's renderer";
  // Merging is left to the receiver of the result. The lookup below then finds the page under the
  // same local key that an interactive call would use.
  controller.merge_page_result(doc->filepath, 1, &done[0].results[0], false);
  EXPECT_TRUE(controller.ocr_cache().lookup_entry(doc->filepath, controller.cache_key(1, doc->filepath, "local")));
  QPointer<OcrPlaybackExtractThread> gone(th);
  // Retiring hands the worker over for deletion, so th must not be used afterwards. The QPointer
  // turns null once it is gone.
  OcrController::retire_page_worker(th);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000));
}

// Holds a worker inside the engine while it is replaced, then lets it finish late. Its result must
// reach no handler, and the object must survive until its job has ended.
TEST(OcrPageJob, SupersededWorkerReachesNoHandler) {
  WINDOWS_OCR_AVAILABLE = true;  // the start-up probe does not run in tests
  FakeOcrWindow window;
  OcrController controller(window);
  std::atomic<bool> release{false};
  // The engine holds release by reference, so the job has to end before this test's locals go. The
  // wait on the job further down covers that.
  controller.set_local_ocr_engine([&](const QImage&, bool) {
    while (!release) QThread::msleep(5);
    return WindowsOcrOutput{"late", {}};
  });
  PDFDocument* doc = window.open(pdf_of(1, "superseded.pdf"));
  OcrPlaybackExtractThread* th = controller.new_page_worker(controller.page_job_spec(doc, 0));
  int handled = 0;
  // The controller is the receiver of these two connections. The finished counter below has no
  // receiver object and still fires after the disconnect.
  QObject::connect(th, &OcrPlaybackExtractThread::extract_done, &controller, [&] { ++handled; });
  QObject::connect(th, &OcrPlaybackExtractThread::failed, &controller, [&] { ++handled; });
  int finished = 0;
  QObject::connect(th, &OcrPlaybackExtractThread::finished, [&] { ++finished; });
  controller.connect_progress_line(th);
  th->start();
  // Taken while the worker is certain to exist, because the job is still waited for after
  // retirement.
  const JobId job = th->job_id();
  QPointer<OcrPlaybackExtractThread> held(th);
  // Superseded: signals first, then the reference, then retirement.
  OcrController::disconnect_page_worker_signals(th);
  OcrController::retire_page_worker(th);
  // The engine is still blocked at this point, so the job cannot have ended and a null pointer
  // would mean too early a deletion.
  EXPECT_FALSE(held.isNull()) << "kept until its job has ended";
  release = true;
  ASSERT_TRUE(JobRunner::instance().wait(job, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return held.isNull(); }, 5000));
  // A moment more of the event loop, so that a late signal still in the queue would be counted
  // below.
  QTest::qWait(20);
  EXPECT_EQ(finished, 1) << "its job ended with a result nobody took";
  EXPECT_EQ(handled, 0);
}

namespace {

// Lives in the worker's services; a copy freed on another thread than the test's blocks there
// until released, as a job's teardown does on a machine too busy to run it.
struct SlowTeardown {
  // Copies share this flag, so setting it once lets go of whichever copy is blocked.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  // Filled in when the first object is made on the test's thread. Copies take the value over and
  // do not ask again, so they know the test's thread even when copied on another.
  std::thread::id gui = std::this_thread::get_id();
  SlowTeardown() = default;
  // Declaring the copy constructor leaves the type without a move constructor. A moved-from object
  // would hold a null release, which the destructor reads.
  SlowTeardown(const SlowTeardown&) = default;
  ~SlowTeardown() {
    // The limit of 20 seconds ends the block even if the test stops early and never sets the flag.
    QElapsedTimer t;
    t.start();
    while (std::this_thread::get_id() != gui && !*release && t.elapsed() < 20000) QThread::msleep(5);
  }
};

}  // namespace

// Before, deleting a worker that had delivered its page waited on the GUI thread until the
// job's thread had freed its copies (~100 ms on a loaded machine).
TEST(OcrPageJob, AFinishedWorkerIsDeletedWithoutWaitingForItsThreadToEnd) {
  WINDOWS_OCR_AVAILABLE = true;  // the start-up probe does not run in tests
  FakeOcrWindow window;
  OcrController controller(window);
  const SlowTeardown slow;
  controller.set_page_renderer(window.page_renderer());
  // The engine captures a copy of slow, so whatever the job's thread frees of its services blocks
  // in that destructor.
  controller.set_local_ocr_engine([slow](const QImage&, bool) { return WindowsOcrOutput{"text", {}}; });
  PDFDocument* doc = window.open(pdf_of(1, "teardown.pdf"));
  auto* th = controller.new_page_worker(controller.page_job_spec(doc, 0, false));
  bool finished = false;
  QObject::connect(th, &OcrPlaybackExtractThread::finished, [&] { finished = true; });
  th->start();
  const JobId job = th->job_id();
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
  QElapsedTimer t;
  t.start();
  // The flag is not set yet. A destructor that joined the job's thread would sit here until the
  // 20-second limit.
  delete th;
  const qint64 took = t.elapsed();
  // Shows that the teardown was still under way during the delete. Without it, a short time would
  // prove nothing.
  EXPECT_TRUE(JobRunner::instance().is_running(job)) << "the job's thread was still freeing its copies";
  *slow.release = true;
  ASSERT_TRUE(JobRunner::instance().wait(job, 20000));
  // Judged only after the job has ended, so a failure here leaves no thread behind. One second is
  // far from both an immediate return and the 20-second block.
  EXPECT_LT(took, 1000) << "the GUI thread waited for the job's thread";
}
