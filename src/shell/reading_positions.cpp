// Reading positions without the window.
#include "shell/reading_positions.h"
#include "core/time_format.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "core/atomic_file.h"
#include "core/json_file.h"
#include "core/rounding.h"

// Turns reading positions into the JSON that stores them and back into values a document view can
// apply. Saving goes from a record through make_reading_position_entry and
// make_reading_positions_file to the JSON writer. Loading reads the file, checks its shape and
// keeps what fits, even of a damaged one. A loaded entry then passes through
// reading_position_restore_plan, whose vbar values suit restored_scroll_value. The functions hold
// no state between calls, so the caller owns the positions object and the in-memory voices.
QString reading_position_key(const QString& filepath) {
  if (filepath.isEmpty()) return QString();
  const QString absolute = QFileInfo(filepath).absoluteFilePath();
  if (absolute.isEmpty()) return filepath.toLower();
  // Normalising works on the text alone, so links are not resolved: /docs/../Books/A.pdf gives
  // /books/a.pdf.
  return QDir::toNativeSeparators(QDir::cleanPath(absolute)).toLower();
}

// With both flags on, the text says nothing of facing pages; that choice survives only in the
// entry's is_dual_page_mode.
QString reading_position_mode(bool dual, bool continuous) {
  if (continuous) return QStringLiteral("continuous");
  return dual ? QStringLiteral("dual") : QStringLiteral("single");
}

QString reading_position_timestamp(std::chrono::system_clock::time_point when) { return format_local_iso_time(when); }

namespace {
// No voice becomes an explicit null, so the key is present in the file either way;
// non_empty_string reads it back as none.
OrderedJson voice_json(const std::optional<QString>& voice) {
  if (!voice) return nullptr;
  return to_std(*voice);
}

// A stored number as an int: fractions cut, values beyond int clamped; fallback otherwise.
int json_int(const OrderedJson& obj, const char* key, int fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  // std::clamp lets NaN through, and casting that to int is undefined.
  if (!std::isfinite(v)) return fallback;
  // The bounds are applied while the value is still a double, as an out-of-range cast is
  // undefined: 3e9 gives 2147483647, and -3.7 is cut to -3.
  const double clamped = std::clamp(std::trunc(v), static_cast<double>(std::numeric_limits<int>::min()),
                                    static_cast<double>(std::numeric_limits<int>::max()));
  return static_cast<int>(clamped);
}

// A stored flag by its truth value, as the file's writers may not all have written booleans.
bool json_truth(const OrderedJson& v) {
  // Zero, null and empty strings, arrays or objects count as false. Any other string is true, even
  // "false" or "0".
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A missing key, a null, another type and an empty string all give nullopt, so callers have a
// single "no voice" case.
std::optional<QString> non_empty_string(const OrderedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const QString s = from_std(it->get<std::string>());
  if (s.isEmpty()) return std::nullopt;
  return s;
}
}  // namespace

// Of these keys, reading_position_restore_plan reads back all but filepath and saved_at.
OrderedJson make_reading_position_entry(const ReadingPositionRecord& r) {
  OrderedJson e = OrderedJson::object();
  e["filepath"] = to_std(r.filepath);
  e["page"] = r.page;
  e["vbar"] = r.vbar;
  e["vbar_max"] = r.vbar_max;
  e["mode"] = to_std(reading_position_mode(r.dual, r.continuous));
  e["is_dual_page_mode"] = r.dual;
  e["is_continuous_page_mode"] = r.continuous;
  e["voice"] = voice_json(r.voice);
  e["saved_at"] = to_std(r.saved_at);
  return e;
}

OrderedJson make_reading_positions_file(const std::optional<QString>& last_voice, const OrderedJson& positions) {
  OrderedJson data = OrderedJson::object();
  data["version"] = READING_POSITIONS_VERSION;
  // An empty voice is stored as null, the same as none.
  data["last_voice"] = voice_json(last_voice && !last_voice->isEmpty() ? last_voice : std::nullopt);
  data["positions"] = positions.is_object() ? positions : OrderedJson::object();
  return data;
}

// The lenient counterpart of the shape check: it ignores version and unknown members and copies
// positions without looking into it. Users of an entry must therefore test that it is an object,
// as the restore plan and remembered_doc_voice do.
LoadedReadingPositions parse_reading_positions_file(const OrderedJson& data) {
  LoadedReadingPositions out;
  if (!data.is_object()) return out;
  auto it = data.find("positions");
  if (it != data.end() && it->is_object()) out.positions = *it;
  out.last_voice = non_empty_string(data, "last_voice");
  return out;
}

bool reading_positions_file_shape_ok(const OrderedJson& data) {
  if (!data.is_object()) return false;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& key = it.key();
    const OrderedJson& v = it.value();
    if (key == "version") {
      if (!v.is_number()) return false;
    } else if (key == "last_voice") {
      if (!v.is_string() && !v.is_null()) return false;
    } else if (key == "positions") {
      if (!v.is_object()) return false;
      // Only the kind of each entry is tested. A wrong type inside one, such as a text for page,
      // passes here and meets json_int's fallback later.
      for (const auto& entry : v)
        if (!entry.is_object()) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool write_reading_positions_file(const QString& path, const OrderedJson& data, QString* error) {
  return write_json_file(path, data, error, WriteSync::InBackground);
}

LoadedReadingPositions load_reading_positions_file(const QString& path, StateFileProblem problem) {
  const StateFileRead read = read_state_json_file(path);
  if (read.json && !reading_positions_file_shape_ok(*read.json)) {
    // Not what this program writes: kept aside before the next save replaces it.
    LoadedReadingPositions kept = parse_reading_positions_file(*read.json);
    // The callback is queued and may run after this function has returned, so it captures the
    // count by value and not a reference to kept.
    const auto count = kept.positions.size();
    queue_move_damaged_file_aside(path, [problem, count](const QString& moved) {
      if (!problem) return;
      problem(moved.isEmpty() ? QStringLiteral("文件内容的格式不对（保留 %1 条位置）").arg(count)
                              : QStringLiteral("文件内容的格式不对；原文件已移至 %1（保留 %2 条位置）").arg(moved).arg(count));
    });
    return kept;
  }
  if (read.json) return parse_reading_positions_file(*read.json);
  // No JSON and no damage leaves nothing to keep, move aside or report.
  if (!read.damaged()) return LoadedReadingPositions();
  LoadedReadingPositions kept = parse_reading_positions_file(read.salvaged);
  const auto count = kept.positions.size();
  // Only the error goes into the callback, which spares it a copy of the salvaged JSON.
  StateFileRead told;
  told.error = read.error;
  queue_move_damaged_file_aside(path, [problem, count, told](const QString& moved) {
    if (problem) problem(QStringLiteral("%1（保留 %2 条位置）").arg(told.damage_note(moved)).arg(count));
  });
  return kept;
}

// A non-object entry or a page_count of 0 or less gives the default plan; the early return also
// keeps the clamp's upper bound from falling below 0. Pages count from 0: a saved 57 in a document
// of 40 pages becomes 39. With facing pages and no strip, 39 then becomes 38, while an even page
// stays.
ReadingPositionRestore reading_position_restore_plan(const OrderedJson& entry, int page_count) {
  ReadingPositionRestore plan;
  if (!entry.is_object() || page_count <= 0) return plan;
  plan.page = std::clamp(json_int(entry, "page", 0), 0, page_count - 1);
  QString mode;
  if (auto m = entry.find("mode"); m != entry.end() && m->is_string()) mode = from_std(m->get<std::string>()).toLower();
  auto dual = entry.find("is_dual_page_mode");
  // The flag wins over the mode text, which counts only when the key is absent. A flag stored as
  // null is present and so means false.
  plan.dual = dual != entry.end() ? json_truth(*dual) : mode == QLatin1String("dual");
  auto continuous = entry.find("is_continuous_page_mode");
  plan.continuous = continuous != entry.end() ? json_truth(*continuous) : mode == QLatin1String("continuous");
  // Facing pages show the pair from its left page; the strip scrolls to the page itself.
  if (plan.dual && !plan.continuous) plan.page -= static_cast<int>(py_mod(static_cast<int64_t>(plan.page), 2));
  plan.vbar = json_int(entry, "vbar", 0);
  plan.vbar_max = json_int(entry, "vbar_max", 0);
  plan.voice = non_empty_string(entry, "voice");
  return plan;
}

// A saved 300 of 1200 with a current maximum of 800 gives 200. Saved 1 of 2 with a maximum of 5
// gives 2.5, rounded to 2.
std::optional<int> restored_scroll_value(int saved_vbar, int saved_vbar_max, int current_max) {
  if (saved_vbar <= 0) return std::nullopt;
  if (saved_vbar_max > 0 && current_max > 0) {
    // The cast comes first: in int arithmetic 300 / 1200 would already be 0.
    const double scaled = static_cast<double>(saved_vbar) / saved_vbar_max * current_max;
    // A saved value above its own maximum would scale past the end: 900 of 600 with a maximum of
    // 400 gives 600, cut to 400.
    return static_cast<int>(std::clamp(round_half_even(scaled), 0.0, static_cast<double>(current_max)));
  }
  // Without two usable maxima the value is not bounded by current_max.
  return saved_vbar;
}

std::optional<QString> remembered_doc_voice(const QHash<QString, QString>& doc_voice, const OrderedJson& positions,
                                            const QString& key) {
  if (key.isEmpty()) return std::nullopt;
  auto it = doc_voice.constFind(key);
  // A hit in memory ends the search, even when its text is empty, so it hides the voice stored in
  // the entry.
  if (it != doc_voice.constEnd()) return it.value();
  if (!positions.is_object()) return std::nullopt;
  auto entry = positions.find(to_std(key));
  if (entry == positions.end() || !entry->is_object()) return std::nullopt;
  // Read-aloud's engine maps a withdrawn voice id to its successor here (normalize_voice_id).
  return non_empty_string(*entry, "voice");
}
