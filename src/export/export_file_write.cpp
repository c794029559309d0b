// Export files through the atomic writer.
#include "export/export_file_write.h"

#include <QIODevice>

bool ExportFileSink::write(const QByteArray& bytes) {
  if (!_failure.isEmpty()) return false;
  if (_device.write(bytes) == bytes.size()) return true;
  _failure = _device.errorString().isEmpty() ? write_failure_text(WriteFailure::Other) : _device.errorString();
  return false;
}

bool export_write_with(const QString& path, const std::function<bool(ExportFileSink&)>& writer, WriteError* error) {
  return atomic_write(
      path,
      [&](QIODevice& device) {
        ExportFileSink sink(device);
        return writer(sink) && sink.failure().isEmpty();
      },
      error);
}
