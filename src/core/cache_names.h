// Names of per-document cache files: the document's stem, a short hash of its path beside it,
// the whole name kept within the file system's name limit.
#pragma once

#include <QString>

// NAME_MAX of the file systems the caches live on (ext4, tmpfs, btrfs, xfs), in bytes.
inline constexpr int CACHE_FILE_NAME_MAX_BYTES = 255;
// Room for what writers add to a name: the atomic writer's scratch name is "." + name + "."
// + up to 7 base-36 digits + ".tmp".
inline constexpr int CACHE_FILE_NAME_WRITE_RESERVE_BYTES = 13;
inline constexpr int DOCUMENT_CACHE_HASH_CHARS = 8;

// A document path as the audio cache names it: absolute and clean; empty for a blank path.
QString document_cache_identity(const QString& filepath);

// The first 8 hexadecimal digits of the MD5 of `identity_path` as UTF-8; the caller passes
// the document identity its cache uses (the absolute path, as that cache normalises it).
QString document_path_hash(const QString& identity_path);

// prefix + stem + "_" + hash + suffix, the stem shortened (whole code points, never below
// one) until the UTF-8 name plus `reserve_bytes` fits in CACHE_FILE_NAME_MAX_BYTES. An empty
// identity gives no hash part. `stem` should already be free of path separators.
QString document_cache_file_name(const QString& prefix, const QString& stem, const QString& identity_path,
                                 const QString& suffix,
                                 int reserve_bytes = CACHE_FILE_NAME_WRITE_RESERVE_BYTES);
