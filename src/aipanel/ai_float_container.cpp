// The content area and the AI panel's resize handle.
#include "aipanel/ai_float_container.h"

#include <QResizeEvent>

#include <utility>

#include "aipanel/aipanel_window_state.h"

ContentWithFloatingAIContainer::ContentWithFloatingAIContainer(std::function<void()> on_resized, QWidget* parent)
    : QWidget(parent), on_resized_(std::move(on_resized)) {}

void ContentWithFloatingAIContainer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (on_resized_) on_resized_();
}

AIResizeHandle::AIResizeHandle(ViewerContext* context, QWidget* parent) : QWidget(parent), context_(context) {
  setFixedWidth(AIPanelWindowState::_RESIZE_HANDLE_WIDTH);
  setCursor(Qt::SizeHorCursor);
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("background: rgba(180,180,180,0.4);"));
  setToolTip(QStringLiteral("拖动可调节 AI 面板宽度"));
  // Dragging comes with the side panel itself.
}
