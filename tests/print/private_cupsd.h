// A private cupsd with one cups-pdf queue: what the print checks that reach a real queue share.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>
#include <utility>

#include "support/missing_tool.h"

// A private cupsd listening on `socket` (what the process's CUPS_SERVER names), with one
// cups-pdf queue writing into `out`.
class PrivateCupsd {
 public:
  explicit PrivateCupsd(QString socket) : socket_(std::move(socket)) {}
  ~PrivateCupsd() { stop(); }

  // Whether the last start failed for a tool that is not installed.
  bool missing_tool() const { return missing_tool_; }

  // Empty when running, else why not.
  QString start(const QString& dir, const QString& queue) {
    if (::geteuid() != 0) return QStringLiteral("a private cupsd with a cups-pdf queue needs root");
    for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/lib/cups/backend/cups-pdf"}) {
      if (!QFileInfo::exists(QLatin1String(tool))) {
        missing_tool_ = true;
        return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
      }
    }
    ppd_ = QStringLiteral("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd");
    if (!QFileInfo::exists(ppd_)) {
      missing_tool_ = true;
      return QStringLiteral("the cups-pdf PPD is not installed");
    }
    dir_ = dir;
    out_ = dir + QStringLiteral("/out");
    for (const char* sub : {"etc", "spool", "tmp", "cache", "state", "log", "out", "cpspool"}) {
      QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub));
    }
    QFile(dir).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                              QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QFile(dir + QStringLiteral("/tmp")).setPermissions(QFileDevice::Permissions(0x7777));
    write(dir + QStringLiteral("/etc/cups-files.conf"),
          QStringLiteral("ServerRoot %1/etc\nRequestRoot %1/spool\nTempDir %1/tmp\nCacheDir %1/cache\n"
                         "StateDir %1/state\nErrorLog %1/log/error_log\nAccessLog %1/log/access_log\n"
                         "PageLog %1/log/page_log\nSystemGroup root\nUser lp\nGroup lp\n")
              .arg(dir));
    write(dir + QStringLiteral("/etc/cupsd.conf"),
          QStringLiteral("Listen %1\nLogLevel info\nBrowsing Off\nWebInterface No\nDefaultAuthType None\n"
                         "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                         "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n")
              .arg(socket_));
    // cups-pdf reads its settings only from /etc/cups, by the instance its device names.
    // One name per test program and queue folder: a second test program on the machine (its
    // own suite) must not rewrite or remove this one's settings.
    const QString program = QFileInfo(QFileInfo(socket_).absolutePath()).fileName();
    const QString folder = QFileInfo(dir).fileName();
    instance_ = QStringLiteral("olven-") + (folder == program ? program : program + QLatin1Char('-') + folder);
    instance_conf_ = QStringLiteral("/etc/cups/cups-pdf-%1.conf").arg(instance_);
    if (!write(instance_conf_, QStringLiteral("Out %1\nAnonDirName %1\nSpool %2/cpspool\nLog %2/log\nGrp root\n")
                                   .arg(out_, dir))) {
      return QStringLiteral("cannot write %1").arg(instance_conf_);
    }
    cupsd_.setProcessChannelMode(QProcess::MergedChannels);
    cupsd_.start(QStringLiteral("/usr/sbin/cupsd"),
                 {QStringLiteral("-f"), QStringLiteral("-c"), dir + QStringLiteral("/etc/cupsd.conf"),
                  QStringLiteral("-s"), dir + QStringLiteral("/etc/cups-files.conf")});
    if (!cupsd_.waitForStarted(5000)) return QStringLiteral("cupsd did not start");
    QElapsedTimer t;
    t.start();
    while (!QFileInfo::exists(socket_) && t.elapsed() < 15000) QThread::msleep(50);
    if (!QFileInfo::exists(socket_)) {
      return QStringLiteral("cupsd made no socket: %1").arg(QString::fromLocal8Bit(cupsd_.readAll()));
    }
    QProcess lpadmin;
    lpadmin.setProcessChannelMode(QProcess::MergedChannels);
    lpadmin.start(QStringLiteral("/usr/sbin/lpadmin"),
                  {QStringLiteral("-p"), queue, QStringLiteral("-E"), QStringLiteral("-v"),
                   QStringLiteral("cups-pdf:/") + instance_, QStringLiteral("-P"), ppd_});
    if (!lpadmin.waitForFinished(30000) || lpadmin.exitCode() != 0) {
      return QStringLiteral("lpadmin failed: %1").arg(QString::fromLocal8Bit(lpadmin.readAll()));
    }
    return QString();
  }

  // The PDF the queue wrote, once no job is pending; empty after `timeout_ms`. The queue turns
  // a job into a PDF through Ghostscript, which a busy machine slows to minutes.
  QString wait_for_output(const QString& queue, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
      const QStringList pdfs = QDir(out_).entryList({QStringLiteral("*.pdf")}, QDir::Files);
      if (!pdfs.isEmpty() && !jobs_pending(queue)) return out_ + QLatin1Char('/') + pdfs.first();
      QThread::msleep(250);
    }
    return QString();
  }

  QString error_log() const {
    QFile f(dir_ + QStringLiteral("/log/error_log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll().right(4000)) : QString();
  }

 private:
  static bool write(const QString& path, const QString& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.toUtf8()) >= 0;
  }
  static bool jobs_pending(const QString& queue) {
    QProcess lpstat;
    lpstat.start(QStringLiteral("lpstat"), {QStringLiteral("-o"), queue});
    lpstat.waitForFinished(10000);
    return !lpstat.readAllStandardOutput().trimmed().isEmpty();
  }
  void stop() {
    if (cupsd_.state() != QProcess::NotRunning) {
      cupsd_.terminate();
      if (!cupsd_.waitForFinished(10000)) {
        cupsd_.kill();
        cupsd_.waitForFinished(5000);
      }
    }
    if (!instance_conf_.isEmpty()) QFile::remove(instance_conf_);
  }

  QString socket_;
  QProcess cupsd_;
  bool missing_tool_ = false;
  QString dir_, out_, ppd_, instance_, instance_conf_;
};

// Starts the private cupsd with one queue, or skips the test with the reason.
#define START_PRIVATE_CUPSD_OR_SKIP(cupsd, dir, queue)                              \
  do {                                                                               \
    const QString why_not = (cupsd).start((dir), (queue));                           \
    if (!why_not.isEmpty()) {                                                        \
      std::cout << "WholeProgramPrint skipped: " << why_not.toStdString() << std::endl; \
      if ((cupsd).missing_tool()) SKIP_FOR_MISSING() << why_not.toStdString();        \
      GTEST_SKIP() << why_not.toStdString();                                         \
    }                                                                                \
  } while (false)
