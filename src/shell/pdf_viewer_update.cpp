// The main window's update check and its new-version dialog.
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/console.h"
#include "shell/pdf_viewer.h"
#include "shell/update_check.h"

// Asks the version service for a newer version and offers it in a modal dialog. check_for_updates
// starts a worker job and keeps its id in _update_check_job; both handlers drop a result whose id
// is no longer the current one. A found update passes through _on_update_found to
// show_update_dialog, whose update button leads to download_update, while other outcomes end as
// console lines, except a cancelled check, which is silent. A running check or an unusable service
// address ends the call before a job starts.
void PDFViewer::check_for_updates() {
  try {
    if (is_update_check_running()) return;
    if (version_service_url.trimmed().isEmpty()) {
      console_print(QStringLiteral("ℹ️ 未配置版本服务地址 OLVEN_VERSION_SERVICE_URL，跳过检查更新"));
      return;
    }
    QString error;
    const QUrl url = version_check_url(version_service_url, &error);
    if (url.isEmpty()) {
      console_print(QStringLiteral("检查更新失败: %1").arg(error));
      return;
    }
    UpdateCheckWorker worker(_current_version, url);
    worker.timeout_ms = update_check_timeout_ms;
    JobHandlers<UpdateCheckOutcome> handlers;
    handlers.done = [this](JobId id, UpdateCheckOutcome outcome) { _on_update_check_done(id, outcome); };
    handlers.failed = [this](JobId id, const JobFailure& failure) {
      // A late failure of a superseded check must not clear the id of the check that replaced it.
      if (!_update_check_job.is_current(id)) return;
      _update_check_job.clear();
      // A cancelled check was ended by us; every other failure is one console line.
      if (failure.kind != JobFailureKind::Cancelled) console_print(failure.message);
    };
    // A check whose thread has ended but whose outcome is still on its way is superseded.
    _update_check_job.set(worker.start(this, std::move(handlers)));
  } catch (const std::exception& e) {
    // An exception from the steps above ends as a console line and does not reach the caller.
    console_print(QStringLiteral("检查更新失败: %1").arg(QString::fromUtf8(e.what())));
  }
}

// An id of 0 means no check is recorded. An id alone is not enough, because the job may have ended
// while its outcome is still waiting to be delivered.
bool PDFViewer::is_update_check_running() const {
  const JobId id = _update_check_job.current();
  return id != 0 && JobRunner::instance().is_running(id);
}

void PDFViewer::_on_update_check_done(JobId id, const UpdateCheckOutcome& outcome) {
  if (!_update_check_job.is_current(id)) return;
  // Cleared before the dialog opens: exec runs a nested event loop, and the finished check would
  // otherwise stay recorded for as long as the dialog is up.
  _update_check_job.clear();
  if (outcome.update_available) {
    _on_update_found(outcome.latest.version, outcome.latest.release_notes, outcome.latest.download_url,
                     outcome.latest.force_update);
  } else {
    console_print(QStringLiteral("当前已是最新版本: %1").arg(_current_version));
  }
}

void PDFViewer::_on_update_found(const QString& latest_version, const QString& release_notes,
                                 const QString& download_url, bool force_update) {
  show_update_dialog(latest_version, release_notes, download_url, force_update);
}

// Only builds the dialog, so it can be examined without being run. It is a child of the window,
// and the caller runs and disposes of it.
QDialog* PDFViewer::build_update_dialog(const QString& new_version, const QString& release_notes,
                                        const QString& download_url, bool force_update) {
  auto* dialog = new QDialog(this);
  dialog->setWindowTitle(QStringLiteral("发现新版本"));
  dialog->setModal(true);
  dialog->setFixedSize(500, 400);
  auto* layout = new QVBoxLayout(dialog);

  auto* title = new QLabel(QStringLiteral("🎉 发现新版本 %1！").arg(new_version), dialog);
  title->setObjectName(QStringLiteral("updateTitle"));
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: #2E86AB; margin-bottom: 10px;"));
  layout->addWidget(title);

  auto* current = new QLabel(QStringLiteral("当前版本: %1").arg(_current_version), dialog);
  current->setStyleSheet(QStringLiteral("color: #666666; margin-bottom: 10px;"));
  layout->addWidget(current);

  auto* notes_title = new QLabel(QStringLiteral("更新内容:"), dialog);
  notes_title->setStyleSheet(QStringLiteral("font-weight: bold; margin-top: 10px;"));
  layout->addWidget(notes_title);

  auto* notes = new QPlainTextEdit(dialog);
  notes->setObjectName(QStringLiteral("updateNotes"));
  notes->setReadOnly(true);
  // The notes come from the service; as plain text, any markup in them appears as literal
  // characters.
  notes->setPlainText(release_notes.isEmpty() ? QStringLiteral("暂无更新说明") : release_notes);
  notes->setMaximumHeight(150);
  layout->addWidget(notes);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  // With force_update the row holds the update button alone.
  if (!force_update) {
    auto* later = new QPushButton(QStringLiteral("稍后提醒"), dialog);
    connect(later, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(later);
  }
  auto* now = new QPushButton(QStringLiteral("立即更新"), dialog);
  now->setStyleSheet(QStringLiteral(
      "QPushButton { background-color: #2E86AB; color: white; font-weight: bold; padding: 8px 20px;"
      " border-radius: 4px; }"
      "QPushButton:hover { background-color: #1E6A8B; }"));
  // The address is captured by value because the click comes after this method has returned. With
  // the dialog as context, the connection ends when the dialog is destroyed.
  connect(now, &QPushButton::clicked, dialog, [this, download_url, dialog] { download_update(download_url, dialog); });
  buttons->addWidget(now);
  layout->addLayout(buttons);
  return dialog;
}

void PDFViewer::show_update_dialog(const QString& new_version, const QString& release_notes,
                                   const QString& download_url, bool force_update) {
  QDialog* dialog = build_update_dialog(new_version, release_notes, download_url, force_update);
  dialog->exec();
  // Without this the closed dialog would live on as a child until the window itself is destroyed.
  dialog->deleteLater();
}

void PDFViewer::download_update(const QString& download_url, QDialog* dialog) {
  const QString url = download_url.trimmed();
  if (!url.isEmpty()) {
    // The address comes from the network: only a web page may be opened.
    if (is_web_download_url(url)) {
      // StrictMode makes a malformed address invalid where the tolerant mode would try to correct
      // it.
      QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
    } else {
      QMessageBox::warning(this, QStringLiteral("警告"),
                           QStringLiteral("下载地址不是 http 或 https 网址，已拒绝打开：\n%1").arg(url.left(200)));
    }
  }
  // Reached in all cases, so the dialog also closes after an empty or a refused address.
  if (dialog) dialog->accept();
}
