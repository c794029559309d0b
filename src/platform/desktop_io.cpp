// The desktop through Qt: QDesktopServices and QClipboard.
#include "platform/desktop_io.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <memory>

#include <sys/stat.h>

bool open_file_with_default_application(const QString& path) {
  // Refused here, since an empty path names no file to build a URL from.
  if (path.isEmpty()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QString browser_opener_failure(const QString& opener, bool crashed, int exit_code, const QByteArray& error_output) {
  // Only a normal exit with code 0 gives the empty text that callers take as success. Exit code 3
  // with the error output "a", a blank line and " b " gives the exit code message followed by "b":
  // blank lines are passed over and the last one with text wins.
  if (!crashed && exit_code == 0) return QString();
  QString text = crashed ? QStringLiteral("%1 意外终止").arg(opener)
                         : QStringLiteral("%1 未能打开（退出代码 %2）").arg(opener).arg(exit_code);
  QString said;
  for (const QString& line : QString::fromLocal8Bit(error_output).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    if (!line.trimmed().isEmpty()) said = line.trimmed();
  if (!said.isEmpty()) text += QStringLiteral("：") + said;
  return text;
}

void open_url_in_browser(const QUrl& url, QObject* context, std::function<void(const QString& failure)> done) {
  const QPointer<QObject> guard(context);
  // Shared by every copy of tell, because the error, the end of the process and the timer can each
  // report. The first one sets it and the later ones return, which keeps done to a single call.
  auto told = std::make_shared<bool>(false);
  auto tell = [guard, told, done](const QString& failure) {
    if (*told) return;
    *told = true;
    // The context may have been destroyed while the opener ran; the guard is then null and the
    // outcome is dropped.
    if (guard && done) done(failure);
  };
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    tell(QStringLiteral("找不到 xdg-open，无法启动系统浏览器"));
    return;
  }
  // No parent: a browser that xdg-open waits for may outlive the window, and a QProcess that
  // goes kills its child. It goes itself once the opener has ended.
  auto* process = new QProcess;
  process->setProgram(opener);
  process->setArguments({url.toString(QUrl::FullyEncoded)});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  auto said = std::make_shared<QByteArray>();
  // Read as it comes, and only the first part kept: a browser in the foreground may say much.
  QObject::connect(process, &QProcess::readyReadStandardError, process, [process, said] {
    // The pipe is emptied even when the text is full, so the child is not blocked writing to it.
    // With 1990 bytes kept and 50 arriving, left(10) fills the text to 2000 and the rest is
    // discarded.
    const QByteArray more = process->readAllStandardError();
    if (said->size() < BROWSER_OPEN_ERROR_TEXT_MAX) said->append(more.left(BROWSER_OPEN_ERROR_TEXT_MAX - said->size()));
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, tell, opener](QProcess::ProcessError error) {
    // A process that never started emits no finished signal, so this case reports and deletes the
    // object here. The other errors are left to the finished handler; a crash, for one, arrives
    // there as CrashExit.
    if (error != QProcess::FailedToStart) return;
    tell(QStringLiteral("%1 无法启动：%2").arg(opener, process->errorString()));
    process->deleteLater();
  });
  QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process,
                   [process, tell, said](int code, QProcess::ExitStatus status) {
                     said->append(process->readAllStandardError().left(BROWSER_OPEN_ERROR_TEXT_MAX));
                     tell(browser_opener_failure(QStringLiteral("xdg-open"), status == QProcess::CrashExit, code, *said));
                     process->deleteLater();
                   });
  // An empty text after the watch time counts as success. The process is not stopped: it runs on,
  // and its finished handler still deletes it, though what that handler tells is then ignored.
  // With context as receiver, the timer does not fire once context is gone.
  if (context) QTimer::singleShot(BROWSER_OPEN_WATCH_MS, context, [tell] { tell(QString()); });
  // Started only after all connections are made, so that even a failure reported from within
  // start() reaches its handler.
  process->start();
}

DesktopIo system_desktop_io() {
  DesktopIo io;
  io.open_file = &open_file_with_default_application;
  io.set_clipboard_text = [](const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text, QClipboard::Clipboard);
  };
  io.set_clipboard_image = [](const QImage& image) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setImage(image, QClipboard::Clipboard);
  };
  io.set_clipboard_png_image = [](const QImage& image, const QByteArray& png) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    // Not deleted here: setMimeData() hands the object over to the clipboard. It is created only
    // after the null check, so the early return leaks nothing.
    auto* data = new QMimeData;
    // Without PNG bytes the two ready-made formats are left out, and a paste is served from the
    // image alone.
    if (!png.isEmpty()) {
      data->setData(QStringLiteral("image/png"), png);
      data->setData(QStringLiteral("application/x-qt-image"), png);  // what another Qt program asks for
    }
    data->setImageData(image);  // other picture formats, encoded if ever asked for
    clipboard->setMimeData(data, QClipboard::Clipboard);
  };
  return io;
}

bool session_bus_would_autolaunch(const QByteArray& address, bool runtime_bus_exists) {
  // An address of nothing but blanks counts as not named. A named address is enough by itself,
  // whether or not the usual socket exists.
  return address.trimmed().isEmpty() && !runtime_bus_exists;
}

void keep_session_bus_from_autolaunching() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // The empty test comes first because an unset variable would otherwise make this look up "/bus"
  // in the root directory. Only a socket counts as a bus, not a plain file of that name.
  const bool runtime_bus = !runtime.isEmpty() && ::stat((runtime + "/bus").constData(), &st) == 0 && S_ISSOCK(st.st_mode);
  // libdbus's own word for "there is no bus": a connection fails at once.
  if (session_bus_would_autolaunch(qgetenv("DBUS_SESSION_BUS_ADDRESS"), runtime_bus))
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}
