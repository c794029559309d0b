// What the reader and its browser process (olven-web) say to each other over their local
// socket: one compact JSON object per line. Shared by both sides, so header-only.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QSize>
#include <QString>

#include <algorithm>
#include <optional>
#include <vector>

constexpr const char* WEB_HELPER_PROGRAM = "olven-web";
// Set in the browser process's environment only (never on its command line, which other
// users can read): the socket's path, the token it must present, the reader's pid.
constexpr const char* WEB_HELPER_SOCKET_ENV = "OLVEN_WEB_SOCKET";
constexpr const char* WEB_HELPER_TOKEN_ENV = "OLVEN_WEB_TOKEN";
constexpr const char* WEB_HELPER_PARENT_ENV = "OLVEN_WEB_PARENT";
// From its quit on, the browser process takes at most this long to end: its web engine writes
// the profile out (cookies are kept in memory and written late), then it ends itself.
constexpr int WEB_HELPER_END_BOUND_MS = 5000;
// Held by the browser process that has the profile open, until it has ended; the next one
// waits for it (bounded) before opening the same profile.
constexpr const char* WEB_HELPER_PROFILE_LOCK_FILE = "olven-web.lock";
// A line longer than this is a broken peer, not a message.
constexpr int WEB_HELPER_MAX_LINE = 1 << 20;

// Message kinds. Reader to browser: load, show, keys, close_menu, quit, focus (whether the page
// has the keyboard), key (a key the reader's window got while the page has it), text (what an
// input method typed there).
// Browser to reader: hello (token, window id), title, key (a window key, or any key while the
// page has not the keyboard), pointer, menu, pressed (a click in the page), leave (Tab went
// past the page's last field, or Shift+Tab past its first).
namespace web_msg {
constexpr const char* LOAD = "load";
constexpr const char* SHOW = "show";
constexpr const char* KEYS = "keys";
constexpr const char* CLOSE_MENU = "close_menu";
constexpr const char* QUIT = "quit";
constexpr const char* FOCUS = "focus";
constexpr const char* TEXT = "text";
constexpr const char* HELLO = "hello";
constexpr const char* TITLE = "title";
constexpr const char* KEY = "key";
constexpr const char* POINTER = "pointer";
constexpr const char* MENU = "menu";
constexpr const char* PRESSED = "pressed";
constexpr const char* LEAVE = "leave";
}  // namespace web_msg

// A key event as it crosses: the X server is the same for both processes, so its native codes
// mean the same on either side (the page reads the key's place from the scan code).
inline QJsonObject encode_web_key(const QKeyEvent& e) {
  return {{QStringLiteral("release"), e.type() == QEvent::KeyRelease},
          {QStringLiteral("key"), e.key()},
          {QStringLiteral("mods"), static_cast<int>(e.modifiers())},
          {QStringLiteral("text"), e.text()},
          {QStringLiteral("scan"), static_cast<qint64>(e.nativeScanCode())},
          {QStringLiteral("vk"), static_cast<qint64>(e.nativeVirtualKey())},
          {QStringLiteral("nmods"), static_cast<qint64>(e.nativeModifiers())},
          {QStringLiteral("auto"), e.isAutoRepeat()},
          {QStringLiteral("count"), e.count()}};
}

inline QKeyEvent decode_web_key(const QJsonObject& m) {
  const auto count = static_cast<ushort>(std::max(1, std::min(m.value(QStringLiteral("count")).toInt(1), 0xFFFF)));
  return QKeyEvent(m.value(QStringLiteral("release")).toBool() ? QEvent::KeyRelease : QEvent::KeyPress,
                   m.value(QStringLiteral("key")).toInt(),
                   Qt::KeyboardModifiers(m.value(QStringLiteral("mods")).toInt()),
                   static_cast<quint32>(m.value(QStringLiteral("scan")).toDouble()),
                   static_cast<quint32>(m.value(QStringLiteral("vk")).toDouble()),
                   static_cast<quint32>(m.value(QStringLiteral("nmods")).toDouble()),
                   m.value(QStringLiteral("text")).toString(), m.value(QStringLiteral("auto")).toBool(), count);
}

inline QByteArray encode_web_message(const QString& kind, QJsonObject fields = {}) {
  fields.insert(QStringLiteral("t"), kind);
  return QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
}

// Splits what arrives into messages. A line that is too long or no JSON object marks the
// stream broken: the peer is dropped, nothing after it is trusted.
class WebMessageReader {
 public:
  // Appends `data`; returns the whole messages it completed.
  std::vector<QJsonObject> feed(const QByteArray& data) {
    std::vector<QJsonObject> out;
    if (_broken) return out;
    _pending += data;
    for (;;) {
      const int end = _pending.indexOf('\n');
      if (end < 0) break;
      const QByteArray line = _pending.left(end);
      _pending.remove(0, end + 1);
      if (line.size() > WEB_HELPER_MAX_LINE) return fail(out);
      QJsonParseError error{};
      const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
      if (error.error != QJsonParseError::NoError || !doc.isObject() ||
          !doc.object().value(QStringLiteral("t")).isString())
        return fail(out);
      out.push_back(doc.object());
    }
    if (_pending.size() > WEB_HELPER_MAX_LINE) return fail(out);
    return out;
  }
  bool broken() const { return _broken; }

 private:
  std::vector<QJsonObject> fail(std::vector<QJsonObject>& out) {
    _broken = true;
    _pending.clear();
    return out;
  }
  QByteArray _pending;
  bool _broken = false;
};

inline QString web_message_kind(const QJsonObject& m) { return m.value(QStringLiteral("t")).toString(); }

// The largest side the browser's window is given. The engine makes a drawing surface of the
// window's size, and one it cannot make (a side of 2^31) it retried for ever.
constexpr int WEB_HELPER_MAX_VIEW_SIDE = 8192;

// The size a show message asks for, each side held to WEB_HELPER_MAX_VIEW_SIDE; nullopt when
// it gives no side above 0 (the window keeps its size).
inline std::optional<QSize> web_view_size(const QJsonObject& show) {
  const double w = show.value(QStringLiteral("w")).toDouble(), h = show.value(QStringLiteral("h")).toDouble();
  if (!(w >= 1) || !(h >= 1)) return std::nullopt;  // also NaN and what is not a number
  const auto side = [](double v) { return v >= WEB_HELPER_MAX_VIEW_SIDE ? WEB_HELPER_MAX_VIEW_SIDE : static_cast<int>(v); };
  return QSize(side(w), side(h));
}

// A key combination the browser process hands back to the reader instead of the page.
struct WebForwardedKey {
  int key = 0;
  int modifiers = 0;  // Qt::KeyboardModifiers without the keypad flag
};
