// Reading positions without the window: the document key, the entry and file forms of
// OLVEN_reading_positions.json, and the rules that apply a saved entry.
#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

#include "core/json_file.h"

constexpr int READING_POSITIONS_VERSION = 1;

// The absolute, normalised path lower-cased; the lower-cased text when it cannot be made
// absolute (empty for an empty path).
QString reading_position_key(const QString& filepath);

// "continuous" when the strip is on, else "dual" for facing pages, else "single".
QString reading_position_mode(bool dual, bool continuous);

// Local time in ISO 8601, with microseconds unless they are 0 (2025-03-01T21:04:05.123456).
QString reading_position_timestamp(std::chrono::system_clock::time_point when);

// What a tab's position records.
struct ReadingPositionRecord {
  QString filepath;  // as the document holds it
  int page = 0;
  int vbar = 0;
  int vbar_max = 0;
  bool dual = false;
  bool continuous = false;
  std::optional<QString> voice;
  QString saved_at;
};
// The entry with all nine keys, in the file's order.
OrderedJson make_reading_position_entry(const ReadingPositionRecord& record);

// The whole file: version 1, last_voice (null when none), positions.
OrderedJson make_reading_positions_file(const std::optional<QString>& last_voice, const OrderedJson& positions);

// What a read file gives: the positions object as stored (empty unless the file is an object
// whose positions is an object) and a non-empty last_voice.
struct LoadedReadingPositions {
  OrderedJson positions = OrderedJson::object();
  std::optional<QString> last_voice;
};
LoadedReadingPositions parse_reading_positions_file(const OrderedJson& data);

// The form this program writes: an object of version (a number), last_voice (a string or
// null) and positions (an object of objects), any of them missing, and nothing else.
bool reading_positions_file_shape_ok(const OrderedJson& data);

// Reads the file at start-up. A file of another shape is moved aside the same way, and what
// of it fits is kept. A damaged file is moved aside and the entries of it that still parse are
// kept. The move is queued on the ordered writer, before the saves queued after; `problem`
// hears of either.
LoadedReadingPositions load_reading_positions_file(const QString& path, StateFileProblem problem = {});

// Saved on the GUI thread after page turns and at each close: the file is whole in place when
// this returns and the wait for the disk goes to another thread (a power loss at most loses
// the newest save).
bool write_reading_positions_file(const QString& path, const OrderedJson& data, QString* error = nullptr);

// How a saved entry is applied to a document of page_count (> 0) pages.
struct ReadingPositionRestore {
  int page = 0;
  bool dual = false;
  bool continuous = false;
  int vbar = 0;
  int vbar_max = 0;
  std::optional<QString> voice;
};
ReadingPositionRestore reading_position_restore_plan(const OrderedJson& entry, int page_count);

// The scroll value to restore, or nullopt to leave the scroll position alone: the saved
// value scaled by the new maximum (rounded halves to even) when both maxima are above 0,
// else the saved value as is.
std::optional<int> restored_scroll_value(int saved_vbar, int saved_vbar_max, int current_max);

// The document's remembered voice: the in-memory one, else its entry's voice, else none.
std::optional<QString> remembered_doc_voice(const QHash<QString, QString>& doc_voice, const OrderedJson& positions,
                                            const QString& key);
