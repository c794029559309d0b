// Asks a window to close as a window manager's close button does: a WM_DELETE_WINDOW client
// message (libxcb loaded at run time; the test server runs no window manager).
#pragma once

#include <QString>

#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

// Returns true once the message has been written to the X server, which does not mean that the
// window has closed. A missing library or symbol gives false.
inline bool send_x11_close_request(const QString& display, unsigned long window) {
  void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  using Connect = xcb_connection_t* (*)(const char*, int*);
  using Intern = xcb_intern_atom_cookie_t (*)(xcb_connection_t*, uint8_t, uint16_t, const char*);
  using InternReply = xcb_intern_atom_reply_t* (*)(xcb_connection_t*, xcb_intern_atom_cookie_t, xcb_generic_error_t**);
  using Send = xcb_void_cookie_t (*)(xcb_connection_t*, uint8_t, xcb_window_t, uint32_t, const char*);
  using Flush = int (*)(xcb_connection_t*);
  using Disconnect = void (*)(xcb_connection_t*);
  auto connect = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
  auto intern = reinterpret_cast<Intern>(::dlsym(lib, "xcb_intern_atom"));
  auto intern_reply = reinterpret_cast<InternReply>(::dlsym(lib, "xcb_intern_atom_reply"));
  auto send = reinterpret_cast<Send>(::dlsym(lib, "xcb_send_event"));
  auto flush = reinterpret_cast<Flush>(::dlsym(lib, "xcb_flush"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
  if (!connect || !intern || !intern_reply || !send || !flush || !disconnect) return false;
  xcb_connection_t* c = connect(display.toLocal8Bit().constData(), nullptr);
  if (!c) return false;
  auto atom = [&](const char* name) -> xcb_atom_t {
    // The 0 lets the server create the atom if it does not exist yet. The length excludes the
    // terminating zero, and the reply belongs to the caller, who has to free it.
    xcb_intern_atom_reply_t* reply = intern_reply(c, intern(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!reply) return 0;
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  };
  const xcb_atom_t protocols = atom("WM_PROTOCOLS");
  const xcb_atom_t delete_window = atom("WM_DELETE_WINDOW");
  bool sent = false;
  if (protocols != 0 && delete_window != 0) {
    xcb_client_message_event_t ev;
    // The event is sent as raw bytes, so unset fields must not carry stack contents.
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = xcb_window_t(window);
    ev.type = protocols;
    // By the WM_PROTOCOLS convention the first value names the protocol and the second is a
    // timestamp.
    ev.data.data32[0] = delete_window;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    send(c, 0, xcb_window_t(window), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    // Requests are buffered, so they must be flushed before the connection is closed.
    sent = flush(c) > 0;
  }
  disconnect(c);
  return sent;
}
