// The content area and the AI panel's resize handle.
#include "aipanel/ai_float_container.h"

#include <QResizeEvent>

#include "aipanel/aipanel_window_state.h"
#include "shell/pdf_viewer.h"

ContentWithFloatingAIContainer::ContentWithFloatingAIContainer(PDFViewer* viewer, QWidget* parent)
    : QWidget(parent), viewer_(viewer) {}

void ContentWithFloatingAIContainer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (viewer_) viewer_->_update_ai_panel_geometry();
}

AIResizeHandle::AIResizeHandle(PDFViewer* viewer, QWidget* parent) : QWidget(parent), viewer_(viewer) {
  setFixedWidth(AIPanelWindowState::_RESIZE_HANDLE_WIDTH);
  setCursor(Qt::SizeHorCursor);
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("background: rgba(180,180,180,0.4);"));
  setToolTip(QStringLiteral("拖动可调节 AI 面板宽度"));
  // Dragging comes with the side panel itself.
}
