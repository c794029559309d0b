// The Word export worker against a recording fake pandoc (and the real one): its progress, the
// hidden Markdown's life, errors, cancel, pause, and what reaches pandoc.
#include <gtest/gtest.h>

#include "export/export_scratch.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <atomic>

#include "docx_fixture.h"
#include "fake_pandoc.h"
#include "export/export_fakes.h"
#include "export/batch_save_as_workers.h"
#include "export/pandoc_locator.h"
#include "core/temp_dir.h"
#include "export/save_as_word_worker.h"
#include "ocr/ocr_cache_keys.h"
#include "platform/capabilities.h"
#include "support/missing_tool.h"

namespace {

// The identity `text_layer_form` passes page text through unchanged, so a test can compare
// pandoc's input with what it drew on the page. Page choice and OCR keep their defaults here;
// tests that need them set those fields on the returned request.
SaveAsExportRequest word_request(const QString& pdf, const QString& target) {
  SaveAsExportRequest r;
  r.pdf_path = pdf;
  r.file_path = target;
  r.text_layer_form = [](const QString& t) { return t; };
  return r;
}

// `before_start` runs once the recorder is attached but before the thread starts, so a cancel made
// there is already in place when the worker begins. The worker is gone when this returns; the
// shared run keeps what was recorded. A timeout is not reported here and shows up in the caller's
// checks as a run without its expected ending.
std::shared_ptr<WorkerRun> run_word_worker(SaveAsExportRequest req, PandocConversionOptions options,
                                           const std::function<void(SaveAsWordWorker&)>& before_start = {}) {
  auto worker = make_save_as_worker<SaveAsWordWorker>(std::move(req), std::move(options));
  auto run = record_worker(worker.get());
  if (before_start) before_start(*worker);
  worker->start();
  // Both conditions are needed: an ending can be recorded while the worker's thread is still
  // winding down.
  spin_until([&] { return run->ended() && !worker->is_running(); }, 60000);
  QCoreApplication::processEvents();
  return run;
}

// Files whose names start with "." in `dir` (the hidden Markdown and its prepared copy).
QStringList hidden_files(const QString& dir) {
  // Qt treats dot files as hidden on Unix and leaves them out of a listing unless `QDir::Hidden`
  // is given; without the flag this list would be empty whatever was left behind.
  return QDir(dir).entryList({".*"}, QDir::Files | QDir::Hidden);
}

class SaveAsWordWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These flags are process-wide, so they are set again before each test; the outcome then
    // depends neither on the host's OCR support nor on an earlier test.
    OCR_AVAILABLE = true;
    WINDOWS_OCR_AVAILABLE = false;
    dir = make_test_dir(QStringLiteral("word_worker"));
  }
  // The fake lives in the test's own folder and leaves its records there, which is why
  // `conversion_call(dir)` and `pandoc_input.md` are read from the same `dir`.
  PandocConversionOptions fake(Pandoc mode) {
    PandocConversionOptions o;
    o.pandoc = write_fake_pandoc(dir, mode);
    return o;
  }
  QString dir;
};

}  // namespace

// A kill during a Word export left its Markdown, the prepared copy and an empty .docx in the
// private temporary folder for good; the next start removes what no live process holds.
TEST(SaveAsWordWorkerNames, ScratchOfAKilledExportIsStaleAndALiveOnesIsNot) {
  const QString own = word_export_hidden_markdown_path("/d/报告.docx");
  const QString own_name = QFileInfo(own).fileName();
  EXPECT_TRUE(own_name.contains(export_scratch_owner_tag())) << own_name.toStdString();
  // Liveness is passed in as a predicate, so no process is probed; this number needs only to
  // differ from the test's own pid.
  const long long dead = 999999999;
  const long long live = QCoreApplication::applicationPid();
  auto alive = [live](long long pid) { return pid == live; };
  // A name is stale when it has the shape of export scratch and its owner is dead or not named at
  // all. Six of these twelve rows are stale; the last three do not have the shape and must stay
  // whoever is alive.
  struct Row {
    QString name;
    bool stale;
  } rows[] = {
      {own_name, false},
      {own_name + ".pandoc_norm.md", false},
      {QString(".报告.0123abcd.p%1._word_export.md").arg(dead), true},
      {QString(".报告.0123abcd.p%1._word_export.md.pandoc_norm.md").arg(dead), true},
      {QString("..报告.0123abcd.p%1._word_export.md.pandoc_norm.md.k3j2.tmp").arg(dead), true},
      {QString(".word_export_%1_Ab12Cd.docx").arg(dead), true},
      {QString(".word_export_%1_Ab12Cd.docx").arg(live), false},
      {".a.p7.b.0123abcd._word_export.md", true},  // no owner: from before owners were named
      {".word_export_Ab12Cd.docx", true},
      {"报告._word_export.md.bak", false},
      {"notes.md", false},
      {".olven_debug.log", false},
  };
  // Expected names are collected in row order, so the comparison also requires the stale list to
  // keep the order of its input.
  QStringList names, expected;
  for (const Row& row : rows) {
    names << row.name;
    if (row.stale) expected << row.name;
  }
  EXPECT_EQ(stale_export_scratch_names(names, alive), expected);

  const QString dir = make_test_dir("word_scratch_sweep");
  for (const QString& n : names) write_test_file(dir + "/" + n, "x");
  // The same table on a real folder: the sweep must report six removals, and the loop after it
  // checks that the other six files survived.
  EXPECT_EQ(remove_stale_export_scratch(dir, alive), expected.size());
  for (const Row& row : rows) EXPECT_EQ(QFileInfo::exists(dir + "/" + row.name), !row.stale) << row.name.toStdString();
}

TEST(SaveAsWordWorkerNames, HiddenMarkdownLiesInThePrivateTemporaryFolderNamedAfterTheTarget) {
  const struct {
    QString target, start;
  } rows[] = {
      {"/d/报告.docx", "/.报告."},
      {"/d/a.b.docx", "/.a.b."},  // only the last extension goes
      {"/d/noext", "/.noext."},
  };
  for (const auto& row : rows) {
    // The path must come out the same each time it is asked for one target within a process. Later
    // tests rely on this: they call the function again to predict pandoc's input argument or to
    // block the file.
    const QString hidden = word_export_hidden_markdown_path(row.target);
    EXPECT_TRUE(hidden.startsWith(olven_temp_dir() + row.start)) << hidden.toStdString();
    EXPECT_TRUE(hidden.endsWith("._word_export.md")) << hidden.toStdString();
  }
  // Two targets of one name in different folders get different working files.
  EXPECT_NE(word_export_hidden_markdown_path("/d/报告.docx"), word_export_hidden_markdown_path("/e/报告.docx"));
}

TEST_F(SaveAsWordWorkerTest, MarkdownStageThenPandocCountTwoUnitsAPageAndLeaveNoHiddenFile) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 3);
  const QString target = dir + "/out.docx";
  // A reference document at this path would add an argument to pandoc's command and break the
  // exact comparison of seven arguments below.
  QFile::remove(_pandoc_reference_docx_path_for_home(QDir::homePath()));
  auto run = run_word_worker(word_request(pdf, target), fake(Pandoc::Write));
  ASSERT_TRUE(run->done) << run->error.toStdString();
  EXPECT_FALSE(run->partial);
  EXPECT_EQ(run->path, target);
  EXPECT_EQ(read_text_file(target), "docx");

  std::vector<int> values;
  for (const auto& p : run->progress) values.push_back(p.first);
  // Three pages make 3 * 2 = 6 units. The Markdown stage counts 0 to 3, the repeated 3 carries its
  // saving label, and the pandoc stage reports 4 when it begins and 6 when it ends, so index 4 is
  // the save and index 5 the first Word report.
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 3, 4, 6}));
  EXPECT_EQ(run->progress[4].second, QStringLiteral("正在保存文件..."));
  EXPECT_EQ(run->progress[5].second, WORD_EXPORT_PROGRESS_LABEL);
  EXPECT_EQ(run->progress.back().second, WORD_EXPORT_PROGRESS_LABEL);

  // Pandoc 2.17's command: no --embed-resources, and no --reference-doc without a reference.
  const QString hidden = word_export_hidden_markdown_path(target);
  // pandoc writes a working copy in the private temporary folder, never the target itself.
  const QStringList call = conversion_call(dir);
  // An assertion rather than an expectation, because `call[2]` is indexed right after it.
  ASSERT_EQ(call.size(), 7);
  EXPECT_TRUE(call[2].startsWith(olven_temp_dir() + "/") && call[2].endsWith(".docx")) << call[2].toStdString();
  // The working copy's name is not predictable, so `call[2]` is compared with itself here; its
  // folder and extension were checked on the line before.
  EXPECT_EQ(call, (QStringList{hidden, "-o", call[2], "--from=markdown+pipe_tables+tex_math_dollars", "--to=docx",
                               "--mathml", "--resource-path=" + dir}));
  EXPECT_FALSE(QFileInfo::exists(call[2])) << "the working copy is gone";
  // The hidden Markdown is removed after the export, so the fake's own copy of its input is what
  // shows the text pandoc received.
  const QString input = read_text_file(dir + "/pandoc_input.md");
  EXPECT_TRUE(input.contains("Page 1 text")) << input.toStdString();
  EXPECT_TRUE(input.contains("Page 3 text"));
  EXPECT_FALSE(input.contains(QStringLiteral("第 2 页"))) << "no page markers in a Word export";
  EXPECT_TRUE(hidden_files(dir).isEmpty()) << hidden_files(dir).join(",").toStdString();
}

TEST_F(SaveAsWordWorkerTest, OnePageCountsToTwo) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 3);
  SaveAsExportRequest r = word_request(pdf, dir + "/one.docx");
  // Indices count from zero and a repeat is dropped: {1, 1} exports page 2 once. One page gives 1
  // * 2 = 2 units, and the exact text comparison would fail on a second copy.
  r.page_indices = std::vector<int>{1, 1};
  auto run = run_word_worker(r, fake(Pandoc::Write));
  ASSERT_TRUE(run->done) << run->error.toStdString();
  EXPECT_EQ(run->progress.back().first, 2);
  EXPECT_EQ(read_text_file(dir + "/pandoc_input.md").trimmed(), "Page 2 text");
}

TEST_F(SaveAsWordWorkerTest, PandocFailureIsReportedCutAt800CharactersAndTheHiddenFileGoes) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 2);
  auto run = run_word_worker(word_request(pdf, dir + "/out.docx"), fake(Pandoc::Fail));
  EXPECT_FALSE(run->done);
  // The limit applies to pandoc's own output; the Chinese prefix comes on top of it.
  EXPECT_EQ(run->error, QStringLiteral("Pandoc 转换失败：") + QString(PANDOC_ERROR_DETAIL_MAX_CHARS, 'E'));
  EXPECT_TRUE(hidden_files(dir).isEmpty()) << hidden_files(dir).join(",").toStdString();
  EXPECT_FALSE(QFileInfo::exists(dir + "/out.docx"));
}

// A document at the target path proves nothing about this run, since it may have been there
// before. Success has to come from pandoc's result, and the older file must keep its content.
TEST_F(SaveAsWordWorkerTest, FailedPandocBesideAnOlderDocumentIsAnErrorNotAPartialSave) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 2);
  write_test_file(dir + "/out.docx", "last week's document");
  auto run = run_word_worker(word_request(pdf, dir + "/out.docx"), fake(Pandoc::Fail));
  EXPECT_FALSE(run->done) << "reported as saved (partial) before";
  EXPECT_TRUE(run->error.startsWith(QStringLiteral("Pandoc 转换失败："))) << run->error.toStdString();

  EXPECT_EQ(read_text_file(dir + "/out.docx"), "last week's document");

  // A pandoc that wrote part of a document and then failed (a full disk): before, its broken
  // file replaced the old document and counted as a partial save.
  const QString dir2 = make_test_dir("word_worker_wrote");
  write_test_file(dir2 + "/out.docx", "last week's document");
  PandocConversionOptions o;
  // The `fake` helper writes into `dir`, so the second fake is set up by hand to keep its records
  // and output apart from the first run's.
  o.pandoc = write_fake_pandoc(dir2, Pandoc::WriteThenFail);
  auto wrote = run_word_worker(word_request(pdf, dir2 + "/out.docx"), o);
  EXPECT_FALSE(wrote->done);
  EXPECT_TRUE(wrote->error.startsWith(QStringLiteral("Pandoc 转换失败："))) << wrote->error.toStdString();
  EXPECT_EQ(read_text_file(dir2 + "/out.docx"), "last week's document");
}

TEST_F(SaveAsWordWorkerTest, FailedMarkdownStageKeepsItsMessageAndPandocNeverRuns) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 2);
  // A folder where the working Markdown goes: it cannot be written.
  const QString target = dir + "/out.docx";
  // The path is the same one the worker will compute, so the folder made here stands exactly where
  // it tries to open its file.
  ASSERT_TRUE(QDir().mkpath(word_export_hidden_markdown_path(target)));
  auto run = run_word_worker(word_request(pdf, target), fake(Pandoc::Write));
  // Removed before the checks, because it lies in the shared temporary folder and not in the
  // test's own one.
  QDir().rmdir(word_export_hidden_markdown_path(target));
  EXPECT_TRUE(run->error.startsWith(QStringLiteral("保存Markdown文件失败："))) << run->error.toStdString();
  EXPECT_TRUE(conversion_call(dir).isEmpty());
}

TEST_F(SaveAsWordWorkerTest, RunErrorsAreTheUsersTexts) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 2);
  EXPECT_EQ(run_word_worker(word_request(QString(), dir + "/x.docx"), fake(Pandoc::Write))->error, "PDF路径无效");
  SaveAsExportRequest r = word_request(pdf, dir + "/x.docx");
  // The document has two pages, so valid indices are 0 and 1. Both 7 and -1 are dropped, which
  // leaves an empty selection, and that is an error rather than a fallback to the whole document.
  r.page_indices = std::vector<int>{7, -1};
  EXPECT_EQ(run_word_worker(r, fake(Pandoc::Write))->error, "没有可导出的页面");

  // No pandoc at all: the install hint, before any page is read.
  const QByteArray saved = qgetenv("PATH");
  // Empty options name no pandoc, so the worker has to look for one itself and finds none with an
  // empty `PATH`. The old value returns before the checks, since later tests look for the real
  // pandoc.
  qputenv("PATH", "");
  auto missing = run_word_worker(word_request(pdf, dir + "/x.docx"), {});
  qputenv("PATH", saved);
  EXPECT_EQ(missing->error, _pandoc_not_installed_message(pandoc_settings()));
  // Even the opening report of 0 is absent, which shows that the run ended before the Markdown
  // stage.
  EXPECT_TRUE(missing->progress.empty());
  EXPECT_FALSE(QFileInfo::exists(dir + "/x.docx"));
}

TEST_F(SaveAsWordWorkerTest, CancelBeforeTheStageMakesNoFileAndCancelDuringItAPartialDocument) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 6);
  auto early = run_word_worker(word_request(pdf, dir + "/early.docx"), fake(Pandoc::Write),
                               [](SaveAsWordWorker& w) { w.cancel(); });
  EXPECT_TRUE(early->canceled);
  EXPECT_FALSE(QFileInfo::exists(dir + "/early.docx"));
  // Must be checked before the second half, whose run does call the fake in this same folder.
  EXPECT_TRUE(conversion_call(dir).isEmpty());

  // Each page takes a while; the cancel reaches the nested worker after two pages.
  SaveAsExportRequest r = word_request(pdf, dir + "/late.docx");
  // Incremented on the thread that exports the pages and read by the test, hence atomic. The
  // callback holds it by reference, so it is declared before the worker and outlives it.
  std::atomic<int> cleaned{0};
  r.text_layer_form = [&](const QString& t) {
    ++cleaned;
    // With 60 ms a page, about four pages or 240 ms remain after the second report, time enough
    // for the cancel to arrive before the stage ends.
    QThread::msleep(60);
    return t;
  };
  // Started by hand instead of through `run_word_worker`, which returns only after the end and
  // leaves no moment to cancel in.
  auto worker = make_save_as_worker<SaveAsWordWorker>(r, fake(Pandoc::Write));
  auto run = record_worker(worker.get());
  worker->start();
  ASSERT_TRUE(spin_until([&] {
    for (const auto& p : run->progress)
      if (p.first >= 2) return true;
    return false;
  }));
  EXPECT_TRUE(worker->markdown_exporter()) << "the stage runs";
  worker->cancel();
  ASSERT_TRUE(spin_until([&] { return run->ended() && !worker->is_running(); }));
  ASSERT_TRUE(run->done) << run->error.toStdString();
  // A cancel after some pages is not a canceled run: the finished pages still go through pandoc,
  // the run ends as done and partial, and a placeholder in the Markdown marks the cut.
  EXPECT_TRUE(run->partial);
  EXPECT_LT(cleaned.load(), 6);
  EXPECT_TRUE(run->progress.back().second.endsWith(QStringLiteral("（部分页）")));
  const QString input = read_text_file(dir + "/pandoc_input.md");
  EXPECT_TRUE(input.contains(SAVE_AS_CANCEL_PLACEHOLDER.trimmed())) << input.toStdString();
  // The nested exporter can be reached only during its stage; the pointer is null again once the
  // run has ended.
  EXPECT_FALSE(worker->markdown_exporter());
  EXPECT_TRUE(hidden_files(dir).isEmpty()) << hidden_files(dir).join(",").toStdString();
}

TEST_F(SaveAsWordWorkerTest, PauseReachesTheMarkdownStageAndResumeLetsItFinish) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 3);
  auto worker = make_save_as_worker<SaveAsWordWorker>(word_request(pdf, dir + "/p.docx"), fake(Pandoc::Write));
  auto run = record_worker(worker.get());
  // The pause is set before a nested exporter exists, so the worker has to remember it and hand it
  // on when it creates one.
  worker->set_paused(true);
  worker->start();
  ASSERT_TRUE(spin_until([&] { return worker->markdown_exporter() != nullptr; }, 5000));
  EXPECT_TRUE(worker->markdown_exporter()->is_save_as_paused());
  // The predicate is never true, so this is a plain half-second wait that keeps handling events;
  // progress made in spite of the pause would be recorded.
  spin_until([] { return false; }, 500);
  int max_value = 0;
  for (const auto& p : run->progress) max_value = std::max(max_value, p.first);
  // A report of 0 is allowed while paused, since it only opens the stage; 1 would mean that a page
  // was finished.
  EXPECT_EQ(max_value, 0) << "no page passes a paused checkpoint";
  worker->set_paused(false);
  ASSERT_TRUE(spin_until([&] { return run->ended() && !worker->is_running(); }));
  EXPECT_TRUE(run->done) << run->error.toStdString();
}

TEST_F(SaveAsWordWorkerTest, OnlyTheExportsOwnImagesReachPandocAndOcrResultsAreWrittenBack) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 1);
  SaveAsExportRequest r = word_request(pdf, dir + "/img.docx");
  r.ocr_enabled = true;
  r.paddleocr_token = QStringLiteral("tok");
  r.ocr_cache_filepath = _normalize_ocr_cache_filepath(pdf);
  r.ocr_config.preserve_text_format = true;
  // Replaces the cloud call with one fixed page holding three kinds of image link: the export's
  // own `imgs/` folder, an absolute local path and a remote address. Only the first may reach
  // pandoc.
  r.cloud_recognizer = [](ClientOCRService&, const QImage&, const QStringList&) {
    return CloudOcrResult::success(QStringLiteral(
        "图一 ![fig](imgs/img_p1_1.png)\n\n本地 ![secret](/etc/passwd)\n\n远程 ![far](http://127.0.0.1:9/x.png)\n"));
  };
  auto run = run_word_worker(r, fake(Pandoc::Write));
  ASSERT_TRUE(run->done) << run->error.toStdString();
  const QString input = read_text_file(dir + "/pandoc_input.md");
  EXPECT_TRUE(input.contains("imgs/img_p1_1.png")) << input.toStdString();
  EXPECT_FALSE(input.contains("/etc/passwd")) << "a page's text made pandoc embed a local file";
  EXPECT_FALSE(input.contains("127.0.0.1")) << "a page's text made pandoc fetch an address";
  EXPECT_TRUE(input.contains(QStringLiteral("本地"))) << "the text around a dropped image stays";
  EXPECT_EQ(run->flushes, 1) << "the nested stage's write-back is relayed";
}

TEST_F(SaveAsWordWorkerTest, RealPandocMakesWordMathOfAFormulaPage) {
  if (find_pandoc_executable().isEmpty()) SKIP_FOR_MISSING() << "pandoc is not installed";
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 2);
  SaveAsExportRequest r = word_request(pdf, dir + "/math.docx");
  r.ocr_enabled = true;
  r.paddleocr_token = QStringLiteral("tok");
  r.ocr_config.preserve_text_format = true;
  // The recognizer gets no page index, so the page is told from the rendered image itself and the
  // answers do not depend on the order of the calls.
  r.cloud_recognizer = [](ClientOCRService&, const QImage& image, const QStringList&) {
    return CloudOcrResult::success(numbered_page_of(image) == 0 ? QStringLiteral("质能方程 $E=mc^2$ 成立。")
                                                                : QStringLiteral("第二页正文"));
  };
  auto run = run_word_worker(r, {});
  ASSERT_TRUE(run->done) << run->error.toStdString();
  // A .docx is a zip archive whose body text is in `word/document.xml`. `m:oMath` is Word's own
  // equation element, so finding it shows that the formula became a real equation and not plain
  // text between dollar signs.
  const QString document = QString::fromUtf8(docx_entry_content(dir + "/math.docx", "word/document.xml"));
  EXPECT_TRUE(document.contains("m:oMath")) << document.toStdString();
  EXPECT_TRUE(document.contains(QStringLiteral("第二页正文")));
  EXPECT_TRUE(hidden_files(dir).isEmpty());
}

TEST_F(SaveAsWordWorkerTest, BatchWordFilesRunTheWordWorker) {
  if (find_pandoc_executable().isEmpty()) SKIP_FOR_MISSING() << "pandoc is not installed";
  BatchSaveAsWorkerSpec spec;
  spec.format = QStringLiteral("word");
  // The spec is given no pandoc options, so this run needs the installed pandoc, hence the skip
  // above.
  spec.request = word_request(write_numbered_pdf(dir + "/a.pdf", 2), dir + "/batch.docx");
  BatchSaveAsBuiltWorker built = build_batch_save_as_format_worker(nullptr, spec);
  // The builder hands back a general worker pointer; the cast checks that the format string "word"
  // chose the Word worker before anything is started.
  ASSERT_TRUE(dynamic_cast<SaveAsWordWorker*>(built.worker.get())) << "the batch used to fail every Word file";
  auto run = record_worker(built.worker.get());
  built.worker->start();
  ASSERT_TRUE(spin_until([&] { return run->ended() && !built.worker->is_running(); }, 60000));
  EXPECT_TRUE(run->done) << run->error.toStdString();
  EXPECT_TRUE(QString::fromUtf8(docx_entry_content(dir + "/batch.docx", "word/document.xml")).contains("Page 2 text"));
}
