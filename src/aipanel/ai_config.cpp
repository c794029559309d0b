// The AI panel's settings file: reading with its fallbacks, writing in key order, the histories.
#include "aipanel/ai_config.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A string field; null and a missing key read as empty, anything else but a string is an error.
QString _string_field(const OrderedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return QString();
  if (!it->is_string()) throw ShapeError(std::string(key) + " is not a string");
  return from_std(it->get<std::string>());
}

// Integer conversion as the file's writers meant it: numbers truncated, digit strings parsed.
std::optional<int> _width_value(const OrderedJson& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    const auto n = v.get<long long>();
    return static_cast<int>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int>(std::clamp(std::trunc(d), double(INT32_MIN), double(INT32_MAX)));
  }
  if (v.is_string()) {
    bool ok = false;
    const long long n = from_std(v.get<std::string>()).trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return static_cast<int>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
  }
  return std::nullopt;
}

// A history list: each entry mapped, blanks and repeats dropped, order kept, capped.
template <typename Map>
QStringList _history_field(const OrderedJson& list, const char* key, Map map) {
  QStringList out;
  QSet<QString> seen;
  for (const auto& entry : list) {
    if (!entry.is_string()) throw ShapeError(std::string(key) + " holds an entry that is not a string");
    const QString v = map(from_std(entry.get<std::string>()));
    if (v.isEmpty() || seen.contains(v)) continue;
    seen.insert(v);
    out.push_back(v);
    if (out.size() >= MAX_AI_URL_HISTORY) break;
  }
  return out;
}

}  // namespace

std::optional<QString> _normalize_ai_web_url(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  const QString lower = t.toLower();
  if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://"))) return t;
  return QStringLiteral("https://") + t;
}

int clamp_ai_panel_width(int width) { return std::max(AI_PANEL_MIN_WIDTH, std::min(AI_PANEL_MAX_WIDTH, width)); }

bool is_ai_panel_side(const QString& side) {
  return side == QLatin1String(AI_PANEL_SIDE_LEFT) || side == QLatin1String(AI_PANEL_SIDE_RIGHT);
}

AIConfigLoadResult ai_config_from_json(const OrderedJson& obj) {
  AIConfigLoadResult r;
  try {
    if (!obj.is_object()) throw ShapeError("the file does not hold a JSON object");
    AIConfig c;
    const QString url = _string_field(obj, "ai_web_url").trimmed();
    if (!url.isEmpty()) c.ai_web_url = url;

    auto width = obj.find("ai_panel_width");
    if (width != obj.end()) {
      if (auto w = _width_value(*width)) c.ai_panel_width = clamp_ai_panel_width(*w);
    }

    auto side = obj.find("ai_panel_side");
    if (side != obj.end() && side->is_string()) {
      const QString s = from_std(side->get<std::string>()).trimmed().toLower();
      if (is_ai_panel_side(s)) c.ai_panel_side = s;
    }

    if (auto books = _normalize_ai_web_url(_string_field(obj, "search_books_url"))) c.search_books_url = *books;

    auto books_history = obj.find("search_books_url_history");
    if (books_history != obj.end() && books_history->is_array()) {
      c.search_books_url_history = _history_field(*books_history, "search_books_url_history",
                                                  [](const QString& s) { return _normalize_ai_web_url(s).value_or(QString()); });
    } else if (books_history == obj.end() && !c.search_books_url.isEmpty()) {
      c.search_books_url_history = QStringList{c.search_books_url};
    }

    auto ai_history = obj.find("ai_web_url_history");
    if (ai_history != obj.end() && ai_history->is_array()) {
      c.ai_web_url_history = _history_field(*ai_history, "ai_web_url_history", [](const QString& s) { return s.trimmed(); });
    } else if (ai_history == obj.end() && c.ai_web_url) {
      c.ai_web_url_history = QStringList{*c.ai_web_url};
    }
    r.config = c;
  } catch (const std::exception& e) {
    r.config = AIConfig();
    r.error_kind = AIConfigErrorKind::WrongShape;
    r.error = QString::fromUtf8(e.what());
  }
  return r;
}

AIConfigLoadResult load_ai_config_file(const QString& path) {
  AIConfigLoadResult r;
  QString error;
  JsonFileStatus status = JsonFileStatus::Missing;
  // Read without blocking (a FIFO at the path must not hold the start) and within the bounds.
  const auto obj = read_json_file(path, &error, &status);
  if (status == JsonFileStatus::Missing) return r;
  if (!obj) {
    r.error_kind = status == JsonFileStatus::NotJson ? AIConfigErrorKind::BadJson : AIConfigErrorKind::Unreadable;
    r.error = error;
    return r;
  }
  return ai_config_from_json(*obj);
}

OrderedJson ai_config_to_json(const AIConfig& c) {
  OrderedJson o = OrderedJson::object();
  o["ai_web_url"] = to_std(c.ai_web_url.value_or(QString()));
  o["ai_panel_width"] = c.ai_panel_width;
  o["ai_panel_side"] = to_std(c.ai_panel_side.isEmpty() ? QString::fromLatin1(AI_PANEL_SIDE_RIGHT) : c.ai_panel_side);
  OrderedJson ai_history = OrderedJson::array();
  for (const QString& u : c.ai_web_url_history) ai_history.push_back(to_std(u));
  o["ai_web_url_history"] = ai_history;
  o["search_books_url"] = to_std(_normalize_ai_web_url(c.search_books_url).value_or(QString()));
  OrderedJson books_history = OrderedJson::array();
  for (const QString& u : c.search_books_url_history) books_history.push_back(to_std(u));
  o["search_books_url_history"] = books_history;
  return o;
}

QStringList history_with_url_first(const QString& url, const QStringList& history) {
  QStringList out{url};
  for (const QString& h : history) {
    if (out.size() >= MAX_AI_URL_HISTORY) break;
    if (h != url) out.push_back(h);
  }
  return out;
}

std::optional<QStringList> history_without_url(const QStringList& history, const QString& text) {
  const auto target = _normalize_ai_web_url(text);
  if (!target) return std::nullopt;
  QStringList kept;
  bool dropped = false;
  for (const QString& h : history) {
    if (_normalize_ai_web_url(h) == target) {
      dropped = true;
      continue;
    }
    if (h.trimmed().isEmpty() || kept.contains(h)) continue;
    kept.push_back(h);
  }
  if (!dropped) return std::nullopt;
  while (kept.size() > MAX_AI_URL_HISTORY) kept.removeLast();
  return kept;
}
