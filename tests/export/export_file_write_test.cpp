// Export files reach the disk whole or not at all, replace a planted link, and say why not.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>

#include <unistd.h>

#include "export/export_file_write.h"
#include "export/save_as_image_worker.h"
#include "export/save_as_layouts.h"
#include "export_fakes.h"
#include "media_fakes.h"
#include "platform/capabilities.h"
#include "support/test_support.h"

namespace {

QByteArray read_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList all_entries(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// A small file system of its own (tmpfs), so that a full disk can be made; none without the
// right to mount.
struct SmallDisk {
  QString path;
  bool mounted = false;
  SmallDisk(const QString& where, const QString& options) : path(where) {
    QDir().mkpath(path);
    mounted = QProcess::execute("mount", {"-t", "tmpfs", "-o", options, "tmpfs", path}) == 0;
  }
  ~SmallDisk() {
    if (mounted) QProcess::execute("umount", {path});
  }
};

}  // namespace

TEST(ExportFileWrite, PlantedLinkAtTheTargetWasWrittenThrough) {
  const QString dir = make_test_dir("export_write_link");
  const QString elsewhere = dir + "/elsewhere.txt";
  ASSERT_TRUE(atomic_write_file(elsewhere, "precious"));
  const QString target = dir + QString::fromUtf8("/报告_第2页.png");
  ASSERT_TRUE(QFile::link(elsewhere, target));
  WriteError e;
  ASSERT_TRUE(atomic_write_file(target, "page image", &e)) << write_error_message(e).toStdString();
  EXPECT_EQ(read_bytes(elsewhere), "precious") << "the link's target is left alone";
  EXPECT_FALSE(QFileInfo(target).isSymLink());
  EXPECT_EQ(read_bytes(target), "page image");
  EXPECT_EQ(all_entries(dir).size(), 2) << all_entries(dir).join(",").toStdString();
}

TEST(ExportFileWrite, MissingFolderAndAbortedWriterLeaveNothingAndSayWhy) {
  const QString dir = make_test_dir("export_write_missing");
  WriteError e;
  EXPECT_FALSE(atomic_write_file(dir + "/gone/x.txt", "x", &e));
  EXPECT_EQ(e.kind, WriteFailure::NoFolder);
  QString message;
  EXPECT_FALSE(save_as_write_text_file(dir + "/gone/x.txt", "x", &message));
  EXPECT_TRUE(message.startsWith(QString::fromUtf8("文件夹不存在"))) << message.toStdString();

  ASSERT_TRUE(atomic_write_file(dir + "/old.txt", "old"));
  EXPECT_FALSE(export_write_with(dir + "/old.txt", [](ExportFileSink& s) { return s.write(QByteArray("ne")) && false; }, &e));
  EXPECT_EQ(read_bytes(dir + "/old.txt"), "old");
  EXPECT_EQ(all_entries(dir), QStringList{"old.txt"});
}

TEST(ExportFileWrite, FullDiskSavedTruncatedImagesAndCountedThemAndReadOnlySaidPermissionDeniedInEnglish) {
  const QString root = make_test_dir("export_write_full");
  SmallDisk disk(root + "/disk", "size=256k");
  if (!disk.mounted) GTEST_SKIP() << "no right to mount a small file system";
  // Fill the disk up to a little room.
  QFile filler(disk.path + "/filler");
  ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
  const QByteArray chunk(4096, 'x');
  while (filler.write(chunk) == chunk.size() && filler.flush()) {
  }
  filler.close();
  filler.resize(filler.size() - 60 * 1024);

  const QString pdf = write_numbered_pdf(root + "/doc.pdf", 8);
  SaveAsImageRequest r;
  r.pdf_path = pdf;
  r.save_dir = disk.path + "/pages";
  r.base_name = "doc";
  r.save_format = "png";
  r.scale = 2.0;
  auto worker = make_save_as_worker<SaveAsImageWorker>(r);
  std::optional<SaveAsImageResult> result;
  // Queued to this thread, which reads the result.
  QObject::connect(worker.get(), &SaveAsImageWorker::export_done, worker.get(), [&](const SaveAsImageResult& x) { result = x; });
  worker->start();
  ASSERT_TRUE(spin_until([&] { return result.has_value() && !worker->is_running(); }, 60000));
  ASSERT_FALSE(result->failed_pages.empty()) << "the disk was meant to fill up";
  EXPECT_TRUE(result->failure.startsWith(QString::fromUtf8("磁盘空间不足"))) << result->failure.toStdString();
  // Every page counted as saved is a whole PNG; none half written, no leftovers.
  const QStringList files = all_entries(r.save_dir);
  EXPECT_EQ(files.size(), result->success_count) << files.join(",").toStdString();
  for (const QString& f : files) {
    const QByteArray bytes = read_bytes(r.save_dir + "/" + f);
    EXPECT_TRUE(bytes.endsWith(QByteArray::fromHex("49454e44ae426082"))) << f.toStdString() << " lacks its end chunk";
    EXPECT_FALSE(QImage::fromData(bytes, "PNG").isNull()) << f.toStdString();
  }
  // The pages after the first full-disk failure are not tried: they all follow it.
  EXPECT_EQ(result->success_count + int(result->failed_pages.size()), 8);
  for (size_t i = 1; i < result->failed_pages.size(); ++i)
    EXPECT_EQ(result->failed_pages[i], result->failed_pages[i - 1] + 1);

  // Text on the full disk, and a read-only folder.
  QString message;
  EXPECT_FALSE(save_as_write_text_file(disk.path + "/big.txt", QString(200000, QChar(0x4E2D)), &message));
  EXPECT_TRUE(message.startsWith(QString::fromUtf8("磁盘空间不足"))) << message.toStdString();
  SmallDisk read_only(root + "/ro", "size=64k,ro");
  if (read_only.mounted) {
    EXPECT_FALSE(save_as_write_text_file(read_only.path + "/x.txt", "x", &message));
    EXPECT_TRUE(message.startsWith(QString::fromUtf8("没有写入权限"))) << message.toStdString();
  }
}

// The synthesiser's write onto a full disk came back as a speech error: every later page was
// synthesised and failed again, and the box listed the pages without the cause.
TEST(ExportFileWrite, Mp3OntoAFullDiskStoppedNeitherAtTheFirstFailureNorSaidWhy) {
  const QString root = make_test_dir("export_write_full_mp3");
  SmallDisk disk(root + "/disk", "size=256k");
  if (!disk.mounted) GTEST_SKIP() << "no right to mount a small file system";
  QFile filler(disk.path + "/filler");
  ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
  const QByteArray chunk(4096, 'x');
  while (filler.write(chunk) == chunk.size() && filler.flush()) {
  }
  filler.close();
  filler.resize(filler.size() - 100 * 1024);

  TTS_AVAILABLE = true;
  auto speech = std::make_shared<FakeSpeechClient>();
  speech->chunks = 160;  // 40 KiB a page: the second or third page no longer fits
  SaveAsMp3Request r;
  r.pdf_path = write_numbered_pdf(root + "/doc.pdf", 8);
  r.save_dir = disk.path + "/pages";
  r.base_name = "doc";
  r.speech_client = speech;
  auto run = run_media_worker(make_save_as_worker<SaveAsMp3Worker>(r));
  ASSERT_TRUE(run->audio) << run->error.toStdString();
  const SaveAsAudioResult& result = *run->audio;
  ASSERT_FALSE(result.failed_pages.empty()) << "the disk was meant to fill up";
  EXPECT_TRUE(result.failure.startsWith(QString::fromUtf8("磁盘空间不足"))) << result.failure.toStdString();
  EXPECT_TRUE(result.failure.contains(r.save_dir)) << result.failure.toStdString();
  EXPECT_EQ(int(speech->asked().size()), result.success_count + 1) << "nothing is synthesised after the full disk";
  EXPECT_EQ(result.success_count + int(result.failed_pages.size()), 8);
  EXPECT_EQ(all_entries(r.save_dir).size(), result.success_count) << all_entries(r.save_dir).join(",").toStdString();
}

// The Word stage's Markdown is written without a sync, in place: it must still be private,
// never written through a planted link, and leave no half file when the disk is full.
TEST(ExportFileWrite, ScratchFileIsPrivateReplacesAPlantedLinkAndLeavesNothingHalfWritten) {
  const QString dir = make_test_dir("export_write_scratch");
  ASSERT_TRUE(atomic_write_file(dir + "/elsewhere.txt", "precious"));
  ASSERT_TRUE(QFile::link(dir + "/elsewhere.txt", dir + "/linked.md"));
  ASSERT_TRUE(atomic_write_file(dir + "/older.md", "an older run's text"));
  struct Case {
    const char* name;
    QByteArray data;
  };
  for (const Case& c : {Case{"fresh.md", "# 第一页\n"}, Case{"linked.md", "text"}, Case{"older.md", ""}}) {
    const QString path = dir + "/" + c.name;
    WriteError e;
    ASSERT_TRUE(export_write_scratch_file(path, c.data, &e)) << c.name << ": " << write_error_message(e).toStdString();
    EXPECT_FALSE(QFileInfo(path).isSymLink()) << c.name;
    EXPECT_EQ(read_bytes(path), c.data) << c.name;
    EXPECT_EQ(QFileInfo(path).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser)
        << c.name;
  }
  EXPECT_EQ(read_bytes(dir + "/elsewhere.txt"), "precious") << "the link's target is left alone";

  WriteError e;
  EXPECT_FALSE(export_write_scratch_file(dir + "/gone/x.md", "x", &e));
  EXPECT_EQ(e.kind, WriteFailure::NoFolder);

  SmallDisk disk(dir + "/disk", "size=64k");
  if (!disk.mounted) GTEST_SKIP() << "no right to mount a small file system";
  EXPECT_FALSE(export_write_scratch_file(disk.path + "/big.md", QByteArray(200 * 1024, 'x'), &e));
  EXPECT_EQ(e.kind, WriteFailure::DiskFull) << e.detail.toStdString();
  EXPECT_TRUE(all_entries(disk.path).isEmpty()) << all_entries(disk.path).join(",").toStdString();
}
