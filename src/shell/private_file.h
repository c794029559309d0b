// Small files of the private temporary folder: written 0600 by rename, read without following links.
#pragma once

#include <QByteArray>
#include <QString>

// Writes `data` to a fresh 0600 file beside `path` and renames it over `path`, so a reader
// never sees half a file and a link at `path` is replaced, never followed.
bool write_private_file(const QString& path, const QByteArray& data, QString* error = nullptr);

enum class PrivateReadStatus { Ok, Missing, NotOurs, TooLarge, Failed };

// Reads a regular file owned by the current user, at most `max_bytes`; a symbolic link, a
// file of another user or anything that is not a regular file gives NotOurs.
PrivateReadStatus read_private_file(const QString& path, qint64 max_bytes, QByteArray* out,
                                    QString* error = nullptr);
