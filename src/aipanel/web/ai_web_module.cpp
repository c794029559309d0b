// The web module (see ai_web_module.h).
#include "aipanel/web/ai_web_module.h"

#include <QCoreApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QMenu>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace {

// Shared by the storage and cache paths, so both keep the same layout under their own root; it
// starts with a slash because it is appended to a folder path.
QString profile_folder_tail() { return QStringLiteral("/OLVEN/QtWebEngine/") + QString::fromLatin1(AI_WEB_PROFILE_NAME); }

}  // namespace

// Fixed folders, so the login survives whatever name the program was started under.
QString ai_web_profile_storage_path() {
  return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + profile_folder_tail());
}

QWebEngineProfile* ai_web_profile() {
  // Becomes null when the application deletes the profile, so no dangling pointer is handed out.
  static QPointer<QWebEngineProfile> profile;
  if (!profile) {
    profile = new QWebEngineProfile(QString::fromLatin1(AI_WEB_PROFILE_NAME), QCoreApplication::instance());
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // olven-web puts its lock file in this same folder, so both must take the path from one
    // function.
    profile->setPersistentStoragePath(ai_web_profile_storage_path());
    profile->setCachePath(QDir::cleanPath(cache + profile_folder_tail()));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
  }
  return profile;
}

AIWebView::AIWebView(QWidget* parent) : QWebEngineView(parent) {
  // A view's default page would use the default profile and miss the stored login.
  setPage(new QWebEnginePage(ai_web_profile(), this));
}

QMenu* AIWebView::open_context_menu() const { return _context_menu; }

void AIWebView::track_context_menu(QMenu* menu) { _context_menu = menu; }

bool AIWebView::close_context_menu() {
  // The menu deletes itself on close, which clears the pointer; false tells the caller that
  // nothing was open.
  if (!_context_menu || !_context_menu->isVisible()) return false;
  _context_menu->close();
  return true;
}

void AIWebView::contextMenuEvent(QContextMenuEvent* event) {
  if (contextMenuPolicy() != Qt::DefaultContextMenu) return;
  QMenu* menu = page() ? page()->createStandardContextMenu() : nullptr;
  if (!menu) return;
  menu->setAttribute(Qt::WA_DeleteOnClose, true);
  track_context_menu(menu);
  // Returns at once, unlike exec(), so close_context_menu() can be called while the menu is up.
  menu->popup(event->globalPos());
}

extern "C" __attribute__((visibility("default"))) bool olven_ai_web_start() { return ai_web_profile() != nullptr; }

// The parent owns the view; C linkage keeps the name unmangled for lookup at run time.
extern "C" __attribute__((visibility("default"))) AIBrowser* olven_ai_web_create(QWidget* parent) {
  return new AIWebView(parent);
}
