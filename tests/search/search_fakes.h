// A window for the search controller's tests: documents in page widgets, recorded messages,
// and a read-aloud state the test sets.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/pdf_document.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_controller.h"
#include "search/search_context.h"
#include "search/search_controller.h"
#include "support/fake_user_prompts.h"
#include "view/pdf_page_widget.h"

class FakeViewer : public OcrContext, public SearchContext, public FakeUserPrompts {
 public:
  FakeViewer() : ocr(*this), search(*this, ocr) {}
  ~FakeViewer() override {
    search.shutdown();
    for (PDFPageWidget* w : widgets) delete w;
  }

  // Opens a PDF in a new page widget (shown, 800 × 600) and makes it current.
  PDFPageWidget* open(const QString& path, const QString& source_format = QStringLiteral("pdf"),
                      const QString& loaded_path = QString()) {
    auto doc = std::make_shared<PDFDocument>(path, source_format);
    if (!loaded_path.isEmpty()) doc->set_loaded_path(loaded_path);
    if (!doc->load_pdf()) return nullptr;
    auto* w = new PDFPageWidget(doc, nullptr);
    QObject::connect(w, &PDFPageWidget::view_changed, &search, &SearchController::follow_page_view);
    w->resize(800, 600);
    w->show();
    w->auto_fit_to_window();
    w->render_page();
    widgets.push_back(w);
    current = w;
    return w;
  }

  PDFDocument* current_document() const override { return current ? current->document().get() : nullptr; }
  PDFDocument* document_for_path(const QString& filepath) const override {
    PDFPageWidget* w = find_pdf_widget_by_filepath(filepath);
    return w ? w->document().get() : nullptr;
  }
  QList<PDFDocument*> open_documents() const override {
    QList<PDFDocument*> out;
    for (PDFPageWidget* w : widgets) out << w->document().get();
    return out;
  }
  UserPrompts& prompts() override { return *this; }
  // The messages shown, each as "kind|title|text".
  QStringList message_lines() const {
    QStringList out;
    for (const RecordedMessage& m : messages)
      out << QStringLiteral("%1|%2|%3").arg(static_cast<int>(m.kind)).arg(m.title, m.text);
    return out;
  }
  bool is_cloud_logged_in() const override { return false; }
  PDFPageWidget* get_current_pdf_widget() const override { return current; }
  PDFPageWidget* find_pdf_widget_by_filepath(const QString& filepath) const {
    for (PDFPageWidget* w : widgets)
      if (w->document()->filepath == filepath) return w;
    return nullptr;
  }
  QWidget* dialog_parent() override { return &parent; }
  // The page view's answers, as the window gives them.
  void rerender_current_page() override {
    if (PDFPageWidget* w = get_current_pdf_widget()) w->render_page();
  }
  bool is_playing() const override { return playing; }
  std::optional<QString> playing_filepath() const override { return playing_path; }
  void stop_tts_playback() override {
    ++stops;
    playing = false;
  }
  // Audio files the test has "being synthesised"; a cancel takes away those it names.
  void cancel_speech_syntheses(const std::function<bool(const QString& cache_file_name)>& names) override {
    audio_being_made.erase(std::remove_if(audio_being_made.begin(), audio_being_made.end(),
                                          [&](const QString& path) { return names(QFileInfo(path).fileName()); }),
                           audio_being_made.end());
  }
  QStringList audio_being_made;

  // Runs the event loop until the search has landed (or the limit).
  bool wait_for_search(int limit_ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (search.search_worker() && t.elapsed() < limit_ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::processEvents();
    return !search.search_worker();
  }

  QWidget parent;
  OcrController ocr;
  SearchController search;
  std::vector<PDFPageWidget*> widgets;
  PDFPageWidget* current = nullptr;
  bool playing = false;
  std::optional<QString> playing_path;
  int stops = 0;
};
