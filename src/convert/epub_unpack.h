// EPUBs of many entries are read from a private folder instead of their zip: MuPDF looks each
// entry of a zip up through every entry before it, so a book of many chapters costs the square
// of their number, while a folder finds each entry by its path.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

// Books with fewer entries are read from the zip, where the look-ups cost little.
constexpr int EPUB_UNPACK_MIN_ENTRIES = 256;
// Unpacked only while all entries inflate to no more than this, and into no more files.
constexpr qint64 EPUB_UNPACK_MAX_BYTES = 256LL * 1024 * 1024;
constexpr int EPUB_UNPACK_MAX_ENTRIES = 65536;

// Unpacks the book into a new folder ".unpack-<pid>-XXXXXX" (mode 0700) under `parent` and
// answers it; the folder goes with the object. nullptr when the book is read from its zip
// instead: too few or too many entries, too large, unreadable, a name that is not a plain
// relative path in UTF-8, two names that differ only in case, or a link in its markup or
// stylesheets whose target exists only in another case (MuPDF's zip look-up ignores case, a folder's does not).
std::unique_ptr<QTemporaryDir> unpack_epub_for_reading(const QString& epub_path, const QString& parent);

// The path MuPDF opens an unpacked book by.
QString unpacked_epub_container_path(const QTemporaryDir& folder);
