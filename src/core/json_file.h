// JSON state files: ordered keys, indent 2, non-ASCII kept, written atomically.
#pragma once

#include <QString>

#include "core/atomic_file.h"
#include "core/queued_write.h"

#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>

using OrderedJson = nlohmann::ordered_json;

// Text form of our files: indent 2, UTF-8 kept as is, invalid UTF-8 replaced.
std::string json_dump(const OrderedJson& value, int indent = 2);

// Nesting deeper than this is no file or answer of ours: copying or destroying such a value
// recurses once per level, so a hostile file could end the program.
constexpr int JSON_MAX_DEPTH = 128;
// Longest state or settings file read (recent files, reading positions, settings).
constexpr qint64 JSON_STATE_FILE_MAX_BYTES = 16ll << 20;
// Longest cache file read (OCR and search caches of one document).
constexpr qint64 JSON_CACHE_FILE_MAX_BYTES = 512ll << 20;

// Parses text; nullopt (with *error) when it is not JSON or nests deeper than max_depth.
std::optional<OrderedJson> json_parse(const std::string& text, QString* error = nullptr,
                                      int max_depth = JSON_MAX_DEPTH);

// How reading a JSON file went.
enum class JsonFileStatus {
  Loaded,
  Missing,     // no file
  Unreadable,  // the file could not be read, or is not a regular file (folder, FIFO, device)
  NotJson,     // the file is not JSON, or nests too deep
  TooLarge,    // the file is longer than the bound
};

// Reads a whole regular file of at most max_bytes; nullopt when it is missing or cannot be
// read, with *status telling which and *error the reason for people. Anything but a regular
// file is refused without blocking (a FIFO never holds the caller).
std::optional<OrderedJson> read_json_file(const QString& path, QString* error = nullptr,
                                          JsonFileStatus* status = nullptr,
                                          qint64 max_bytes = JSON_STATE_FILE_MAX_BYTES);

// The bytes of a regular file of at most max_bytes, read the same careful way.
std::optional<QByteArray> read_regular_file(const QString& path, qint64 max_bytes, QString* error = nullptr,
                                            JsonFileStatus* status = nullptr);

// A state file of the program read so that a damaged one is never lost: one that exists but
// cannot be read is for the caller to move aside (queue_move_damaged_file_aside), before
// anything can replace it.
struct StateFileRead {
  std::optional<OrderedJson> json;  // the whole file, when it parsed
  JsonFileStatus status = JsonFileStatus::Missing;
  QString error;
  // Members of a damaged file that still parse one by one (see salvage_json_members).
  OrderedJson salvaged = OrderedJson::object();
  bool damaged() const { return status != JsonFileStatus::Loaded && status != JsonFileStatus::Missing; }
  // "<error>; moved to <file>" for the one console line of a damaged file.
  QString damage_note(const QString& moved_to) const;
};
StateFileRead read_state_json_file(const QString& path, qint64 max_bytes = JSON_STATE_FILE_MAX_BYTES);

// What went wrong with a state file, for one console line; told on the GUI thread once the
// file is moved aside, so the line names where it went.
using StateFileProblem = std::function<void(const QString& problem)>;

// Renames a file (or whatever stands at `path`) to "<path>.damaged-<yyyyMMdd-HHmmss>" (a
// number added when taken); the new path, or empty when it could not be moved. Waits for the
// disk: the GUI thread queues it (queue_move_damaged_file_aside).
QString move_damaged_file_aside(const QString& path);

// What can still be read of a damaged file in our own form (indent 2): every top-level member
// whose text parses, and of a top-level object or array that does not parse as a whole, every
// member or element that does.
OrderedJson salvage_json_members(const QByteArray& text);

// Writes a file atomically (indent 2, non-ASCII kept, a trailing line feed); a `mode` that is
// not negative (0600 for the reader's own caches) is the new file's, else the replaced file's.
bool write_json_file(const QString& path, const OrderedJson& value, QString* error = nullptr,
                     WriteSync sync = WriteSync::BeforeRename, int mode = -1);
// The text write_json_file writes.
QByteArray json_file_bytes(const OrderedJson& value);
// The same written by the ordered writer (queue_atomic_write): for files the GUI thread saves.
// A value that cannot be written as text ends at once, through options.done.
void queue_json_file_write(const QString& path, const OrderedJson& value, QueuedWriteOptions options = {});

inline std::string to_std(const QString& s) { return s.toStdString(); }
inline QString from_std(const std::string& s) { return QString::fromStdString(s); }

// Lenient readers of a JSON field: the default when the key is missing or of the wrong type.
QString json_string(const OrderedJson& obj, const char* key, const QString& fallback = {});
bool json_bool(const OrderedJson& obj, const char* key, bool fallback);
double json_number(const OrderedJson& obj, const char* key, double fallback);
