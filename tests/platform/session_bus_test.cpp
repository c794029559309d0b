// The session bus at start: a desktop's bus is used as it is; without one, nothing is left for
// libdbus to start by forking the reader.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/desktop_io.h"
#include "support/test_support.h"

namespace {

// Puts the two variables back as they were.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      saved_.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
  }
  ~SavedEnvironment() {
    for (const Saved& s : saved_) s.set ? qputenv(s.name, s.value) : qunsetenv(s.name);
  }

 private:
  struct Saved {
    const char* name;
    bool set;
    QByteArray value;
  };
  std::vector<Saved> saved_;
};

// A listening unix socket at `path`, as a session's bus has.
int listen_at(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray name = QFile::encodeName(path);
  std::memcpy(addr.sun_path, name.constData(), std::min<size_t>(name.size(), sizeof(addr.sun_path) - 1));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path.toStdString();
  ::listen(fd, 1);
  return fd;
}

}  // namespace

TEST(SessionBus, OnlyAStartWithNoBusAnywhereIsMarkedAbsent) {
  const SavedEnvironment restore;
  const QString root = make_test_dir("session_bus");
  const QString with_bus = root + "/with_bus", with_file = root + "/with_file", empty = root + "/empty";
  for (const QString& dir : {with_bus, with_file, empty}) QDir().mkpath(dir);
  const int bus = listen_at(with_bus + "/bus");
  QFile plain(with_file + "/bus");
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();

  struct Case {
    const char* what;
    const char* address;  // nullptr: not set
    QString runtime;      // empty: not set
    QByteArray expected;  // the address afterwards, "" when still not set
  };
  const Case cases[] = {
      {"a desktop's bus by address", "unix:path=/run/user/1000/bus", empty, "unix:path=/run/user/1000/bus"},
      {"a desktop's bus at its usual place", nullptr, with_bus, ""},
      {"nothing anywhere", nullptr, empty, "disabled:"},
      {"no runtime folder", nullptr, QString(), "disabled:"},
      {"an empty address", "", empty, "disabled:"},
      {"a plain file where the bus would be", nullptr, with_file, "disabled:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.address ? qputenv("DBUS_SESSION_BUS_ADDRESS", c.address) : qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    c.runtime.isEmpty() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", QFile::encodeName(c.runtime));
    keep_session_bus_from_autolaunching();
    EXPECT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS"), c.expected);
  }
  ::close(bus);
}
