// How every export file reaches the disk: written whole to a temporary name beside the
// target, flushed, then renamed over it. A symbolic link at the target is replaced, never
// written through; a failure leaves the old file as it was and says why, in Chinese.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <stdexcept>

enum class ExportWriteFailure {
  None,
  DiskFull,      // ENOSPC, EDQUOT
  NoPermission,  // EACCES, EPERM, EROFS
  NoFolder,      // the target's folder does not exist
  Other,
};

struct ExportWriteError {
  ExportWriteFailure kind = ExportWriteFailure::None;
  QString detail;  // the system's own text
};

ExportWriteFailure export_write_failure_of_errno(int error_number);
// "磁盘空间不足", "没有写入权限", "文件夹不存在", "写入失败".
QString export_write_failure_text(ExportWriteFailure kind);
// The cause in Chinese with the system's text as detail: "磁盘空间不足（No space left on device）".
QString export_write_error_message(const ExportWriteError& error);

// Where a writer puts its bytes; a failed write keeps the first error.
class ExportFileSink {
 public:
  explicit ExportFileSink(int fd) : _fd(fd) {}
  bool write(const QByteArray& bytes);
  bool write(const QString& utf8_text) { return write(utf8_text.toUtf8()); }
  const ExportWriteError& error() const { return _error; }
  void fail(ExportWriteFailure kind, const QString& detail);

 private:
  int _fd;
  ExportWriteError _error;
};

// `writer` fills the temporary file; returning false (or a write failing) aborts, and the
// target is left as it was. True only when the whole file is in place under `path`.
bool export_write_with(const QString& path, const std::function<bool(ExportFileSink&)>& writer,
                       ExportWriteError* error);
bool export_write_file(const QString& path, const QByteArray& data, ExportWriteError* error);

// A temporary name beside `path` for a file another writer (a library, a child process)
// makes; export_commit_file then puts it in place the same way. Removed when not committed.
QString export_temporary_path_beside(const QString& path, ExportWriteError* error);
bool export_commit_file(const QString& temporary, const QString& path, ExportWriteError* error);

// An export write failure carried through code that reports exceptions.
class ExportWriteException : public std::runtime_error {
 public:
  explicit ExportWriteException(const ExportWriteError& e)
      : std::runtime_error(export_write_error_message(e).toStdString()), error(e) {}
  ExportWriteError error;
};
