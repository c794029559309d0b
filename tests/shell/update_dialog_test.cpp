// "立即更新" opens only web addresses from the version service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

#include "shell/pdf_viewer.h"

class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

// Before: whatever address the answer carried went to the system opener (file:, smb:, ...).
TEST(UpdateDialog, OnlyHttpAndHttpsDownloadAddressesAreOpened) {
  OpenedUrls opened;
  for (const char* scheme : {"http", "https", "file", "smb", "javascript"})
    QDesktopServices::setUrlHandler(scheme, &opened, "open");
  PDFViewer w;
  int warnings = 0;
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://d.example/OLVEN-1.0.28", true},
      {"http://d.example/page", true},
      {"file:///etc/passwd", false},
      {"smb://host/share/setup.exe", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    opened.urls.clear();
    QDialog* dialog = w.build_update_dialog("1.0.28", "notes", c.url, false);
    dialog->show();
    // A refused address shows a warning box; close it as the user would.
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        ++warnings;
        box->accept();
      }
    });
    w.download_update(c.url, dialog);
    EXPECT_EQ(opened.urls.size(), c.opened ? 1 : 0) << c.url;
    if (c.opened && !opened.urls.isEmpty()) {
      EXPECT_EQ(opened.urls[0], QUrl(c.url));
    }
    EXPECT_EQ(dialog->result(), QDialog::Accepted) << c.url;
    delete dialog;
  }
  EXPECT_EQ(warnings, 3);
  for (const char* scheme : {"http", "https", "file", "smb", "javascript"}) QDesktopServices::unsetUrlHandler(scheme);
}

#include "update_dialog_test.moc"
