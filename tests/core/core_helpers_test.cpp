// Core helpers: rounding, JSON files, atomic writes, the private temporary folder, the debug log.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>

#include <cerrno>
#include <cmath>
#include <memory>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/debug_log.h"
#include "core/json_file.h"
#include "core/regex_util.h"
#include "core/rounding.h"
#include "core/startup_report.h"
#include "core/temp_dir.h"
#include "support/test_support.h"

TEST(Rounding, HalvesToEvenAndPythonDivision) {
  const struct {
    double in;
    // Ties go to the even neighbour: 12.5 gives 12 but 13.5 gives 14, and -2.5 gives -2. Other
    // values go to the nearest integer.
    int64_t out;
  } rounding[] = {{12.5, 12}, {13.5, 14}, {-2.5, -2}, {0.49, 0}, {1.5, 2}, {99.6, 100}};
  for (const auto& c : rounding) EXPECT_EQ(round_half_even_int(c.in), c.out) << c.in;
  // Converting a double outside the integer's range, or a NaN, is undefined in C++. The helper
  // must therefore settle these before any cast: too large gives INT64_MAX, NaN gives 0.
  EXPECT_EQ(round_half_even_int(1e300), INT64_MAX);
  EXPECT_EQ(round_half_even_int(std::nan("")), 0);

  EXPECT_EQ(floor_div(int64_t{7}, int64_t{2}), 3);
  // -7 / 2 is -3.5. C++ integer division would cut it to -3; rounding down gives -4.
  EXPECT_EQ(floor_div(int64_t{-7}, int64_t{2}), -4);
  EXPECT_EQ(floor_div(int64_t{7}, int64_t{-2}), -4);
  // The result takes the sign of the divisor, unlike the % operator. -1 divided by 4 rounds down
  // to -1, and -1 - (-1 * 4) is 3; likewise 1 - (-1 * -4) is -3.
  EXPECT_EQ(py_mod(int64_t{-1}, int64_t{4}), 3);
  EXPECT_EQ(py_mod(int64_t{5}, int64_t{4}), 1);
  EXPECT_EQ(py_mod(int64_t{1}, int64_t{-4}), -3);
  // The same rule for doubles brings an angle of -90 into the range from 0 up to 360, as 270.
  EXPECT_DOUBLE_EQ(py_mod(-90.0, 360.0), 270.0);
  EXPECT_DOUBLE_EQ(floor_div(-7.0, 2.0), -4.0);
}

TEST(RegexUtil, WellFormedUtf16MeansEverySurrogatePaired) {
  // Together these two units encode U+1F600; apart or in reverse order they encode nothing.
  const QChar high(0xD83D), low(0xDE00);
  const struct {
    QString text;
    bool well_formed;
  } cases[] = {
      {QString(), true},
      {QStringLiteral("汉字 and $$x$$"), true},
      {QString(high) + low + QStringLiteral("a"), true},  // one emoji
      {QStringLiteral("a") + high, false},               // high at the end
      {QString(high) + QStringLiteral("a"), false},       // high before a plain letter
      {QString(low) + high, false},                       // pair in the wrong order
      {QStringLiteral("a") + low, false},                 // lone low
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_is_well_formed(c.text), c.well_formed) << c.text.size();
}

TEST(JsonFile, IndentTwoKeyOrderAndChineseKept) {
  const QString path = make_test_dir("json") + "/state.json";
  OrderedJson j;
  j["version"] = 1;
  j["last_voice"] = "zh-CN-XiaoxiaoNeural";
  j["名字"] = "中文";
  // Has to come back out as 12.0: written as 12 it would be read as an integer the next time.
  j["zoom"] = 12.0;
  ASSERT_TRUE(write_json_file(path, j));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  // Compares the whole text, so the order of insertion, the two-space indent, unescaped Chinese
  // and the final newline are all fixed by this one check.
  EXPECT_EQ(text, QString::fromUtf8("{\n  \"version\": 1,\n  \"last_voice\": \"zh-CN-XiaoxiaoNeural\",\n"
                                    "  \"名字\": \"中文\",\n  \"zoom\": 12.0\n}\n"));
  QString error;
  auto back = read_json_file(path, &error);
  ASSERT_TRUE(back);
  EXPECT_EQ(json_string(*back, "名字"), QString::fromUtf8("中文"));
  // An absent key gives the caller's default, here 7, and is not an error.
  EXPECT_EQ(json_number(*back, "missing", 7), 7);

  // A missing file gives no value and no error text, which lets a caller tell a first run from a
  // broken file. The damaged file below gives no value but does set the text.
  EXPECT_FALSE(read_json_file(path + ".missing", &error));
  EXPECT_TRUE(error.isEmpty());
  write_test_file(path + ".bad", "{ not json");
  EXPECT_FALSE(read_json_file(path + ".bad", &error));
  EXPECT_FALSE(error.isEmpty());
}

TEST(JsonFile, StatusTellsMissingUnreadableAndNotJsonApart) {
  const QString dir = make_test_dir("json_status");
  write_test_file(dir + "/ok.json", "{\"a\": 1}");
  write_test_file(dir + "/bad.json", "{ not json");
  write_test_file(dir + "/empty.json", "");
  QDir().mkpath(dir + "/folder.json");  // a folder cannot be read as a file
  struct Case {
    const char* name;
    JsonFileStatus status;
  };
  const std::vector<Case> cases = {{"ok.json", JsonFileStatus::Loaded},
                                   {"missing.json", JsonFileStatus::Missing},
                                   {"bad.json", JsonFileStatus::NotJson},
                                   {"empty.json", JsonFileStatus::NotJson},
                                   {"folder.json", JsonFileStatus::Unreadable}};
  for (const Case& c : cases) {
    // Starts as Loaded, so a read that did not set the status would fail every row that expects
    // something else.
    JsonFileStatus status = JsonFileStatus::Loaded;
    QString error;
    const auto parsed = read_json_file(dir + "/" + c.name, &error, &status);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(parsed.has_value(), c.status == JsonFileStatus::Loaded) << c.name;
    // Missing is grouped with Loaded here: neither counts as a problem worth a message. An empty
    // file does, since no JSON value can be read from it.
    EXPECT_EQ(error.isEmpty(), c.status == JsonFileStatus::Loaded || c.status == JsonFileStatus::Missing) << c.name;
  }
}

TEST(AtomicFile, CausesAreToldInChineseWithTheSystemsTextAsDetail) {
  // Several system errors share one kind, and so one text: a full disk and an exhausted quota both
  // read as lack of space, while an error without a kind of its own falls to Other.
  struct Row {
    int error_number;
    WriteFailure kind;
    const char* text;
  } rows[] = {
      {ENOSPC, WriteFailure::DiskFull, "磁盘空间不足"},  {EDQUOT, WriteFailure::DiskFull, "磁盘空间不足"},
      {EACCES, WriteFailure::NoPermission, "没有写入权限"}, {EROFS, WriteFailure::NoPermission, "没有写入权限"},
      {ENOENT, WriteFailure::NoFolder, "文件夹不存在"},   {EIO, WriteFailure::Other, "写入失败"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(write_failure_of_errno(r.error_number), r.kind) << r.error_number;
    EXPECT_EQ(write_failure_text(r.kind), QString::fromUtf8(r.text));
  }
  // The system's own text follows in full-width brackets, so the reader gets the plain cause first
  // and the detail after it.
  EXPECT_EQ(write_error_message({WriteFailure::DiskFull, "No space left on device"}),
            QString::fromUtf8("磁盘空间不足（No space left on device）"));
}

TEST(AtomicFile, NameNearTheLengthLimitCouldNotBeWritten) {
  // 251 bytes: the scratch name beside it must not pass the 255-byte limit.
  const QString dir = make_test_dir("atomic_long_name");
  // 82 characters of three bytes plus the five of ".json" make 251 bytes. Only four are free below
  // the limit, so a scratch name formed by adding a longer ending to this one would be refused.
  const QString path = dir + "/" + QString(82, QChar(0x6587)) + ".json";
  ASSERT_EQ(QFile::encodeName(QFileInfo(path).fileName()).size(), 251);
  QString error;
  EXPECT_TRUE(atomic_write_file(path, "whole", &error)) << error.toStdString();
  WriteError e;
  // The two-step way for content that someone else writes: take a scratch path, let the other
  // writer fill it, then commit it over the target. The commit replaces the "whole" written above.
  const QString scratch = atomic_scratch_beside(path, &e);
  ASSERT_FALSE(scratch.isEmpty()) << write_error_message(e).toStdString();
  write_test_file(scratch, "made by another writer");
  EXPECT_TRUE(atomic_commit(scratch, path, &e)) << write_error_message(e).toStdString();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("made by another writer"));
  // Hidden entries are listed too, so a scratch file whose name begins with a dot would be
  // counted.
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no scratch file is left behind";
}

TEST(AtomicFile, FailedWriteLeavesOldFileIntact) {
  const QString dir = make_test_dir("atomic");
  const QString path = dir + "/file.json";
  ASSERT_TRUE(atomic_write_file(path, "old content"));
  QString error;
  // The callback's result decides: the bytes it wrote before returning false must be dropped, not
  // put in place of the old file.
  const bool ok = atomic_write_with(path,
                                    [](QIODevice& dev) {
                                      dev.write("half of the new");
                                      return false;  // the writer dies halfway
                                    },
                                    &error);
  EXPECT_FALSE(ok);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("old content"));
  f.close();
  EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 1) << "no temporary file is left behind";
  // A target inside a missing folder fails cleanly.
  EXPECT_FALSE(atomic_write_file(dir + "/no/such/dir/file", "x", &error));
}

TEST(JsonFile, DepthAndSizeBoundsMakeAFileDamaged) {
  const QString dir = make_test_dir("json_bounds");
  // The depth rows meet at the bound: JSON_MAX_DEPTH nested arrays load, one more does not. The
  // large row is JSON_STATE_FILE_MAX_BYTES letters plus two quotes, so it passes the size bound by
  // just two bytes while being valid JSON.
  const struct {
    const char* name;
    QByteArray bytes;
    JsonFileStatus status;
  } cases[] = {
      // Before, copying a value this deep ended the program.
      {"deep.json", "{\"a\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}", JsonFileStatus::NotJson},
      {"just_deep_enough.json", QByteArray(JSON_MAX_DEPTH, '[') + QByteArray(JSON_MAX_DEPTH, ']'), JsonFileStatus::Loaded},
      {"one_too_deep.json", QByteArray(JSON_MAX_DEPTH + 1, '[') + QByteArray(JSON_MAX_DEPTH + 1, ']'), JsonFileStatus::NotJson},
      {"large.json", "\"" + QByteArray(static_cast<int>(JSON_STATE_FILE_MAX_BYTES), 'x') + "\"", JsonFileStatus::TooLarge},
  };
  for (const auto& c : cases) {
    // No row expects Missing, so each one also proves that the read sets the status.
    JsonFileStatus status = JsonFileStatus::Missing;
    QString error;
    const auto parsed = read_json_file(write_test_file(dir + "/" + c.name, c.bytes), &error, &status);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(parsed.has_value(), c.status == JsonFileStatus::Loaded) << c.name;
  }
  // A cache file may be larger than a state file.
  JsonFileStatus status = JsonFileStatus::Missing;
  // The same file loads once the caller passes the larger bound, which shows that it was refused
  // for its size alone. No error text is asked for here.
  EXPECT_TRUE(read_json_file(dir + "/large.json", nullptr, &status, JSON_CACHE_FILE_MAX_BYTES));
  EXPECT_EQ(status, JsonFileStatus::Loaded);
}

TEST(JsonFile, FifoIsRefusedWithoutWaitingForAWriter) {
  const QString fifo = make_test_dir("json_fifo") + "/state.json";
  // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
  // here. The reader has to notice the file's kind instead of waiting.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  JsonFileStatus status = JsonFileStatus::Loaded;
  QString error;
  EXPECT_FALSE(read_json_file(fifo, &error, &status));  // before, this call never returned
  EXPECT_EQ(status, JsonFileStatus::Unreadable);
  EXPECT_FALSE(error.isEmpty());
}

// Each case takes a good file, breaks one spot in its text and counts what can still be recovered.
TEST(JsonFile, SalvageKeepsTheMembersThatStillParse) {
  OrderedJson file = OrderedJson::object();
  file["version"] = 1;
  file["positions"] = OrderedJson::object();
  for (int i = 0; i < 5; ++i) file["positions"]["/b" + std::to_string(i)] = OrderedJson::object({{"page", i}});
  file["recent_files"] = OrderedJson::array({"/a", "/b", "/c"});
  const QByteArray good = QByteArray::fromStdString(json_dump(file));
  const struct {
    const char* why;
    // The first occurrence of "damage" in the good text is replaced by "with". Breaking the value
    // of page 3, for example, costs the entry /b3 and leaves four of the five positions and all
    // three recent files.
    QByteArray damage, with;
    size_t positions, recent;
    bool version;
  } cases[] = {
      {"an entry's key broken", "\"/b2\": {", "\"/b2: {", 4, 3, true},
      {"an entry's value broken", "\"page\": 3", "\"page\": 3x", 4, 3, true},
      {"an array element broken", "\"/b\",", "\"/b,", 5, 2, true},
      {"the version broken", "\"version\": 1", "\"version\": 1x", 5, 3, false},
      {"the file cut short", "\"/c\"", "\"/", 5, 2, true},
  };
  for (const auto& c : cases) {
    QByteArray text = good;
    // The patterns depend on how json_dump spaces its output. If that changes, the case stops here
    // instead of going on with text that was never damaged.
    ASSERT_GE(text.indexOf(c.damage), 0) << c.why;
    text.replace(text.indexOf(c.damage), c.damage.size(), c.with);
    // The replacement has already taken the closing quote from "/c"; cutting right behind it
    // leaves the text inside an open string, array and object. "/a" and "/b" were complete before
    // that point and must survive.
    if (QByteArray(c.why) == "the file cut short") text.truncate(text.lastIndexOf(c.with) + c.with.size());
    // The strict parser has to reject the text, or the case would not show that anything was
    // salvaged.
    ASSERT_FALSE(json_parse(text.toStdString())) << c.why;
    const OrderedJson kept = salvage_json_members(text);
    // The empty default makes a member that was lost altogether count as 0, so the comparison
    // reports it as a wrong number.
    EXPECT_EQ(kept.value("positions", OrderedJson::object()).size(), c.positions) << c.why;
    EXPECT_EQ(kept.value("recent_files", OrderedJson::array()).size(), c.recent) << c.why;
    EXPECT_EQ(kept.contains("version"), c.version) << c.why;
  }
}

TEST(JsonFile, ADamagedStateFileIsSalvagedAndMovedAsideUnderANameOfItsOwn) {
  const QString dir = make_test_dir("json_damaged");
  // The value 2x breaks only the member b, so a must be the sole survivor.
  const QString path = write_test_file(dir + "/state.json", "{\n  \"a\": 1,\n  \"b\": 2x\n}\n");
  const StateFileRead read = read_state_json_file(path);
  EXPECT_TRUE(read.damaged());
  EXPECT_EQ(read.salvaged, OrderedJson::object({{"a", 1}}));
  // The read leaves the move to the ordered writer (queued_write_test).
  EXPECT_TRUE(QFileInfo::exists(path));
  // Returns the new path, or an empty string when nothing was moved, as the last check of this
  // test shows.
  const QString moved = move_damaged_file_aside(path);
  EXPECT_FALSE(QFileInfo::exists(path));
  ASSERT_FALSE(moved.isEmpty());
  EXPECT_TRUE(QFileInfo(moved).fileName().startsWith("state.json.damaged-"));
  EXPECT_TRUE(read.damage_note(moved).contains(moved));
  // Without a new path to name, the note falls back to the read's error alone.
  EXPECT_EQ(read.damage_note(QString()), read.error);
  // A second damaged file in the same second gets a name of its own.
  write_test_file(path, "x");
  const QString second = move_damaged_file_aside(path);
  EXPECT_NE(second, moved);
  EXPECT_TRUE(QFileInfo::exists(moved) && QFileInfo::exists(second));
  // A missing file is not damaged, and is not moved.
  EXPECT_FALSE(read_state_json_file(dir + "/none.json").damaged());
  EXPECT_TRUE(move_damaged_file_aside(dir + "/none.json").isEmpty());
}

TEST(AtomicFile, LinkAtTheTargetIsReplacedNeverWrittenThrough) {
  const QString dir = make_test_dir("atomic_link");
  const QString victim = write_test_file(dir + "/passwd-copy", "root:x:0:0\n");
  const QString path = dir + "/pdf_viewer_recent_files.json";
  // Opening this path for writing would follow the link and overwrite passwd-copy. The new content
  // must take the place of the link itself.
  ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(path).constData()), 0);
  QString error;
  ASSERT_TRUE(write_json_file(path, OrderedJson::object({{"recent_files", OrderedJson::array()}}), &error))
      << error.toStdString();
  EXPECT_FALSE(QFileInfo(path).isSymLink());
  QFile v(victim);
  ASSERT_TRUE(v.open(QIODevice::ReadOnly));
  EXPECT_EQ(v.readAll(), QByteArray("root:x:0:0\n"));
  EXPECT_TRUE(read_json_file(path));
  // The two are passwd-copy and the new state file; a hidden leftover would make three.
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no temporary file is left behind";
}

TEST(AtomicFile, ModeOfTheReplacedFileIsKept) {
  const QString path = make_test_dir("atomic_mode") + "/config.json";
  ASSERT_TRUE(atomic_write_file(path, "one"));
  ::chmod(QFile::encodeName(path).constData(), 0640);
  // A replacement is a new file and would start with a mode of its own, so the 0640 set on the old
  // one has to be carried over.
  ASSERT_TRUE(atomic_write_file(path, "two"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(TempDir, PrivateFolderAndUnsafeFallback) {
  const QString dir = olven_temp_dir();
  EXPECT_TRUE(is_private_dir(dir));
  EXPECT_TRUE(dir.startsWith(QDir::tempPath()));
  // Repeated calls must agree on the folder, because separate parts of the program look for each
  // other's files in it.
  EXPECT_EQ(olven_temp_dir(), dir);

  const QString base = make_test_dir("systmp");
  QString warning;
  // With nothing in the way, the usual folder is created under the base and no warning is given.
  const QString usual = resolve_private_temp_dir(base, &warning);
  EXPECT_TRUE(warning.isEmpty());
  EXPECT_TRUE(is_private_dir(usual));
  ::chmod(QFile::encodeName(usual).constData(), 0755);
  // Mode 0755 lets other users look inside, so the existing folder is turned down. A different
  // private one is made and the caller is told through the warning.
  const QString fresh = resolve_private_temp_dir(base, &warning);
  EXPECT_NE(fresh, usual);
  EXPECT_TRUE(is_private_dir(fresh));
  EXPECT_FALSE(warning.isEmpty());

  // A link in place of the folder is not trusted.
  const QString base2 = make_test_dir("systmp2");
  // The target is given mode 0700, so its permissions are no reason to refuse it; being reached
  // through a link is the only one.
  const QString target = make_test_dir("elsewhere");
  ::chmod(QFile::encodeName(target).constData(), 0700);
  QFile::link(target, base2 + QStringLiteral("/olven-%1").arg(::getuid()));
  EXPECT_NE(resolve_private_temp_dir(base2, &warning), base2 + QStringLiteral("/olven-%1").arg(::getuid()));
}

TEST(DebugLog, SwitchValuesLineFormatAndFile) {
  // The log is on unless it is plainly switched off. Case and surrounding spaces do not matter, as
  // " OFF " shows, while an unset, empty or unknown value leaves it on.
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"1", true},    {"yes", true}, {"0", false},  {"false", false},
               {" OFF ", false}, {"No", false}, {"", true},    {"debug", true}};
  // The null row needs a word of its own for the message, since streaming a null char pointer is
  // undefined.
  for (const auto& c : cases) EXPECT_EQ(debug_log_switch_from_value(c.value), c.on) << (c.value ? c.value : "unset");

  const QDateTime t(QDate(2025, 3, 1), QTime(21, 4, 5, 123));
  EXPECT_EQ(format_debug_log_line(t, "ui-watchdog", "hello"), "[2025-03-01 21:04:05.123] [ui-watchdog] hello");
  EXPECT_EQ(current_thread_name(), "MainThread");

  const QString file = make_test_dir("log") + "/OLVEN_debug.log";
  debug_log_to("first", true, file);
  // With the switch off the call must leave no trace: two lines are expected from three calls.
  debug_log_to("hidden", false, file);
  debug_log_to(QString::fromUtf8("第二行"), true, file);
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2);
  // Only the end of the line is compared, because it begins with the current time.
  EXPECT_TRUE(lines[0].endsWith("] [MainThread] first"));
  EXPECT_TRUE(lines[1].endsWith(QString::fromUtf8("第二行")));
  EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
  // A link at the log's place is not followed.
  const QString link = make_test_dir("log2") + "/OLVEN_debug.log";
  const QString victim = write_test_file(make_test_dir("victim") + "/v.txt", "keep");
  // Appending through this link would change v.txt, so its unchanged content shows that the
  // message was dropped.
  QFile::link(victim, link);
  debug_log_to("must not land", true, link);
  QFile v(victim);
  ASSERT_TRUE(v.open(QIODevice::ReadOnly));
  EXPECT_EQ(v.readAll(), QByteArray("keep"));
  EXPECT_EQ(debug_log_file_path(), olven_temp_dir() + "/OLVEN_debug.log");
}

// The process's age counts from its start as the kernel records it, the loader's time before
// static initialisation included: the latest start that both the tick-rounded record and the
// time spent on or queued for a CPU allow.
TEST(StartupMilestones, TheProcessAgeIsTheLatestStartTheKernelsRecordsAllow) {
  // Times are in nanoseconds. The tick of 10 ms matches a kernel clock of 100 ticks per second.
  constexpr qint64 ms = 1000000, tick = 10 * ms;
  struct {
    const char* name;
    // An empty optional stands for a record that could not be read.
    std::optional<qint64> ticks_elapsed, on_cpu_or_queued;
    // The CPU time is held between the record less one tick and the record itself. 43 and 35 ms
    // allow 33 to 43, so 35 stands; 80 and 20 allow 70 to 80, so 70; 30 and 45 are capped at 30.
    // With one value missing the other decides, and with both missing the age is 0.
    qint64 age;
  } cases[] = {
      {"a loader's 35 ms on a CPU, record late by 8 ms", 43 * ms, 35 * ms, 35 * ms},
      {"a sleep the CPU time misses: the record less one tick", 80 * ms, 20 * ms, 70 * ms},
      {"never more than the record", 30 * ms, 45 * ms, 30 * ms},
      {"a record younger than one tick", 4 * ms, 3 * ms, 3 * ms},
      {"no record: the CPU time", std::nullopt, 12 * ms, 12 * ms},
      {"no CPU time: the record less one tick", 25 * ms, std::nullopt, 15 * ms},
      {"nothing known", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(process_age_ns(c.ticks_elapsed, tick, c.on_cpu_or_queued), c.age) << c.name;

  // This process: within one tick of the kernel's record of its start.
  QFile stat(QStringLiteral("/proc/self/stat"));
  ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
  const QByteArray text = stat.readAll();
  // The second field is the program's name in brackets, which may itself hold spaces or brackets.
  // Cutting behind the last ")" and its space makes the third field index 0, so the 22nd is index
  // 19.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  ASSERT_GT(fields.size(), 19);
  const qint64 hz = ::sysconf(_SC_CLK_TCK);
  // The field counts ticks since boot. Multiplying before dividing keeps the part below a second:
  // at 100 ticks per second, 1234 becomes 12340 ms.
  const qint64 start_ms = fields[19].toLongLong() * 1000 / hz;  // the 22nd field
  // The clock is read on both sides of the call: a thread preempted between them (a loaded
  // machine) must not look like an age off the record.
  timespec before{}, after{};
  // The boot clock is used because the start field is counted from boot as well, time spent
  // suspended included.
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &before), 0);
  const qint64 uptime = process_uptime_ms();
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &after), 0);
  const auto by_record = [&](const timespec& now) {
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - start_ms;
  };
  // The record is rounded down to a whole tick, so the age by it can be too high by up to one tick
  // but not too low. The lower bound therefore gives way by a tick, and both bounds by 1 ms for
  // rounding to milliseconds.
  EXPECT_LE(uptime, by_record(after) + 1);
  EXPECT_GE(uptime, by_record(before) - 1000 / hz - 1);
}

TEST(StartupMilestones, WaitersRunOnALaterTurnAfterTheMilestoneAndNeverForAGoneContext) {
  QObject context;
  int ran = 0;
  after_startup_milestone("test_milestone_a", &context, [&] { ++ran; });
  // This second waiter's context is destroyed before the milestone comes, while the waiter is
  // still registered.
  auto gone = std::make_unique<QObject>();
  int ran_gone = 0;
  after_startup_milestone("test_milestone_a", gone.get(), [&] { ++ran_gone; });
  EXPECT_FALSE(startup_milestone_reached("test_milestone_a"));
  // The condition never holds, so events are handled for the whole 20 ms and a waiter called too
  // early would have its chance to show.
  pump_until([] { return false; }, 20);
  EXPECT_EQ(ran, 0) << "not before the milestone";

  gone.reset();
  // Reaching the milestone marks it at once but only queues the waiters: ran is still 0 until the
  // event loop gets its next turn.
  startup_report("test_milestone_a");
  EXPECT_TRUE(startup_milestone_reached("test_milestone_a"));
  EXPECT_EQ(ran, 0) << "not inside the turn that reached it";
  ASSERT_TRUE(pump_until([&] { return ran == 1; }, 2000));
  // Reporting the same milestone again must not run the waiter a second time; the pump gives a
  // repeated call time to arrive.
  startup_report("test_milestone_a");
  pump_until([] { return false; }, 20);
  EXPECT_EQ(ran, 1) << "once";
  // Checked after all the pumping above, so a delayed call for the destroyed context would have
  // been counted by now.
  EXPECT_EQ(ran_gone, 0);

  // Asked after the milestone: still on a later turn.
  int late = 0;
  after_startup_milestone("test_milestone_a", &context, [&] { ++late; });
  // Even with the milestone already reached, the callback must not run inside the registering
  // call. Callers can rely on one order: the code after the registration runs first.
  EXPECT_EQ(late, 0);
  ASSERT_TRUE(pump_until([&] { return late == 1; }, 2000));
}
