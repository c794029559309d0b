// One running instance: the lock file, the hand-over file and the poll that reads it.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QObject;

constexpr const char* INSTANCE_LOCK_FILE_NAME = "OLVEN_instance.lock";
constexpr const char* INSTANCE_HANDOVER_FILE_NAME = "OLVEN_communication.json";
constexpr int LOCK_REFRESH_INTERVAL_MS = 240000;
constexpr int HANDOVER_POLL_INTERVAL_MS = 2000;
constexpr int HANDOVER_EXTRA_POLL_MS = 3000;
constexpr double HANDOVER_MAX_AGE_SEC = 30.0;
constexpr int COMMAND_LINE_OPEN_DELAY_MS = 200;
constexpr int DOCUMENT_OPEN_STAGGER_MS = 300;
// Bounds of what we read back from the shared files.
constexpr qint64 INSTANCE_LOCK_MAX_BYTES = 64;
constexpr qint64 HANDOVER_MAX_BYTES = 4 * 1024 * 1024;

// Both files live in the private temporary folder.
QString instance_lock_path();
QString instance_handover_path();

// The arguments (program name excluded) that name an existing regular file of a supported
// type, made absolute, in argument order. `missing` gets those of a supported type that name
// nothing at all (made absolute, each once, in order): the reader is told about them.
QStringList collect_command_line_documents(const QStringList& args, QStringList* missing = nullptr);

// True when the given id is a running instance of this program.
using InstanceQuery = std::function<bool(long long pid)>;

// Claims the lock or finds it held. True: another live instance holds it; false: this start
// is the only instance (`own_pid` written to the lock, or a console line saying it could not be).
bool is_another_instance_running(const QString& lock_path, long long own_pid, const InstanceQuery& is_running_olven);
bool is_another_instance_running();

// Adds one absolute path to the hand-over file (written whole, with timestamp = now).
bool send_pdf_to_existing_instance(const QString& pdf_path, const QString& handover_path, double now_epoch_sec);
bool send_pdf_to_existing_instance(const QString& pdf_path);

// Reads and consumes the hand-over file; returns the documents to open, in order, and
// prints the poll's console lines. `usable` tells whether a listed path may be opened;
// `missing` gets the listed paths of a supported type that name nothing, once the file is
// consumed (a second start hands them over so that the running window tells about them).
using DocumentUsable = std::function<bool(const QString& path)>;
QStringList check_for_new_pdfs(const QString& handover_path, double now_epoch_sec, const DocumentUsable& usable,
                               QStringList* missing = nullptr);
QStringList check_for_new_pdfs(QStringList* missing = nullptr);

// What one hand-over poll found.
struct HandoverPollResult {
  QStringList to_open;
  QStringList missing;
};

// The hand-over poll on the job runner: its file-system calls (a read, an unlink that waits
// for a busy disk) never hold the GUI thread, which only gets the result. One poll at a time.
class HandoverPoll {
 public:
  using Check = std::function<HandoverPollResult()>;
  using Done = std::function<void(const HandoverPollResult&)>;
  // `done` runs on the GUI thread while `receiver` lives.
  HandoverPoll(QObject* receiver, Check check, Done done);
  // Starts a poll; false (nothing started) while the last one still runs.
  bool poll();

 private:
  QObject* _receiver;
  Check _check;
  Done _done;
  unsigned long long _running = 0;  // the poll's job id, 0 when none
};

// The lock refresh on the job runner, for the GUI thread's timer.
void update_lock_file_in_background();
unsigned long long update_lock_file_in_background(const QString& lock_path, long long pid);

// An existing regular file with a supported extension.
bool is_openable_document(const QString& path);
// A path with a supported extension where nothing exists.
bool is_missing_document(const QString& path);
// The text that tells about missing documents: one "文件不存在：<path>" line each.
QString missing_documents_text(const QStringList& paths);

// Rewrites the lock with `pid` when it still exists; failures are ignored.
void update_lock_file(const QString& lock_path, long long pid);
void update_lock_file();

// Deletes the lock file, ignoring a failure.
void cleanup_on_exit(const QString& lock_path);
void cleanup_on_exit();
// The same from the GUI thread: the file is removed on a job, after any refresh under way,
// and no later refresh writes it again.
void cleanup_on_exit_in_background();
unsigned long long cleanup_on_exit_in_background(const QString& lock_path);
// The refresh and the removal themselves, one at a time, on any thread.
void refresh_lock_file_unless_removed(const QString& lock_path, long long pid);
void remove_lock_file_for_good(const QString& lock_path);
// Test hook: runs inside a refresh, between its look at the file and its write (a slow disk).
void set_lock_refresh_hook(std::function<void()> hook);

// Brings the running instance's window to the front (X11 EWMH); never fails.
void activate_existing_window();

// Seconds since the epoch, with fraction.
double now_epoch_seconds();
