// The lock file, the hand-over file and the window raising of a second start.
#include "shell/single_instance.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/console.h"
#include "core/document_types.h"
#include "core/job_runner.h"
#include "core/json_file.h"
#include "core/temp_dir.h"
#include "platform/process_alive.h"
#include "platform/x11_window_raise.h"
#include "shell/private_file.h"

// Lets a new start find a running instance through a lock file holding its process id, and pass
// documents to it through a JSON hand-over file. is_another_instance_running either finds a live
// holder or claims the lock; send_pdf_to_existing_instance adds a path to the hand-over file, and
// check_for_new_pdfs consumes that file on the other side, with HandoverPoll to run such a check
// on a job. The guarded refresh and the final removal of the lock share a mutex and a set of
// removed paths, which fixes their order.
QString instance_lock_path() { return olven_temp_path(QString::fromLatin1(INSTANCE_LOCK_FILE_NAME)); }

QString instance_handover_path() { return olven_temp_path(QString::fromLatin1(INSTANCE_HANDOVER_FILE_NAME)); }

double now_epoch_seconds() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

bool is_openable_document(const QString& path) {
  // What exists but is no regular file or folder (a FIFO, a device) goes to the opening too,
  // which says why it cannot be opened.
  const QFileInfo info(path);
  return info.exists() && !info.isDir() && is_supported_document(path);
}

// QFileInfo follows links, so a link whose target is gone counts as missing. A folder with a
// supported extension is neither missing nor openable.
bool is_missing_document(const QString& path) {
  return !path.isEmpty() && is_supported_document(path) && !QFileInfo::exists(path);
}

QString missing_documents_text(const QStringList& paths) {
  QStringList lines;
  for (const QString& p : paths) lines << QStringLiteral("文件不存在：%1").arg(p);
  return lines.join(QLatin1Char('\n'));
}

// An argument that is neither openable nor missing is dropped without a word. Documents named
// twice are listed twice; only the missing ones are made unique.
QStringList collect_command_line_documents(const QStringList& args, QStringList* missing) {
  QStringList docs;
  for (const QString& arg : args) {
    if (arg.isEmpty()) continue;
    if (is_openable_document(arg)) {
      // A relative argument has meaning only against this process's working directory, which
      // another instance need not share.
      docs << QFileInfo(arg).absoluteFilePath();
    } else if (missing && is_missing_document(arg)) {
      const QString path = QFileInfo(arg).absoluteFilePath();
      if (!missing->contains(path)) *missing << path;
    }
  }
  return docs;
}

namespace {

bool _unlink(const QString& path) { return ::unlink(QFile::encodeName(path).constData()) == 0; }

// lstat looks at the link itself, so a dangling link still counts as existing.
bool _exists_no_follow(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Stricter than toLongLong, which would also take a sign; an empty text is refused too.
bool _all_digits(const QString& s) {
  if (s.isEmpty()) return false;
  for (const QChar c : s)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

}  // namespace

// Only a readable lock with a plain number that the query confirms as running gives true. In the
// other cases the old lock is removed and own_pid written in its place. A failed write or an
// exception still gives false, so the start goes ahead.
bool is_another_instance_running(const QString& lock_path, long long own_pid, const InstanceQuery& is_running_olven) {
  try {
    QByteArray bytes;
    const PrivateReadStatus st = read_private_file(lock_path, INSTANCE_LOCK_MAX_BYTES, &bytes);
    if (st == PrivateReadStatus::Ok) {
      const QString text = QString::fromUtf8(bytes).trimmed();
      // Eighteen digits reach at most 999999999999999999, below the long long limit of about
      // 9.22e18, so the conversion cannot overflow.
      if (_all_digits(text) && text.size() <= 18) {
        const long long pid = text.toLongLong();
        // A lock may still hold an id that the system has since given to this very process; that
        // is no other instance.
        if (pid != own_pid && is_running_olven && is_running_olven(pid)) return true;
      }
    }
    // Anything else is stale: a link, another user's file, junk, or an id that is not us.
    if (st != PrivateReadStatus::Missing) _unlink(lock_path);
    QString error;
    if (!write_private_file(lock_path, QByteArray::number(own_pid), &error)) {
      // No live instance holds it: handing the documents over would give them to no one.
      console_print(QStringLiteral("⚠️ 无法创建单实例锁文件 %1（%2），本次作为唯一实例运行").arg(lock_path, error));
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool is_another_instance_running() {
  return is_another_instance_running(instance_lock_path(), static_cast<long long>(::getpid()),
                                     [](long long pid) { return process_is_same_program(pid); });
}

namespace {

// The listed paths of a hand-over file; an unreadable or invalid file gives none.
QStringList _read_handover_list(const QString& path) {
  QStringList list;
  QByteArray bytes;
  if (read_private_file(path, HANDOVER_MAX_BYTES, &bytes) != PrivateReadStatus::Ok) return list;
  const auto doc = json_parse(bytes.toStdString());
  if (!doc || !doc->is_object()) return list;
  const auto it = doc->find("pdf_files");
  if (it == doc->end() || !it->is_array()) return list;
  for (const auto& v : *it)
    if (v.is_string()) list << from_std(v.get<std::string>());
  return list;
}

}  // namespace

// Adds to a waiting list: with /a in the file, sending /b writes /a and /b in that order. An
// unreadable or invalid file reads as an empty list, so the new file then holds just this path.
bool send_pdf_to_existing_instance(const QString& pdf_path, const QString& handover_path, double now_epoch_sec) {
  try {
    QStringList list = _read_handover_list(handover_path);
    if (!list.contains(pdf_path)) {
      list << pdf_path;
      OrderedJson obj = OrderedJson::object();
      obj["timestamp"] = now_epoch_sec;
      OrderedJson files = OrderedJson::array();
      for (const QString& p : list) files.push_back(to_std(p));
      obj["pdf_files"] = files;
      QString error;
      if (!write_private_file(handover_path, QByteArray::fromStdString(json_dump(obj) + "\n"), &error)) {
        console_print(QStringLiteral("❌ 发送文档路径失败: %1").arg(error));
        return false;
      }
    }
    console_print(QStringLiteral("📤 文档路径已发送给现有实例: %1").arg(pdf_path));
    return true;
  } catch (const std::exception& e) {
    console_print(QStringLiteral("❌ 发送文档路径失败: %1").arg(QString::fromUtf8(e.what())));
    return false;
  }
}

bool send_pdf_to_existing_instance(const QString& pdf_path) {
  return send_pdf_to_existing_instance(pdf_path, instance_handover_path(), now_epoch_seconds());
}

// Paths are picked first, then the file is removed, and only then are they returned. Returning
// them while the file still stood under its name would let the next poll open them again.
QStringList check_for_new_pdfs(const QString& handover_path, double now_epoch_sec, const DocumentUsable& usable,
                               QStringList* missing) {
  QStringList to_open;
  QStringList absent;
  try {
    QByteArray bytes;
    QString error;
    const PrivateReadStatus st = read_private_file(handover_path, HANDOVER_MAX_BYTES, &bytes, &error);
    // A file we do not own (or a link) is not a hand-over from this user.
    if (st == PrivateReadStatus::Missing || st == PrivateReadStatus::NotOurs) return to_open;
    if (st != PrivateReadStatus::Ok) {
      console_print(QStringLiteral("检查新PDF文件时出错: %1").arg(error));
      return to_open;
    }
    const auto doc = json_parse(bytes.toStdString(), &error);
    if (!doc || !doc->is_object()) {
      if (error.isEmpty()) error = QStringLiteral("通信文件不是 JSON 对象");
      console_print(QStringLiteral("检查新PDF文件时出错: %1").arg(error));
      return to_open;
    }
    const double timestamp = json_number(*doc, "timestamp", 0.0);
    // The limit itself is too old: at 30.0 seconds the file is dropped unread, at 29.9 it is used.
    // The fallback timestamp of 0 makes a file without one far too old.
    if (now_epoch_sec - timestamp >= HANDOVER_MAX_AGE_SEC) {
      _unlink(handover_path);
      return to_open;
    }
    QStringList kept;
    const auto it = doc->find("pdf_files");
    if (it != doc->end() && it->is_array()) {
      for (const auto& v : *it) {
        if (!v.is_string()) continue;
        const QString p = from_std(v.get<std::string>());
        // An empty usable accepts each path. A refused path is noted as absent only if nothing
        // exists there, so a folder or an unsupported type is passed over silently.
        if (!kept.contains(p) && (!usable || usable(p))) {
          kept << p;
        } else if (!absent.contains(p) && is_missing_document(p)) {
          absent << p;
        }
      }
    }
    if (kept.isEmpty()) {
      _unlink(handover_path);
      if (missing) *missing << absent;
      return to_open;
    }
    // A failed unlink is no problem when nothing is left at the path. If the file is still there,
    // renaming it hides it from the next poll just as well, and the fresh id keeps the new name
    // from meeting an earlier leftover.
    if (!_unlink(handover_path) && _exists_no_follow(handover_path)) {
      const QString moved = handover_path + QStringLiteral(".consumed.") +
                            QUuid::createUuid().toString(QUuid::Id128).toLower();
      if (::rename(QFile::encodeName(handover_path).constData(), QFile::encodeName(moved).constData()) == 0) {
        // The result does not matter, since polls read only handover_path.
        _unlink(moved);
      } else {
        // errno here belongs to the rename, the last attempt, and not to the unlink before it.
        const QString e_rm = QString::fromLocal8Bit(std::strerror(errno));
        console_print(QStringLiteral("⚠️ 无法移除通信文件 '%1'（%2），跳过本次调度以免重复打开；请稍后重试或手动删除该文件。")
                          .arg(handover_path, e_rm));
        // The file stays in place, so neither documents nor missing paths are given out; each
        // later poll would give them again.
        return to_open;
      }
    }
    for (const QString& p : kept) console_print(QStringLiteral("📥 收到新的文档: %1").arg(p));
    // Filled only after the removal, so an exception before this point returns an empty list.
    to_open = kept;
    if (missing) *missing << absent;
  } catch (const std::exception& e) {
    console_print(QStringLiteral("检查新PDF文件时出错: %1").arg(QString::fromUtf8(e.what())));
  }
  return to_open;
}

QStringList check_for_new_pdfs(QStringList* missing) {
  return check_for_new_pdfs(instance_handover_path(), now_epoch_seconds(), &is_openable_document, missing);
}

namespace {

// The lock's refresh and its removal at the end run on jobs, possibly at once: one at a time,
// and none after the removal, so a refresh that began before the close never writes the file
// back once it is gone.
std::mutex g_lock_file_mutex;
QSet<QString> g_lock_files_removed;  // under the mutex
std::function<void()> g_lock_refresh_hook;

}  // namespace

// Takes no mutex and does not look at the set of removed paths; where a removal may run at the
// same time, refresh_lock_file_unless_removed is the one to call.
void update_lock_file(const QString& lock_path, long long pid) {
  try {
    // Without this look the write would create a lock that has already been deleted.
    if (!_exists_no_follow(lock_path)) return;
    if (g_lock_refresh_hook) g_lock_refresh_hook();
    write_private_file(lock_path, QByteArray::number(pid));
  } catch (...) {
  }
}

void refresh_lock_file_unless_removed(const QString& lock_path, long long pid) {
  // Held through the write as well as the check, so a removal cannot slip in between them and have
  // its file written back.
  std::lock_guard<std::mutex> guard(g_lock_file_mutex);
  if (g_lock_files_removed.contains(lock_path)) return;
  update_lock_file(lock_path, pid);
}

void remove_lock_file_for_good(const QString& lock_path) {
  std::lock_guard<std::mutex> guard(g_lock_file_mutex);
  // Nothing takes a path out of the set again, so for the rest of this process the guarded refresh
  // leaves it alone. The match is on the exact path text.
  g_lock_files_removed.insert(lock_path);
  _unlink(lock_path);
}

void set_lock_refresh_hook(std::function<void()> hook) { g_lock_refresh_hook = std::move(hook); }

void update_lock_file() { update_lock_file(instance_lock_path(), static_cast<long long>(::getpid())); }

// The job holds its own copies of the path and id, as it can outlive this call. It has no receiver
// and no handlers, so a failed refresh is not reported.
JobId update_lock_file_in_background(const QString& lock_path, long long pid) {
  JobRunner& runner = JobRunner::instance();
  const JobId id = runner.start<int>(JobKind::Other, nullptr, [lock_path, pid](JobContext&) {
    refresh_lock_file_unless_removed(lock_path, pid);
    return 0;
  }, JobHandlers<int>{});
  // A rewrite of a few bytes: the end of the program does not wait for a stuck disk.
  runner.abandon_at_exit(id);
  return id;
}

void update_lock_file_in_background() {
  update_lock_file_in_background(instance_lock_path(), static_cast<long long>(::getpid()));
}

HandoverPoll::HandoverPoll(QObject* receiver, Check check, Done done)
    : _receiver(receiver), _check(std::move(check)), _done(std::move(done)) {}

bool HandoverPoll::poll() {
  JobRunner& runner = JobRunner::instance();
  // Both tests count: an id left from a job that has ended does not block a new poll.
  if (_running != 0 && runner.is_running(_running)) return false;
  JobHandlers<HandoverPollResult> handlers;
  // The handlers keep a bare `this`, so this object must live as long as its receiver can still be
  // given results.
  handlers.done = [this](JobId id, HandoverPollResult r) {
    // A late result of an older job must not clear the id of a newer one. Clearing comes before
    // _done, so _done may itself start the next poll.
    if (id == _running) _running = 0;
    _done(r);
  };
  // A failure does not reach _done; it only frees the way for the next poll.
  handlers.failed = [this](JobId id, const JobFailure&) {
    if (id == _running) _running = 0;
  };
  // The job runs on a copy of the check and so never touches this object from its own thread.
  Check check = _check;
  _running = runner.start<HandoverPollResult>(JobKind::Other, _receiver, [check](JobContext&) { return check(); },
                                              std::move(handlers));
  return true;
}

void cleanup_on_exit(const QString& lock_path) { _unlink(lock_path); }

void cleanup_on_exit() { cleanup_on_exit(instance_lock_path()); }

JobId cleanup_on_exit_in_background(const QString& path) {
  JobRunner& runner = JobRunner::instance();
  if (runner.is_shut_down()) {
    // The GUI thread takes no lock a job may hold: a refresh still running is passed by.
    std::unique_lock<std::mutex> guard(g_lock_file_mutex, std::try_to_lock);
    // The set may be changed only under the mutex, so without it the path is not recorded, but the
    // unlink below still happens.
    if (guard.owns_lock()) g_lock_files_removed.insert(path);
    _unlink(path);
    // Job ids in use are not 0, so 0 tells the caller that no job was started.
    return 0;
  }
  // An unlink waits on the disk's journal, long on a busy disk; the end of the program waits
  // for the job within its bound.
  return runner.start<int>(JobKind::Other, nullptr, [path](JobContext&) {
    // Waits for a refresh under way, which is fine on a job's thread but would hold up the GUI
    // thread.
    remove_lock_file_for_good(path);
    return 0;
  }, JobHandlers<int>{});
}

void cleanup_on_exit_in_background() { cleanup_on_exit_in_background(instance_lock_path()); }

void activate_existing_window() {
  try {
    QString error;
    switch (x11_raise_window_with_title(QStringLiteral("OLVEN"), &error)) {
      case X11RaiseResult::Raised:
        console_print(QStringLiteral("🪟 已激活现有程序窗口"));
        break;
      case X11RaiseResult::Failed:
        console_print(QStringLiteral("⚠️ 无法激活窗口: %1").arg(error));
        break;
      // With no interface or no matching window there is nothing to raise, so these pass silently
      // and only a failed attempt is printed.
      case X11RaiseResult::NoInterface:
      case X11RaiseResult::NotFound:
        break;
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("⚠️ 激活窗口时出错: %1").arg(QString::fromUtf8(e.what())));
  }
}
