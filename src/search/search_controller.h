// The search side of the main window: the find dialog "查找", the search job and its
// results, stepping through matched pages with their hits drawn on the page, and the
// clearing of one document's caches. Sees the window only through SearchContext. GUI thread.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVector>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/job_runner.h"
#include "core/pdfium.h"
#include "core/view_state.h"

class DocumentSearchWorker;
class PDFDocument;
class PDFPageWidget;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class OcrController;
class SearchContext;
struct DocumentSearchResult;

constexpr int SEARCH_DIALOG_MIN_WIDTH_PX = 520;
// Pixels kept around a stepped-to hit when it is scrolled into view.
constexpr int SEARCH_HIT_SCROLL_MARGIN_PX = 48;

class SearchController : public QObject {
  Q_OBJECT
 public:
  SearchController(SearchContext& context, OcrController& ocr, QObject* parent = nullptr);
  ~SearchController() override;

  // ---- the find dialog and its search ----
  // Toolbar find button and Ctrl+F: opens (builds on first use) the dialog.
  void search_current_document();
  // The dialog's step: 1 for "下一个 →" and Return, -1 for "← 上一个".
  void search_from_dialog(int jump_direction = 1);

  // ---- stepping and the hit highlight ----
  // Ctrl+G and Ctrl+Shift+G.
  void goto_next_search_result();
  void goto_prev_search_result();
  // Draws the hits of the pages the current view shows (clears them when none belong there).
  void refresh_highlight_for_current_view();
  // A page view's view_changed: the hits are drawn again after every redraw (a render, a
  // zoom preview), not on a continuous scroll that only moves the page.
  void follow_page_view(ViewChanges changes);
  // A tab closes: the page texts kept for its document's searches go.
  void document_closed(const PDFDocument* doc);
  // The page widget's search hits: one page's rectangles (nullopt: the current page).
  static void set_search_highlight_rects(PDFPageWidget* widget, const QVector<PdfRect>& rects_pdf,
                                         std::optional<int> page_index);
  static void clear_search_highlight(PDFPageWidget* widget);

  // ---- per-document cache clearing ----
  // The tab menu's "清空文件缓存" for one tab's document (not necessarily the current one).
  void clear_disk_cache_for_tab_pdf_doc(PDFDocument* pdf_doc);

  // The window is closing: a running search is cancelled (the job runner waits for it).
  void shutdown();

  // ---- read by tests and the window ----
  const QString& search_keyword() const { return _search_keyword; }
  const std::vector<int>& search_matches() const { return _search_matches; }
  const std::map<int, QVector<PdfRect>>& search_match_rects() const { return _search_match_rects; }
  int search_match_cursor() const { return _search_match_cursor; }
  const QString& search_pdf_path() const { return _search_pdf_path; }
  bool search_running() const;
  // The find dialog is shown.
  bool find_dialog_open() const { return _search_panel_is_open(); }
  // The worker of the running search; nullptr when none runs.
  DocumentSearchWorker* search_worker() const { return _search_worker.get(); }
  QDialog* search_dialog() const { return _search_dialog; }
  QLineEdit* search_input() const { return _search_input; }
  QLabel* search_status_label() const { return _search_status_label; }
  QPushButton* search_btn_prev() const { return _search_btn_prev; }
  QPushButton* search_btn_next() const { return _search_btn_next; }
  QFrame* search_progress_container() const { return _search_progress_container; }
  QLabel* search_progress_msg_label() const { return _search_progress_msg_label; }
  QProgressBar* search_progress_bar() const { return _search_progress_bar; }
  QPushButton* search_cancel_search_btn() const { return _search_cancel_search_btn; }

  // ---- seams (tests) ----
  // Replaces the deletion of one cache file (path, *error); true when it was deleted.
  using FileRemover = std::function<bool(const QString& path, QString* error)>;
  void set_file_remover(FileRemover remover) { _remove_file_hook = std::move(remover); }
  // Called with each new worker before its job starts (tests replace its recognizer).
  using WorkerPreparer = std::function<void(DocumentSearchWorker&)>;
  void set_worker_preparer(WorkerPreparer prepare) { _prepare_worker_hook = std::move(prepare); }

 private:
  void _perform_document_search(const QString& keyword, bool show_summary, int jump_direction_after);
  void _cancel_current_document_search();
  void _show_inline_search_progress(int page_count);
  void _hide_inline_search_progress();
  void _update_search_status_label();
  bool _search_panel_is_open() const;
  void _apply_search_highlight_for_page(int page_num);
  void _clear_search_highlight();
  void _build_search_dialog();
  void _on_keyword_changed(const QString& text);
  void _on_dialog_closed();
  void _on_search_progress(JobId id, int value, const QString& message);
  void _on_search_finished(JobId id, DocumentSearchResult result);
  void _on_search_failed(JobId id, JobFailureKind kind, const QString& message);
  // Forgets the running search (its job may still be ending).
  void _release_worker(JobId id);
  void _step(int direction);
  // The document path of a tab: loaded_path, else filepath, else "".
  static QString _document_path(const PDFDocument* doc);
  QString _current_document_path() const;
  PDFPageWidget* _current_widget_with_document() const;
  // Cancels searches of the document whose keys are given; they leave the cache alone.
  void _cancel_searches_of_keys(const QSet<QString>& keys);

  SearchContext& _context;
  OcrController& _ocr;
  FileRemover _remove_file_hook;
  WorkerPreparer _prepare_worker_hook;

  QString _search_keyword;
  std::vector<int> _search_matches;
  std::map<int, QVector<PdfRect>> _search_match_rects;
  int _search_match_cursor = -1;
  QString _search_pdf_path;

  QPointer<QDialog> _search_dialog;
  QLineEdit* _search_input = nullptr;
  QLabel* _search_status_label = nullptr;
  QPushButton* _search_btn_prev = nullptr;
  QPushButton* _search_btn_next = nullptr;
  QFrame* _search_progress_container = nullptr;
  QLabel* _search_progress_msg_label = nullptr;
  QProgressBar* _search_progress_bar = nullptr;
  QPushButton* _search_cancel_search_btn = nullptr;

  // The running search: its worker, job, and what its landing needs.
  std::shared_ptr<DocumentSearchWorker> _search_worker;
  JobSlot _search_job;
  QString _running_search_pdf_path;
  bool _running_show_summary = true;
  int _running_jump_direction = 1;
  // Searches cancelled but not yet ended (they may still be saving their cache file).
  std::map<JobId, std::shared_ptr<DocumentSearchWorker>> _ending_workers;
};
