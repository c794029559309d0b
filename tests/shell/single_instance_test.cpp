// Single instance: claiming the lock, handing documents over and the hand-over poll.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <future>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "core/job_runner.h"
#include "core/json_file.h"
#include "platform/process_alive.h"
#include "shell/private_file.h"
#include "shell/single_instance.h"
#include "support/test_support.h"

namespace {

// Checks that one running program owns the lock file and that later starts pass their documents to
// it through a JSON file. The tests play both sides by hand: they plant a lock or hand-over file,
// pass in the time and the check for a live process, then look at the returned value and at what
// is left on disk. Command-line filtering and the bounded private read are checked too. The last
// two tests run the same file work on background jobs, where the order of poll, refresh and
// removal matters.
int file_mode(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// An unreadable file and an empty one both give an empty string, so callers compare with text that
// is not empty.
QString read_text(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

// Puts the list down exactly as given, duplicates and unusable paths included, which the sending
// function would not do. A failed ASSERT leaves only this helper, not the test that called it.
void write_handover(const QString& path, double timestamp, const QStringList& files) {
  OrderedJson obj = OrderedJson::object();
  obj["timestamp"] = timestamp;
  OrderedJson list = OrderedJson::array();
  for (const QString& p : files) list.push_back(p.toStdString());
  obj["pdf_files"] = list;
  ASSERT_TRUE(write_private_file(path, QByteArray::fromStdString(json_dump(obj))));
}

// Answers that no process lives, whatever the id, so the outcome depends on the lock path alone
// and not on what runs on the machine.
const auto NEVER_RUNNING = [](long long) { return false; };

}  // namespace

TEST(InstanceLock, StaleContentIsReplacedByOurId) {
  const QString dir = make_test_dir("lock_stale");
  const QString lock = dir + "/OLVEN_instance.lock";
  // Letters, empty text, a negative number, an id of a process that has ended.
  QProcess ended;
  ended.start("/bin/sleep", {"0.05"});
  ASSERT_TRUE(ended.waitForStarted());
  const long long ended_pid = ended.processId();
  // Waiting also collects the ended child. Until then its id would still belong to a zombie
  // process.
  ASSERT_TRUE(ended.waitForFinished());
  ASSERT_FALSE(process_is_alive(ended_pid));
  const QString dead_pid = QString::number(ended_pid);
  // The real same-program check is used here, so the last entry goes through a true process
  // lookup. Each round must end with 4242 in the file and mode 0600, whatever write_test_file left
  // there.
  for (const QString& content : {QString("abc"), QString(""), QString("  "), QString("-12"), dead_pid}) {
    write_test_file(lock, content.toUtf8());
    EXPECT_FALSE(is_another_instance_running(lock, 4242, [](long long pid) { return process_is_same_program(pid); }))
        << content.toStdString();
    EXPECT_EQ(read_text(lock), "4242");
    EXPECT_EQ(file_mode(lock), 0600);
  }
  // With no file at all the claim succeeds just as it does over stale content.
  QFile::remove(lock);
  EXPECT_FALSE(is_another_instance_running(lock, 77, NEVER_RUNNING));
  EXPECT_EQ(read_text(lock), "77");
}

TEST(InstanceLock, LiveInstanceKeepsTheLock) {
  const QString lock = make_test_dir("lock_live") + "/OLVEN_instance.lock";
  // The space and the line break around the id must not stop it being read as 1234. The file must
  // then stay the same byte for byte, because the lock belongs to the other instance.
  write_test_file(lock, " 1234\n");
  long long asked = 0;
  EXPECT_TRUE(is_another_instance_running(lock, 99, [&](long long pid) {
    asked = pid;
    return true;
  }));
  EXPECT_EQ(asked, 1234);
  EXPECT_EQ(read_text(lock), " 1234\n");
}

// Before: a crashed instance's id reused by any live process made every start a second
// instance that handed its documents to nobody.
TEST(InstanceLock, LiveProcessThatIsNotOlvenIsStale) {
  const QString lock = make_test_dir("lock_reused") + "/OLVEN_instance.lock";
  QProcess sleeper;
  // The sleep outlasts the test, so the id is sure to be alive while the lock is judged; the kill
  // below ends it early.
  sleeper.start("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper.waitForStarted());
  const long long pid = sleeper.processId();
  ASSERT_TRUE(process_is_alive(pid));
  // Alive but running another program: this difference is what lets the claim below replace the
  // lock.
  EXPECT_FALSE(process_is_same_program(pid));
  write_test_file(lock, QByteArray::number(pid));
  EXPECT_FALSE(is_another_instance_running(lock, 555, [](long long p) { return process_is_same_program(p); }));
  EXPECT_EQ(read_text(lock), "555");
  sleeper.kill();
  sleeper.waitForFinished();
  // A process running this very program counts as a running instance.
  EXPECT_TRUE(process_is_same_program(static_cast<long long>(::getpid())));
}

TEST(InstanceLock, LinkAtTheLockIsReplacedNotFollowed) {
  const QString dir = make_test_dir("lock_link");
  const QString target = write_test_file(dir + "/victim.txt", "keep");
  const QString lock = dir + "/OLVEN_instance.lock";
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(lock).constData()), 0);
  // The claim must put a plain file in place of the link. Writing through the link would have
  // turned "keep" into "31".
  EXPECT_FALSE(is_another_instance_running(lock, 31, NEVER_RUNNING));
  EXPECT_EQ(read_text(target), "keep");
  EXPECT_FALSE(QFileInfo(lock).isSymLink());
  EXPECT_EQ(read_text(lock), "31");
  update_lock_file(lock, 32);
  EXPECT_EQ(read_text(lock), "32");
  cleanup_on_exit(lock);
  EXPECT_FALSE(QFileInfo::exists(lock));
  update_lock_file(lock, 33);  // a deleted lock is not re-created
  EXPECT_FALSE(QFileInfo::exists(lock));
}

TEST(InstanceLock, LockThatCannotBeMadeNoLongerHandsDocumentsToNoOne) {
  const QString dir = make_test_dir("lock_unmakeable");
  const QString folder_lock = dir + "/OLVEN_instance.lock";
  // The inner folder makes the lock folder non-empty, so a plain rmdir or a rename over it fails
  // and the path stays blocked.
  ASSERT_TRUE(QDir().mkpath(folder_lock + "/inside"));
  const QString fifo_lock = dir + "/fifo/OLVEN_instance.lock";
  ASSERT_TRUE(QDir().mkpath(dir + "/fifo"));
  // A plain blocking open of a FIFO waits for the other end, so a claim that opened it that way
  // would hang here.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo_lock).constData(), 0600), 0);
  const struct {
    QString lock;
    const char* why;
  } cases[] = {{folder_lock, "a folder at the lock path"},
               {dir + "/missing/OLVEN_instance.lock", "a lock in a missing folder"},
               {fifo_lock, "a FIFO at the lock path"}};
  for (const auto& c : cases) {
    // No live instance holds it: this start runs on as the only one.
    EXPECT_FALSE(is_another_instance_running(c.lock, 1, NEVER_RUNNING)) << c.why;
  }
  EXPECT_TRUE(QFileInfo(folder_lock + "/inside").isDir()) << "the folder and what it holds stay";
}

TEST(Handover, SendAppendsOnceAndKeepsAnExistingEntryUnchanged) {
  const QString file = make_test_dir("handover_send") + "/OLVEN_communication.json";
  ASSERT_TRUE(send_pdf_to_existing_instance("/docs/a.pdf", file, 1000.5));
  ASSERT_TRUE(send_pdf_to_existing_instance("/docs/书.pdf", file, 1001.0));
  EXPECT_EQ(file_mode(file), 0600);
  const QString before = read_text(file);
  EXPECT_TRUE(before.contains("书.pdf"));  // non-ASCII kept as is
  EXPECT_TRUE(before.startsWith("{\n  \"timestamp\": 1001.0"));
  // A path already in the list leaves the file untouched, timestamp included: it keeps 1001.0 and
  // does not take 2000.0.
  ASSERT_TRUE(send_pdf_to_existing_instance("/docs/a.pdf", file, 2000.0));
  EXPECT_EQ(read_text(file), before);

  const auto doc = read_json_file(file);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["pdf_files"].size(), 2u);

  // A broken file counts as an empty list.
  write_test_file(file, "{not json");
  ASSERT_TRUE(send_pdf_to_existing_instance("/docs/c.pdf", file, 3000.0));
  // Only c.pdf is left; nothing is salvaged from the broken text.
  EXPECT_EQ((*read_json_file(file))["pdf_files"].size(), 1u);
}

TEST(Handover, PollOpensUsableEntriesAndDeletesTheFile) {
  const QString dir = make_test_dir("handover_poll");
  const QString a = write_test_pdf(dir + "/a.pdf", {TestPdfPage{}});
  const QString b = write_test_pdf(dir + "/B.PDF", {TestPdfPage{}});
  const QString unsupported = write_test_file(dir + "/notes.doc", "x");
  const QString file = dir + "/OLVEN_communication.json";
  // Of six entries two remain: the missing file, the .doc and the folder are dropped, B.PDF passes
  // despite its capital suffix, and the second a.pdf is not opened again. The age is 129.9 - 100.0
  // = 29.9 seconds, still fresh enough.
  write_handover(file, 100.0, {a, dir + "/missing.pdf", unsupported, dir, b, a});
  const QStringList opened = check_for_new_pdfs(file, 129.9, &is_openable_document);
  EXPECT_EQ(opened, (QStringList{a, b}));
  EXPECT_FALSE(QFileInfo::exists(file));
  // The first poll consumed the file, so nothing is opened twice.
  EXPECT_TRUE(check_for_new_pdfs(file, 130.0, &is_openable_document).isEmpty());
}

TEST(Handover, PollDropsStaleAndEmptyHandovers) {
  const QString dir = make_test_dir("handover_drop");
  const QString a = write_test_pdf(dir + "/a.pdf", {TestPdfPage{}});
  const QString file = dir + "/OLVEN_communication.json";
  // The first case sits right on the limit: an age equal to HANDOVER_MAX_AGE_SEC already counts as
  // stale. In all four the file must go as well, or the next poll would meet it again.
  struct Case {
    const char* what;
    double timestamp;
    double now;
    QStringList files;
  } cases[] = {
      {"as old as the limit", 100.0, 100.0 + HANDOVER_MAX_AGE_SEC, {a}},
      {"much older", 0.0, 5000.0, {a}},
      {"only missing or unsupported", 100.0, 101.0, {dir + "/gone.pdf", dir + "/x.exe"}},
      {"empty list", 100.0, 101.0, {}},
  };
  for (const Case& c : cases) {
    write_handover(file, c.timestamp, c.files);
    EXPECT_TRUE(check_for_new_pdfs(file, c.now, &is_openable_document).isEmpty()) << c.what;
    EXPECT_FALSE(QFileInfo::exists(file)) << c.what;
  }
  // No timestamp counts as 0: stale.
  write_test_file(file, QString("{\"pdf_files\": [\"%1\"]}").arg(a).toUtf8());
  EXPECT_TRUE(check_for_new_pdfs(file, 1e9, &is_openable_document).isEmpty());
  EXPECT_FALSE(QFileInfo::exists(file));
}

TEST(Handover, UnreadableFileStaysForTheNextPoll) {
  const QString file = make_test_dir("handover_bad") + "/OLVEN_communication.json";
  // One body is cut off in the middle, the other is valid JSON but no object. Neither counts as a
  // hand-over to consume, unlike an object with an empty list, which is deleted.
  for (const QByteArray& body : {QByteArray("{\"timestamp\": 1, \"pdf_"), QByteArray("[1, 2]")}) {
    write_test_file(file, body);
    EXPECT_TRUE(check_for_new_pdfs(file, 2.0, &is_openable_document).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(file));
  }
}

// Before: any file at the hand-over name was trusted, also one planted through a link.
TEST(Handover, LinkedHandoverIsIgnored) {
  const QString dir = make_test_dir("handover_link");
  const QString a = write_test_pdf(dir + "/a.pdf", {TestPdfPage{}});
  const QString real = dir + "/elsewhere.json";
  write_handover(real, 100.0, {a});
  const QString file = dir + "/OLVEN_communication.json";
  ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(file).constData()), 0);
  // The target is one second old and lists a good document, so the link is the only reason to open
  // nothing.
  EXPECT_TRUE(check_for_new_pdfs(file, 101.0, &is_openable_document).isEmpty());
  EXPECT_TRUE(QFileInfo::exists(real));
}

TEST(CommandLine, OnlyExistingSupportedFilesInArgumentOrder) {
  const QString dir = make_test_dir("cmdline");
  const QString a = write_test_pdf(dir + "/a.pdf", {TestPdfPage{}});
  const QString md = write_test_file(dir + "/b.md", "# hi");
  write_test_file(dir + "/c.docx", "x");
  // A folder with a supported suffix checks that the name alone is not enough.
  QDir().mkpath(dir + "/folder.pdf");
  // The relative form must come back absolute, so that the result does not depend on the working
  // folder.
  const QString rel = QDir::current().relativeFilePath(md);
  const QStringList got = collect_command_line_documents(
      {"--flag", dir + "/c.docx", dir + "/folder.pdf", a, dir + "/missing.pdf", rel});
  EXPECT_EQ(got, (QStringList{a, QFileInfo(md).absoluteFilePath()}));
}

// Before: a supported file named on the command line that did not exist was dropped without
// a word, so the reader saw only the start page.
TEST(CommandLine, MissingSupportedFilesAreNamedForTheReader) {
  const QString dir = make_test_dir("cmdline_missing");
  const QString a = write_test_pdf(dir + "/a.pdf", {TestPdfPage{}});
  QDir().mkpath(dir + "/folder.pdf");
  QStringList missing;
  // Two names are reported. gone.pdf is listed twice but named once, and rel/gone.EPUB is made
  // absolute. The flag and gone.txt.missing have no supported suffix, and folder.pdf exists, so
  // none of them counts as missing.
  const QStringList got = collect_command_line_documents(
      {"--flag", dir + "/gone.pdf", dir + "/folder.pdf", a, dir + "/gone.txt.missing", "rel/gone.EPUB", dir + "/gone.pdf"},
      &missing);
  EXPECT_EQ(got, QStringList{a});
  EXPECT_EQ(missing, (QStringList{dir + "/gone.pdf", QFileInfo("rel/gone.EPUB").absoluteFilePath()}));
  EXPECT_EQ(missing_documents_text({"/x/a.pdf", "/y/文档.md"}), "文件不存在：/x/a.pdf\n文件不存在：/y/文档.md");
}

// Before: a missing file handed over by a second start vanished in the poll without a word.
TEST(Handover, PollNamesMissingEntriesOnceTheFileIsConsumed) {
  const QString dir = make_test_dir("handover_missing");
  const QString a = write_test_pdf(dir + "/a.pdf", {TestPdfPage{}});
  const QString file = dir + "/OLVEN_communication.json";
  // The unsupported x.exe is never named as missing, and a stale hand-over names nothing even
  // though gone.pdf is absent: its age is checked for both lists.
  struct Case {
    const char* what;
    double now;
    QStringList listed;
    QStringList opened;
    QStringList missing;
  } cases[] = {
      {"beside a document", 101.0, {dir + "/gone.pdf", a, dir + "/x.exe", dir + "/gone.pdf"}, {a}, {dir + "/gone.pdf"}},
      {"alone", 101.0, {dir + "/gone.pdf", dir + "/gone2.md"}, {}, {dir + "/gone.pdf", dir + "/gone2.md"}},
      {"in a stale hand-over", 100.0 + HANDOVER_MAX_AGE_SEC, {dir + "/gone.pdf", a}, {}, {}},
  };
  for (const Case& c : cases) {
    write_handover(file, 100.0, c.listed);
    QStringList missing;
    EXPECT_EQ(check_for_new_pdfs(file, c.now, &is_openable_document, &missing), c.opened) << c.what;
    EXPECT_EQ(missing, c.missing) << c.what;
    EXPECT_FALSE(QFileInfo::exists(file)) << c.what;
  }
}

TEST(PrivateFile, ReadRefusesLinksAndBoundsSize) {
  const QString dir = make_test_dir("private_read");
  const QString f = write_test_file(dir + "/f", "12345");
  QByteArray out;
  EXPECT_EQ(read_private_file(f, 10, &out), PrivateReadStatus::Ok);
  EXPECT_EQ(out, "12345");
  // The file holds 5 bytes, so a bound of 10 lets it through and a bound of 4 refuses it.
  EXPECT_EQ(read_private_file(f, 4, &out), PrivateReadStatus::TooLarge);
  EXPECT_EQ(read_private_file(dir + "/none", 10, &out), PrivateReadStatus::Missing);
  const QString link = dir + "/link";
  ASSERT_EQ(::symlink(QFile::encodeName(f).constData(), QFile::encodeName(link).constData()), 0);
  EXPECT_EQ(read_private_file(link, 10, &out), PrivateReadStatus::NotOurs);
  EXPECT_EQ(read_private_file(dir, 10, &out), PrivateReadStatus::NotOurs);
}

// Before: a hand-over file of another user in a shared folder was opened like our own.
TEST(Handover, FileOfAnotherUserIsIgnored) {
  // Only a privileged process may give a file away with chown.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const QString dir = make_test_dir("handover_other_user");
  const QString a = write_test_pdf(dir + "/a.pdf", {TestPdfPage{}});
  const QString file = dir + "/OLVEN_communication.json";
  write_handover(file, 100.0, {a});
  ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 12345, 12345), 0);
  EXPECT_TRUE(check_for_new_pdfs(file, 101.0, &is_openable_document).isEmpty());
  EXPECT_TRUE(QFileInfo::exists(file));
  // The sender does not trust its list either and writes a fresh file of its own.
  ASSERT_TRUE(send_pdf_to_existing_instance("/docs/x.pdf", file, 102.0));
  const auto doc = read_json_file(file);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["pdf_files"].size(), 1u);
  // Our own id as owner shows that the file was replaced, not rewritten in place, which would have
  // kept the other owner.
  EXPECT_EQ(QFileInfo(file).ownerId(), ::getuid());
}

TEST(Handover, ThePollsFileWorkIsAJobsAndTheGuiThreadGetsOnlyTheResult) {
  // Beside a saturated disk the poll's unlink held the GUI thread 523 ms.
  const QString dir = make_test_dir("handover_job");
  const QString a = write_test_pdf(dir + "/a.pdf", {TestPdfPage{}});
  const QString file = dir + "/OLVEN_communication.json";
  write_handover(file, 100.0, {a, dir + "/missing.pdf"});
  QObject receiver;
  // These two are atomic because the job's thread writes them while the test reads; the result
  // callback is expected on the test's own thread and uses plain variables.
  std::atomic<bool> checked_on_gui{false};
  std::atomic<int> checks{0};
  std::optional<HandoverPollResult> got;
  bool done_on_gui = false;
  HandoverPoll poll(
      &receiver,
      [&] {
        ++checks;
        checked_on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
        QThread::msleep(300);  // a slow disk
        HandoverPollResult r;
        r.to_open = check_for_new_pdfs(file, 101.0, &is_openable_document, &r.missing);
        return r;
      },
      [&](const HandoverPollResult& r) {
        got = r;
        done_on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
      });
  // The check sleeps 300 ms, so a poll that ran it on this thread could not stay under the 100 ms
  // bound.
  QElapsedTimer gui;
  gui.start();
  EXPECT_TRUE(poll.poll());
  EXPECT_FALSE(poll.poll()) << "a tick while the poll runs starts no second one";
  EXPECT_LT(gui.elapsed(), 100);
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
  EXPECT_FALSE(checked_on_gui.load());
  EXPECT_TRUE(done_on_gui);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(got->to_open, QStringList{a});
  EXPECT_EQ(got->missing, QStringList{dir + "/missing.pdf"});
  EXPECT_FALSE(QFileInfo::exists(file));
  // Cleared so that the next wait cannot be satisfied by the first result.
  got.reset();
  EXPECT_TRUE(poll.poll()) << "the next tick polls again";
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
  EXPECT_EQ(checks.load(), 2);
  EXPECT_TRUE(got->to_open.isEmpty());
}

TEST(InstanceLock, ARefreshUnderWayWhenTheWindowClosesNeverWritesTheLockBack) {
  // Before: the refresh looked at the file, the close's removal ran on another job, and the
  // refresh then wrote the lock again, left behind by an ended program.
  const QString dir = make_test_dir("lock_refresh_close");
  const QString lock = dir + "/OLVEN_instance.lock";
  ASSERT_TRUE(write_private_file(lock, QByteArray::number(static_cast<long long>(::getpid()))));
  std::promise<void> entered;
  std::atomic<bool> once{false};
  set_lock_refresh_hook([&] {
    // The hook may run more than once, but setting a promise a second time throws, so only the
    // first call signals and sleeps.
    if (once.exchange(true)) return;
    entered.set_value();
    QThread::msleep(300);  // a slow disk
  });
  JobRunner& runner = JobRunner::instance();
  const auto refresh = update_lock_file_in_background(lock, 4242);
  // The removal is requested only once the refresh is known to be inside the hook; otherwise it
  // might come first and the overlap would go untested.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  QElapsedTimer gui;
  gui.start();
  const auto removal = cleanup_on_exit_in_background(lock);
  EXPECT_LT(gui.elapsed(), 100) << "the GUI thread waited for the refresh";
  EXPECT_TRUE(runner.wait(refresh, 10000));
  EXPECT_TRUE(runner.wait(removal, 10000));
  // The hook refers to this test's local variables, so it must be taken out before they go.
  set_lock_refresh_hook({});
  EXPECT_FALSE(QFileInfo::exists(lock)) << "the refresh wrote the removed lock back";
  // A refresh after the removal writes nothing either.
  ASSERT_TRUE(write_private_file(lock, QByteArray("1")));
  EXPECT_TRUE(runner.wait(update_lock_file_in_background(lock, 4242), 10000));
  QFile f(lock);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The lock exists again here, so it is not its absence that stops the refresh: 4242 must stay
  // unwritten because the removal was already requested.
  EXPECT_EQ(f.readAll(), QByteArray("1"));
}
