// The ordered writer of state files: in order, the newest state of a file wins, a failure is
// told on the GUI thread, a read sees what is queued, and the end waits for what is left.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/json_file.h"
#include "core/queued_write.h"
#include "support/test_support.h"

namespace {

QByteArray read_all(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// Notes each file the writer takes up, on which thread, and holds the first one for a while.
struct SlowWriter {
  std::mutex mutex;
  std::vector<QString> written;
  std::vector<std::thread::id> threads;
  std::atomic<int> hold_ms{0};
  SlowWriter() {
    set_queued_write_hook([this](const QString& path) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        written.push_back(QFileInfo(path).fileName());
        threads.push_back(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms.exchange(0)));
    });
  }
  ~SlowWriter() { set_queued_write_hook({}); }
};

}  // namespace

TEST(QueuedWrites, InOrderOffTheGuiThreadTheNewestOfAFileWinsAndAReadSeesIt) {
  const QString dir = make_test_dir("queued_order");
  SlowWriter slow;
  slow.hold_ms = 300;
  const QString a = dir + "/a.json", b = dir + "/b.json";
  queue_atomic_write(a, "a1");  // taken up at once and held
  QThread::msleep(50);
  queue_atomic_write(b, "b1");
  queue_atomic_write(a, "a2");
  queue_atomic_write(a, "a3");  // replaces a2, which has not begun
  EXPECT_EQ(queued_atomic_write_of(a), QByteArray("a3"));
  EXPECT_EQ(queued_atomic_write_of(b), QByteArray("b1"));
  EXPECT_FALSE(queued_atomic_write_of(dir + "/c.json"));
  // The same file named another way is the same file.
  EXPECT_EQ(queued_atomic_write_of(dir + "/./b.json"), QByteArray("b1"));
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  EXPECT_FALSE(queued_atomic_writes_pending());
  EXPECT_EQ(read_all(a), "a3");
  EXPECT_EQ(read_all(b), "b1");
  std::lock_guard<std::mutex> lock(slow.mutex);
  EXPECT_EQ(slow.written, (std::vector<QString>{"a.json", "b.json", "a.json"}));
  for (const std::thread::id& t : slow.threads) EXPECT_NE(t, std::this_thread::get_id());
}

// A damaged state file read at start is moved aside by the writer, not the GUI thread, and
// before any write of it queued after: the write never replaces the damaged text, the newer
// write of the same file does not jump ahead of the move, and the line told names where it
// went. Before, the read renamed it on the GUI thread.
TEST(QueuedWrites, ADamagedFileIsMovedAsideOffTheGuiThreadBeforeTheWritesQueuedAfter) {
  const QString dir = make_test_dir("queued_move_aside");
  const QString path = write_test_file(dir + "/state.json", "{damaged");
  SlowWriter slow;
  slow.hold_ms = 300;
  std::optional<QString> moved;
  std::thread::id told_on;
  queue_move_damaged_file_aside(path, [&](const QString& to) {
    moved = to;
    told_on = std::this_thread::get_id();
  });
  EXPECT_TRUE(QFileInfo::exists(path)) << "moved on the queuing thread";
  queue_atomic_write(path, "new 1");
  queue_atomic_write(path, "new 2");  // replaces new 1, never the move before it
  EXPECT_EQ(queued_atomic_write_of(path), QByteArray("new 2"));
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  ASSERT_TRUE(pump_until([&] { return moved.has_value(); }, 10000));
  EXPECT_EQ(told_on, std::this_thread::get_id());
  ASSERT_FALSE(moved->isEmpty());
  EXPECT_TRUE(QFileInfo(*moved).fileName().startsWith("state.json.damaged-"));
  EXPECT_EQ(read_all(*moved), "{damaged");
  EXPECT_EQ(read_all(path), "new 2");
  std::lock_guard<std::mutex> lock(slow.mutex);
  EXPECT_EQ(slow.written, (std::vector<QString>{"state.json", "state.json"}));
  for (const std::thread::id& t : slow.threads) EXPECT_NE(t, std::this_thread::get_id());
}

TEST(QueuedWrites, AFailureIsToldOnTheGuiThreadWithItsCauseAndASuccessToo) {
  const QString dir = make_test_dir("queued_failure");
  struct Case {
    const char* what;
    QString path;
    bool make_folder;
    bool ok;
    QString cause;
  };
  const Case cases[] = {
      {"a missing folder", dir + "/gone/x.json", false, false, QStringLiteral("文件夹不存在")},
      {"a folder made first", dir + "/made/x.json", true, true, QString()},
      {"a plain file", dir + "/x.json", false, true, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<bool> result;
    QString error;
    bool on_gui = false;
    QueuedWriteOptions how;
    how.make_folder = c.make_folder;
    how.done = [&](bool ok, const QString& e) {
      result = ok;
      error = e;
      on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
    };
    queue_atomic_write(c.path, "{}", how);
    ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.ok);
    EXPECT_TRUE(on_gui);
    EXPECT_TRUE(error.startsWith(c.cause)) << error.toStdString();
    EXPECT_EQ(QFile::exists(c.path), c.ok);
  }
}

TEST(QueuedWrites, TheEndWaitsWithinItsBoundAndNamesWhatIsLeft) {
  const QString dir = make_test_dir("queued_end");
  SlowWriter slow;
  slow.hold_ms = 600;
  queue_atomic_write(dir + "/late.json", "x");
  EXPECT_FALSE(finish_queued_atomic_writes(100)) << "a write still held";
  EXPECT_TRUE(queued_atomic_writes_pending());
  EXPECT_TRUE(finish_queued_atomic_writes(10000));
  EXPECT_EQ(read_all(dir + "/late.json"), "x");
}
