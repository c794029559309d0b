// Shared pieces of the AI panel tests: a fake main window, a local page server, the web engine's test set-up.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "aipanel/ai_float_container.h"
#include "aipanel/ai_panel_host.h"
#include "support/fake_user_prompts.h"

class PDFDocument;
class QMenu;
class QPushButton;
class QTcpServer;
class QTcpSocket;

// The main window as the panel sees it: a window with a toolbar row (the AI and book-site
// buttons) above the content area, whose layout holds the main content. Tests hand the content
// area its controller.
class FakeAIHost : public AIPanelHost, public FakeUserPrompts {
 public:
  FakeAIHost();
  ~FakeAIHost() override;

  UserPrompts& prompts() override { return *this; }
  QWidget* dialog_parent() override { return window.get(); }
  QWidget* content_area() override { return content; }
  QWidget* main_content() override { return main; }
  QAbstractButton* ai_toolbar_button() override;
  QAbstractButton* search_books_toolbar_button() override;
  QMenu* open_file_menu() override { return file_menu; }
  PDFPageWidget* get_current_pdf_widget() const override { return page; }
  void refresh_compact_toolbar() override { ++compact_refreshes; }

  // Opens a one-page generated PDF as the current document, inside the main content.
  void open_document();
  // Shows the window at a fixed place and size and waits until it is exposed.
  void show_window(int content_width = 1000, int content_height = 600);

  std::unique_ptr<QWidget> window;
  QWidget* toolbar = nullptr;
  ContentWithFloatingAIContainer* content = nullptr;
  QWidget* main = nullptr;
  QPushButton* ai_btn = nullptr;
  QPushButton* books_btn = nullptr;
  QMenu* file_menu = nullptr;
  PDFPageWidget* page = nullptr;
  std::shared_ptr<PDFDocument> doc;
  int compact_refreshes = 0;
};

// Answers GET requests on 127.0.0.1 from a table of pages, remembering each request's path and
// Cookie header. Runs on the GUI thread: the tests wait with an event loop.
class LocalPageServer : public QObject {
  Q_OBJECT
 public:
  struct Page {
    QByteArray body;
    QList<QByteArray> headers;  // extra header lines
  };
  struct Request {
    QByteArray path, cookie;
  };

  LocalPageServer();
  ~LocalPageServer() override;
  QString url(const QString& path) const;
  QMap<QByteArray, Page> pages;
  QList<Request> requests;

 private:
  void _serve(QTcpSocket* socket);
  QTcpServer* _server = nullptr;
};

// Whether the web engine can run in this test process (its helper process is installed).
bool web_engine_installed();
