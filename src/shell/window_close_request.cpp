// The window manager's close request of a window that a modal window blocks (see the header).
#include "shell/window_close_request.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include <dlfcn.h>
#include <xcb/xcb.h>

namespace {

// libxcb is the X11 platform plugin's; its functions are looked up, not linked.
struct XcbAtoms {
  // Zero means the atom was not obtained.
  quint32 protocols = 0;
  quint32 delete_window = 0;
};

// Asks over a short-lived connection of its own to the default display. Atom numbers belong to the
// X server, so they also fit events that Qt receives from the same server. Any failure leaves
// zeros.
XcbAtoms intern_close_atoms() {
  XcbAtoms atoms;
  // RTLD_NOLOAD gives a handle only if the library is already in the process; the dlclose below
  // gives that reference back.
  void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!lib) return atoms;
  using Connect = xcb_connection_t* (*)(const char*, int*);
  using Disconnect = void (*)(xcb_connection_t*);
  using HasError = int (*)(xcb_connection_t*);
  using Intern = xcb_intern_atom_cookie_t (*)(xcb_connection_t*, uint8_t, uint16_t, const char*);
  using InternReply = xcb_intern_atom_reply_t* (*)(xcb_connection_t*, xcb_intern_atom_cookie_t, xcb_generic_error_t**);
  auto connect = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
  auto has_error = reinterpret_cast<HasError>(::dlsym(lib, "xcb_connection_has_error"));
  auto intern = reinterpret_cast<Intern>(::dlsym(lib, "xcb_intern_atom"));
  auto intern_reply = reinterpret_cast<InternReply>(::dlsym(lib, "xcb_intern_atom_reply"));
  if (connect && disconnect && has_error && intern && intern_reply) {
    xcb_connection_t* c = connect(nullptr, nullptr);
    if (c && !has_error(c)) {
      const auto atom = [&](const char* name) -> quint32 {
        // The argument 1 asks for existing atoms only, so an unknown name yields 0 instead of
        // being created. The reply is heap memory that the caller must free.
        xcb_intern_atom_reply_t* reply = intern_reply(c, intern(c, 1, static_cast<uint16_t>(qstrlen(name)), name), nullptr);
        const quint32 a = reply ? reply->atom : 0;
        ::free(reply);
        return a;
      };
      atoms.protocols = atom("WM_PROTOCOLS");
      atoms.delete_window = atom("WM_DELETE_WINDOW");
    }
    // xcb_connect returns an object even when connecting failed, so one in error state must be
    // released as well.
    if (c) disconnect(c);
  }
  ::dlclose(lib);
  return atoms;
}

}  // namespace

BlockedCloseFilter::BlockedCloseFilter(QWidget* window, std::function<bool()> on_blocked_close)
    : _window(window), _on_blocked_close(std::move(on_blocked_close)) {
  // On other platforms the filter is not installed and the object does nothing.
  if (QCoreApplication::instance() && QGuiApplication::platformName() == QLatin1String("xcb"))
    QCoreApplication::instance()->installNativeEventFilter(this);
}

BlockedCloseFilter::~BlockedCloseFilter() {
  // The application object may already be gone when the filter is destroyed.
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool BlockedCloseFilter::nativeEventFilter(const QByteArray& event_type, void* message, long*) {
  if (event_type != "xcb_generic_event_t" || !_window || !_on_blocked_close) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks events sent by another client, as a window manager's are: 161 & 0x7F gives
  // 33, the client message code.
  if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
  const auto* cm = reinterpret_cast<const xcb_client_message_event_t*>(event);
  if (cm->format != 32) return false;
  // Client messages are rare: the atoms are learnt on the first.
  if (!_atoms_known) {
    const XcbAtoms atoms = intern_close_atoms();
    _wm_protocols = atoms.protocols;
    _wm_delete_window = atoms.delete_window;
    // Set even when the lookup failed: it is not repeated, and the filter then lets every message
    // pass.
    _atoms_known = true;
  }
  // WM_PROTOCOLS messages carry several protocols, and the first data word names which; pings, for
  // example, go on to Qt.
  if (!_wm_protocols || cm->type != _wm_protocols || cm->data.data32[0] != _wm_delete_window) return false;
  // internalWinId() does not create a native window as winId() would, so a window without one
  // simply does not match.
  if (!_window->internalWinId() || cm->window != static_cast<xcb_window_t>(_window->internalWinId())) return false;
  // An unblocked window gets its close event from Qt as always.
  if (!QApplication::activeModalWidget()) return false;
  // True stops the event here, before Qt sees it.
  return _on_blocked_close();
}
