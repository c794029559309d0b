// The recent-files list and its file: absolute paths, newest first, at most ten.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include "core/json_file.h"

constexpr int MAX_RECENT_FILES = 10;

using FileExists = std::function<bool(const QString&)>;

// pdf_viewer_recent_files.json in the home folder.
QString recent_files_path();

// The form this program writes: an object whose only member, recent_files, is an array of
// strings (or an empty object).
bool recent_files_shape_ok(const OrderedJson& json);

// Reads the file; one of another shape is moved aside too, and what of it fits is kept: `recent_files` (missing: empty), entries whose file exists, first ten.
// A missing file gives an empty list; a damaged one is moved aside (queued on the ordered
// writer, before the saves queued after) and gives the entries of it that still parse;
// `problem` hears what happened.
QStringList read_recent_files(const QString& path, const FileExists& exists, StateFileProblem problem = {});

// The file's content: the first ten entries.
OrderedJson recent_files_json(const QStringList& files);
// Writes the first ten entries (atomically).
bool write_recent_files(const QString& path, const QStringList& files, QString* error = nullptr);

// The list with `filepath` (made absolute) first, an entry of exactly that text removed,
// cut to ten. Entries differing only in letter case stay apart.
QStringList with_recent_file(const QStringList& files, const QString& filepath);

// The entries whose file still exists; *dropped says whether any went.
QStringList without_missing_files(const QStringList& files, const FileExists& exists, bool* dropped = nullptr);
