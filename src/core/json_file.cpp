// JSON state files.
#include "core/json_file.h"

#include <QFile>

#include "core/atomic_file.h"

std::string json_dump(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<OrderedJson> json_parse(const std::string& text, QString* error) {
  try {
    return OrderedJson::parse(text);
  } catch (const std::exception& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return std::nullopt;
  }
}

std::optional<OrderedJson> read_json_file(const QString& path, QString* error, JsonFileStatus* status) {
  if (error) error->clear();
  auto set = [status](JsonFileStatus s) {
    if (status) *status = s;
  };
  QFile file(path);
  if (!file.exists()) {
    set(JsonFileStatus::Missing);
    return std::nullopt;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = file.errorString();
    set(JsonFileStatus::Unreadable);
    return std::nullopt;
  }
  const QByteArray bytes = file.readAll();
  QString parse_error;
  auto parsed = json_parse(bytes.toStdString(), &parse_error);
  if (!parsed) {
    if (error) *error = parse_error.isEmpty() ? QStringLiteral("无效的 JSON") : parse_error;
    set(JsonFileStatus::NotJson);
    return std::nullopt;
  }
  set(JsonFileStatus::Loaded);
  return parsed;
}

bool write_json_file(const QString& path, const OrderedJson& value, QString* error) {
  try {
    std::string text = json_dump(value, 2);
    text.push_back('\n');
    return atomic_write_file(path, QByteArray::fromStdString(text), error);
  } catch (const std::exception& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return false;
  }
}

QString json_string(const OrderedJson& obj, const char* key, const QString& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return QString::fromStdString(it->get<std::string>());
}

bool json_bool(const OrderedJson& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

double json_number(const OrderedJson& obj, const char* key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<double>();
}
