// The web module: Qt WebEngine behind the AI panel's browser interface. Built as a library of
// its own (libolven_aiweb.so beside the program) and opened at run time.
#pragma once

#include <QPointer>
#include <QWebEngineView>

#include "aipanel/ai_browser.h"

class QWebEngineProfile;

// The one persistent profile of the process (made on first use, owned by the application).
QWebEngineProfile* ai_web_profile();
// The folder where that profile keeps its cookies and storage.
QString ai_web_profile_storage_path();

// The browser widget; its context menu is a Qt menu that the pointer handling can close.
class AIWebView : public QWebEngineView, public AIBrowser {
  Q_OBJECT

 public:
  explicit AIWebView(QWidget* parent = nullptr);
  QWidget* widget() override { return this; }
  void load(const QUrl& url) override { QWebEngineView::load(url); }
  QString page_title() const override { return title(); }
  QMenu* open_context_menu() const override;
  void track_context_menu(QMenu* menu) override;
  bool close_context_menu() override;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QPointer<QMenu> _context_menu;
};
