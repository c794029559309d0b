// What the AI panel needs from the main window; the window implements it, tests fake it.
#pragma once

#include "core/user_prompts.h"

class PDFPageWidget;
class QAbstractButton;
class QMenu;
class QWidget;

class AIPanelHost {
 public:
  virtual ~AIPanelHost() = default;

  // The prompts over the main window. Their dialog parent is the window: raised when the
  // panel shows, the owner that makes an open popup count as one of its menus.
  virtual UserPrompts& prompts() = 0;
  // The area below the toolbar; its vertical layout holds the main content. The floating AI
  // container is made as its child, outside that layout.
  virtual QWidget* content_area() = 0;
  // The widget holding the document tabs.
  virtual QWidget* main_content() = 0;
  // The toolbar's checkable AI button and the book-site button (either may be missing).
  virtual QAbstractButton* ai_toolbar_button() = 0;
  virtual QAbstractButton* search_books_toolbar_button() = 0;
  // The open button's file menu, or nullptr.
  virtual QMenu* open_file_menu() = 0;
  // The current tab's page widget; nullptr while the start page is shown.
  virtual PDFPageWidget* get_current_pdf_widget() const = 0;
  // The toolbar's compact rule, run after every placement of the panel.
  virtual void refresh_compact_toolbar() = 0;
};
