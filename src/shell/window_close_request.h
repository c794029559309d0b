// A close of the main window asked for by the window manager while a modal window blocks it:
// Qt drops such a request, so the window would stay and what the modal window waited for
// would go on. The filter hands it to the window instead (X11 only).
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include <functional>

class BlockedCloseFilter : public QAbstractNativeEventFilter {
 public:
  // `on_blocked_close` answers true when it takes the request (the window then closes by
  // itself); false leaves it to Qt.
  BlockedCloseFilter(QWidget* window, std::function<bool()> on_blocked_close);
  ~BlockedCloseFilter() override;
  bool nativeEventFilter(const QByteArray& event_type, void* message, long* result) override;

 private:
  QPointer<QWidget> _window;
  std::function<bool()> _on_blocked_close;
  quint32 _wm_protocols = 0;
  quint32 _wm_delete_window = 0;
  bool _atoms_known = false;
};
