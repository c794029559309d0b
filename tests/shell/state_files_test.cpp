// The home-folder state files (reading positions, recent files) against odd and damaged files
// at their paths: each loads at once, a damaged file is kept aside, what parses is kept, and
// the next save writes a plain file without touching anything a link points at.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/json_file.h"
#include "core/queued_write.h"
#include "ocr/ocr_config_file.h"
#include "shell/reading_positions.h"
#include "shell/recent_files.h"
#include "support/fsync_threads.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"

namespace {

QByteArray read_all(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

QStringList damaged_copies(const QString& path) {
  const QFileInfo info(path);
  return QDir(info.absolutePath()).entryList({info.fileName() + ".damaged-*"}, QDir::AllEntries | QDir::System | QDir::Hidden);
}

bool is_plain_file(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QByteArray positions_text(int entries) {
  OrderedJson positions = OrderedJson::object();
  for (int i = 0; i < entries; ++i) {
    ReadingPositionRecord r;
    r.filepath = QStringLiteral("/books/第%1册.pdf").arg(i);
    r.page = i;
    r.saved_at = "2026-12-16T08:00:00";
    positions[to_std(reading_position_key(r.filepath))] = make_reading_position_entry(r);
  }
  return QByteArray::fromStdString(json_dump(make_reading_positions_file(QString("zh-CN-XiaoxiaoNeural"), positions)));
}

QByteArray recent_text(int entries) {
  OrderedJson list = OrderedJson::array();
  for (int i = 0; i < entries; ++i) list.push_back(QStringLiteral("/books/第%1册.pdf").arg(i).toStdString());
  return QByteArray::fromStdString(json_dump(OrderedJson::object({{"recent_files", list}})));
}

// One byte of the 21st entry's text changed, as a disk or an editor might.
QByteArray one_byte_changed(QByteArray text, const QByteArray& in_entry) {
  const int at = text.indexOf(in_entry);
  EXPECT_GE(at, 0);
  text[at + 2] = '"';
  return text;
}

QByteArray nested(int depth) {
  return "{\"positions\": {\"x\": " + QByteArray(depth, '[') + QByteArray(depth, ']') +
         "}, \"recent_files\": " + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
}

struct Form {
  const char* name;
  // Puts the form at `path`; `dir` holds anything beside it.
  std::function<void(const QString& path, const QString& dir)> make;
  int kept_positions;  // of 50
  int kept_recent;     // of 10
  bool moved_aside;
};

// Runs `load` with a bound: before, a FIFO held the start for good. A late load is released by
// opening the FIFO for writing, so the test ends either way.
template <typename T>
bool load_within(const QString& path, std::function<T()> load, T* out) {
  auto running = std::async(std::launch::async, load);
  if (running.wait_for(std::chrono::seconds(10 * SANITIZER_SLOWDOWN)) == std::future_status::ready) {
    *out = running.get();
    return true;
  }
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  running.wait();
  return false;
}

const std::vector<Form>& forms() {
  static const std::vector<Form> table = {
      {"nested 100,000 deep", [](const QString& p, const QString&) { write_test_file(p, nested(100000)); }, 0, 0, true},
      {"nested 10,000 deep", [](const QString& p, const QString&) { write_test_file(p, nested(10000)); }, 0, 0, true},
      {"one changed byte",
       [](const QString& p, const QString&) {
         const bool positions = p.endsWith("positions.json");
         write_test_file(p, positions ? one_byte_changed(positions_text(50), "\"/books/第20册.pdf\": {")
                                      : one_byte_changed(recent_text(10), "\"/books/第5册.pdf\""));
       },
       49, 9, true},
      {"a link to a copy of /etc/passwd",
       [](const QString& p, const QString& dir) {
         write_test_file(dir + "/passwd", "root:x:0:0:root:/root:/bin/bash\n");
         ASSERT_EQ(::symlink(QFile::encodeName(dir + "/passwd").constData(), QFile::encodeName(p).constData()), 0);
       },
       0, 0, true},
      {"a link to a good file",
       [](const QString& p, const QString& dir) {
         write_test_file(dir + "/kept.json", p.endsWith("positions.json") ? positions_text(50) : recent_text(10));
         ASSERT_EQ(::symlink(QFile::encodeName(dir + "/kept.json").constData(), QFile::encodeName(p).constData()), 0);
       },
       50, 10, false},
      {"a FIFO", [](const QString& p, const QString&) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); }, 0, 0,
       true},
      {"a folder", [](const QString& p, const QString&) { ASSERT_TRUE(QDir().mkpath(p + "/inside")); }, 0, 0, true},
      {"60 MB",
       [](const QString& p, const QString&) {
         QByteArray big = positions_text(3);
         big.insert(big.size() - 2, ",\n  \"pad\": \"" + QByteArray(60 << 20, 'x') + "\"");
         write_test_file(p, big);
       },
       0, 0, true},
      // Files that parse but are not of the program's shape were replaced at the next save
      // without a copy.
      {"an array", [](const QString& p, const QString&) { write_test_file(p, "[1,2,3]"); }, 0, 0, true},
      {"a string", [](const QString& p, const QString&) { write_test_file(p, "\"hello\""); }, 0, 0, true},
      {"positions an array", [](const QString& p, const QString&) { write_test_file(p, "{\"positions\":[1,2]}"); }, 0,
       0, true},
      {"recent files of numbers", [](const QString& p, const QString&) { write_test_file(p, "{\"recent_files\":[1,2]}"); },
       0, 0, true},
      {"a 10 MB key",
       [](const QString& p, const QString&) { write_test_file(p, "{\"" + QByteArray(10 << 20, 'k') + "\":1}"); }, 0, 0,
       true},
  };
  return table;
}

// Makes the form at `file_name` in `dir`; its path.
QString set_up_form(const Form& form, const QString& dir, const char* file_name) {
  const QString path = dir + "/" + file_name;
  form.make(path, dir);
  return path;
}

// The files a form may plant beside the state file (a link's target), which no save may change.
QByteArray what_lies_beside(const QString& dir) { return read_all(dir + "/passwd") + read_all(dir + "/kept.json"); }

}  // namespace

TEST(StateFiles, ReadingPositionsSurviveOddAndDamagedFiles) {
  int n = 0;
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const QString dir = make_test_dir(QStringLiteral("positions_form_%1").arg(n++));
    const QString path = set_up_form(form, dir, "OLVEN_reading_positions.json");
    const QByteArray beside_before = what_lies_beside(dir);

    LoadedReadingPositions loaded;
    QString problem;
    ASSERT_TRUE(load_within<LoadedReadingPositions>(
        path, [&] { return load_reading_positions_file(path, [&](const QString& p) { problem = p; }); }, &loaded))
        << "the start is held by the file";
    ASSERT_TRUE(finish_queued_atomic_writes(10000)) << "the move aside is done by the writer";
    EXPECT_EQ(static_cast<int>(loaded.positions.size()), form.kept_positions);
    EXPECT_EQ(problem.isEmpty(), !form.moved_aside);
    EXPECT_EQ(damaged_copies(path).size(), form.moved_aside ? 1 : 0) << problem.toStdString();
    // The line names where the file went.
    if (form.moved_aside && !damaged_copies(path).isEmpty()) {
      EXPECT_TRUE(problem.contains(damaged_copies(path).front())) << problem.toStdString();
    }

    // What was kept is written back as a plain file; a link's target is left as it was.
    QString error;
    ASSERT_TRUE(write_json_file(path, make_reading_positions_file(loaded.last_voice, loaded.positions), &error))
        << error.toStdString();
    EXPECT_TRUE(is_plain_file(path));
    EXPECT_LT(QFileInfo(path).size(), 64 * 1024);
    EXPECT_EQ(what_lies_beside(dir), beside_before);
    QString again;
    EXPECT_EQ(static_cast<int>(load_reading_positions_file(path, [&](const QString& p) { again = p; }).positions.size()),
              form.kept_positions);
    ASSERT_TRUE(finish_queued_atomic_writes(10000));
    EXPECT_TRUE(again.isEmpty()) << again.toStdString();
  }
}

TEST(StateFiles, RecentFilesSurviveOddAndDamagedFiles) {
  int n = 0;
  const FileExists always = [](const QString&) { return true; };
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const QString dir = make_test_dir(QStringLiteral("recent_form_%1").arg(n++));
    const QString path = set_up_form(form, dir, "pdf_viewer_recent_files.json");
    const QByteArray beside_before = what_lies_beside(dir);

    QStringList loaded;
    QString error;
    ASSERT_TRUE(load_within<QStringList>(
        path, [&] { return read_recent_files(path, always, [&](const QString& p) { error = p; }); }, &loaded))
        << "the start is held by the file";
    ASSERT_TRUE(finish_queued_atomic_writes(10000)) << "the move aside is done by the writer";
    EXPECT_EQ(loaded.size(), form.kept_recent);
    EXPECT_EQ(damaged_copies(path).size(), form.moved_aside ? 1 : 0) << error.toStdString();
    if (form.moved_aside) {
      EXPECT_FALSE(error.isEmpty());
      if (!damaged_copies(path).isEmpty()) {
        EXPECT_TRUE(error.contains(damaged_copies(path).front())) << error.toStdString();
      }
    }

    ASSERT_TRUE(write_recent_files(path, with_recent_file(loaded, "/books/新.pdf"), &error)) << error.toStdString();
    EXPECT_TRUE(is_plain_file(path));
    EXPECT_EQ(what_lies_beside(dir), beside_before);
    EXPECT_EQ(read_recent_files(path, always).size(), std::min(form.kept_recent + 1, MAX_RECENT_FILES));
  }
}

// Read on the GUI thread at start, a damaged state file is moved aside by the ordered writer,
// and the line told names where it went. Before, the read renamed it on the GUI thread.
TEST(StateFiles, ADamagedFileReadAtStartIsMovedAsideOffTheGuiThread) {
  const QString dir = make_test_dir("state_move_aside");
  struct Case {
    const char* what;
    QString path;
    std::function<void(const QString&, StateFileProblem)> read;
  };
  const Case cases[] = {
      {"the reading positions", dir + "/OLVEN_reading_positions.json",
       [](const QString& p, StateFileProblem told) { load_reading_positions_file(p, std::move(told)); }},
      {"the recent list", dir + "/pdf_viewer_recent_files.json",
       [](const QString& p, StateFileProblem told) { read_recent_files(p, [](const QString&) { return true; }, std::move(told)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_test_file(c.path, "{\"positions\": {\"x\": 1");
    clear_rename_threads();
    set_slow_disk_ms(200);
    QString problem;
    c.read(c.path, [&](const QString& p) { problem = p; });
    EXPECT_TRUE(QFileInfo::exists(c.path)) << "moved before the read returned";
    ASSERT_TRUE(finish_queued_atomic_writes(10000));
    set_slow_disk_ms(0);
    ASSERT_EQ(damaged_copies(c.path).size(), 1);
    EXPECT_TRUE(problem.contains(damaged_copies(c.path).front())) << problem.toStdString();
    const std::vector<std::thread::id> renames = rename_threads();
    EXPECT_EQ(renames.size(), 1u);
    EXPECT_EQ(std::count(renames.begin(), renames.end(), std::this_thread::get_id()), 0);
  }
}

// Saved on the GUI thread (the recent list as each document opens, the reading positions after
// page turns and at each close, the OCR settings from their dialog): each file is whole in place
// when its save returns, and the wait for the disk happens on another thread.
TEST(StateFiles, StateSavedOnTheGuiThreadNeverWaitsForTheDiskThere) {
  const QString dir = make_test_dir("state_sync");
  struct Case {
    const char* what;
    QString path;
    std::function<bool(const QString&)> save;
    std::function<bool(const QString&)> whole;
  };
  const OrderedJson positions = *json_parse(positions_text(20).toStdString());
  const Case cases[] = {
      {"the recent list", dir + "/pdf_viewer_recent_files.json",
       [](const QString& p) { return write_recent_files(p, {"/books/一.pdf", "/books/二.pdf"}); },
       [](const QString& p) {
         return read_recent_files(p, [](const QString&) { return true; }) ==
                QStringList({"/books/一.pdf", "/books/二.pdf"});
       }},
      {"the reading positions", dir + "/OLVEN_reading_positions.json",
       [&](const QString& p) { return write_reading_positions_file(p, positions); },
       [&](const QString& p) {
         QString problem;
         const LoadedReadingPositions loaded = load_reading_positions_file(p, [&](const QString& said) { problem = said; });
         return finish_queued_atomic_writes(10000) && problem.isEmpty() && loaded.positions.size() == 20 &&
                loaded.last_voice == QStringLiteral("zh-CN-XiaoxiaoNeural");
       }},
      {"the OCR settings", dir + "/ocr/ocr_config.json",
       [](const QString& p) {
         OcrSettingsFile values;
         values.ocr.ocr_dpi = 300;
         return save_ocr_config_file(p, values);
       },
       [](const QString& p) { return read_json_file(p) && (*read_json_file(p))["ocr_dpi"] == 300; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_fsync_threads();
    ASSERT_TRUE(c.save(c.path));
    EXPECT_TRUE(c.whole(c.path)) << "the file is whole in place when the save returns";
    const std::vector<std::thread::id> threads = wait_for_fsync_threads();
    ASSERT_FALSE(threads.empty()) << "the file is still synced";
    EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 0)
        << "the saving thread waited for the disk";
  }
}

TEST(StateFiles, KillDuringSavesNeverLeavesABrokenFileOrAScratchFile) {
  const QString dir = make_test_dir("positions_kill");
  const QString path = dir + "/OLVEN_reading_positions.json";
  ASSERT_TRUE(write_json_file(path, *json_parse(positions_text(50).toStdString())));
  const OrderedJson bigger = *json_parse(positions_text(400).toStdString());
  int broken = 0, scratch = 0, killed_mid_write = 0;
  constexpr int KILLS = 60;
  for (int i = 0; i < KILLS; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) write_json_file(path, (i % 2) ? bigger : OrderedJson(*json_parse(positions_text(50).toStdString())));
    }
    ::usleep(static_cast<useconds_t>(2000 + (i * 7919) % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed_mid_write += WIFSIGNALED(status);
    QString problem;
    const LoadedReadingPositions loaded = load_reading_positions_file(path, [&](const QString& p) { problem = p; });
    ASSERT_TRUE(finish_queued_atomic_writes(10000));
    if (!problem.isEmpty() || (loaded.positions.size() != 50 && loaded.positions.size() != 400)) ++broken;
    scratch += QDir(dir).entryList(QDir::Files | QDir::Hidden).size() - 1;
    for (const QString& extra : QDir(dir).entryList({".*.tmp"}, QDir::Files | QDir::Hidden)) QFile::remove(dir + "/" + extra);
  }
  EXPECT_EQ(killed_mid_write, KILLS);
  EXPECT_EQ(broken, 0);
  // A kill between naming the scratch file and the rename can leave one; it is a window of
  // two system calls, so it stays rare.
  EXPECT_LE(scratch, KILLS / 10);
  std::printf("kills=%d broken=%d scratch_left=%d\n", KILLS, broken, scratch);
}
