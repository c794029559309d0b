// The batch export's pure rules, its setup window and its progress window.
#include <gtest/gtest.h>

#include <functional>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>

#include "core/pdfium.h"
#include "export/batch_save_as_progress_dialog.h"
#include "export/batch_save_as_rules.h"
#include "export/save_as_page_files.h"
#include "export/batch_save_as_setup_dialog.h"
#include "export/docx_fixture.h"
#include "export/save_as_worker.h"
#include "export_fakes.h"
#include "platform/capabilities.h"
#include "support/test_support.h"

namespace {

// Makes the parent folders first, so tests can name nested paths freely. The default content is
// one byte because an empty file counts as an unfinished output.
QString touch(const QString& path, const QByteArray& bytes = QByteArray("x")) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  return write_test_file(path, bytes);
}

// A worker that never runs; the progress window only pauses it.
class IdleWorker : public SaveAsWorker {
 protected:
  // Gives the abstract run an empty body so the class can be created.
  void run() override {}
};

// Builds a task from a path and a page count without opening anything, so the path need not exist.
BatchSaveAsTask task_of(const QString& path, int pages) {
  BatchSaveAsTask t;
  t.pdf_path = path;
  t.base_name = QFileInfo(path).completeBaseName();
  t.output_base = t.base_name;
  t.page_count = pages;
  return t;
}

}  // namespace

TEST(BatchSaveAsRules, CollectsPdfsOfAFolderOrItsTreeSortedByLowerCasedPath) {
  const QString dir = make_test_dir("batch_collect");
  touch(dir + "/b.pdf");
  touch(dir + "/a.PDF");
  touch(dir + "/c.txt");
  touch(dir + "/Sub/d.pdf");
  touch(dir + "/sub2/deeper/C.Pdf");
  // Its name matches the pattern, so it would be listed if only names were compared.
  QDir().mkpath(dir + "/folder.pdf");  // a folder, not a file

  EXPECT_EQ(_collect_pdfs(dir, false), (QStringList{dir + "/a.PDF", dir + "/b.pdf"}));
  // The order follows the lower-cased path: a.PDF, b.pdf, sub/d.pdf, sub2/deeper/c.pdf, where "/"
  // sorts before "2". Sorted by the raw bytes, the capital S of "Sub" would come before "a.PDF".
  EXPECT_EQ(_collect_pdfs(dir, true),
            (QStringList{dir + "/a.PDF", dir + "/b.pdf", dir + "/Sub/d.pdf", dir + "/sub2/deeper/C.Pdf"}));
  EXPECT_TRUE(_collect_pdfs("", true).isEmpty());
  EXPECT_TRUE(_collect_pdfs(dir + "/b.pdf", true).isEmpty()) << "a file is no folder";
  EXPECT_TRUE(_collect_pdfs(dir + "/missing", false).isEmpty());
}

TEST(BatchSaveAsRules, MergeTakesNewExistingPdfsOnlyComparedWithoutCase) {
  const QString dir = make_test_dir("batch_merge");
  const QString a = touch(dir + "/A.pdf");
  const QString b = touch(dir + "/b.pdf");
  touch(dir + "/notes.txt");
  QStringList listed{b};
  EXPECT_EQ(_merge_pdf_paths(listed, {dir + "/B.PDF"}), 0) << "listed under another case";
  // B.PDF does not exist on a case-sensitive file system either; only A.pdf is new.
  EXPECT_EQ(_merge_pdf_paths(listed, {a, a, dir + "/notes.txt", dir + "/gone.pdf", b}), 1);
  // The merged list is sorted again, so the new A.pdf stands before b.pdf although it was added
  // later.
  EXPECT_EQ(listed, (QStringList{a, b}));
}

TEST(BatchSaveAsRules, DistinctOutputNamesForInputsOfOneBaseName) {
  // Three inputs share one base name, one already carries a "(2)" of its own, and the pair x:y and
  // x_y differs only in a character that page file names replace by "_".
  std::vector<BatchSaveAsTask> tasks = {task_of("/in/a/报告.pdf", 1), task_of("/in/b/报告.pdf", 1),
                                        task_of("/in/c/报告.PDF", 1), task_of("/in/d/报告 (2).pdf", 1),
                                        task_of("/in/e/x:y.pdf", 1),  task_of("/in/f/x_y.pdf", 1),
                                        task_of("/in/g/其他.pdf", 1)};
  assign_batch_save_as_output_names(tasks, "txt", "/out");
  // The second and third inputs get "(2)" and "(3)". The fourth is itself called "报告 (2)", which
  // is taken by then, so it gets a further "(2)". "x_y" counts as the same name as "x:y" and is
  // numbered too, or the page files of both would overwrite each other.
  const QStringList expected = {"报告", "报告 (2)", "报告 (3)", "报告 (2) (2)", "x:y", "x_y (2)", "其他"};
  for (size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].output_base, expected[int(i)]) << tasks[i].pdf_path.toStdString();
    EXPECT_EQ(tasks[i].file_path, "/out/" + expected[int(i)] + ".txt");
  }
  assign_batch_save_as_output_names(tasks, "image", "/out");
  EXPECT_TRUE(tasks[0].file_path.isEmpty()) << "per-page formats name no single file";
  // The page index counts from 0 and the name from 1, so 2 becomes page 3. Each of the nine
  // characters that Windows forbids in file names becomes "_".
  EXPECT_EQ(save_as_page_file_name("a<b>:c/d\\e|f?g*h\"i", 2, "jpeg"), "a_b__c_d_e_f_g_h_i_第3页.jpeg");
}

TEST(BatchSaveAsRules, PartialAndCompleteOutputs) {
  const QString dir = make_test_dir("batch_partial");
  // 24000 bytes but only 8000 characters: the mark after it lies within the first 8192 characters
  // and far beyond the first 8192 bytes, so a limit counted in bytes would miss it. With 300 more
  // characters in front the mark starts at 8300 and is no longer looked for.
  const QString filler(8000, QChar(0x4E00));  // 8000 characters of three bytes each
  struct Row {
    const char* why;
    QString name;
    QByteArray bytes;
    QString format;
    bool partial;
    bool complete;
  } rows[] = {
      {"a whole text file", "whole.txt", "第 1 页\n正文", "txt", false, true},
      {"the partial note at the head", "note.txt",
       QStringLiteral("（导出已取消；以下仅包含取消前已完成的页面，未提取页已标注。）\n\n正文").toUtf8(), "txt", true, false},
      {"the page mark within 8192 characters", "mark.md", (filler + "[该页因取消未提取]").toUtf8(), "md", true, false},
      {"the page mark beyond 8192 characters", "late.html", (filler + QString(300, 'x') + "[该页因取消未提取]").toUtf8(),
       "html", false, true},
      {"undecodable bytes are dropped, not a failure", "bad.txt", QByteArray("\xff\xfe") + QString("导出已取消").toUtf8(),
       "txt", true, false},
      {"an empty file", "empty.txt", "", "txt", false, false},
      {"a .docx that is no ZIP archive was counted as done", "plain.docx", "not a zip", "word", true, false},
  };
  // The two answers are not opposites: an empty file is neither partial nor complete. Both are
  // checked for each row so that one can't be rewritten as the negation of the other.
  for (const Row& r : rows) {
    const QString path = touch(dir + "/" + r.name, r.bytes);
    EXPECT_EQ(_batch_save_as_output_looks_partial(path, r.format), r.partial) << r.why;
    EXPECT_EQ(_batch_save_as_single_output_complete(path, r.format), r.complete) << r.why;
  }
  EXPECT_FALSE(_batch_save_as_output_looks_partial(dir + "/missing.txt", "txt"));
  EXPECT_FALSE(_batch_save_as_single_output_complete(dir + "/missing.txt", "txt"));

  // In a Word file the mark is looked for in the text of word/document.xml inside the ZIP archive,
  // not in the raw bytes of the file.
  const QString cancelled = dir + "/cancelled.docx";
  ASSERT_TRUE(write_docx_fixture(cancelled, {{"[Content_Types].xml", "<Types/>"},
                                             {"word/document.xml", QString("<w:t>导出已取消</w:t>").toUtf8()}}));
  EXPECT_TRUE(_batch_save_as_output_looks_partial(cancelled, "word"));
  const QString whole = dir + "/whole.docx";
  ASSERT_TRUE(write_docx_fixture(whole, {{"word/document.xml", QString("<w:t>正文</w:t>").toUtf8()}}));
  EXPECT_TRUE(_batch_save_as_single_output_complete(whole, "word"));
  const QString no_member = dir + "/nomember.docx";
  // The mark stands in another member here and the main part is absent, so the archive opens but
  // there is no document text to judge.
  ASSERT_TRUE(write_docx_fixture(no_member, {{"word/other.xml", QString("导出已取消").toUtf8()}}));
  EXPECT_FALSE(_batch_save_as_single_output_complete(no_member, "word")) << "no main part: it cannot be read";
}

TEST(BatchSaveAsRules, ResumeCreditedAnOutputToAnotherInputOfTheSameName) {
  const QString dir = make_test_dir("batch_identity");
  const QString in = dir + "/in";
  const QString out = dir + "/out";
  QDir().mkpath(out);
  // Page counts differ between the inputs, 2 here and 3 for the second one.
  const QString old_input = write_numbered_pdf(in + "/zhlipsum.pdf", 2);
  // The first batch: the one input exported and recorded.
  BatchSaveAsScan first = scan_batch_save_as_inputs({old_input}, "txt", out, "png");
  ASSERT_EQ(first.pending.size(), 1u);
  touch(first.pending[0].file_path, "old input's text");
  ASSERT_TRUE(record_batch_save_as_output(out, "txt", first.pending[0]));

  // A second input of that name joins, sorted before it.
  const QString new_input = write_numbered_pdf(in + "/a/zhlipsum.pdf", 3);
  // The new input now comes first and would take the plain name if names went by order alone. The
  // record ties zhlipsum.txt to the old input, so that one is done and the new one moves to "(2)".
  BatchSaveAsScan second = scan_batch_save_as_inputs({new_input, old_input}, "txt", out, "png");
  ASSERT_EQ(second.tasks.size(), 2u);
  EXPECT_EQ(second.already_done, QStringList{"zhlipsum.pdf"});
  ASSERT_EQ(second.pending.size(), 1u);
  EXPECT_EQ(second.pending[0].pdf_path, new_input) << "the new file is exported";
  EXPECT_EQ(second.pending[0].file_path, out + "/zhlipsum (2).txt") << "beside, not over, the old file's output";
  touch(second.pending[0].file_path, "new input's text");
  ASSERT_TRUE(record_batch_save_as_output(out, "txt", second.pending[0]));
  // With both outputs present and recorded nothing is left to do, although the two inputs share a
  // name.
  EXPECT_EQ(scan_batch_save_as_inputs({new_input, old_input}, "txt", out, "png").pending.size(), 0u);

  // The old input changes: its own output is made again, under its own name.
  write_numbered_pdf(old_input, 4);
  {
    QFile f(old_input);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The time is pushed 5 seconds ahead so that the change shows even when the rewrite falls
    // within the file system's time resolution.
    f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
  }
  // Only the changed input is pending, and it gets back the name recorded for it; the other one's
  // output is still credited.
  BatchSaveAsScan third = scan_batch_save_as_inputs({new_input, old_input}, "txt", out, "png");
  ASSERT_EQ(third.pending.size(), 1u);
  EXPECT_EQ(third.pending[0].pdf_path, old_input);
  EXPECT_EQ(third.pending[0].file_path, out + "/zhlipsum.txt");

  // Outputs nobody recorded are credited only where no other input could claim them.
  const QString legacy = dir + "/legacy";
  // An output with no record beside it, as found in a folder filled before records were kept.
  touch(legacy + "/zhlipsum.txt", "made before the record");
  // Two inputs could have made zhlipsum.txt, so neither is credited and both are exported. With a
  // single input of that name, on the next line, there is no doubt and the file counts as done.
  EXPECT_EQ(scan_batch_save_as_inputs({new_input, old_input}, "txt", legacy, "png").pending.size(), 2u);
  EXPECT_EQ(scan_batch_save_as_inputs({old_input}, "txt", legacy, "png").pending.size(), 0u);
}

TEST(BatchSaveAsRules, WordOutputInflatingToGigabytesWasReadWhole) {
  const QString dir = make_test_dir("batch_word_bound");
  // Past the bound (and carrying no cancel mark): counted as not done, read no further.
  const QString bomb = dir + "/bomb.docx";
  // Spaces compress so well that a file under 1 MiB unpacks to one byte more than the bound. The
  // limit therefore has to be applied to the unpacked size; the size on disk says nothing.
  ASSERT_TRUE(write_docx_fixture(bomb, {{"word/document.xml", QByteArray(BATCH_SAVE_AS_WORD_XML_MAX_BYTES + 1, ' ')}}));
  EXPECT_LT(QFileInfo(bomb).size(), 1024 * 1024);
  // A document too large to judge is treated as unfinished and so exported again, which costs time
  // but can't pass a cut-off file as whole.
  EXPECT_TRUE(_batch_save_as_output_looks_partial(bomb, "word"));
  EXPECT_FALSE(_batch_save_as_single_output_complete(bomb, "word"));
  const QString within = dir + "/within.docx";
  // Over 1 MiB of text that stays under the bound is read to its end and judged as usual, so long
  // documents are not redone each time.
  ASSERT_TRUE(write_docx_fixture(within, {{"word/document.xml", QByteArray(1024 * 1024, ' ') + "<w:t>正文</w:t>"}}));
  EXPECT_TRUE(_batch_save_as_single_output_complete(within, "word"));
}

TEST(BatchSaveAsRules, ImageResumeNeedsEveryPageAndMp3IsAlwaysRedone) {
  const QString dir = make_test_dir("batch_images");
  // The ":" in the name makes the check depend on the same replaced file names that an export
  // would write.
  BatchSaveAsTask t = task_of("/in/扫描:件.pdf", 3);
  for (int n = 1; n <= 3; ++n) touch(dir + "/" + save_as_page_file_name(t.output_base, n - 1, "png"));
  EXPECT_TRUE(_batch_save_as_task_already_done(t, "image", dir, "PNG")) << "the extension is lower-cased";
  EXPECT_FALSE(_batch_save_as_task_already_done(t, "image", dir, "jpeg"));
  // Index 1 is page 2, a gap in the middle: finding the first and last page files is not enough.
  QFile::remove(dir + "/" + save_as_page_file_name(t.output_base, 1, "png"));
  EXPECT_FALSE(_batch_save_as_task_already_done(t, "image", dir, "png")) << "one page missing";
  touch(dir + "/" + save_as_page_file_name(t.output_base, 1, "png"), "");
  EXPECT_FALSE(_batch_save_as_task_already_done(t, "image", dir, "png")) << "one page empty";
  // All three files are there and not empty, and the task still counts as not done. That is the
  // rule for this format whatever the folder holds.
  for (int n = 1; n <= 3; ++n) touch(dir + "/" + save_as_page_file_name(t.output_base, n - 1, "mp3"));
  EXPECT_FALSE(_batch_save_as_task_already_done(t, "mp3", dir));
}

TEST(BatchSaveAsRules, UnitsFilesAtOnceAndTitles) {
  const BatchSaveAsTask t = task_of("/in/a.pdf", 7);
  // HTML and Word count two units a page, so 7 pages make 14; the other formats count one.
  for (const char* f : {"html", "word"}) EXPECT_EQ(_batch_save_as_task_progress_max(t, f), 14) << f;
  for (const char* f : {"txt", "md", "mp3", "image"}) EXPECT_EQ(_batch_save_as_task_progress_max(t, f), 7) << f;

  // The first flag says whether pages are recognised at all, the second whether that happens in
  // the cloud. Without recognition its own limit applies.
  EXPECT_EQ(batch_save_as_file_concurrency(true, true), BATCH_SAVE_AS_MAX_FILES_CLOUD_OCR);
  EXPECT_EQ(batch_save_as_file_concurrency(true, false), BATCH_SAVE_AS_MAX_FILES_LOCAL_OCR);
  EXPECT_EQ(batch_save_as_file_concurrency(false, false), BATCH_SAVE_AS_MAX_FILES_NO_OCR);

  // The engine is named only when recognition is on: the html row has the cloud flag set and still
  // gets no suffix. The image format has a title of its own form.
  struct Row {
    const char* format;
    bool ocr, cloud;
    const char* title;
  } rows[] = {
      {"txt", false, false, "批量另存为-txt"},
      {"md", true, false, "批量另存为-md（本地引擎）"},
      {"word", true, true, "批量另存为-word（云端引擎）"},
      {"html", false, true, "批量另存为-html"},
      {"mp3", true, false, "批量另存为-mp3（本地引擎）"},
      {"image", false, false, "批量另存为 - 图片"},
  };
  for (const Row& r : rows) EXPECT_EQ(_batch_save_as_progress_title(r.format, r.ocr, r.cloud), QString(r.title));
}

TEST(BatchSaveAsRules, RecognisedPagesAndTextUnitsOfATask) {
  BatchSaveAsTask t = task_of("/in/a.pdf", 10);
  // Recognised pages are held between 0 and the page count, and the rest become text units: pages
  // minus recognised, times the units per page. For html with 4 of 10 recognised that is 6 x 2 =
  // 12. For images no page counts as recognised, so all 10 remain.
  struct Row {
    const char* format;
    int recognition_pages;
    int recognised, text_units;
  } rows[] = {
      {"txt", 4, 4, 6},    {"md", 0, 0, 10},     {"html", 4, 4, 12},  // two units a page
      {"word", 10, 10, 0}, {"mp3", 3, 3, 7},
      {"image", 4, 0, 10},  // never recognised
      {"txt", 99, 10, 0},  // above the pages: every page
      {"txt", -1, 0, 10},
  };
  // The same task is reused; only the number of pages to recognise changes, as a caller would set
  // it after looking at the file.
  for (const Row& r : rows) {
    t.recognition_pages = r.recognition_pages;
    EXPECT_EQ(batch_save_as_recognised_pages(t, r.format), r.recognised) << r.format << " " << r.recognition_pages;
    EXPECT_EQ(batch_save_as_text_units(t, r.format), r.text_units) << r.format << " " << r.recognition_pages;
  }
}

TEST(BatchSaveAsRules, PagesWithoutATextLayerAreCountedFromSpreadSamples) {
  const QString dir = make_test_dir("batch_kinds");
  // Builds a PDF whose pages carry either a line of text or just a black rectangle, which leaves a
  // page without a text layer as a scan would.
  const auto pdf = [&](const QString& name, int pages, const std::function<bool(int)>& has_text) {
    std::vector<TestPdfPage> list(static_cast<size_t>(pages));
    for (int i = 0; i < pages; ++i) {
      if (has_text(i)) list[size_t(i)].texts.push_back({72, 700, 18, QStringLiteral("第%1页的文字").arg(i + 1)});
      else list[size_t(i)].rects.push_back({100, 100, 200, 200, Qt::black});
    }
    return PdfiumDocument::open(write_test_pdf(dir + "/" + name, list));
  };
  struct Row {
    const char* name;
    int pages;
    std::function<bool(int)> has_text;
    int expected;
  } rows[] = {
      {"text.pdf", 30, [](int) { return true; }, 0},
      {"scan.pdf", 30, [](int) { return false; }, 30},
      {"one_scan.pdf", 1, [](int) { return false; }, 1},
      // Half the pages scanned, alternating: the samples see about half.
      {"mixed.pdf", 40, [](int i) { return i % 2 == 0; }, 20},
      // A text book with a scanned last page: the last page is among the samples.
      {"last_scan.pdf", 5, [](int i) { return i < 4; }, 1},
  };
  for (const Row& r : rows) {
    auto doc = pdf(r.name, r.pages, r.has_text);
    ASSERT_TRUE(doc) << r.name;
    // The count is an estimate from samples, so it may be off by an eighth of the pages: 5 for the
    // 40-page file. For the 5-page file that is 0.625, so an answer of 0, missing the scanned last
    // page, still fails.
    EXPECT_NEAR(batch_save_as_pages_without_text(*doc), r.expected, r.pages / 8.0) << r.name;
  }
}

TEST(BatchSaveAsRules, KeptLineNamesTheOutputFileOrThePageFilesAndTheirFolder) {
  // Whether the task names a file decides the form of the line. One output file is given by its
  // full path; page files are summed up with their folder.
  BatchSaveAsTask t = task_of("/in/报告.pdf", 3);
  t.file_path = "/out/报告.txt";
  EXPECT_EQ(batch_save_as_kept_line("txt", t, "/out", "", false), "已保存：/out/报告.txt");
  EXPECT_EQ(batch_save_as_kept_line("word", t, "/out", "", true), "已完成的页已保存（部分）：/out/报告.txt");
  // Leaves file_path empty, as name assignment does for formats that write a file per page.
  BatchSaveAsTask pages = task_of("/in/报告.pdf", 3);
  EXPECT_EQ(batch_save_as_kept_line("mp3", pages, "/out", "3 个文件", false), "报告.pdf：已生成 3 个文件，保存目录：/out");
  // Without a detail text a general word for page files takes its place, so the sentence does not
  // end up with a hole.
  EXPECT_EQ(batch_save_as_kept_line("image", pages, "/out", "", false), "报告.pdf：已生成 页面文件，保存目录：/out");
}

// Before: the notice counted the unreadable files and named none of them.
TEST(BatchSaveAsRules, StartNoticeNamesTheSkippedFilesUpToAHandful) {
  // Up to five names are given in full. With seven, the first five are followed by the total, 7,
  // and not by the number left out.
  struct Case {
    QStringList skipped;
    const char* names_line;
  } cases[] = {
      {{"a.pdf"}, "a.pdf"},
      {{"a.pdf", "扫描 2.pdf"}, "a.pdf、扫描 2.pdf"},
      {{"1.pdf", "2.pdf", "3.pdf", "4.pdf", "5.pdf"}, "1.pdf、2.pdf、3.pdf、4.pdf、5.pdf"},
      {{"1.pdf", "2.pdf", "3.pdf", "4.pdf", "5.pdf", "6.pdf", "7.pdf"}, "1.pdf、2.pdf、3.pdf、4.pdf、5.pdf 等 7 个"},
  };
  for (const Case& c : cases) {
    // With 0 files already done the notice ends after the names; the count of files still to do
    // belongs to the line about finished ones and is not shown.
    EXPECT_EQ(batch_save_as_start_notice(c.skipped, 0, 3),
              QStringLiteral("已跳过 %1 个无法读取的文件。\n").arg(c.skipped.size()) + QString::fromUtf8(c.names_line))
        << c.skipped.join(' ').toStdString();
  }
}

TEST(BatchSaveAsRules, NoticesSummaryAndPageFileOutcomes) {
  EXPECT_EQ(batch_save_as_start_notice({"坏.pdf"}, 1, 1),
            "已跳过 1 个无法读取的文件。\n坏.pdf\n已跳过 1 个此前已成功导出的文件，将继续处理其余 1 个。");
  EXPECT_EQ(batch_save_as_start_notice({}, 2, 5), "已跳过 2 个此前已成功导出的文件，将继续处理其余 5 个。");
  // An empty text means there is nothing to tell.
  EXPECT_EQ(batch_save_as_start_notice({}, 0, 5), "");
  EXPECT_EQ(batch_save_as_all_done_notice(3, "/out"), "所选 3 个文件在输出目录中均已成功导出，无需重复处理。\n\n保存目录：\n/out");

  BatchSaveAsResults r;
  r.success << "a.pdf";
  r.already_done << "b.pdf";
  // The total adds up what was selected, including the file done earlier, while the success count
  // speaks of this run alone. Kinds with nothing in them are left out.
  EXPECT_EQ(batch_save_as_summary_text(r, 1, false, "/out"),
            "共选择 2 个文件，成功 1 个。\n已跳过 1 个此前已成功导出的文件。\n\n保存目录：\n/out");
  // Partial outputs after a cancel were counted as successes.
  BatchSaveAsResults cut;
  cut.success << "a.pdf" << "b.pdf";
  cut.partial << "c.pdf";
  // Partial files have a count and a list of their own, so they are neither lost nor taken for
  // successes. The fourth file was not reached and appears only in the total.
  EXPECT_EQ(batch_save_as_summary_text(cut, 4, true, "/out"),
            "共选择 4 个文件，成功 2 个，部分完成 1 个。\n任务已取消，剩余文件未处理。\n\n"
            "部分完成（只含取消前已完成的页）：\n  · c.pdf\n\n保存目录：\n/out");
  BatchSaveAsResults many;
  for (int i = 1; i <= 13; ++i) many.failed << QStringLiteral("f%1.pdf：坏").arg(i);
  const QString text = batch_save_as_summary_text(many, 13, true, "/out");
  const QStringList lines = text.split('\n');
  EXPECT_EQ(lines[0], "共选择 13 个文件，成功 0 个。");
  EXPECT_EQ(lines[1], "任务已取消，剩余文件未处理。");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "失败文件：");
  EXPECT_EQ(lines[4], "  · f1.pdf：坏");
  EXPECT_EQ(lines[15], "  · f12.pdf：坏");
  EXPECT_EQ(lines[16], "  … 另有 1 个");
  EXPECT_FALSE(text.contains("f13.pdf"));
  EXPECT_TRUE(text.endsWith("\n\n保存目录：\n/out"));
  EXPECT_EQ(batch_save_as_summary_title(true), "批量另存为已取消");
  EXPECT_EQ(batch_save_as_summary_title(false), "批量另存为完成");

  // Some pages failing is still a success, with the failures told in the detail. No file at all is
  // a failure. A cancel outweighs the 4 files already written and carries no detail.
  struct Row {
    BatchSaveAsPageFilesResult result;
    BatchSaveAsOutcomeKind kind;
    const char* detail;
  } rows[] = {
      {{5, {}, false}, BatchSaveAsOutcomeKind::Success, "5 个文件"},
      {{3, {2, 5}, false}, BatchSaveAsOutcomeKind::Success, "3 个文件，2 页失败"},
      {{0, {1, 2}, false}, BatchSaveAsOutcomeKind::Failed, "未生成任何文件"},
      {{4, {}, true}, BatchSaveAsOutcomeKind::Canceled, ""},
  };
  for (const Row& row : rows) {
    const BatchSaveAsOutcome o = batch_save_as_page_files_outcome(row.result);
    EXPECT_EQ(o.kind, row.kind) << row.detail;
    EXPECT_EQ(o.detail, QString(row.detail));
  }
}

// --- The setup window ---

struct BatchSetupDialogTest : ::testing::Test {
  // Both flags are global to the process and a test here clears them. They are set before and
  // after each test, so neither this group nor the tests that follow depend on the order they run
  // in.
  void SetUp() override {
    TTS_AVAILABLE = true;
    OCR_AVAILABLE = true;
  }
  void TearDown() override {
    TTS_AVAILABLE = true;
    OCR_AVAILABLE = true;
  }
  static QStringList log_lines(const BatchSaveAsSetupDialog& d) {
    return d.log_view->toPlainText().split('\n', Qt::SkipEmptyParts);
  }
  // Cuts off the time stamp by its fixed width, so the checks don't depend on the clock.
  static QString last_log(const BatchSaveAsSetupDialog& d) {
    return log_lines(d).last().mid(QStringLiteral("[00:00:00] ").size());
  }
};

TEST_F(BatchSetupDialogTest, FormatsAndTheOcrBoxRules) {
  BatchSaveAsSetupDialog d(nullptr);
  EXPECT_EQ(d.windowTitle(), "批量另存为");
  EXPECT_EQ(d.minimumSize(), QSize(BATCH_SAVE_AS_SETUP_MIN_WIDTH, BATCH_SAVE_AS_SETUP_MIN_HEIGHT));
  ASSERT_EQ(d.format_buttons.size(), 7u);
  // -1 is Qt's answer when no button of the group is checked; until one is, there are no options
  // to return.
  EXPECT_EQ(d.format_group->checkedId(), -1) << "no format at first";
  EXPECT_FALSE(d.selected_format_options());
  EXPECT_TRUE(d.ocr_cb->isChecked());

  d.format_buttons[1]->setChecked(true);  // 文本 (.txt)
  EXPECT_EQ(*d.selected_format_options(), (BatchSaveAsOptions{"txt", true, std::nullopt}));
  // Images need no recognition, so choosing them both unticks and disables the box. Going back to
  // a text format enables it again but does not bring the tick back.
  d.format_buttons[5]->setChecked(true);  // 图片 PNG
  EXPECT_FALSE(d.ocr_cb->isEnabled());
  EXPECT_FALSE(d.ocr_cb->isChecked());
  EXPECT_EQ(*d.selected_format_options(), (BatchSaveAsOptions{"image", false, QString("png")}));
  d.format_buttons[6]->setChecked(true);
  EXPECT_EQ(*d.selected_format_options(), (BatchSaveAsOptions{"image", false, QString("jpeg")}));
  d.format_buttons[1]->setChecked(true);
  EXPECT_TRUE(d.ocr_cb->isEnabled());
  EXPECT_FALSE(d.ocr_cb->isChecked()) << "cleared by the image format, and stays so";
  EXPECT_EQ(*d.selected_format_options(), (BatchSaveAsOptions{"txt", false, std::nullopt}));
  // Sets a state the window itself does not reach here, ticked but disabled, to show that the
  // options look at both.
  d.ocr_cb->setChecked(true);
  d.ocr_cb->setEnabled(false);
  EXPECT_FALSE(d.selected_format_options()->ocr_enabled) << "a disabled box counts as off";

  // A second window is built after clearing the flags, since the first one was set up with them
  // on. With both off, the first format stays available while MP3 and the two image formats are
  // greyed out.
  TTS_AVAILABLE = false;
  OCR_AVAILABLE = false;
  BatchSaveAsSetupDialog without(nullptr);
  EXPECT_TRUE(without.format_buttons[0]->isEnabled());
  EXPECT_FALSE(without.format_buttons[4]->isEnabled()) << "MP3 needs speech";
  EXPECT_FALSE(without.format_buttons[5]->isEnabled());
  EXPECT_FALSE(without.format_buttons[6]->isEnabled());
}

TEST_F(BatchSetupDialogTest, ListAddFilesAndStart) {
  const QString dir = make_test_dir("batch_setup");
  touch(dir + "/b.pdf");
  touch(dir + "/a.PDF");
  touch(dir + "/c.txt");
  touch(dir + "/sub/d.pdf");
  // Lies outside the input folder, so it can enter the list only by being added by hand.
  const QString elsewhere = touch(make_test_dir("batch_setup_other") + "/e.pdf");

  // Given a folder, the window fills in both fields and searches at once, without subfolders:
  // sub/d.pdf is missing from the first list.
  BatchSaveAsSetupDialog d(nullptr, dir);
  QStringList warnings;
  // Takes the place of the message box, which would wait for a click and hang the test.
  d.warn = [&](const QString& title, const QString& text) {
    EXPECT_EQ(title, "提示");
    warnings << text;
  };
  EXPECT_EQ(d.input_edit->text(), dir);
  EXPECT_EQ(d.output_edit->text(), dir);
  EXPECT_EQ(d.pdf_paths(), (QStringList{dir + "/a.PDF", dir + "/b.pdf"}));
  ASSERT_EQ(d.file_list->count(), 2);
  EXPECT_EQ(d.file_list->item(0)->text(), "a.PDF");
  EXPECT_EQ(d.file_list->item(0)->toolTip(), dir + "/a.PDF");
  EXPECT_TRUE(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\] 已找到 2 个 PDF。$").match(log_lines(d).last()).hasMatch())
      << log_lines(d).last().toStdString();

  // Replaces the file dialog for the same reason, and checks that it would open in the input
  // folder with the right filter.
  d.choose_files = [&](const QString& title, const QString& start, const QString& filter) {
    EXPECT_EQ(title, "选择 PDF 文件");
    EXPECT_EQ(start, dir);
    EXPECT_EQ(filter, "PDF文件 (*.pdf);;所有文件 (*.*)");
    return QStringList{elsewhere};
  };
  d.add_button->click();
  EXPECT_EQ(last_log(d), "已添加 1 个 PDF，当前共 3 个。");
  EXPECT_EQ(d.pdf_paths().size(), 3);
  d.choose_files = [&](const QString&, const QString&, const QString&) { return QStringList{dir + "/A.pdf"}; };
  // Whether or not A.pdf exists here (case-sensitive file system), nothing new is added.
  d.add_button->click();
  EXPECT_EQ(last_log(d), "所选文件已在列表中或不是有效 PDF。");

  // Ticking the box searches the folder afresh: sub/d.pdf comes in and the file added by hand
  // goes, so the count is 3 again.
  d.subfolder_cb->setChecked(true);
  EXPECT_EQ(d.pdf_paths(), (QStringList{dir + "/a.PDF", dir + "/b.pdf", dir + "/sub/d.pdf"}))
      << "the refill drops added files";
  EXPECT_EQ(last_log(d), "已找到 3 个 PDF（含子文件夹）。");

  const QString out = dir + "/new/out";
  // Neither of the two folders exists yet.
  d.output_edit->setText(out);
  d.start_button->click();
  EXPECT_EQ(warnings, QStringList{"请选择导出格式。"});
  EXPECT_TRUE(QFileInfo(out).isDir()) << "the folder is made before the format is asked for";
  // A refused start leaves no result, so the caller can't mistake it for a request.
  EXPECT_FALSE(d.get_result());

  d.format_buttons[3]->setChecked(true);  // HTML
  d.start_button->click();
  ASSERT_TRUE(d.get_result());
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // The request carries the list as it stands at the start, including what the subfolder search
  // found, and the folder typed in rather than the input folder.
  const BatchSaveAsRequest r = *d.get_result();
  EXPECT_EQ(r.options, (BatchSaveAsOptions{"html", true, std::nullopt}));
  EXPECT_EQ(r.pdf_paths, d.pdf_paths());
  EXPECT_EQ(r.save_dir, out);
  EXPECT_EQ(last_log(d), "开始：3 个文件 → " + out + "（格式 html）");

  // Both image buttons stand for one format and differ in the extension. With the output field
  // untouched, the output goes to the input folder.
  BatchSaveAsSetupDialog images(nullptr, dir);
  images.format_buttons[6]->setChecked(true);  // 图片 JPEG
  images.start_button->click();
  ASSERT_TRUE(images.get_result());
  EXPECT_EQ(images.get_result()->options, (BatchSaveAsOptions{"image", false, QString("jpeg")}));
  EXPECT_EQ(images.get_result()->save_dir, dir);
}

TEST_F(BatchSetupDialogTest, WithoutADocumentTheStartAsksForFiles) {
  BatchSaveAsSetupDialog d(nullptr);
  QStringList warnings;
  d.warn = [&](const QString&, const QString& text) { warnings << text; };
  EXPECT_TRUE(d.input_edit->text().isEmpty());
  // Enabled although the list is empty, so that a click can explain what is missing. Once a
  // refresh has found nothing, the button is disabled.
  EXPECT_TRUE(d.start_button->isEnabled());
  d.start_button->click();
  EXPECT_EQ(warnings, QStringList{"请先刷新列表或添加 PDF 文件。"});
  d.refresh_button->click();
  EXPECT_EQ(last_log(d), "请先选择输入文件夹。");
  EXPECT_FALSE(d.start_button->isEnabled());
  // A path that does not exist gets a line of its own, apart from the one for a blank field and
  // the one for a folder without PDFs.
  d.input_edit->setText("/no/such/folder");
  d.refresh_button->click();
  EXPECT_EQ(last_log(d), "输入文件夹不存在：/no/such/folder");

  const QString empty = make_test_dir("batch_setup_empty");
  // Stands in for the folder dialog and picks a folder with no PDF in it.
  d.choose_folder = [&](const QString& title, const QString&) {
    EXPECT_EQ(title, "选择输入文件夹");
    return empty;
  };
  // Both fields are blank before the click. Choosing a folder fills them both and searches at
  // once, which is where the last log line comes from.
  d.input_edit->clear();
  d.browse_input_button->click();
  EXPECT_EQ(d.output_edit->text(), empty) << "a blank output field takes the input folder";
  EXPECT_EQ(last_log(d), "未找到 PDF 文件，请检查文件夹或勾选「包含子文件夹」。");
}

// --- The progress window ---

TEST(BatchProgressDialog, PercentagesRowsColoursAndSummary) {
  // Halves round to the even neighbour: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38.
  // Values past the maximum stop at 100. With a maximum of 0 nothing is divided: 0 gives 0, and
  // progress above it gives 100.
  struct Pct {
    int value, maximum, expected;
  } pcts[] = {{1, 8, 12}, {3, 8, 38}, {5, 10, 50}, {0, 0, 0}, {9, 8, 100}, {1, 0, 100}};
  for (const Pct& p : pcts) EXPECT_EQ(batch_save_as_percent(p.value, p.maximum), p.expected) << p.value << "/" << p.maximum;
  // Rows count from 0 and are shown from 1, padded to three places so that the names line up.
  EXPECT_EQ(batch_save_as_row_text(6, "a.pdf", "等待"), "  7. a.pdf    等待");
  EXPECT_EQ(batch_save_as_row_text(11, "a.pdf", "x"), " 12. a.pdf    x");
  EXPECT_EQ(batch_save_as_row_text(122, "a.pdf", "x"), "123. a.pdf    x");

  // 4 + 3 + 3 pages make the total of 10 handed to the window.
  std::vector<BatchSaveAsTask> tasks = {task_of("/in/a.pdf", 4), task_of("/in/b.pdf", 3), task_of("/in/c.pdf", 3)};
  BatchSaveAsProgressDialog d(nullptr, "批量另存为-txt", tasks, 10, nullptr);
  EXPECT_EQ(d.minimumSize(), QSize(BATCH_SAVE_AS_PROGRESS_MIN_WIDTH, BATCH_SAVE_AS_PROGRESS_MIN_HEIGHT));
  EXPECT_EQ(d.summary_text(), "共 3 个文件");
  ASSERT_EQ(d.list()->count(), 3);
  EXPECT_EQ(d.list()->item(1)->text(), "  2. b.pdf    等待");
  EXPECT_EQ(d.list()->item(1)->toolTip(), "/in/b.pdf");
  EXPECT_EQ(d.bar()->maximum(), 10);

  d.update_file_status(1, "处理中…");
  EXPECT_EQ(d.list()->currentRow(), 1) << "the running row is selected";
  d.mark_file_done(0, "完成", BatchSaveAsProgressDialog::KIND_SUCCESS);
  // The overall value counts pages, 5 of 10, and moves independently of the number of finished
  // files.
  d.set_overall_value(5);
  EXPECT_EQ(d.summary_text(), "共 3 个文件，已完成 1 个，总进度 50%");
  d.mark_file_done(1, "pandoc 失败", BatchSaveAsProgressDialog::KIND_FAILED);
  EXPECT_EQ(d.done_files(), 1) << "a failed file is not done";
  EXPECT_EQ(d.list()->item(1)->text(), "  2. b.pdf    pandoc 失败");
  EXPECT_EQ(d.list()->item(1)->foreground().color(), QColor(200, 0, 0));
  EXPECT_EQ(d.list()->item(0)->foreground().color(), QColor(0, 128, 0));
  // Called with 0, yet row 1 keeps its failure: of the rows after that index, only the one still
  // waiting turns to skipped.
  d.mark_remaining_skipped(0);
  EXPECT_EQ(d.list()->item(2)->text(), "  3. c.pdf    已跳过");
  EXPECT_EQ(d.list()->item(2)->foreground().color(), QColor(128, 128, 128));
  EXPECT_EQ(d.list()->item(1)->text(), "  2. b.pdf    pandoc 失败") << "rows that ran keep their state";

  // One below the first row, one past the last and one far beyond: each call must be ignored, and
  // in particular must not raise the count of finished files.
  for (int bad : {-1, 3, 99}) {
    d.update_file_status(bad, "x");
    d.mark_file_done(bad, "x", BatchSaveAsProgressDialog::KIND_SUCCESS);
    d.set_current_file(bad);
  }
  EXPECT_EQ(d.done_files(), 1);
  EXPECT_EQ(*BatchSaveAsProgressDialog::kind_color(BatchSaveAsProgressDialog::KIND_PARTIAL), QColor(180, 120, 0));
  // A running row has no colour of its own, hence no value; the colours belong to how a file
  // ended.
  EXPECT_FALSE(BatchSaveAsProgressDialog::kind_color(BatchSaveAsProgressDialog::KIND_RUNNING));
}

// Before: the estimate counted pages alike, so a fast text file before scans showed 0:00 left
// while the scans' recognition took half a minute. The text pages go by the estimate's rate,
// the pages to be recognised by their own time; the bar and its percentage count pages.
TEST(BatchProgressDialog, EstimateAddsTheTimeOfThePagesToBeRecognised) {
  std::vector<BatchSaveAsTask> tasks = {task_of("/in/text.pdf", 100), task_of("/in/scan.pdf", 4)};
  double now = 0;
  // With pages counted alike, 100 of 104 in 10 seconds is 0.1 seconds each, so the last 4 seem to
  // need 0.4 and show as 0:00. By kind, 50 of 100 text pages in 10 seconds leave 10 more, and the
  // scans' 20 make 0:30. With no text pages there is no rate to work out and the scans' time
  // stands alone.
  struct Row {
    const char* why;
    std::optional<BatchSaveAsProgressDialog::KindEstimate> estimate;
    QString expected_end;
  } rows[] = {
      {"pages alike", std::nullopt, QStringLiteral("预计剩余：0:00")},
      // 100 text pages done in 10 s, 4 scanned pages of 5 s each left.
      {"by kind", BatchSaveAsProgressDialog::KindEstimate{100, 100, 20.0}, QStringLiteral("预计剩余：0:20")},
      // Half the text done, the scans' time beside the text's 10 s still to come.
      {"both left", BatchSaveAsProgressDialog::KindEstimate{50, 100, 20.0}, QStringLiteral("预计剩余：0:30")},
      {"scans alone", BatchSaveAsProgressDialog::KindEstimate{0, 0, 8.0}, QStringLiteral("预计剩余：0:08")},
      {"nothing left", BatchSaveAsProgressDialog::KindEstimate{100, 100, 0.0}, QStringLiteral("预计剩余：即将完成")},
  };
  for (const Row& r : rows) {
    BatchSaveAsProgressDialog d(nullptr, "批量另存为-txt", tasks, 104, nullptr);
    // Replaces the clock by a variable the test moves, so the ten seconds pass at once and the
    // result is exact. It is set before the window is shown, so the start is taken from it too.
    d.clock = [&] { return now; };
    now = 0;
    d.show();
    now = 10;
    // Without an estimate the bar's value itself drives the time left; with one, the value still
    // moves the bar while the time comes from the estimate.
    d.set_overall_value(r.estimate ? r.estimate->text_done : 100, r.estimate);
    EXPECT_TRUE(d.eta_text().endsWith(r.expected_end)) << r.why << ": " << d.eta_text().toStdString();
    EXPECT_EQ(d.bar()->maximum(), 104) << r.why;
  }
}

TEST(BatchProgressDialog, PauseActsOnEveryRunningWorker) {
  auto first = make_save_as_worker<IdleWorker>();
  auto second = make_save_as_worker<IdleWorker>();
  BatchSaveAsProgressDialog d(nullptr, "t", {task_of("/a.pdf", 1), task_of("/b.pdf", 1)}, 2, first);
  // Replaces the single worker given at construction. The null stands for a slot with nothing
  // running and must be passed over.
  d.set_workers({first, nullptr, second});
  d.pause_button()->click();
  EXPECT_TRUE(first->is_save_as_paused());
  EXPECT_TRUE(second->is_save_as_paused());
  EXPECT_EQ(d.pause_button()->text(), "继续");
  EXPECT_TRUE(d.eta_text().endsWith("已暂停（倒计时暂停）"));
  // Resumed behind the window's back, so the two workers now disagree; the line has to be worked
  // out from the workers and not from the last click.
  second->set_paused(false);
  d.refresh_eta_line();
  EXPECT_TRUE(d.eta_text().endsWith("已暂停（倒计时暂停）")) << "one paused worker is enough";
  // The click means "continue" for both. Flipping each worker's own state would pause the second
  // one again.
  d.pause_button()->click();
  EXPECT_FALSE(first->is_save_as_paused());
  EXPECT_FALSE(second->is_save_as_paused());
  EXPECT_EQ(d.pause_button()->text(), "暂停");

  int cancels = 0;
  QObject::connect(&d, &BatchSaveAsProgressDialog::canceled, [&] { ++cancels; });
  d.cancel_button()->click();
  // Closing the window asks for a cancel as well; after the button has done so, the signal must
  // not come a second time.
  d.close();
  EXPECT_EQ(cancels, 1);
}
