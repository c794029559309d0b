// The content area that hosts the floating AI container, and the panel's resize handle.
#pragma once

#include <QWidget>

#include <functional>

class ViewerContext;

// The area below the toolbar; after each of its resizes the window re-places the AI panel.
class ContentWithFloatingAIContainer : public QWidget {
  Q_OBJECT
 public:
  explicit ContentWithFloatingAIContainer(std::function<void()> on_resized, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::function<void()> on_resized_;
};

// The 6 px handle at the panel's inner edge.
class AIResizeHandle : public QWidget {
  Q_OBJECT
 public:
  AIResizeHandle(ViewerContext* context, QWidget* parent = nullptr);

 private:
  ViewerContext* context_;  // the window whose panel it resizes
};
