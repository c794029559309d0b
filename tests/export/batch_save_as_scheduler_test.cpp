// The batch scheduler of the export controller, with fake workers for every format and the real
// text worker where names and files matter.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QPointer>
#include <QPushButton>
#include <QProgressBar>

#include <atomic>
#include <map>

#include "export/batch_save_as_progress_dialog.h"
#include "export/batch_save_as_setup_dialog.h"
#include "export/export_fakes.h"
#include "ocr/ocr_cache_file.h"
#include "ocr/ocr_cache_keys.h"
#include "platform/capabilities.h"

namespace {

// A worker whose run is a test's function.
class FakeBatchWorker : public SaveAsWorker {
 public:
  using Body = std::function<void(FakeBatchWorker&)>;
  explicit FakeBatchWorker(Body body) : _body(std::move(body)) {}
  // Gives the bodies, which are plain functions outside the class, a way to read the base worker's
  // cancel flag.
  bool cancelled() const { return is_cancelled(); }
  // Waits until cancelled or `ms` passed; true when cancelled.
  bool wait_for_cancel(int ms = 20000) {
    // Polls every 2 ms. The time limit lets a body end even if no cancel arrives, and the flag is
    // read once more after the loop, so a cancel that lands at the deadline still counts.
    QElapsedTimer t;
    t.start();
    while (!is_cancelled() && t.elapsed() < ms) QThread::msleep(2);
    return is_cancelled();
  }
  // Set by a body before it emits `export_done`, because the connection made in the factory reads
  // it when that signal is delivered.
  BatchSaveAsPageFilesResult page_result;

 protected:
  void run() override { _body(*this); }

 private:
  Body _body;
};

TestPdfPage text_page(const QString& text) {
  TestPdfPage p;
  p.width = 300;
  p.height = 400;
  p.texts.push_back({40, 300, 18, text});
  return p;
}

class BatchViewer : public FakeViewer {
 public:
  // An empty `paddle_token` makes an OCR batch run as the local engine; a non-empty one makes it a
  // cloud batch, as the title rows further down show.
  CloudOcrCredentials cloud_credentials() const override {
    CloudOcrCredentials c;
    c.paddleocr_token = paddle_token;
    return c;
  }
  QString paddle_token;
};

struct BatchSchedulerTest : ::testing::Test {
  void SetUp() override {
    OCR_AVAILABLE = false;  // no cloud client is made
    dir = make_test_dir("batch_scheduler");
    out = dir + "/out";
    QDir().mkpath(out);
    controller = std::make_unique<ExportController>(viewer, viewer.ocr);
    // Called once for each file the scheduler starts, so `specs` holds the started files in their
    // starting order. Skipped files leave no entry.
    controller->set_batch_worker_factory([this](const BatchSaveAsWorkerSpec& spec) {
      specs.push_back(spec);
      // The worker being built is not yet among the active ones, hence the added one: with two
      // running and a third being built, the peak becomes 3.
      if (auto* s = controller->batch_state()) max_active = std::max(max_active, int(s->active_workers.size()) + 1);
      const QString name = QFileInfo(spec.task.pdf_path).fileName();
      // Bodies are keyed by bare file name. `count` comes first because `operator[]` on a missing
      // name would insert an empty function, and calling that throws.
      FakeBatchWorker::Body body = bodies.count(name) ? bodies[name] : default_body;
      auto w = make_save_as_worker<FakeBatchWorker>(body);
      BatchSaveAsBuiltWorker built;
      built.worker = w;
      // These two formats make one file per page, so they end with a result that counts files
      // instead of a plain success. The fake turns its own `export_done` into that result.
      if (spec.format == "mp3" || spec.format == "image") {
        // A raw pointer, since the lambda is stored in a connection of this same worker; an owning
        // pointer there would keep the worker alive through itself.
        FakeBatchWorker* raw = w.get();
        built.connect_page_files_done = [raw](QObject* receiver,
                                              std::function<void(const BatchSaveAsPageFilesResult&)> sink) {
          // With `receiver` as context object, the sink runs on the receiver's thread and the
          // connection ends when the receiver is destroyed.
          QObject::connect(raw, &SaveAsWorker::export_done, receiver, [raw, sink] { sink(raw->page_result); });
        };
      }
      return built;
    });
    // Writes the one output and ends well.
    default_body = [](FakeBatchWorker& w) {
      QThread::msleep(10);
      emit w.progress(1, QString());
      // The second argument tells whether the export was cut short: false ends the file as
      // complete, true as partly done.
      emit w.export_done(QString(), false);
    };
  }
  void TearDown() override {
    // Stops the batch while the viewer, the bodies and the factory's captured fixture still exist.
    controller->shutdown_on_close();
    controller.reset();
    // The flag is global, so it is put back for whichever test runs next in this process.
    OCR_AVAILABLE = true;
  }
  QString pdf(const QString& name, int pages = 2) { return write_numbered_pdf(dir + "/" + name, pages); }
  // Starts a batch and waits until its inputs are scanned (the scan runs on the job runner).
  void start_batch(const BatchSaveAsOptions& options, const QStringList& paths) {
    controller->start_batch_save_as(options, paths, out);
    // On return the batch is either under way or, when no input was left to process, already over
    // with a null `batch_state()`. Tests that look at a running batch start here.
    spin_until([&] { return !controller->batch_scanning(); });
  }
  void run_batch(const QString& format, const QStringList& paths, bool ocr = false) {
    start_batch({format, ocr, std::nullopt}, paths);
    // The state becomes null both after a finished batch and when nothing was started, so this
    // works for batches that end in a notice alone.
    spin_until([&] { return controller->batch_state() == nullptr; });
    // Delivers what was still queued at the moment the state was cleared.
    QCoreApplication::processEvents();
  }
  // Returns the first match, or null if there is none. The pointer goes into `viewer.messages`, so
  // it must not be used after that list is cleared.
  const RecordedMessage* message_titled(const QString& title) const {
    for (const auto& m : viewer.messages) {
      if (m.title == title) return &m;
    }
    return nullptr;
  }

  // Declared before the controller, which is built on it, so that it is destroyed after it.
  BatchViewer viewer;
  std::unique_ptr<ExportController> controller;
  std::vector<BatchSaveAsWorkerSpec> specs;
  std::map<QString, FakeBatchWorker::Body> bodies;
  FakeBatchWorker::Body default_body;
  int max_active = 0;
  QString dir, out;
};

}  // namespace

// Three inputs take three paths. The unreadable one leaves the total, so the summary speaks of 2
// files: one skipped as already exported and one exported now.
TEST_F(BatchSchedulerTest, UnreadableAndCompleteInputsAreSkippedWithTheirNoticeAndSummary) {
  const QString broken = write_test_file(dir + "/broken.pdf", "%PDF-1.4 not really");
  const QString done = pdf("done.pdf");
  const QString todo = pdf("todo.pdf", 3);
  write_test_file(out + "/done.txt", "第 1 页\n完整");
  run_batch("txt", {broken, done, todo});

  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].task.pdf_path, todo);
  EXPECT_EQ(specs[0].task.page_count, 3);
  EXPECT_EQ(specs[0].request.file_path, out + "/todo.txt");
  EXPECT_FALSE(specs[0].request.page_indices) << "every page";
  // The cache identity is passed on even though this batch runs with OCR off.
  EXPECT_EQ(*specs[0].request.ocr_cache_filepath, _normalize_ocr_cache_filepath(todo));
  // One message comes before the work and one after it; the check also guards the indexing below.
  ASSERT_EQ(viewer.messages.size(), 2u);
  EXPECT_EQ(viewer.messages[0].title, "提示");
  EXPECT_EQ(viewer.messages[0].text,
            "已跳过 1 个无法读取的文件。\nbroken.pdf\n已跳过 1 个此前已成功导出的文件，将继续处理其余 1 个。");
  EXPECT_EQ(viewer.messages[1].title, "批量另存为完成");
  EXPECT_EQ(viewer.messages[1].text,
            "共选择 2 个文件，成功 1 个。\n已跳过 1 个此前已成功导出的文件。\n\n保存目录：\n" + out);
  EXPECT_EQ(controller->active_worker(), nullptr);
  EXPECT_FALSE(controller->is_busy());
}

TEST_F(BatchSchedulerTest, EveryOutputCompleteGivesOnlyTheNotice) {
  const QString a = pdf("a.pdf");
  const QString b = pdf("b.pdf");
  write_test_file(out + "/a.md", "a");
  write_test_file(out + "/b.md", "b");
  run_batch("md", {a, b});
  EXPECT_TRUE(specs.empty());
  ASSERT_EQ(viewer.messages.size(), 1u);
  EXPECT_EQ(viewer.messages[0].text, batch_save_as_all_done_notice(2, out));
  EXPECT_EQ(controller->active_batch_progress_dialog(), nullptr) << "no progress window";

  // Two kinds of unusable input: a file that exists but holds no PDF, and a path with no file.
  // With nothing readable left, a warning replaces the skip notice.
  write_test_file(out + "/nothing.pdf", "x");
  viewer.messages.clear();
  run_batch("md", {out + "/nothing.pdf", dir + "/missing.pdf"});
  ASSERT_EQ(viewer.messages.size(), 1u);
  EXPECT_EQ(viewer.messages[0].title, "警告");
  EXPECT_EQ(viewer.messages[0].text, "没有可处理的PDF文件");
}

TEST_F(BatchSchedulerTest, FilesAtOnceTitleAndTheBusyRuleByCase) {
  QStringList inputs;
  // There must be at least as many inputs as the largest limit in the table, or `max_active` could
  // never reach it.
  for (int i = 0; i < 6; ++i) inputs << pdf(QStringLiteral("f%1.pdf").arg(i), 1);
  default_body = [](FakeBatchWorker& w) {
    // Long enough for the files to overlap; workers that ended at once could hide the real peak.
    QThread::msleep(40);
    emit w.export_done(QString(), false);
  };
  struct Row {
    const char* why;
    bool ocr;
    const char* token;
    int files;
    const char* title;
  } rows[] = {
      {"OCR off", false, "", BATCH_SAVE_AS_MAX_FILES_NO_OCR, "批量另存为-txt"},
      {"local OCR", true, "", BATCH_SAVE_AS_MAX_FILES_LOCAL_OCR, "批量另存为-txt（本地引擎）"},
      {"cloud OCR", true, "tok", BATCH_SAVE_AS_MAX_FILES_CLOUD_OCR, "批量另存为-txt（云端引擎）"},
  };
  for (const Row& r : rows) {
    viewer.paddle_token = r.token;
    max_active = 0;
    specs.clear();
    QString title;
    bool refused = false;
    start_batch({"txt", r.ocr, std::nullopt}, inputs);
    ASSERT_NE(controller->active_batch_progress_dialog(), nullptr) << r.why;
    // Read while the batch runs, as the window belongs to the running batch.
    title = controller->active_batch_progress_dialog()->windowTitle();
    EXPECT_TRUE(controller->is_busy());
    // Cleared so that the first message can only come from the single export tried on the next
    // line.
    viewer.messages.clear();
    controller->save_as_txt();
    refused = !viewer.messages.empty() && viewer.messages[0].title == SAVE_AS_BUSY_TITLE;
    spin_until([&] { return controller->batch_state() == nullptr; });
    EXPECT_EQ(max_active, r.files) << r.why;
    EXPECT_EQ(title, QString(r.title)) << r.why;
    EXPECT_TRUE(refused) << r.why << ": a running batch refuses a single export";
    ASSERT_EQ(specs.size(), 6u);
    EXPECT_EQ(specs[0].request.paddleocr_token, QString(r.token)) << "the token only with cloud OCR";
    EXPECT_EQ(specs[0].request.ocr_enabled, r.ocr);
    // The outputs were not written by the fakes: every file is pending again next time.
  }
}

TEST_F(BatchSchedulerTest, CancelEndsOneFilePartialOneCancelledAndSkipsTheRest) {
  const QString a = pdf("a.pdf");
  const QString b = pdf("b.pdf");
  const QString c = pdf("c.pdf");
  bodies["a.pdf"] = [](FakeBatchWorker& w) {
    emit w.progress(1, QStringLiteral("第 1 页"));
    // Three endings are set up here: `a.pdf` stops with some output, `b.pdf` stops with none, and
    // `c.pdf` never gets a worker.
    w.wait_for_cancel();
    emit w.export_done(QString(), true);
  };
  bodies["b.pdf"] = [](FakeBatchWorker& w) {
    w.wait_for_cancel();
    emit w.canceled();
  };
  QStringList rows_at_summary;
  start_batch({"txt", true, std::nullopt}, {a, b, c});  // two at once
  QPointer<BatchSaveAsProgressDialog> dialog = controller->active_batch_progress_dialog();
  ASSERT_TRUE(dialog);
  // The rows are copied when the summary appears, since the window may be gone once the batch is
  // over. The `QPointer` turns null if it is deleted earlier.
  viewer.on_message = [&](MessageKind, const QString&, const QString&) {
    if (!dialog) return;
    for (int i = 0; i < dialog->list()->count(); ++i) rows_at_summary << dialog->list()->item(i)->text();
  };
  // Both workers must be running before the click; otherwise `b.pdf` could be skipped instead of
  // cancelled.
  ASSERT_TRUE(spin_until([&] { return controller->batch_state()->active_workers.size() == 2 && specs.size() == 2; }));
  ASSERT_TRUE(spin_until([&] { return dialog->list()->item(0)->text().endsWith("第 1 页"); }));
  dialog->cancel_button()->click();
  ASSERT_TRUE(spin_until([&] { return controller->batch_state() == nullptr; }));

  EXPECT_EQ(specs.size(), 2u) << "no file starts after a cancel";
  EXPECT_EQ(rows_at_summary, (QStringList{"  1. a.pdf    部分完成", "  2. b.pdf    已取消", "  3. c.pdf    已跳过"}));
  const RecordedMessage* summary = message_titled("批量另存为已取消");
  ASSERT_TRUE(summary);
  // The partial output was counted as a success.
  EXPECT_EQ(summary->text, "共选择 3 个文件，成功 0 个，部分完成 1 个。\n任务已取消，剩余文件未处理。\n\n"
                           "部分完成（只含取消前已完成的页）：\n  · a.pdf\n\n保存目录：\n" + out);
  EXPECT_FALSE(controller->is_busy());
}

TEST_F(BatchSchedulerTest, OneFileFailingNoLongerEndsTheRestOfTheBatch) {
  // A pandoc failure is a worker error of that one file.
  const QString a = pdf("a.pdf", 3);
  const QString b = pdf("b.pdf", 2);
  const QString c = pdf("c.pdf", 4);
  // Holds `a.pdf` and `c.pdf` open so that `b.pdf` alone can add to the progress. Atomic because
  // the worker bodies read it while the test thread writes it.
  std::atomic<bool> release{false};
  bodies["b.pdf"] = [](FakeBatchWorker& w) { emit w.error(QStringLiteral("pandoc 转换失败：退出码 1")); };
  bodies["a.pdf"] = bodies["c.pdf"] = [&release](FakeBatchWorker& w) {
    while (!release) QThread::msleep(2);
    emit w.progress(2, QString());
    emit w.export_done(QString(), false);
  };
  start_batch({"word", false, std::nullopt}, {a, b, c});
  QPointer<BatchSaveAsProgressDialog> dialog = controller->active_batch_progress_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->bar()->maximum(), 2 * (3 + 2 + 4)) << "Word counts two units a page";
  // The failed file has 2 pages at 2 units each, which makes 4, although it never emitted any
  // progress.
  ASSERT_TRUE(spin_until([&] { return controller->batch_state()->completed_pages == 4; }))
      << "a file that fails early still adds all its units";
  EXPECT_EQ(dialog->list()->item(1)->text(), "  2. b.pdf    pandoc 转换失败：退出码 1");
  EXPECT_EQ(dialog->list()->item(1)->foreground().color(), QColor(200, 0, 0));
  release = true;
  ASSERT_TRUE(spin_until([&] { return controller->batch_state() == nullptr; }));
  const RecordedMessage* summary = message_titled("批量另存为完成");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->text, "共选择 3 个文件，成功 2 个。\n\n失败文件：\n  · b.pdf：pandoc 转换失败：退出码 1\n\n保存目录：\n" + out);
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].request.file_path, out + "/a.docx");
}

TEST_F(BatchSchedulerTest, PageFileFormatsEndByTheirResult) {
  const QString a = pdf("a.pdf", 3);
  const QString b = pdf("b.pdf", 3);
  const QString c = pdf("c.pdf", 3);
  auto ending = [](BatchSaveAsPageFilesResult r) {
    return [r](FakeBatchWorker& w) {
      w.page_result = r;
      emit w.export_done(QString(), false);
    };
  };
  // The count of files made decides the ending: 3 of 3 and 2 of 3 both count as success, while 0
  // is a failure with its own text.
  bodies["a.pdf"] = ending({3, {}, false});
  bodies["b.pdf"] = ending({2, {2}, false});
  bodies["c.pdf"] = ending({0, {1, 2, 3}, false});
  run_batch("mp3", {a, b, c});
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].task.output_base, "a");
  EXPECT_TRUE(specs[0].request.file_path.isEmpty()) << "one MP3 per page";
  const RecordedMessage* summary = message_titled("批量另存为完成");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->text,
            "共选择 3 个文件，成功 2 个。\n\n失败文件：\n  · c.pdf：未生成任何文件\n\n保存目录：\n" + out);
  EXPECT_TRUE(summary->text.contains("成功 2 个"));
}

TEST_F(BatchSchedulerTest, ImageFilesRunTheRealImageWorker) {
  // Without a factory the controller builds its real workers, so this batch writes actual files.
  controller->set_batch_worker_factory(nullptr);
  const QString a = pdf("a.pdf");
  run_batch("image", {a});
  const RecordedMessage* summary = message_titled("批量另存为完成");
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->text.contains("成功 1 个")) << summary->text.toStdString();
  EXPECT_FALSE(summary->text.contains(batch_save_as_unavailable_text("image")));
  for (int page = 1; page <= 2; ++page) {
    EXPECT_GT(QFileInfo(out + QStringLiteral("/a_第%1页.png").arg(page)).size(), 0) << page;
  }
}

TEST_F(BatchSchedulerTest, OcrFlushAfterAFileEndedIsNoLongerLost) {
  const QString a = pdf("a.pdf");
  const QString identity = _normalize_ocr_cache_filepath(a);
  bodies["a.pdf"] = [identity](FakeBatchWorker& w) {
    emit w.export_done(QString(), false);
    // The flush follows the terminal signal, after the scheduler has recorded the file.
    QThread::msleep(150);
    OcrPageResult one;
    one.text = QStringLiteral("云端识别的第一页");
    one.img_h = 800;
    one.ocr_dpi = 200;
    one.ocr_source = QStringLiteral("cloud");
    emit w.flush_ocr_page_caches(identity, OcrPageResultItems{{0, one}});
  };
  run_batch("txt", {a}, true);
  // The predicate is never true, so this just runs the event loop for 300 ms. That outlasts the
  // 150 ms pause in the body, whose flush comes after `run_batch` may have returned.
  spin_until([] { return false; }, 300);
  const OcrCacheMap* map = viewer.ocr.ocr_cache().find_document_map(identity);
  ASSERT_TRUE(map) << "the flush reached the cache";
  EXPECT_TRUE(QString::fromStdString(map->dump()).contains(QStringLiteral("云端识别的第一页")));
}

TEST_F(BatchSchedulerTest, SameBaseNameInputsNoLongerOverwriteOneOutput) {
  controller->set_batch_worker_factory(nullptr);  // the real text worker
  QDir().mkpath(dir + "/one");
  QDir().mkpath(dir + "/two");
  const QString first = write_test_pdf(dir + "/one/报告.pdf", {text_page("First copy")});
  const QString second =
      write_test_pdf(dir + "/two/报告.pdf", {text_page("Second copy")});
  run_batch("txt", {first, second});
  const RecordedMessage* summary = message_titled("批量另存为完成");
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->text.startsWith("共选择 2 个文件，成功 2 个。")) << summary->text.toStdString();
  EXPECT_TRUE(read_text_file(out + "/报告.txt").contains("First copy"));
  EXPECT_TRUE(read_text_file(out + "/报告 (2).txt").contains("Second copy"));

  viewer.messages.clear();
  // The second run must give each input the same output name as before, numbered suffix included,
  // or the finished files would not be recognised.
  run_batch("txt", {first, second});
  ASSERT_EQ(viewer.messages.size(), 1u);
  EXPECT_EQ(viewer.messages[0].text, batch_save_as_all_done_notice(2, out));
  // With one of the two outputs gone, its input alone is pending again: 1 skipped, 1 left.
  QFile::remove(out + "/报告 (2).txt");
  viewer.messages.clear();
  run_batch("txt", {first, second});
  ASSERT_FALSE(viewer.messages.empty());
  EXPECT_EQ(viewer.messages[0].text, "已跳过 1 个此前已成功导出的文件，将继续处理其余 1 个。")
      << "one output complete no longer passes both inputs as done";
}

TEST_F(BatchSchedulerTest, TheMenuEntryRunsTheSetupWithTheDocumentsFolder) {
  const QString a = pdf("a.pdf");
  viewer.open(a);
  QString seen_input;
  // Plays the user inside the modal dialog: fills in the folder, picks a format and presses start.
  // The returned result is the one that click left in the dialog.
  viewer.on_modal = [&](QDialog& modal) {
    auto& d = static_cast<BatchSaveAsSetupDialog&>(modal);
    seen_input = d.input_edit->text();
    d.output_edit->setText(out);
    d.format_buttons[2]->setChecked(true);  // Markdown
    d.start_button->click();
    return d.result();
  };
  controller->batch_save_as();
  // Both conditions are needed, because the state is also null during the scan and waiting for it
  // alone would return at once.
  spin_until([&] { return !controller->batch_scanning() && controller->batch_state() == nullptr; });
  EXPECT_EQ(seen_input, dir);
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].format, "md");
  EXPECT_TRUE(specs[0].request.as_markdown);
  EXPECT_TRUE(specs[0].request.ocr_enabled) << "the OCR box is ticked at first";
}

TEST_F(BatchSchedulerTest, InputsAreScannedOffTheGuiThreadAndTheBatchCountsAsRunningMeanwhile) {
  const QString a = pdf("a.pdf");
  // Called directly and not through `start_batch`, which would wait for the scan and so miss the
  // phase under test.
  controller->start_batch_save_as({"txt", false, std::nullopt}, {a}, out);
  // Nothing was opened on this thread yet: the scan's answer comes through the event loop.
  EXPECT_TRUE(controller->batch_scanning());
  EXPECT_EQ(controller->batch_state(), nullptr);
  EXPECT_TRUE(controller->is_busy()) << "a second export must wait for the scan too";
  ASSERT_TRUE(spin_until([&] { return !controller->batch_scanning(); }));
  spin_until([&] { return controller->batch_state() == nullptr; });
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].task.page_count, 2);
}

// The start of an OCR batch froze the window for seconds: every input's OCR cache file was
// read and parsed on the GUI thread, twice. The scan reads them; the workers still get them.
TEST_F(BatchSchedulerTest, OcrBatchReadItsInputsCacheFilesOnTheGuiThread) {
  const QString a = pdf("a.pdf");
  const QString b = pdf("b.pdf");
  const QString cache_dir = viewer.ocr.ocr_config().cache_dir;
  for (const QString& p : {a, b}) {
    const QString identity = _normalize_ocr_cache_filepath(p);
    OcrCacheMap map = OcrCacheMap::object();
    // The file name inside the text tells the two seeds apart, so a seed handed to the wrong
    // worker would fail the check at the end.
    map["ocr_local_p0_x"] = {{"text", (QStringLiteral("缓存的文字 ") + QFileInfo(p).fileName()).toStdString()},
                             {"metadata", OcrCacheMap::object()}};
    ASSERT_TRUE(QDir().mkpath(QFileInfo(ocr_cache_file_path(identity, cache_dir)).absolutePath()));
    ASSERT_TRUE(write_ocr_cache_file(ocr_cache_file_path(identity, cache_dir), map));
  }
  // Taken after the cache files are written, so the comparison covers the batch alone.
  const int reads_before = viewer.ocr.ocr_cache().cache_file_reads();
  run_batch("txt", {a, b}, true);
  EXPECT_EQ(viewer.ocr.ocr_cache().cache_file_reads(), reads_before) << "no cache file was read on this thread";
  ASSERT_EQ(specs.size(), 2u);
  for (const BatchSaveAsWorkerSpec& spec : specs) {
    const QString seed = QString::fromStdString(spec.request.ocr_cache_seed.dump());
    EXPECT_TRUE(seed.contains(QStringLiteral("缓存的文字 ") + QFileInfo(spec.task.pdf_path).fileName())) << seed.toStdString();
  }
}
