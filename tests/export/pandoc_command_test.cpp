// The pandoc conversion: its command line against a fake pandoc, failures, and a real round trip.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

#include <gtest/gtest.h>

#include "docx_fixture.h"
#include "core/temp_dir.h"
#include "export/pandoc_command.h"
#include "export/pandoc_locator.h"
#include "export/word_font_patch.h"
#include "support/address_space_probe.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

namespace {

// What the fake does when asked to convert: write a result, fail with text on stderr, fail with
// text on stdout only, outlast the timeout, or exit with success without writing a file.
enum class FakeMode { Write, Fail, FailOnStdout, Sleep, NoOutput };

// A pandoc stand-in that records every call's arguments in args.log beside it.
QString write_fake_pandoc(const QString& dir, FakeMode mode, bool knows_embed_resources) {
  const QString log = dir + "/args.log";
  QString body;
  switch (mode) {
    case FakeMode::Write:
      // The output path is whatever follows "-o". The input is copied aside because a prepared
      // Markdown file is removed after the conversion and could not be inspected otherwise.
      body = "out=''; prev=''\nfor a in \"$@\"; do [ \"$prev\" = \"-o\" ] && out=\"$a\"; prev=\"$a\"; done\n"
             "cp \"$1\" '" + dir + "/input_copy.md'\nprintf 'docx' > \"$out\"\nexit 0\n";
      break;
    // Prints 1000 letters, more than the 800 the failure message may keep, so the cut becomes
    // visible.
    case FakeMode::Fail: body = "head -c 1000 /dev/zero | tr '\\0' E >&2\nexit 3\n"; break;
    case FakeMode::FailOnStdout: body = "echo '  only on stdout  '\nexit 2\n"; break;
    // With exec the shell turns into the sleep itself, so ending the started process on a timeout
    // leaves no sleeping child behind.
    case FakeMode::Sleep: body = "exec sleep 20\n"; break;
    case FakeMode::NoOutput: body = "exit 0\n"; break;
  }
  // Each call is logged as a line "=== " with the argument count, then one argument per line. The
  // probes are answered before the mode's own part, so a fake that fails or sleeps does so only
  // for the conversion. The refused default data file keeps a reference document from being made.
  const QString script = "#!/bin/sh\nprintf '%s\\n' \"=== $#\" >> '" + log + "'\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n"
                         "if [ \"$1\" = \"--help\" ]; then echo '  --mathml'; " +
                         (knows_embed_resources ? QString("echo '  --embed-resources'; ") : QString()) +
                         "exit 0; fi\n"
                         "if [ \"$1\" = \"--print-default-data-file\" ]; then exit 1; fi\n" + body;
  const QString path = dir + "/pandoc";
  write_test_file(path, script.toUtf8());
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

// Each call's arguments, in order.
std::vector<QStringList> recorded_calls(const QString& dir) {
  QFile f(dir + "/args.log");
  std::vector<QStringList> calls;
  if (!f.open(QIODevice::ReadOnly)) return calls;
  for (const QString& line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)) {
    // The marker line opens a new call, and the lines up to the next marker are its arguments. The
    // program's own name is not among them.
    if (line.startsWith("=== ")) calls.emplace_back();
    else if (!calls.empty()) calls.back() << line;
  }
  return calls;
}

// Probes start with an option, while a conversion starts with the Markdown path; the first call of
// that second kind is returned. In it, index 0 is the input, index 1 is "-o" and index 2 the
// output path.
QStringList conversion_call(const QString& dir) {
  for (const QStringList& call : recorded_calls(dir))
    if (!call.isEmpty() && !call.first().startsWith("--")) return call;
  return {};
}

// This file lies under the home directory and not in a test's own directory, so the tests share
// it. Those that depend on it being there or not must put it into that state first.
QString reference_path() { return _pandoc_reference_docx_path_for_home(QDir::homePath()); }

struct FakeRun {
  QString dir, pandoc, md, docx;
  PandocConversionResult result;
};

// Each caller passes a directory name of its own, which gives it a separate fake binary and call
// log. Naming the binary in the options makes the run independent of any pandoc installed on the
// machine.
FakeRun run_fake(const QString& name, FakeMode mode, bool embed, const QByteArray& markdown = "Hello\n",
                 int timeout_ms = PANDOC_DOCX_TIMEOUT_MS) {
  FakeRun r;
  r.dir = make_test_dir(name);
  r.pandoc = write_fake_pandoc(r.dir, mode, embed);
  r.md = write_test_file(r.dir + "/.out._word_export.md", markdown);
  r.docx = r.dir + "/out.docx";
  PandocConversionOptions options;
  options.pandoc = r.pandoc;
  options.timeout_ms = timeout_ms;
  r.result = convert_markdown_to_docx_with_pandoc(r.md, r.docx, options);
  return r;
}

}  // namespace

TEST(PandocCommand, ArgumentsComeInPandocsOrder) {
  PandocDocxCommandInput in;
  in.pandoc = "/usr/bin/pandoc";
  in.markdown_path = "/d/a.md";
  in.docx_path = "/d/a.docx";
  in.resource_dir = "/d";
  const QStringList base({"/usr/bin/pandoc", "/d/a.md", "-o", "/d/a.docx", PANDOC_DOCX_FROM_FORMAT, "--to=docx", "--mathml"});
  EXPECT_EQ(build_pandoc_docx_command(in), base + QStringList({"--resource-path=/d"}));
  in.embed_resources = true;
  in.reference_docx = "/h/ref.docx";
  // The option for embedded resources belongs between "--mathml" and the resource path, and the
  // reference document comes last as two separate arguments.
  EXPECT_EQ(build_pandoc_docx_command(in),
            base + QStringList({"--embed-resources", "--resource-path=/d", "--reference-doc", "/h/ref.docx"}));
}

TEST(PandocCommand, Pandoc217GetsNoEmbedResourcesAndNoReferenceDocWhenThereIsNone) {
  // An earlier run may have left a reference document, which would add two arguments to the seven
  // expected below.
  QFile::remove(reference_path());
  const FakeRun r = run_fake("fake_217", FakeMode::Write, false);
  ASSERT_TRUE(r.result.ok()) << r.result.message.toStdString();
  EXPECT_TRUE(r.result.target_written);
  const QStringList call = conversion_call(r.dir);
  ASSERT_EQ(call.size(), 7);
  EXPECT_TRUE(call[2].startsWith(olven_temp_dir() + "/")) << "pandoc writes a working copy, not the target";
  // The working copy's name is not known beforehand, so it is compared with itself here; the check
  // above has already pinned its directory. The resource path is the folder of the target, not
  // that of the working copy.
  EXPECT_EQ(call, (QStringList{QFileInfo(r.md).absoluteFilePath(), "-o", call[2], "--from=markdown+pipe_tables+tex_math_dollars",
                               "--to=docx", "--mathml", "--resource-path=" + QFileInfo(r.docx).absolutePath()}));
  EXPECT_FALSE(QFileInfo::exists(reference_path()));
  EXPECT_FALSE(QFileInfo::exists(reference_path() + ".tmp"));
}

TEST(PandocCommand, ReferenceDocIsPassedOnlyWhenItExists) {
  QDir().mkpath(QFileInfo(reference_path()).absolutePath());
  // The content is no real document: being there is enough for the file to be passed on.
  write_test_file(reference_path(), "reference");
  const FakeRun r = run_fake("fake_ref", FakeMode::Write, false);
  // Removed before the first assertion, because a failing ASSERT leaves the test at once and the
  // file would then change the command line in other tests.
  QFile::remove(reference_path());
  ASSERT_TRUE(r.result.ok());
  const QStringList call = conversion_call(r.dir);
  ASSERT_GE(call.size(), 2);
  EXPECT_EQ(call.mid(call.size() - 2), (QStringList{"--reference-doc", reference_path()}));
  for (const QStringList& c : recorded_calls(r.dir)) EXPECT_NE(c.value(0), "--print-default-data-file");
}

TEST(PandocCommand, EmbedResourcesOnlyForAPandocThatListsItAskedOnce) {
  const FakeRun r = run_fake("fake_embed", FakeMode::Write, true);
  ASSERT_TRUE(r.result.ok());
  const QStringList call = conversion_call(r.dir);
  EXPECT_EQ(call.indexOf("--embed-resources"), call.indexOf("--mathml") + 1);
  PandocConversionOptions options;
  options.pandoc = r.pandoc;
  // Converts again with the same binary and the same log, which now holds both conversions. A
  // single "--help" call among them shows that the first answer was remembered.
  ASSERT_TRUE(convert_markdown_to_docx_with_pandoc(r.md, r.docx, options).ok());
  int help_calls = 0;
  for (const QStringList& c : recorded_calls(r.dir)) help_calls += c.value(0) == "--help";
  EXPECT_EQ(help_calls, 1);
}

// Every start of the program ran "pandoc --help" again before its first Word export.
TEST(PandocCommand, OptionsAreLearntOncePerBinaryAlsoAcrossStarts) {
  const QString dir = make_test_dir("pandoc_options_record");
  const QString pandoc = write_fake_pandoc(dir, FakeMode::Write, true);
  int probes = 0;
  EXPECT_TRUE(_pandoc_supports_embed_resources_with(pandoc, dir + "/first.json", &probes));
  EXPECT_EQ(probes, 1);
  // A later start finds the record (a copy under another name stands for a fresh process).
  ASSERT_TRUE(QFile::copy(dir + "/first.json", dir + "/later.json"));
  EXPECT_TRUE(_pandoc_supports_embed_resources_with(pandoc, dir + "/later.json", &probes));
  EXPECT_EQ(probes, 1) << "the record answered";
  // A new binary in the same place (an upgrade) is asked again.
  const QString upgraded = write_fake_pandoc(dir, FakeMode::Write, false);
  QFile f(upgraded);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  // The new script replaces the old one at the same path, perhaps within the same tick of the file
  // clock. Moving its time 60 seconds ahead makes sure that the two binaries can be told apart.
  ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
  f.close();
  // The record still says that the option is supported, and it again gets a new name so that it
  // must be read from disk. Only the changed binary can lead to the second probe and the answer
  // "no".
  ASSERT_TRUE(QFile::copy(dir + "/later.json", dir + "/upgraded.json"));
  EXPECT_FALSE(_pandoc_supports_embed_resources_with(upgraded, dir + "/upgraded.json", &probes));
  EXPECT_EQ(probes, 2);
}

TEST(PandocCommand, PreparedMarkdownIsHandedToPandocAndRemovedAfterwards) {
  // The HTML table has to be rewritten, so pandoc gets a prepared copy beside the source. Plain
  // text such as "Hello" needs no change and is handed over as the source file itself.
  const FakeRun r = run_fake("fake_prepared", FakeMode::Write, false, "<table><tr><td>a</td></tr></table>\n");
  ASSERT_TRUE(r.result.ok());
  const QString prepared = QFileInfo(r.md).absoluteFilePath() + PANDOC_PREPARED_MARKDOWN_SUFFIX;
  EXPECT_EQ(conversion_call(r.dir).value(0), prepared);
  EXPECT_FALSE(QFileInfo::exists(prepared));
  QFile copy(r.dir + "/input_copy.md");
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_TRUE(copy.readAll().contains("| a |\n| --- |"));
}

TEST(PandocCommand, FailureTextIsCutAt800Characters) {
  const FakeRun r = run_fake("fake_fail", FakeMode::Fail, false);
  EXPECT_EQ(r.result.kind, PandocConversionErrorKind::PandocFailed);
  EXPECT_EQ(r.result.message, QStringLiteral("Pandoc 转换失败：") + QString(PANDOC_ERROR_DETAIL_MAX_CHARS, 'E'));

  const FakeRun out = run_fake("fake_fail_stdout", FakeMode::FailOnStdout, false);
  // With nothing on stderr the text comes from stdout, trimmed of its surrounding blanks. If both
  // are empty, as in the next case, the message ends without a colon.
  EXPECT_EQ(out.result.message, QStringLiteral("Pandoc 转换失败：only on stdout"));

  PandocRunResult silent;
  silent.exit_code = 1;
  EXPECT_EQ(_pandoc_failure_message(silent), QStringLiteral("Pandoc 转换失败"));
  PandocRunResult wide;
  wide.exit_code = 1;
  wide.standard_error = QString(900, QChar(0x4E2D)).toLocal8Bit();
  // The check holds only where the local encoding can carry this character there and back. In
  // UTF-8 the 900 characters take 2700 bytes, so the limit must count 800 characters, not bytes.
  if (QString::fromLocal8Bit(wide.standard_error).size() == 900) {
    EXPECT_EQ(_pandoc_failure_message(wide).size(), QStringLiteral("Pandoc 转换失败：").size() + PANDOC_ERROR_DETAIL_MAX_CHARS);
  }
}

TEST(PandocCommand, FailedPandocWithAnOldTargetIsAnErrorNotAPartialSave) {
  const QString dir = make_test_dir("fake_old_target");
  const QString pandoc = write_fake_pandoc(dir, FakeMode::Fail, false);
  const QString md = write_test_file(dir + "/a.md", "x\n");
  // A file already at the target must not be mistaken for pandoc's output: the result has to say
  // that nothing was written.
  const QString docx = write_test_file(dir + "/a.docx", "an older document");
  PandocConversionOptions options;
  options.pandoc = pandoc;
  const PandocConversionResult r = convert_markdown_to_docx_with_pandoc(md, docx, options);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.target_written);
}

TEST(PandocCommand, StartingPandocCopiesNoneOfTheReadersMemory) {
  // Copying the memory of a large process shows up as page faults. Staying under the limit means
  // that the child was started without such a copy.
  const long faults = page_faults_after([] {
    const PandocRunResult r = run_pandoc_process({QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("exit 0")},
                                                 QString(), 10000);
    EXPECT_TRUE(r.succeeded()) << r.error.toStdString();
  });
  EXPECT_LT(faults, ADDRESS_SPACE_COPY_FAULTS);
}

TEST(PandocCommand, TimedOutPandocIsAnError) {
  // The fake sleeps for 20 seconds and the limit is 300 milliseconds, so the run can end in time
  // only if the limit is enforced.
  const FakeRun r = run_fake("fake_sleep", FakeMode::Sleep, false, "Hello\n", 300);
  EXPECT_EQ(r.result.kind, PandocConversionErrorKind::TimedOut);
  EXPECT_EQ(r.result.message, QStringLiteral("Pandoc 转换超时（超过 10 分钟）"));
  EXPECT_FALSE(r.result.target_written);
}

TEST(PandocCommand, MissingSilentOrUnstartablePandocGivesItsMessage) {
  const FakeRun silent = run_fake("fake_no_output", FakeMode::NoOutput, false);
  // An exit code of 0 is not enough for success; without an output file the run is an error of its
  // own kind.
  EXPECT_EQ(silent.result.kind, PandocConversionErrorKind::NoOutput);
  EXPECT_EQ(silent.result.message, QStringLiteral("Pandoc 未生成 Word 文件"));

  const QString dir = make_test_dir("no_pandoc");
  const QString md = write_test_file(dir + "/a.md", "x\n");
  PandocConversionOptions options;
  // A path that was named but does not exist is a failed start. That differs from the case below,
  // where no path is named and the search finds nothing.
  options.pandoc = dir + "/missing-pandoc";
  const PandocConversionResult r = convert_markdown_to_docx_with_pandoc(md, dir + "/a.docx", options);
  EXPECT_EQ(r.kind, PandocConversionErrorKind::FailedToStart);
  EXPECT_TRUE(r.message.startsWith(QStringLiteral("无法启动 Pandoc："))) << r.message.toStdString();

  const QByteArray saved = qgetenv("PATH");
  qputenv("PATH", "");
  const PandocConversionResult missing = convert_markdown_to_docx_with_pandoc(md, dir + "/a.docx");
  // PATH belongs to the whole process, so it is put back right after the call and before any
  // check.
  qputenv("PATH", saved);
  EXPECT_EQ(missing.kind, PandocConversionErrorKind::PandocMissing);
  EXPECT_TRUE(missing.message.startsWith(QStringLiteral("未找到 Pandoc。Word 导出需先安装 Pandoc：\n")));

  // These two bytes are not valid UTF-8. The options still name the missing binary, so getting the
  // read error shows that the Markdown is read before pandoc is started.
  const QString bad = write_test_file(dir + "/bad.md", "\xff\xfe");
  EXPECT_EQ(convert_markdown_to_docx_with_pandoc(bad, dir + "/b.docx", options).kind,
            PandocConversionErrorKind::ReadMarkdownFailed);
}

TEST(PandocCommand, RealPandocRoundTripKeepsTextAndMath) {
  if (find_pandoc_executable().isEmpty()) SKIP_FOR_MISSING() << "pandoc is not installed";
  // Without this an older reference document would be reused, and the check on its fonts further
  // down would judge that old file.
  QFile::remove(reference_path());
  const QString dir = make_test_dir("real_pandoc");
  const QString md = write_test_file(dir + "/.a._word_export.md",
                                     QString::fromUtf8("# 标题\n\n中文正文，公式 \\(E=mc^2\\)。\n\n$$\\frac{a}{b}$$\n").toUtf8());
  const QString docx = dir + "/a.docx";
  const PandocConversionResult r = convert_markdown_to_docx_with_pandoc(md, docx);
  ASSERT_TRUE(r.ok()) << r.message.toStdString();

  const QString document = QString::fromUtf8(docx_entry_content(docx, "word/document.xml"));
  EXPECT_TRUE(document.contains("m:oMath"));
  // The Word run properties that carry the font must stand directly in the math run and not inside
  // the math properties, which the next line checks.
  EXPECT_TRUE(document.contains("<m:r><w:rPr xmlns:w=")) << document.toStdString();
  EXPECT_FALSE(document.contains("<m:rPr><w:rPr"));
  ASSERT_TRUE(QFileInfo(reference_path()).isFile());
  EXPECT_TRUE(QString::fromUtf8(docx_entry_content(reference_path(), "word/styles.xml"))
                  .contains(QStringLiteral("<w:rFonts ") + _word_export_font_rfonts_attrs(OLVEN_WORD_EXPORT_FONT) + "/>"));
  EXPECT_FALSE(QFileInfo::exists(reference_path() + ".tmp"));

  QProcess plain;
  plain.start(find_pandoc_executable(), {"-f", "docx", "-t", "plain", docx});
  ASSERT_TRUE(plain.waitForFinished(60000));
  EXPECT_EQ(plain.exitCode(), 0);
  const QString text = QString::fromUtf8(plain.readAllStandardOutput());
  EXPECT_TRUE(text.contains(QString::fromUtf8("中文正文"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromUtf8("标题")));

  // The reference document is made once and reused.
  const QDateTime made = QFileInfo(reference_path()).lastModified();
  // A second conversion must leave the file's time untouched; making the reference document again
  // would change it.
  ASSERT_TRUE(convert_markdown_to_docx_with_pandoc(md, docx).ok());
  EXPECT_EQ(QFileInfo(reference_path()).lastModified(), made);
  QFile::remove(reference_path());
}

TEST(PandocCommand, FullDiskKeepsTheOldDocumentAndSaysSo) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const QString dir = make_test_dir("full_disk");
  const QString disk = dir + "/disk";
  ASSERT_TRUE(QDir().mkpath(disk));
  if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=256k", "tmpfs", disk}) != 0) GTEST_SKIP() << "mount refused";
  // The old document is stored while there is still room; only then is the rest of the small disk
  // filled.
  const QString docx = write_test_file(disk + "/out.docx", "last week's document");
  {
    QFile filler(disk + "/filler");
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'f');
    // The flush is part of the condition because QFile buffers its writes: without it a write
    // could seem to succeed although the block no longer fits.
    while (filler.write(block) == block.size() && filler.flush()) {
    }
  }
  PandocConversionOptions options;
  // The fake and the Markdown file lie outside the small disk, and pandoc writes to a working copy
  // first. So the lack of space is met only when the result is brought to the target.
  options.pandoc = write_fake_pandoc(dir, FakeMode::Write, false);
  const PandocConversionResult r =
      convert_markdown_to_docx_with_pandoc(write_test_file(dir + "/a.md", "Hello\n"), docx, options);
  QFile old(docx);
  const bool opened = old.open(QIODevice::ReadOnly);
  const QByteArray kept = old.readAll();
  old.close();
  // Hidden entries are listed as well, so a dotted scratch file left beside the target would be
  // found.
  const QStringList entries = QDir(disk).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  // All evidence is gathered and the file closed before this, since an open file would keep the
  // disk busy. The checks come afterwards because a failing ASSERT would otherwise leave it
  // mounted.
  QProcess::execute("umount", {disk});
  EXPECT_EQ(r.kind, PandocConversionErrorKind::WriteFailed);
  EXPECT_TRUE(r.message.contains(QStringLiteral("磁盘空间不足"))) << r.message.toStdString();
  EXPECT_FALSE(r.target_written);
  ASSERT_TRUE(opened);
  EXPECT_EQ(kept, QByteArray("last week's document")) << "before, the old document was gone";
  EXPECT_EQ(entries, (QStringList{"filler", "out.docx"})) << "nothing half-written is left";
}
