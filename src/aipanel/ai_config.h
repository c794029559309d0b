// The AI panel's settings: the AI site, the book site, the panel's width and side, and their file.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "core/json_file.h"

constexpr int MAX_AI_URL_HISTORY = 30;
constexpr int DEFAULT_AI_PANEL_WIDTH = 720;
constexpr int AI_PANEL_MIN_WIDTH = 400;
constexpr int AI_PANEL_MAX_WIDTH = 1600;
constexpr const char* DEFAULT_SEARCH_BOOKS_URL = "";
constexpr const char* AI_CONFIG_FILE_NAME = "OLVEN_ai_config.json";
constexpr const char* AI_PANEL_SIDE_RIGHT = "right";
constexpr const char* AI_PANEL_SIDE_LEFT = "left";

struct AIConfig {
  std::optional<QString> ai_web_url;  // trimmed when loaded, normalised when saved
  int ai_panel_width = DEFAULT_AI_PANEL_WIDTH;
  QString ai_panel_side = QString::fromLatin1(AI_PANEL_SIDE_RIGHT);
  QStringList ai_web_url_history;  // newest first, each once, at most MAX_AI_URL_HISTORY
  QString search_books_url = QString::fromLatin1(DEFAULT_SEARCH_BOOKS_URL);
  QStringList search_books_url_history;
};

enum class AIConfigErrorKind {
  Unreadable,  // the file exists but cannot be read
  BadJson,     // the text is not JSON
  WrongShape,  // JSON, but not an object or a field of the wrong type
};

struct AIConfigLoadResult {
  AIConfig config;  // the defaults whenever error_kind is set
  std::optional<AIConfigErrorKind> error_kind;
  QString error;  // for people
};

// Trimmed, "https://" put in front unless it already has http(s) (in any case); none when blank.
std::optional<QString> _normalize_ai_web_url(const QString& text);

int clamp_ai_panel_width(int width);
bool is_ai_panel_side(const QString& side);

// Reads the settings from the file's object; a missing file gives the defaults without an error.
AIConfigLoadResult ai_config_from_json(const OrderedJson& obj);
AIConfigLoadResult load_ai_config_file(const QString& path);
// The file's object, its keys in the file's fixed order.
OrderedJson ai_config_to_json(const AIConfig& config);

// `url` first, then the earlier entries that differ from it, cut to MAX_AI_URL_HISTORY.
QStringList history_with_url_first(const QString& url, const QStringList& history);
// The history without every entry equal to `text` after normalising (other non-empty entries once
// each, in order); none when `text` is blank or nothing was dropped.
std::optional<QStringList> history_without_url(const QStringList& history, const QString& text);
