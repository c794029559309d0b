// Atomic file writes: a temporary name in the same folder, then a rename over the target.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QIODevice;

// Writes `data` to `path` atomically. On failure the old file (if any) is untouched and
// *error says why.
bool atomic_write_file(const QString& path, const QByteArray& data, QString* error = nullptr);

// Same, with the content produced by `writer`; a writer that returns false aborts the write
// and leaves the old file untouched.
bool atomic_write_with(const QString& path, const std::function<bool(QIODevice&)>& writer,
                       QString* error = nullptr);
