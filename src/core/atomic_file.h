// Atomic file writes: a temporary file in the same folder, then a rename over the target; a
// symbolic link at the target is replaced by the file, never written through.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QIODevice;

// Why a write failed, by kind; the system's own text goes along as detail.
enum class WriteFailure {
  None,
  DiskFull,      // ENOSPC, EDQUOT
  NoPermission,  // EACCES, EPERM, EROFS
  NoFolder,      // the target's folder does not exist
  Aborted,       // the writer gave up
  Other,
};

struct WriteError {
  WriteFailure kind = WriteFailure::None;
  QString detail;  // the system's own text
};

WriteFailure write_failure_of_errno(int error_number);
// "磁盘空间不足", "没有写入权限", "文件夹不存在", "写入被中止", "写入失败".
QString write_failure_text(WriteFailure kind);
// The cause in Chinese with the system's text as detail: "磁盘空间不足（No space left on device）".
QString write_error_message(const WriteError& error);

// When the data reaches the disk. BeforeRename: before the file is put in place, so a power
// loss leaves the old file or the whole new one. InBackground: the file is put in place at once
// and synced on a thread of its own, so the caller never waits for the disk; for caches and for
// the small state files the GUI thread saves, where a power loss at most loses the newest write.
enum class WriteSync { BeforeRename, InBackground };

// Writes what `writer` produces to `path` atomically; a writer that returns false aborts the
// write. On failure the old file (if any) is untouched and *error says why. The new file gets
// `mode` when it is not negative (for example 0600 for what only its owner may read), else the
// replaced file's mode.
bool atomic_write(const QString& path, const std::function<bool(QIODevice&)>& writer, WriteError* error,
                  int mode = -1, WriteSync sync = WriteSync::BeforeRename);
bool atomic_write_file(const QString& path, const QByteArray& data, WriteError* error);

// The same with the cause as one text; a writer that returns false may leave its own text in
// *error.
bool atomic_write_file(const QString& path, const QByteArray& data, QString* error = nullptr,
                       WriteSync sync = WriteSync::BeforeRename);
bool atomic_write_with(const QString& path, const std::function<bool(QIODevice&)>& writer,
                       QString* error = nullptr);
bool atomic_write_with_mode(const QString& path, unsigned mode, const std::function<bool(QIODevice&)>& writer,
                            QString* error = nullptr, WriteSync sync = WriteSync::BeforeRename);

// For a file another writer (a library, a child process) makes under a name of its own: a new
// empty file beside `path`, hidden; empty with *error when it cannot be made. atomic_commit
// then puts it in place as atomic_write does, or removes it when it cannot.
QString atomic_scratch_beside(const QString& path, WriteError* error);
bool atomic_commit(const QString& scratch, const QString& path, WriteError* error);
