// How every export file reaches the disk: through the atomic writer (written whole beside the
// target, then renamed over it), so a symbolic link at the target is replaced, never written
// through, and a failure leaves the old file as it was and says why, in Chinese.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <stdexcept>

#include "core/atomic_file.h"

class QIODevice;

// Where an export writer puts its bytes; false once a write has failed.
class ExportFileSink {
 public:
  explicit ExportFileSink(QIODevice& device) : _device(device) {}
  bool write(const QByteArray& bytes);
  bool write(const QString& utf8_text) { return write(utf8_text.toUtf8()); }
  // Why the failed write failed, in Chinese; empty while none has.
  const QString& failure() const { return _failure; }

 private:
  QIODevice& _device;
  QString _failure;
};

// `writer` fills the file; returning false (or a write failing) aborts, and the target is
// left as it was. True only when the whole file is in place under `path`.
bool export_write_with(const QString& path, const std::function<bool(ExportFileSink&)>& writer, WriteError* error);

// A scratch file that the run writing it reads back and deletes itself (the Word stage's
// Markdown): written in place with mode 0600, never through a symbolic link, and never synced,
// since nothing trusts it after the run (a start sweeps what a killed run left); syncing it
// made the export wait for the disk. A failed write leaves no file.
bool export_write_scratch_file(const QString& path, const QByteArray& data, WriteError* error);

// An export write failure carried through code that reports exceptions.
class ExportWriteException : public std::runtime_error {
 public:
  explicit ExportWriteException(const WriteError& e)
      : std::runtime_error(write_error_message(e).toStdString()), error(e) {}
  WriteError error;
};
