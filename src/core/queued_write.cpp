// The ordered writer of state files: one queue, drained by one job at a time.
#include "core/queued_write.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/console.h"
#include "core/gui_handoff.h"
#include "core/json_file.h"
#include "core/job_runner.h"

namespace {

struct Write {
  QString path;
  QString key;  // the absolute, cleaned path
  QByteArray data;
  QueuedWriteOptions options;
  QPointer<QObject> receiver;  // made on the GUI thread, looked at only there
  bool has_receiver = false;
  // Not a write: the damaged file at `path` is moved aside, and `moved` hears where to.
  bool move_aside = false;
  std::function<void(const QString& moved_to)> moved;
};

struct Queue {
  std::mutex mutex;
  std::condition_variable settled;  // a write was put in place (or failed)
  // At most one write per path after its last move aside, in the order first queued.
  std::deque<Write> waiting;
  std::optional<Write> writing;     // being written now
  bool draining = false;            // a job drains the queue
  std::function<void(const QString&)> hook;
};

Queue& queue() {
  // Never destroyed: a drain may still run while the process ends.
  static Queue* q = new Queue();
  return *q;
}

QString key_of(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

bool write_one(const Write& w, QString* error) {
  const QueuedWriteOptions& o = w.options;
  if (o.make_folder) {
    const QString folder = QFileInfo(w.path).absolutePath();
    if (!QDir().mkpath(folder)) {
      *error = QStringLiteral("无法创建文件夹 %1").arg(folder);
      return false;
    }
  }
  if (o.mode < 0) return atomic_write_file(w.path, w.data, error, o.sync);
  return atomic_write_with_mode(
      w.path, static_cast<unsigned>(o.mode), [&w](QIODevice& out) { return out.write(w.data) == w.data.size(); },
      error, o.sync);
}

// Lives on the GUI thread. The calls to the writes' owners are posted to it, so the end of the
// program can still deliver those queued.
HandoffReceiver* owner_calls(QCoreApplication* app) {
  static HandoffReceiver* const receiver = [app] {
    auto* r = new HandoffReceiver();
    r->moveToThread(app->thread());
    return r;
  }();
  return receiver;
}

// Runs `fn` on the GUI thread (at once when this is it, or there is no application).
void on_gui_thread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    fn();
    return;
  }
  post_handoff(owner_calls(app), std::move(fn));
}

void tell_moved(const Write& w, const QString& moved_to) {
  if (!w.moved) return;
  on_gui_thread([moved = w.moved, receiver = w.receiver, bound = w.has_receiver, moved_to] {
    if (!bound || receiver) moved(moved_to);
  });
}

void tell_end(const Write& w, bool ok, const QString& error) {
  if (!w.options.done) return;
  on_gui_thread([done = w.options.done, receiver = w.receiver, bound = w.has_receiver, ok, error] {
    if (!bound || receiver) done(ok, error);
  });
}

// Writes until the queue is empty; on the job's thread (or, without one, the caller's).
void drain() {
  Queue& q = queue();
  for (;;) {
    std::function<void(const QString&)> hook;
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      q.writing.reset();
      q.settled.notify_all();
      if (q.waiting.empty()) {
        q.draining = false;
        return;
      }
      q.writing = std::move(q.waiting.front());
      q.waiting.pop_front();
      hook = q.hook;
    }
    const Write& w = *q.writing;  // only this thread changes `writing` while draining
    if (hook) hook(w.path);
    if (w.move_aside) {
      tell_moved(w, move_damaged_file_aside(w.path));
      continue;
    }
    QString error;
    const bool ok = write_one(w, &error);
    tell_end(w, ok, error);
  }
}

void start_drain() {
  QCoreApplication* app = QCoreApplication::instance();
  JobRunner* runner = app ? &JobRunner::instance() : nullptr;
  if (!runner || runner->is_shut_down()) {
    drain();
    return;
  }
  JobHandlers<int> handlers;
  // No thread for it: the files are written here rather than not at all.
  handlers.failed = [](JobId, const JobFailure& f) {
    if (f.kind == JobFailureKind::CouldNotStart) drain();
  };
  // The receiver lives as long as the program, so a refused start still reaches it.
  runner->start<int>(JobKind::Other, app, [](JobContext&) {
    drain();
    return 0;
  }, std::move(handlers));
}

}  // namespace

void queue_atomic_write(const QString& path, QByteArray data, QueuedWriteOptions options) {
  Queue& q = queue();
  const QString key = key_of(path);
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    QPointer<QObject> receiver(options.receiver);
    const bool has_receiver = options.receiver != nullptr;
    Write w{path, key, std::move(data), std::move(options), receiver, has_receiver};
    // The newest state wins over a write not begun, never over a move aside before it.
    auto last = std::find_if(q.waiting.rbegin(), q.waiting.rend(), [&key](const Write& old) { return old.key == key; });
    if (last != q.waiting.rend() && !last->move_aside) {
      *last = std::move(w);
    } else {
      q.waiting.push_back(std::move(w));
    }
    if (!q.draining) {
      q.draining = true;
      start = true;
    }
  }
  if (start) start_drain();
}

void queue_move_damaged_file_aside(const QString& path, std::function<void(const QString& moved_to)> moved,
                                   QObject* receiver) {
  Queue& q = queue();
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    Write w;
    w.path = path;
    w.key = key_of(path);
    w.receiver = receiver;
    w.has_receiver = receiver != nullptr;
    w.move_aside = true;
    w.moved = std::move(moved);
    q.waiting.push_back(std::move(w));
    if (!q.draining) {
      q.draining = true;
      start = true;
    }
  }
  if (start) start_drain();
}

std::optional<QByteArray> queued_atomic_write_of(const QString& path) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.waiting.empty() && !q.writing) return std::nullopt;
  const QString key = key_of(path);
  // The newest entry of the file; after a move aside, nothing is to come in its place.
  for (auto w = q.waiting.rbegin(); w != q.waiting.rend(); ++w)
    if (w->key == key) return w->move_aside ? std::nullopt : std::optional<QByteArray>(w->data);
  if (q.writing && q.writing->key == key && !q.writing->move_aside) return q.writing->data;
  return std::nullopt;
}

bool queued_atomic_writes_pending() {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.draining || !q.waiting.empty() || q.writing;
}

bool finish_queued_atomic_writes(int bound_ms) {
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  const bool done = q.settled.wait_for(lock, std::chrono::milliseconds(std::max(0, bound_ms)),
                                       [&q] { return q.waiting.empty() && !q.writing; });
  // The failures told so far still reach the console, though the event loop has ended.
  QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread()) {
    lock.unlock();
    QCoreApplication::sendPostedEvents(owner_calls(app));
    lock.lock();
  }
  if (done) return true;
  QStringList names;
  if (q.writing) names << q.writing->path;
  for (const Write& w : q.waiting) names << w.path;
  lock.unlock();
  console_print(QStringLiteral("⚠️ %1 个文件未能及时写完: %2").arg(names.size()).arg(names.join(QStringLiteral(", "))));
  return false;
}

void set_queued_write_hook(std::function<void(const QString& path)> hook) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.hook = std::move(hook);
}
