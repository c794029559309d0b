// JSON state files: ordered keys, indent 2, non-ASCII kept, written atomically.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

using OrderedJson = nlohmann::ordered_json;

// Text form of our files: indent 2, UTF-8 kept as is, invalid UTF-8 replaced.
std::string json_dump(const OrderedJson& value, int indent = 2);

// Parses text; nullopt (with *error) when it is not JSON.
std::optional<OrderedJson> json_parse(const std::string& text, QString* error = nullptr);

// How reading a JSON file went.
enum class JsonFileStatus {
  Loaded,
  Missing,     // no file
  Unreadable,  // the file could not be read
  NotJson,     // the file is not JSON
};

// Reads a whole file; nullopt when it is missing or unreadable, with *status telling which
// and *error the reason for people.
std::optional<OrderedJson> read_json_file(const QString& path, QString* error = nullptr,
                                          JsonFileStatus* status = nullptr);

// Writes a file atomically (indent 2, non-ASCII kept, a trailing line feed).
bool write_json_file(const QString& path, const OrderedJson& value, QString* error = nullptr);

inline std::string to_std(const QString& s) { return s.toStdString(); }
inline QString from_std(const std::string& s) { return QString::fromStdString(s); }

// Lenient readers of a JSON field: the default when the key is missing or of the wrong type.
QString json_string(const OrderedJson& obj, const char* key, const QString& fallback = {});
bool json_bool(const OrderedJson& obj, const char* key, bool fallback);
double json_number(const OrderedJson& obj, const char* key, double fallback);
