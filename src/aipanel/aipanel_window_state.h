// AI side-panel state the main window still holds until it hands it to AIPanelController.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

#include "aipanel/ai_config.h"

class AIResizeHandle;

struct AIPanelWindowState {
  QString ai_config_file;
  std::optional<QString> ai_web_url;
  QStringList ai_web_url_history;
  QString search_books_url = QString::fromLatin1(DEFAULT_SEARCH_BOOKS_URL);
  QStringList search_books_url_history;
  int ai_panel_width = DEFAULT_AI_PANEL_WIDTH;
  QString ai_panel_side = QStringLiteral("right");

  QPointer<QWidget> ai_float_container;
  AIResizeHandle* ai_resize_handle = nullptr;
  QPointer<QWidget> ai_panel;  // none until created
  bool ai_panel_visible = false;
  static constexpr int _RESIZE_HANDLE_WIDTH = 6;
};
