// Atomic file writes: a temporary file in the same folder, then a rename over the target; a
// symbolic link at the target is replaced by the file, never written through.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QIODevice;

// The cause of a failed write for people: "磁盘空间不足" or "没有写入权限" with the system's
// text as detail, else the system's text.
QString atomic_write_error_text(int error_code);

// Writes `data` to `path` atomically. On failure the old file (if any) is untouched and
// *error says why.
bool atomic_write_file(const QString& path, const QByteArray& data, QString* error = nullptr);

// Same, with the content produced by `writer`; a writer that returns false aborts the write
// and leaves the old file untouched.
bool atomic_write_with(const QString& path, const std::function<bool(QIODevice&)>& writer,
                       QString* error = nullptr);
// Same, the new file getting `mode` (for example 0600 for what only its owner may read)
// instead of the replaced file's mode.
bool atomic_write_with_mode(const QString& path, unsigned mode, const std::function<bool(QIODevice&)>& writer,
                            QString* error = nullptr);
