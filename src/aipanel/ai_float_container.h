// The content area that hosts the floating AI container, and the panel's resize handle.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>

#include "aipanel/ai_panel_controller.h"

// The area below the toolbar; re-places the AI panel after each of its resizes.
class ContentWithFloatingAIContainer : public QWidget {
  Q_OBJECT
 public:
  explicit ContentWithFloatingAIContainer(AIPanelController* controller, QWidget* parent = nullptr);
  void set_controller(AIPanelController* controller) { controller_ = controller; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPointer<AIPanelController> controller_;
};

// The 6 px handle at the panel's inner edge; dragging it sets the panel's width.
class AIResizeHandle : public QWidget {
  Q_OBJECT
 public:
  explicit AIResizeHandle(AIPanelController* controller, QWidget* parent = nullptr);

  std::optional<int> _start_x;      // global x at the press; none outside a drag
  std::optional<int> _start_width;  // the panel's width at the press

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void _init_look();
  QPointer<AIPanelController> controller_;
};
