// The MP3, image and page-audio workers: pages, the short-text rule, kept and redone files,
// failed syntheses, image sizes and formats, cancel and pause.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImageReader>

#include "export/media_fakes.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "platform/capabilities.h"
#include "text/text_normalize.h"

namespace {

// Fixture for the MP3, image and page-audio tests. SetUp sets the capability flags again before
// each test because they are globals: a test may switch TTS_AVAILABLE off and leave it so without
// changing the outcome of the next one.
class MediaWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TTS_AVAILABLE = true;
    OCR_AVAILABLE = true;
    WINDOWS_OCR_AVAILABLE = false;
    dir = make_test_dir(QStringLiteral("media_workers"));
    speech = std::make_shared<FakeSpeechClient>();
  }
  // Page indices and a chosen file stay unset, so by default a run covers the whole document and
  // writes one file per page into "out". The request takes the speech client held at this moment;
  // a test that wants another one must replace or set up "speech" first.
  SaveAsMp3Request mp3_request(const QString& pdf) {
    SaveAsMp3Request r;
    r.pdf_path = pdf;
    r.save_dir = dir + "/out";
    r.base_name = QStringLiteral("书:名");
    r.voice = QStringLiteral("zh-CN-XiaoxiaoNeural");
    r.rate = QStringLiteral("+10%");
    r.speech_client = speech;
    return r;
  }
  std::shared_ptr<MediaRun> run_mp3(SaveAsMp3Request r) {
    return run_media_worker(make_save_as_worker<SaveAsMp3Worker>(std::move(r)));
  }
  // The page is a zero-based index, while the name shows it one-based: page_file(2) is the file of
  // page 3. The same base name as in mp3_request goes through the same naming function, so its
  // colon is replaced alike on both sides.
  QString page_file(int page, const QString& ext = "mp3") const {
    return dir + "/out/" + save_as_page_file_name(QStringLiteral("书:名"), page, ext);
  }
  QString dir;
  std::shared_ptr<FakeSpeechClient> speech;
};

// A file that can't be opened reads as empty bytes, so a comparison with expected content fails
// for a missing file too.
QByteArray read_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(SaveAsPageFileNameTest, PerPageNamesReplaceUnsafeCharactersAndKeepTheFormatsExtension) {
  // Nine unsafe characters stand between the ten letters, and each becomes one underscore. Index 0
  // gives page 1 in the name.
  EXPECT_EQ(save_as_page_file_name(QStringLiteral("a<b>c:d/e\\f|g?h*i\"j"), 0, "mp3"), "a_b_c_d_e_f_g_h_i_j_第1页.mp3");
  EXPECT_EQ(save_as_page_file_name(QStringLiteral("报告"), 11, "jpeg"), QStringLiteral("报告_第12页.jpeg"));
  // With ten pages the valid indices are 0 to 9: 99 and -1 drop out, the second 2 is merged with
  // the first, and sorting leaves 2 and 7. No list at all, as in the next check, means the whole
  // document.
  EXPECT_EQ(save_as_export_pages(std::vector<int>{7, 2, 2, 99, -1}, 10), (std::vector<int>{2, 7}));
  EXPECT_EQ(save_as_export_pages(std::nullopt, 3), (std::vector<int>{0, 1, 2}));
  // The numbers are printed as given, without adding one, so the caller must pass one-based page
  // numbers, the form in which the workers report their failed pages.
  EXPECT_EQ(save_as_failed_pages_text({2, 5}), "2, 5");
}

TEST_F(MediaWorkerTest, Mp3PagesAreTheDistinctInRangeOnesInAscendingOrder) {
  const QString pdf = write_numbered_pdf(dir + "/ten.pdf", 10);
  SaveAsMp3Request r = mp3_request(pdf);
  // Indices are zero-based and the document has ten pages. 99 is out of range and the repeated 2
  // counts once, so indices 2 and 7 remain, which are spoken as "Page 3 text" and "Page 8 text".
  r.page_indices = std::vector<int>{7, 2, 2, 99};
  auto run = run_mp3(r);
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  EXPECT_EQ(speech->asked(), (std::vector<QString>{"Page 3 text", "Page 8 text"}));
  EXPECT_EQ(speech->voices.front(), "zh-CN-XiaoxiaoNeural +10% +0%");
  EXPECT_EQ(run->audio->success_count, 2);
  EXPECT_TRUE(run->audio->failed_pages.empty());
  EXPECT_FALSE(run->audio->canceled);
  // The result names a single file only when the request chose one; a per-page export leaves it
  // unset.
  EXPECT_FALSE(run->audio->file_path);
  EXPECT_GT(QFileInfo(page_file(2)).size(), 0);
  EXPECT_GT(QFileInfo(page_file(7)).size(), 0);
  // The progress value is the number of pages already dealt with, not a page number: 0 and 1 come
  // before the two pages, and 2 comes with the closing text.
  ASSERT_EQ(run->progress.size(), 3u);
  EXPECT_EQ(run->progress[0], std::make_pair(0, QStringLiteral("正在生成第 3 页音频（1/2）...")));
  EXPECT_EQ(run->progress[1], std::make_pair(1, QStringLiteral("正在生成第 8 页音频（2/2）...")));
  EXPECT_EQ(run->progress[2], std::make_pair(2, QStringLiteral("正在完成...")));

  // A selection with nothing left after the range check ends as an error, not as a result with
  // zero files.
  r.page_indices = std::vector<int>{99};
  EXPECT_EQ(run_mp3(r)->error, "没有可导出的页面");
}

TEST_F(MediaWorkerTest, Mp3RunErrorsAreTheUsersTexts) {
  EXPECT_EQ(run_mp3(mp3_request(QString()))->error, "PDF路径无效");
  // Ten characters are just the fixed prefix. What follows depends on why the PDF could not be
  // opened, so the test leaves it open.
  EXPECT_EQ(run_mp3(mp3_request(dir + "/missing.pdf"))->error.left(10), "保存MP3文件失败：");
  TTS_AVAILABLE = false;
  EXPECT_EQ(run_mp3(mp3_request(write_numbered_pdf(dir + "/a.pdf", 1)))->error, "TTS功能不可用，无法生成MP3文件");
  // The same client served the three runs, so an empty list shows that each of them stopped before
  // any synthesis was asked for.
  EXPECT_TRUE(speech->asked().empty());
}

TEST_F(MediaWorkerTest, PagesWithFewerThanFiveCharactersGiveNoFileAndAreSkipsNotFailures) {
  // Page texts before and after the speech rules; the rules drop the formula signs of "$$$$ab".
  const QString pdf = write_text_pages_pdf(dir + "/short.pdf", {"abc", "", "abcde", "$$$$ab", "  abcd  "});
  // Guards the test's own input: of the six characters of "$$$$ab" only two survive the speech
  // rules. If those rules change, this stops the test before page 4 is judged by a wrong
  // assumption.
  ASSERT_EQ(speech_text_of(QStringLiteral("$$$$ab")).text().trimmed().size(), 2);
  SaveAsMp3Request r = mp3_request(pdf);
  auto run = run_mp3(r);
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  EXPECT_TRUE(run->audio->failed_pages.empty());
  EXPECT_EQ(run->audio->empty_pages, (std::vector<int>{2}));
  // The length is taken after the speech rules and trimming: "abc" has 3 characters, "$$$$ab"
  // keeps 2 and "  abcd  " keeps 4, all under five. "abcde" has exactly five and is spoken. The
  // page without text goes to its own list, and both lists are one-based.
  EXPECT_EQ(run->audio->short_text_pages, (std::vector<int>{1, 4, 5}));
  EXPECT_EQ(run->audio->success_count, 1);
  EXPECT_EQ(speech->asked(), (std::vector<QString>{"abcde"}));
  for (int page : {0, 1, 3, 4}) EXPECT_FALSE(QFileInfo::exists(page_file(page))) << page;
}

TEST_F(MediaWorkerTest, ExistingPageFileIsKeptAndCountedWhileAnEmptyOneIsMadeAgain) {
  const QString pdf = write_numbered_pdf(dir + "/five.pdf", 5);
  QDir().mkpath(dir + "/out");
  write_test_file(page_file(2), "old audio");
  // A page file of zero bytes is no finished audio. It must not protect its page from being made,
  // unlike the file with content written just above.
  write_test_file(page_file(4), QByteArray());
  SaveAsMp3Request r = mp3_request(pdf);
  r.page_indices = std::vector<int>{2, 4};
  auto run = run_mp3(r);
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  // The kept file of page 3 counts as a success beside the new one of page 5, so the count is 2
  // although the client was asked only once.
  EXPECT_EQ(run->audio->success_count, 2);
  EXPECT_EQ(speech->asked(), (std::vector<QString>{"Page 5 text"})) << "only the empty file is made again";
  EXPECT_EQ(read_bytes(page_file(2)), "old audio");
  EXPECT_GT(QFileInfo(page_file(4)).size(), 0);
}

// A kill -9 during an MP3 export left ".{name}.mp3.XXXXXX.tmp" beside the targets for good.
TEST_F(MediaWorkerTest, Mp3ExportLeftAKilledRunsHiddenScratchBesideItsTargets) {
  const QString pdf = write_numbered_pdf(dir + "/scratch.pdf", 2);
  QDir().mkpath(dir + "/out");
  // Index 11 is page 12, which this two-page document does not have. The scratch must therefore be
  // recognised by the base name and the shape of its name, not by the pages of the present run.
  const QString page = save_as_page_file_name(QStringLiteral("书:名"), 11, "mp3");
  // The second name carries the temporary suffix twice, as scratch made for a scratch file would,
  // and has to go as well.
  const QStringList ours = {"." + page + ".k2j3h4.tmp", "." + page + ".k2j3h4.tmp.z9y8.tmp"};
  // Each of these misses one condition and must stay: the first has another base name, the second
  // does not end in ".tmp", and the third has no leading dot.
  const QStringList theirs = {".其他_第1页.mp3.k2j3h4.tmp", "." + page + ".keep", page + ".k2j3h4.tmp"};
  for (const QString& n : ours + theirs) write_test_file(dir + "/out/" + n, "partial");
  auto run = run_mp3(mp3_request(pdf));
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  for (const QString& n : ours) EXPECT_FALSE(QFileInfo::exists(dir + "/out/" + n)) << n.toStdString();
  for (const QString& n : theirs) EXPECT_TRUE(QFileInfo::exists(dir + "/out/" + n)) << n.toStdString();
}

TEST_F(MediaWorkerTest, EmptySynthesisIsNotCountedAsAFile) {
  // Before, a synthesis that gave an empty file counted as made and left the empty file, which
  // the next export then kept for good.
  const QString pdf = write_numbered_pdf(dir + "/one.pdf", 2);
  // With no chunks there is no audio to write. Both pages must be listed as failed, while the run
  // as a whole still gives a result, since the failure belongs to the pages.
  speech->chunks = 0;
  auto run = run_mp3(mp3_request(pdf));
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  EXPECT_EQ(run->audio->success_count, 0);
  EXPECT_EQ(run->audio->failed_pages, (std::vector<int>{1, 2}));
  EXPECT_FALSE(QFileInfo::exists(page_file(0)));
}

TEST_F(MediaWorkerTest, FailedSynthesisLeavesNoPartialMp3Behind) {
  // Before, a synthesis that failed part-way left its partial MP3 under the page's name, and a
  // repeated export skipped that page as done.
  const QString pdf = write_numbered_pdf(dir + "/two.pdf", 2);
  struct Row {
    const char* why;
    bool client_writes_target;
  } rows[] = {{"a stream that fails after one chunk", false}, {"a client that writes the target itself", true}};
  for (const Row& row : rows) {
    // An audio file left by the previous row would be kept and counted as a success here, so each
    // row starts without the output directory. The new client must be in place before mp3_request
    // is called, since the request takes it from the fixture.
    QDir(dir + "/out").removeRecursively();
    speech = std::make_shared<FakeSpeechClient>();
    speech->fail_after = 1;
    // The second row covers a client that puts its broken output under the final path itself, so
    // it is not enough for the worker to drop its own scratch file.
    speech->write_target_on_failure = row.client_writes_target;
    auto run = run_mp3(mp3_request(pdf));
    ASSERT_TRUE(run->audio) << row.why;
    EXPECT_EQ(run->audio->success_count, 0) << row.why;
    EXPECT_EQ(run->audio->failed_pages, (std::vector<int>{1, 2})) << row.why;
    EXPECT_FALSE(QFileInfo::exists(page_file(0))) << row.why;
    EXPECT_TRUE(QDir(dir + "/out").entryList(QDir::Files).isEmpty()) << row.why;
  }
}

TEST_F(MediaWorkerTest, ChosenFileOfAOnePageExportIsOverwritten) {
  // Before, the file the user had chosen (and agreed to replace) was kept as it was and the
  // export reported it as saved.
  const QString pdf = write_numbered_pdf(dir + "/three.pdf", 3);
  const QString chosen = dir + "/第一章.mp3";
  write_test_file(chosen, "old audio");
  SaveAsMp3Request r = mp3_request(pdf);
  // A chosen file together with a single page switches off the rule that existing files are kept:
  // the old content must be replaced, and the result reports this path instead of leaving it
  // unset.
  r.file_path = chosen;
  r.save_dir = dir;
  r.page_indices = std::vector<int>{1};
  auto run = run_mp3(r);
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  EXPECT_EQ(run->audio->success_count, 1);
  ASSERT_TRUE(run->audio->file_path);
  EXPECT_EQ(*run->audio->file_path, chosen);
  EXPECT_EQ(speech->asked(), (std::vector<QString>{"Page 2 text"}));
  EXPECT_NE(read_bytes(chosen), "old audio");
  EXPECT_FALSE(QFileInfo::exists(page_file(1))) << "no per-page file beside the chosen one";
}

TEST_F(MediaWorkerTest, Mp3CancelStopsBeforeTheNextPage) {
  const QString pdf = write_numbered_pdf(dir + "/four.pdf", 4);
  auto worker = make_save_as_worker<SaveAsMp3Worker>(mp3_request(pdf));
  SaveAsMp3Worker* raw = worker.get();
  // The hook captures a plain pointer because the speech client that stores it is also held by the
  // worker's request; a shared pointer could let the two keep each other alive. The local "worker"
  // keeps the pointer valid during the run.
  speech->before_chunk = [raw, this](int) {
    // A page's text is already recorded when its chunks arrive, so two entries mean that page 2 is
    // being spoken. The cancel lets that page finish, and pages 3 and 4 are never asked for.
    if (speech->asked().size() == 2) raw->cancel();
  };
  auto run = run_media_worker(worker);
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  EXPECT_TRUE(run->audio->canceled);
  EXPECT_EQ(run->audio->success_count, 2) << "the synthesis under way is finished";
  EXPECT_EQ(speech->asked().size(), 2u);
  // The closing progress carries the size of the selection, 4, also when a cancel left pages
  // undone.
  EXPECT_EQ(run->progress.back(), std::make_pair(4, QStringLiteral("正在完成...")));
}

namespace {

// Leaves the chosen file and the page indices unset, which asks for one image per page in the
// output directory. A test that sets file_path gets the single-file mode instead.
SaveAsImageRequest image_request(const QString& pdf, const QString& out_dir, const QString& format) {
  SaveAsImageRequest r;
  r.pdf_path = pdf;
  r.save_dir = out_dir;
  r.base_name = QStringLiteral("doc");
  r.save_format = format;
  return r;
}

}  // namespace

TEST_F(MediaWorkerTest, ImagesAreTwiceThePageSizeTurnedAsShownAndJpegHasNoAlpha) {
  const QString pdf = write_numbered_pdf(dir + "/img.pdf", 3);
  struct Row {
    QString format;
    int rotation;
    const char* encoder;
  } rows[] = {{"png", 0, "png"}, {"jpeg", 0, "jpeg"}, {"JPEG", 90, "jpeg"}, {"png", 270, "png"}};
  for (const Row& row : rows) {
    // Each row writes to a directory of its own, so an image made by one row can't satisfy the
    // checks of another.
    const QString out = dir + QStringLiteral("/img_%1_%2").arg(row.format).arg(row.rotation);
    SaveAsImageRequest r = image_request(pdf, out, row.format);
    r.rotation = row.rotation;
    r.page_indices = std::vector<int>{2, 0};
    auto run = run_media_worker(make_save_as_worker<SaveAsImageWorker>(r));
    ASSERT_TRUE(run->image) << run->error.toStdString();
    EXPECT_EQ(run->image->mode, "all");
    EXPECT_EQ(run->image->success_count, 2);
    EXPECT_EQ(run->image->save_dir, out);
    for (int page : {0, 2}) {
      const QString path = out + "/" + save_as_page_file_name("doc", page, row.format);
      QImageReader reader(path);
      EXPECT_EQ(reader.format(), row.encoder) << path.toStdString();
      const QImage image = reader.read();
      ASSERT_FALSE(image.isNull()) << path.toStdString();
      // Test pages grow 10 points wider with each index, so a mixed-up page shows in its size.
      // Index 2 is 320 by 400; a quarter turn makes it 400 by 320, and at twice the size the image
      // is 800 by 640.
      const QSize pt(300 + 10 * page, 400);
      const QSize expected = (row.rotation % 180 == 0 ? pt : pt.transposed()) * SAVE_AS_IMAGE_SCALE;
      EXPECT_EQ(image.size(), expected) << path.toStdString();
      if (QString(row.encoder) == "jpeg") {
        EXPECT_FALSE(image.hasAlphaChannel());
        // A JPEG holding only greys may be read back as a greyscale image, so that is accepted
        // beside the two opaque colour formats.
        EXPECT_TRUE(image.isGrayscale() || image.format() == QImage::Format_RGB32 ||
                    image.format() == QImage::Format_RGB888);
      }
      EXPECT_EQ(QColor(image.pixel(5, 5)), QColor(Qt::white)) << "the page's opaque white ground";
    }
  }
  // The path is spelled out here because the loop builds its paths with the naming function under
  // test and would follow a changed extension without noticing.
  EXPECT_TRUE(QFileInfo(dir + "/img_jpeg_0/doc_第1页.jpeg").exists()) << "JPEG files end in .jpeg";
}

TEST(SaveAsImageEncoderTest, JpegImagesAreMadeOpaqueRgbOnWhite) {
  QImage rgba(4, 4, QImage::Format_ARGB32);
  // The transparent pixels are black underneath. Merely dropping the alpha channel would turn them
  // black, so a white result proves that they were really composed onto white.
  rgba.fill(qRgba(0, 0, 0, 0));
  rgba.setPixel(1, 1, qRgba(255, 0, 0, 255));
  const QImage out = save_as_image_for_encoder(rgba, "JPEG");
  EXPECT_EQ(out.format(), QImage::Format_RGB888);
  EXPECT_EQ(QColor(out.pixel(0, 0)), QColor(Qt::white)) << "transparency composed onto white";
  EXPECT_EQ(QColor(out.pixel(1, 1)), QColor(Qt::red));
  QImage palette(2, 2, QImage::Format_Indexed8);
  palette.setColorTable({qRgba(0, 0, 255, 255), qRgba(0, 0, 0, 0)});
  // Index 1 is the transparent entry of the colour table and fills the image; only pixel (0, 0)
  // gets index 0, the opaque blue. This shows that transparency held in a palette is honoured too.
  palette.fill(1);
  palette.setPixel(0, 0, 0);
  const QImage p = save_as_image_for_encoder(palette, "JPEG");
  EXPECT_EQ(p.format(), QImage::Format_RGB888);
  EXPECT_EQ(QColor(p.pixel(1, 1)), QColor(Qt::white));
  EXPECT_EQ(QColor(p.pixel(0, 0)), QColor(Qt::blue));
  EXPECT_EQ(save_as_image_for_encoder(rgba, "PNG").format(), QImage::Format_ARGB32) << "PNG as rendered";
  EXPECT_EQ(save_as_image_encoder("Jpeg"), "JPEG");
  EXPECT_EQ(save_as_image_encoder("png"), "PNG");
}

TEST_F(MediaWorkerTest, OnePageImageToTheChosenFileAndItsCancelWhilePaused) {
  const QString pdf = write_numbered_pdf(dir + "/one.pdf", 3);
  // No output directory is given: the chosen file alone is enough, and it makes the result's mode
  // "single".
  SaveAsImageRequest r = image_request(pdf, QString(), "png");
  r.file_path = dir + "/chosen.png";
  r.page_indices = std::vector<int>{1};
  auto run = run_media_worker(make_save_as_worker<SaveAsImageWorker>(r));
  ASSERT_TRUE(run->image) << run->error.toStdString();
  EXPECT_EQ(run->image->mode, "single");
  EXPECT_EQ(run->image->file_path, r.file_path);
  EXPECT_FALSE(run->image->canceled);
  EXPECT_EQ(QImage(r.file_path).size(), QSize(310, 400) * SAVE_AS_IMAGE_SCALE);
  ASSERT_EQ(run->progress.size(), 1u) << "no closing progress";
  EXPECT_EQ(run->progress[0], std::make_pair(0, QStringLiteral("正在渲染第 2 页...")));

  r.file_path = dir + "/paused.png";
  auto paused = make_save_as_worker<SaveAsImageWorker>(r);
  // The pause is set before the thread starts, so the worker meets it before it has written
  // anything.
  paused->set_paused(true);
  // This callback takes over the starting of the worker, so it must call start itself. The cancel
  // has to wake a paused worker as well, or the run would never end.
  auto cancelled = run_media_worker(paused, std::function<void(SaveAsImageWorker&)>([](SaveAsImageWorker& w) {
    w.start();
    QThread::msleep(50);
    w.cancel();
  }));
  ASSERT_TRUE(cancelled->image);
  EXPECT_EQ(cancelled->image->mode, "single");
  EXPECT_TRUE(cancelled->image->canceled);
  // The request now names a file that has not been made before, so its absence proves that nothing
  // was rendered after the cancel.
  EXPECT_FALSE(QFileInfo::exists(r.file_path));
}

TEST_F(MediaWorkerTest, ImageExportCancelledAfterTwoOfFivePages) {
  const QString pdf = write_numbered_pdf(dir + "/five.pdf", 5);
  auto worker = make_save_as_worker<SaveAsImageWorker>(image_request(pdf, dir + "/five", "png"));
  SaveAsImageWorker* raw = worker.get();
  // On the worker's thread: the cancel comes while the second page is being made.
  QObject::connect(raw, &SaveAsWorker::progress, raw, [raw](int value, const QString&) {
    if (value == 1) raw->cancel();
  }, Qt::DirectConnection);
  auto run = run_media_worker(worker);
  ASSERT_TRUE(run->image) << run->error.toStdString();
  // Value 1 means that one page is done and the second is starting. That second page is still
  // completed and counted, and the remaining three are neither made nor listed as failed.
  EXPECT_EQ(run->image->success_count, 2);
  EXPECT_TRUE(run->image->canceled);
  EXPECT_TRUE(run->image->failed_pages.empty());
  EXPECT_EQ(run->progress.back(), std::make_pair(5, QStringLiteral("正在完成...")));
  EXPECT_EQ(QDir(dir + "/five").entryList(QDir::Files).size(), 2);
}

TEST_F(MediaWorkerTest, ImageRunErrors) {
  EXPECT_EQ(run_media_worker(make_save_as_worker<SaveAsImageWorker>(image_request(QString(), dir, "png")))->error,
            "PDF路径无效");
  SaveAsImageRequest r = image_request(write_numbered_pdf(dir + "/e.pdf", 2), dir + "/e", "png");
  r.page_indices = std::vector<int>{9};
  EXPECT_EQ(run_media_worker(make_save_as_worker<SaveAsImageWorker>(r))->error, "没有可导出的页面");
  // Seven characters are the fixed prefix; the cause after it is left open.
  EXPECT_EQ(run_media_worker(make_save_as_worker<SaveAsImageWorker>(image_request(dir + "/none.pdf", dir, "png")))
                ->error.left(7),
            "保存图片失败：");
}

namespace {

// Collects what the page-audio worker signals. "answers" counts the signals, so a test can tell
// one answer from several, and a cancel is kept apart from an error.
struct AudioRun {
  QString done, error;
  bool canceled = false;
  bool empty = false;
  int answers = 0;
  bool finished = false;
};

std::shared_ptr<AudioRun> run_page_audio(std::shared_ptr<ExportPageAudioWorker> worker) {
  auto run = std::make_shared<AudioRun>();
  // The receiver is created on this thread, so signals sent from the worker's thread are queued
  // and the fields of "run" are written and read on one thread. As a child of the worker it is
  // deleted together with it.
  QObject* gui = new QObject(worker.get());  // the slots run on the GUI thread, as the window's do
  QObject::connect(worker.get(), &ExportPageAudioWorker::answered, gui, [run](const SpeechAnswer& a) {
    ++run->answers;
    if (a.is_audio()) run->done = a.path;
    if (a.is_empty_text()) run->empty = true;
    if (a.is_cancelled()) run->canceled = true;
    if (a.kind == SpeechAnswerKind::Failed && !a.is_cancelled()) run->error = a.message;
  });
  QObject::connect(worker.get(), &ExportPageAudioWorker::finished, gui, [run] { run->finished = true; });
  worker->start();
  spin_until([&] { return run->finished; });
  // One more pass over the event queue delivers an answer that is still waiting when "finished" is
  // seen, so a surplus answer would be counted too.
  QCoreApplication::processEvents();
  return run;
}

}  // namespace

TEST_F(MediaWorkerTest, PageAudioOutcomes) {
  struct Row {
    const char* why;
    QString text;
    int fail_after;
    bool cancel_midway;
    bool tts;
    QString done_or_error;  // "done", "empty", "canceled" or the error text
  } rows[] = {
      {"speech written", "第一页的文字内容", -1, false, true, "done"},
      {"nothing speakable", "$$x^2$$ ![图](imgs/a.png)", -1, false, true, "empty"},
      {"no speech capability", "文字", -1, false, false, "TTS功能不可用，请安装相关依赖"},
      {"the engine fails", "第一页的文字内容", 1, false, true, "生成音频失败: 引擎失败"},
      {"cancelled while streaming", "第一页的文字内容", -1, true, true, "canceled"},
  };
  for (const Row& row : rows) {
    TTS_AVAILABLE = row.tts;
    const QString path = dir + "/page_1_audio.mp3";
    // The first row leaves a finished file at this path, and the later rows demand that none
    // exists.
    QFile::remove(path);
    auto client = std::make_shared<FakeSpeechClient>();
    client->fail_after = row.fail_after;
    client->chunks = 4;
    ExportPageAudioRequest req;
    req.text = speech_text_of(row.text);
    req.voice = "zh-CN-XiaoxiaoNeural";
    req.output_path = path;
    req.speech_client = client;
    auto worker = make_export_page_audio_worker(req);
    ExportPageAudioWorker* raw = worker.get();
    // Chunks are counted from 0, so the cancel comes at the third of four, when part of the audio
    // has already been streamed and has to be cleaned up.
    if (row.cancel_midway) client->before_chunk = [raw](int i) {
      if (i == 2) raw->cancel();
    };
    auto run = run_page_audio(worker);
    const QString outcome = run->canceled ? "canceled" : run->empty ? "empty" : (!run->done.isEmpty() ? "done" : run->error);
    EXPECT_EQ(run->answers, 1) << row.why;
    EXPECT_EQ(outcome, row.done_or_error) << row.why;
    if (outcome == "done") {
      EXPECT_EQ(run->done, path);
      // The fake's four chunks of 256 bytes make 1024 bytes, so a lost or doubled chunk would
      // show.
      EXPECT_EQ(QFileInfo(path).size(), 4 * 256) << row.why;
    } else {
      EXPECT_FALSE(QFileInfo::exists(path)) << row.why << ": nothing left behind";
    }
    if (row.done_or_error == QLatin1String("empty")) {
      // The formula and the picture leave nothing to speak, and the worker must find that out
      // before it calls the engine.
      EXPECT_TRUE(client->asked().empty());
    }
  }
}

TEST_F(MediaWorkerTest, Mp3PageTheCloudFailedOnWasListedAsTooShortWithoutItsCause) {
  // Scanned pages: no text layer to fall back to.
  const QString pdf = write_numbered_pdf(dir + "/scan.pdf", 3, false);
  SaveAsMp3Request r = mp3_request(pdf);
  r.ocr_enabled = true;
  r.paddleocr_token = QStringLiteral("tok");
  r.cloud_recognizer = [](ClientOCRService&, const QImage& image, const QStringList&) {
    // The page index is read back from the rendered image, so the three outcomes hang on the page
    // itself and not on the order of the calls.
    const int page = numbered_page_of(image);
    if (page == 1) return CloudOcrResult::failure(CloudOcrErrorCode::Timeout, QStringLiteral("PaddleOCR 超时"));
    if (page == 2) return CloudOcrResult::success(QString());  // a page with nothing on it
    return CloudOcrResult::success(QStringLiteral("云端识别第%1页的文字").arg(page + 1));
  };
  auto run = run_mp3(r);
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  EXPECT_EQ(run->audio->success_count, 1);
  // Index 1 timed out and is reported as page 2. Index 2 was recognised successfully but without
  // text, so page 3 counts as empty and not as failed. The failure text then names the page and
  // passes on the cloud's own message.
  EXPECT_EQ(run->audio->failed_pages, (std::vector<int>{2}));
  EXPECT_EQ(run->audio->empty_pages, (std::vector<int>{3}));
  EXPECT_EQ(run->audio->failure, "第 2 页提取失败：PaddleOCR 超时");
}

TEST_F(MediaWorkerTest, Mp3PageTextsComeFromTheSeedThenTheCloudAndFreshCloudResultsAreMerged) {
  const QString pdf = write_numbered_pdf(dir + "/ocr.pdf", 4);
  SaveAsMp3Request r = mp3_request(pdf);
  r.ocr_enabled = true;
  // The blanks around the token must not matter: this one still selects the cloud, while the token
  // of blanks alone used further down does not.
  r.paddleocr_token = QStringLiteral(" tok ");
  r.ocr_cache_filepath = _normalize_ocr_cache_filepath(pdf);
  r.ocr_config.preserve_text_format = true;
  std::vector<int> recognised;
  r.cloud_recognizer = [&recognised](ClientOCRService&, const QImage& image, const QStringList&) {
    const int page = numbered_page_of(image);
    recognised.push_back(page);
    return CloudOcrResult::success(QStringLiteral("云端识别第%1页的文字").arg(page + 1));
  };
  const OcrConfig& c = r.ocr_config;
  // The key must be built from the same path, page index, source and settings the worker will use.
  // If one of them differs, the seed is not found and page 2 goes to the cloud, which the check on
  // "recognised" would show.
  const QString key = build_ocr_cache_key(*r.ocr_cache_filepath, 1, "cloud", _ocr_cache_dpi_setting(c),
                                          c.column_detection, c.preserve_text_format);
  r.ocr_cache_seed[key.toStdString()] = build_ocr_cache_record(QStringLiteral("缓存里第二页的文字"));
  r.page_indices = std::vector<int>{1, 3};
  auto worker = make_save_as_worker<SaveAsMp3Worker>(r);
  std::vector<std::pair<int, OcrPageResult>> merged;
  QObject::connect(worker.get(), &SaveAsWorker::merge_ocr_page_cache, worker.get(),
                   [&merged](const QString&, int page, const OcrPageResult& one) { merged.emplace_back(page, one); });
  auto run = run_media_worker(worker);
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  EXPECT_EQ(recognised, (std::vector<int>{3})) << "the seeded page is neither rendered nor recognised";
  EXPECT_EQ(speech->asked(), (std::vector<QString>{"缓存里第二页的文字", "云端识别第4页的文字"}));
  // Only the newly recognised page is sent for merging; the text of the seeded page came from the
  // cache and is not sent back.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].first, 3);
  EXPECT_EQ(merged[0].second.ocr_source, "cloud");
  EXPECT_EQ(merged[0].second.text, "云端识别第4页的文字");
  EXPECT_FALSE(merged[0].second.cache_hit);

  // A blank token: local OCR (unavailable here), the text layer, and nothing merged.
  merged.clear();
  // With the files of the first run still there, the pages would be kept as done and their texts
  // never looked up, so the second half would prove nothing.
  QDir(dir + "/out").removeRecursively();
  r.paddleocr_token = QStringLiteral("  ");
  auto local = make_save_as_worker<SaveAsMp3Worker>(r);
  QObject::connect(local.get(), &SaveAsWorker::merge_ocr_page_cache, local.get(),
                   [&merged](const QString&, int page, const OcrPageResult& one) { merged.emplace_back(page, one); });
  ASSERT_TRUE(run_media_worker(local)->audio);
  EXPECT_TRUE(merged.empty());
}

// Born-digital pages exported to MP3 with local OCR were spoken from recognition garble: the
// local engine was asked for every page, before the text layer.
TEST_F(MediaWorkerTest, Mp3WithLocalOcrSpokeRecognitionOfPagesThatHaveATextLayer) {
  std::vector<TestPdfPage> list;
  for (int i = 0; i < 3; ++i) {
    TestPdfPage p;
    p.width = 300 + 10 * i;
    p.height = 400;
    // The middle page gets no text layer, so it is the only one for which the local engine may be
    // asked.
    if (i != 1) p.texts.push_back({40, 300, 18, QStringLiteral("Page %1 text").arg(i + 1)});
    list.push_back(p);
  }
  const QString pdf = write_test_pdf(dir + "/born_digital.pdf", list);
  SaveAsMp3Request r = mp3_request(pdf);
  // OCR is on but no cloud token is set, so the choice lies between the text layer and the local
  // engine.
  r.ocr_enabled = true;
  std::vector<int> recognised;
  r.local_recognizer = [&recognised](const QImage& image) {
    recognised.push_back(numbered_page_of(image));
    return QStringLiteral("本地识别第%1页的文字").arg(numbered_page_of(image) + 1);
  };
  auto run = run_mp3(r);
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  EXPECT_EQ(run->audio->success_count, 3);
  EXPECT_EQ(recognised, (std::vector<int>{1}));
  EXPECT_EQ(speech->asked(), (std::vector<QString>{"Page 1 text", "本地识别第2页的文字", "Page 3 text"}));
}
