// The content area and the AI panel's resize handle.
#include "aipanel/ai_float_container.h"

#include <QMouseEvent>
#include <QResizeEvent>

#include "aipanel/ai_config.h"
#include "aipanel/ai_panel_controller.h"

ContentWithFloatingAIContainer::ContentWithFloatingAIContainer(AIPanelController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {}

void ContentWithFloatingAIContainer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (controller_) controller_->update_panel_geometry();
}

AIResizeHandle::AIResizeHandle(AIPanelController* controller, QWidget* parent) : QWidget(parent), controller_(controller) {
  _init_look();
}

void AIResizeHandle::_init_look() {
  setFixedWidth(AIPanelController::RESIZE_HANDLE_WIDTH);
  setCursor(Qt::SizeHorCursor);
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("background: rgba(180,180,180,0.4);"));
  setToolTip(QStringLiteral("拖动可调节 AI 面板宽度"));
}

void AIResizeHandle::mousePressEvent(QMouseEvent* event) {
  if (controller_ && event->button() == Qt::LeftButton) {
    _start_x = event->globalPos().x();
    const int width = controller_->ai_panel_width();
    _start_width = width > 0 ? width : DEFAULT_AI_PANEL_WIDTH;
    grabMouse();
  }
  QWidget::mousePressEvent(event);
}

void AIResizeHandle::mouseMoveEvent(QMouseEvent* event) {
  if (controller_ && _start_x && _start_width && (event->buttons() & Qt::LeftButton)) {
    const int d = event->globalPos().x() - *_start_x;
    // Dragging towards the document widens the panel on either side.
    const int sign = controller_->ai_panel_side() == QLatin1String(AI_PANEL_SIDE_LEFT) ? 1 : -1;
    controller_->set_panel_width(clamp_ai_panel_width(*_start_width + sign * d));
    controller_->update_panel_geometry();
  }
  QWidget::mouseMoveEvent(event);
}

void AIResizeHandle::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    if (QWidget::mouseGrabber() == this) releaseMouse();
    const std::optional<int> start_width = _start_width;
    _start_x.reset();
    _start_width.reset();
    // One write per drag, and none when it ended where it began; a failed write keeps the width in memory.
    if (controller_ && start_width && controller_->ai_panel_width() != *start_width) controller_->write_config();
  }
  QWidget::mouseReleaseEvent(event);
}
