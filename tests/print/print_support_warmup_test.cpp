// The first print dialog, printer list or QPrinter mapped Qt's print support plugin and the
// CUPS client when first needed, with glibc's loader lock held all the while: a job maps them
// once after the first page, and the GUI thread's first printer then maps nothing.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPrinter>
#include <QPrinterInfo>
#include <QSet>

#include <gtest/gtest.h>

#include "core/job_runner.h"
#include "print/printer_catalog.h"

namespace {

QSet<QString> mapped_libraries() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  QSet<QString> out;
  if (!maps.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : maps.readAll().split('\n')) {
    const int slash = line.indexOf('/');
    if (slash >= 0 && line.contains(".so")) out.insert(QString::fromLocal8Bit(line.mid(slash)));
  }
  return out;
}

bool any_contains(const QSet<QString>& libraries, const char* name) {
  for (const QString& l : libraries)
    if (l.contains(QLatin1String(name))) return true;
  return false;
}

}  // namespace

TEST(PrintSupportWarmUp, AJobMapsThePrintSupportOnceAndTheGuiThreadsFirstPrinterMapsNothing) {
  if (any_contains(mapped_libraries(), "libcupsprintersupport"))
    GTEST_SKIP() << "an earlier check of this process mapped the print support";
  const JobId id = warm_up_print_support();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(warm_up_print_support(), 0u) << "once per process";
  QElapsedTimer waited;
  waited.start();
  while (JobRunner::instance().is_running(id) && waited.elapsed() < 60000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_FALSE(JobRunner::instance().is_running(id));
  const QSet<QString> after_warm_up = mapped_libraries();
  EXPECT_TRUE(any_contains(after_warm_up, "libcupsprintersupport"));
  EXPECT_TRUE(any_contains(after_warm_up, "libcups."));

  {
    QPrinter printer;
    (void)QPrinterInfo::availablePrinterNames();
    (void)QPrinterInfo::defaultPrinterName();
  }
  QStringList mapped_on_gui_thread = (mapped_libraries() - after_warm_up).values();
  EXPECT_TRUE(mapped_on_gui_thread.isEmpty()) << mapped_on_gui_thread.join(QLatin1Char('\n')).toStdString();
}
