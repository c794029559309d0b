// EWMH window raising through libX11 loaded at run time.
#include "platform/x11_window_raise.h"

#include <QByteArray>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <type_traits>

namespace {

// The few Xlib types used here, as laid out by Xlib on every LP64 system.
using XDisplay = void;
using XWindow = unsigned long;
using XAtom = unsigned long;
using XTime = unsigned long;
using XBool = int;

struct XClientMessage {
  // The order and types of the fields must stay as they are, because Xlib reads this memory by its
  // own layout.
  int type;
  unsigned long serial;
  XBool send_event;
  XDisplay* display;
  XWindow window;
  XAtom message_type;
  int format;
  union {
    char b[20];
    short s[10];
    // Items of format 32 travel as longs, so each takes 8 bytes on LP64 although only 32 bits go
    // to the server.
    long l[5];
  } data;
};

union XEventBuf {
  int type;
  XClientMessage xclient;
  // Makes the union 192 bytes, the size of Xlib's own XEvent, so a call that copies a whole event
  // stays inside it.
  long pad[24];
};

constexpr int CLIENT_MESSAGE = 33;
constexpr long SUBSTRUCTURE_REDIRECT_MASK = 1L << 20;
constexpr long SUBSTRUCTURE_NOTIFY_MASK = 1L << 19;
constexpr XAtom ANY_PROPERTY_TYPE = 0;
constexpr int X_SUCCESS = 0;

using ErrorHandler = int (*)(XDisplay*, void*);

// Xlib's XWindowAttributes, read only for map_state.
struct XWindowAttrs {
  // XGetWindowAttributes fills the whole struct, so fields nobody reads must stay too: dropping
  // one would shift map_state and let Xlib write past the end.
  int x, y, width, height, border_width, depth;
  void* visual;
  XWindow root;
  int c_class, bit_gravity, win_gravity, backing_store;
  unsigned long backing_planes, backing_pixel;
  XBool save_under;
  unsigned long colormap;
  XBool map_installed;
  int map_state;
  long all_event_masks, your_event_mask, do_not_propagate_mask;
  XBool override_redirect;
  void* screen;
};
// The highest of the three map states: the window and all its ancestors are mapped. An unmapped
// window has 0.
constexpr int IS_VIEWABLE = 2;
constexpr int REVERT_TO_PARENT = 2;

struct X11Api {
  XDisplay* (*XOpenDisplay)(const char*) = nullptr;
  int (*XCloseDisplay)(XDisplay*) = nullptr;
  XWindow (*XDefaultRootWindow)(XDisplay*) = nullptr;
  XAtom (*XInternAtom)(XDisplay*, const char*, XBool) = nullptr;
  int (*XGetWindowProperty)(XDisplay*, XWindow, XAtom, long, long, XBool, XAtom, XAtom*, int*,
                            unsigned long*, unsigned long*, unsigned char**) = nullptr;
  int (*XFree)(void*) = nullptr;
  int (*XSendEvent)(XDisplay*, XWindow, XBool, long, XEventBuf*) = nullptr;
  int (*XMapRaised)(XDisplay*, XWindow) = nullptr;
  int (*XSync)(XDisplay*, XBool) = nullptr;
  ErrorHandler (*XSetErrorHandler)(ErrorHandler) = nullptr;
  int (*XQueryTree)(XDisplay*, XWindow, XWindow*, XWindow*, XWindow**, unsigned int*) = nullptr;
  int (*XGetWindowAttributes)(XDisplay*, XWindow, XWindowAttrs*) = nullptr;
  int (*XSetInputFocus)(XDisplay*, XWindow, int, XTime) = nullptr;
  // True only when every pointer above was resolved; check it before calling through any of them.
  bool ok = false;
};

// The first call loads the library and later calls reuse the outcome, a failure included. The
// handle is not closed after a successful load, so the pointers stay valid for the rest of the
// run.
const X11Api& _x11() {
  static X11Api api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    bool all = true;
    // Takes the pointer type from the member passed in, so dlsym's result is cast to the right
    // signature. One missing name leaves `all` false for good.
    auto load = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      all = all && fn != nullptr;
    };
    load(api.XOpenDisplay, "XOpenDisplay");
    load(api.XCloseDisplay, "XCloseDisplay");
    load(api.XDefaultRootWindow, "XDefaultRootWindow");
    load(api.XInternAtom, "XInternAtom");
    load(api.XGetWindowProperty, "XGetWindowProperty");
    load(api.XFree, "XFree");
    load(api.XSendEvent, "XSendEvent");
    load(api.XMapRaised, "XMapRaised");
    load(api.XSync, "XSync");
    load(api.XSetErrorHandler, "XSetErrorHandler");
    load(api.XQueryTree, "XQueryTree");
    load(api.XGetWindowAttributes, "XGetWindowAttributes");
    load(api.XSetInputFocus, "XSetInputFocus");
    api.ok = all;
  });
  return api;
}

// Windows can vanish while we read them; Xlib's default handler would end the process.
int _quiet_x_error(XDisplay*, void*) { return 0; }

// Returns the property's bytes, or an empty array when it is missing, has another type than asked
// for, or is not made of 8-bit items. The length counts 32-bit units, so at most 4096 * 4 = 16384
// bytes are read.
QByteArray _property_bytes(const X11Api& x, XDisplay* d, XWindow w, XAtom prop, XAtom type) {
  XAtom actual_type = 0;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  QByteArray out;
  if (x.XGetWindowProperty(d, w, prop, 0, 4096, 0, type, &actual_type, &actual_format, &count, &after,
                           &data) == X_SUCCESS &&
      data) {
    if (actual_format == 8) out = QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(count));
    // Xlib allocated the data, so it is freed whatever its format was.
    x.XFree(data);
  }
  return out;
}

QString _window_title(const X11Api& x, XDisplay* d, XWindow w, XAtom net_wm_name, XAtom utf8, XAtom wm_name) {
  QByteArray title = _property_bytes(x, d, w, net_wm_name, utf8);
  // Windows without a UTF-8 _NET_WM_NAME are matched by the older WM_NAME, in whatever type it was
  // stored.
  if (title.isEmpty()) title = _property_bytes(x, d, w, wm_name, ANY_PROPERTY_TYPE);
  return QString::fromUtf8(title);
}

}  // namespace

X11RaiseResult x11_raise_window_with_title(const QString& title_part, QString* error) {
  const char* display_name = std::getenv("DISPLAY");
  if (!display_name || !*display_name) return X11RaiseResult::NoInterface;
  const X11Api& x = _x11();
  if (!x.ok) return X11RaiseResult::NoInterface;
  XDisplay* d = x.XOpenDisplay(display_name);
  if (!d) return X11RaiseResult::NoInterface;
  // The handler belongs to the whole process, not to this connection, so the previous one is kept
  // and put back at the end.
  const ErrorHandler previous = x.XSetErrorHandler(&_quiet_x_error);

  X11RaiseResult result = X11RaiseResult::NotFound;
  const XWindow root = x.XDefaultRootWindow(d);
  // The 0 asks the server to create a name it does not know yet, so a missing atom needs no case
  // of its own.
  const XAtom client_list = x.XInternAtom(d, "_NET_CLIENT_LIST", 0);
  const XAtom net_wm_name = x.XInternAtom(d, "_NET_WM_NAME", 0);
  const XAtom utf8 = x.XInternAtom(d, "UTF8_STRING", 0);
  const XAtom wm_name = x.XInternAtom(d, "WM_NAME", 0);
  const XAtom active = x.XInternAtom(d, "_NET_ACTIVE_WINDOW", 0);

  XAtom actual_type = 0;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XWindow found = 0;
  bool managed = false;
  if (x.XGetWindowProperty(d, root, client_list, 0, 65536, 0, ANY_PROPERTY_TYPE, &actual_type, &actual_format,
                           &count, &after, &data) == X_SUCCESS &&
      data) {
    if (actual_format == 32) {
      // A readable list counts as a window manager even when no title matches; the root's children
      // are then not searched.
      managed = true;
      // Xlib hands out 32-bit items as an array of longs, so stepping through them as 4-byte
      // values would give wrong window ids.
      const auto* windows = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count && !found; ++i)
        if (_window_title(x, d, windows[i], net_wm_name, utf8, wm_name).contains(title_part)) found = windows[i];
    }
    x.XFree(data);
  }
  if (!managed) {
    // No EWMH window manager: the mapped children of the root are the top-level windows.
    XWindow root_ret = 0, parent_ret = 0;
    XWindow* children = nullptr;
    unsigned int n = 0;
    if (x.XQueryTree(d, root, &root_ret, &parent_ret, &children, &n) != 0 && children) {
      for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttrs attrs {};
        // A return of 0 means the attributes could not be read, for example because the window has
        // just vanished; it is skipped like a hidden one.
        if (x.XGetWindowAttributes(d, children[i], &attrs) == 0 || attrs.map_state != IS_VIEWABLE) continue;
        if (_window_title(x, d, children[i], net_wm_name, utf8, wm_name).contains(title_part)) found = children[i];
      }
      x.XFree(children);
    }
  }

  if (found) {
    XEventBuf ev;
    // Clears the fields not set below, among them l[2], where 0 means that the caller has no
    // active window of its own.
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = CLIENT_MESSAGE;
    ev.xclient.send_event = 1;
    ev.xclient.display = d;
    ev.xclient.window = found;
    ev.xclient.message_type = active;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager-like tool, which window managers honour
    ev.xclient.data.l[1] = 0;  // CurrentTime
    x.XMapRaised(d, found);
    // With no window manager to act on an activation request, the focus is set directly.
    if (!managed) x.XSetInputFocus(d, found, REVERT_TO_PARENT, 0);
    // The message goes to the root with both substructure masks, which is how a window manager
    // receives it. A nonzero return only means it was sent, so Raised does not prove that the
    // window came forward. Without a manager nothing is sent and the result is Raised.
    if (managed && x.XSendEvent(d, root, 0, SUBSTRUCTURE_REDIRECT_MASK | SUBSTRUCTURE_NOTIFY_MASK, &ev) == 0) {
      result = X11RaiseResult::Failed;
      if (error) *error = QStringLiteral("XSendEvent failed");
    } else {
      result = X11RaiseResult::Raised;
    }
    // Waits until the server has handled the requests, so that their errors arrive while the quiet
    // handler is still installed.
    x.XSync(d, 0);
  }

  x.XSetErrorHandler(previous);
  x.XCloseDisplay(d);
  return result;
}
