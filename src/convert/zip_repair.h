// A zip book (EPUB) with entries whose data cannot be read (a flipped byte in deflated data,
// a wrong checksum) is read from a copy in which each such entry is replaced by a stand-in:
// one damaged chapter costs only itself, not the whole book.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The entries of a zip whose data does not read whole (inflate or checksum errors); empty when
// all read, or when the zip itself cannot be opened (MuPDF then says why).
QStringList damaged_zip_entries(const QString& zip_path);

// What stands in for a damaged entry of a book, by its name: a page saying UNREADABLE_PAGE_TEXT
// for a chapter, an empty table of contents or stylesheet, a one-pixel white picture for an
// image, nothing for the rest. Empty (no stand-in: the book stays refused) for the entries that
// hold the book together (container.xml, the package document, mimetype).
QByteArray zip_entry_stand_in(const QString& name, bool* possible);

struct RepairedZip {
  std::unique_ptr<QTemporaryDir> folder;  // ".unpack-<pid>-XXXXXX" under the given parent
  QString path;                           // the copy, inside `folder`, named like the source
  QStringList replaced;                   // the damaged entries, in the zip's order
};

// A copy of the zip at `zip_path` with its damaged entries replaced; nullptr when nothing is
// damaged, when a damaged entry has no stand-in, or when the copy cannot be written.
std::unique_ptr<RepairedZip> repair_damaged_zip(const QString& zip_path, const QString& parent);
