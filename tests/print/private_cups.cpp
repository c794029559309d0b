// The private CUPS server address of the print tests (see private_cups.h).
#include "private_cups.h"

#include <QDir>

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

QString g_dir;

class PrivateCupsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // /tmp rather than the test root: the socket path must stay under 108 bytes.
    std::string tmpl = "/tmp/olvcups-XXXXXX";
    if (char* made = ::mkdtemp(tmpl.data())) g_dir = QString::fromLocal8Bit(made);
    if (g_dir.isEmpty()) g_dir = QDir::tempPath();
    ::setenv("CUPS_SERVER", private_cups_socket().toLocal8Bit().constData(), 1);
  }
  void TearDown() override {
    if (g_dir.startsWith(QLatin1String("/tmp/olvcups-")) && !std::getenv("OLVEN_KEEP_TEST_DIR")) {
      QDir(g_dir).removeRecursively();
    }
  }
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateCupsEnvironment);

}  // namespace

QString private_cups_dir() { return g_dir; }
QString private_cups_socket() { return g_dir + QStringLiteral("/cups.sock"); }
