// Opening documents into tabs, the file menu, drag and drop and the recent-files list of the
// main window (GUI thread).
#include <QApplication>
#include <QProgressBar>
#include <QDragEnterEvent>
#include <QEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QProgressDialog>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <utility>

#include "convert/convert_mupdf.h"
#include "platform/capabilities.h"
#include "platform/widget_prompts.h"
#include "core/console.h"
#include "core/pdf_document.h"
#include "ocr/ocr_controller.h"
#include "readaloud/readaloud_controller.h"
#include "search/search_controller.h"
#include "shell/after_next_repaint.h"
#include "shell/custom_tab_widget.h"
#include "shell/document_open_queue.h"
#include "shell/open_plan.h"
#include "shell/open_rules.h"
#include "shell/reading_positions.h"
#include "shell/pdf_viewer.h"
#include "shell/recent_files.h"
#include "shell/single_instance.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"

namespace {

// The opening's progress on its job thread, sent to the GUI thread as job progress (label,
// maximum and value together); the job's token answers whether to stop.
class JobConversionProgress : public ConversionProgress {
 public:
  explicit JobConversionProgress(JobContext& ctx) : ctx_(ctx) {}
  void set_label_text(const QString& text) override {
    label_ = text;
    report();
  }
  void set_maximum(int maximum) override {
    maximum_ = maximum;
    report();
  }
  void set_value(int value) override {
    value_ = value;
    report();
  }
  int maximum() const override { return maximum_; }
  bool is_cancelled() const override { return ctx_.cancelled(); }

 private:
  void report() { ctx_.report_progress(value_, maximum_, label_); }
  JobContext& ctx_;
  int value_ = 0;
  int maximum_ = 0;
  QString label_;
};

// Calls `fn` soon after the watched window is hidden: the progress window hides when it is
// cancelled (its button, its close, QProgressDialog::cancel), and only then says so.
class OnHide : public QObject {
 public:
  OnHide(QWidget* watched, std::function<void()> fn) : QObject(watched), fn_(std::move(fn)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Hide && fn_) QTimer::singleShot(0, this, fn_);
    return false;
  }

 private:
  std::function<void()> fn_;
};

QProgressDialog* make_progress_dialog(QWidget* parent, const QString& label, const QString& title,
                                      QProgressBar** bar_out) {
  auto* dialog = new QProgressDialog(label, QStringLiteral("取消"), 0, 0, parent);
  // A Return meant for the box before (a refusal of the previous document) must not cancel.
  auto* cancel = new QPushButton(QStringLiteral("取消"), dialog);
  cancel->setAutoDefault(false);
  cancel->setDefault(false);
  dialog->setCancelButton(cancel);
  // The bar is set directly: QProgressDialog::setValue runs the event loop in a modal window.
  auto* bar = new QProgressBar(dialog);
  bar->setRange(0, 0);
  dialog->setBar(bar);
  dialog->setWindowTitle(title);
  // Nor may an Esc still held from that box cancel the conversion.
  ignore_held_keys(dialog);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setMinimumDuration(0);
  dialog->setAutoClose(false);
  dialog->setAutoReset(false);
  dialog->show();
  *bar_out = bar;
  return dialog;
}

bool file_exists(const QString& path) { return QFileInfo(path).isFile(); }

}  // namespace

struct PDFViewer::Opening {
  OpenPlan plan;
  JobId job = 0;
  QPointer<QProgressDialog> dialog;
  QPointer<QProgressBar> bar;
  QPointer<OnHide> cancel_on_hide;
  std::vector<std::function<void()>> finished;
  // Started ahead of its time: what the job answers waits here until the opening is asked for.
  bool ahead = false;
  std::optional<OpenOutcome> ahead_outcome;
  std::optional<JobProgress> ahead_progress;
  // Its first page, drawn while it waits.
  std::shared_ptr<PagedRenderMailbox> first_page;
  PagedRenderAsk first_page_ask;
  JobId first_page_job = 0;
  std::shared_ptr<bool> first_page_drawn = std::make_shared<bool>(false);
};

void PDFViewer::open_pdf_file(const QString& path, std::function<void()> finished) {
  // Every return before the job starts has finished the opening.
  struct FinishOnReturn {
    std::function<void()> fn;
    ~FinishOnReturn() {
      if (fn) fn();
    }
  } on_return{std::move(finished)};
  if (path.isEmpty()) {
    prompts().show_message(MessageKind::Warning, QStringLiteral("无效文件"), QStringLiteral("请选择有效的文件路径。"));
    return;
  }
  const OpenPlan plan = plan_open(path);
  const QString& filepath = plan.filepath;

  // An open document's tab is made current before anything is converted, so an image that
  // is open already gets no unused temporary copy.
  if (open_files.contains(filepath)) {
    if (PDFPageWidget* existing = find_pdf_widget_by_filepath(filepath)) {
      tab_widget->setCurrentWidget(existing);
      _ocr->document_shown(existing->document().get());
      update_toolbar_for_current_tab();
      _restore_doc_voice_on_tab(existing->document().get());
      return;
    }
  }
  // The same document is converting: its progress window comes to the front and this request
  // finishes with it, so nothing is converted twice.
  if (auto running = _openings.find(filepath); running != _openings.end()) {
    Opening& opening = *running->second;
    if (opening.ahead) {
      // Loaded (or loading) ahead: it is shown now, or as soon as the load ends.
      opening.ahead = false;
      if (on_return.fn) opening.finished.push_back(std::move(on_return.fn));
      on_return.fn = nullptr;
      const JobId job = opening.job;
      if (std::optional<OpenOutcome> outcome = std::exchange(opening.ahead_outcome, std::nullopt)) {
        _on_opening_done(filepath, job, std::move(*outcome));
      } else if (std::optional<JobProgress> progress = std::exchange(opening.ahead_progress, std::nullopt)) {
        _on_opening_progress(filepath, job, *progress);
      }
      return;
    }
    if (opening.dialog) {
      opening.dialog->raise();
      opening.dialog->activateWindow();
    }
    if (on_return.fn) opening.finished.push_back(std::move(on_return.fn));
    on_return.fn = nullptr;
    return;
  }
  if (plan.format == DocumentFormat::Unsupported) {
    prompts().show_message(MessageKind::Warning, QStringLiteral("不支持的类型"),
                           QStringLiteral("仅支持打开 PDF、EPUB、XPS、CBZ、MOBI、FB2、SVG、TXT、Markdown (.md) 或图片文件。"));
    return;
  }
  if (plan.needs_mupdf && !EPUB_SUPPORT) {
    prompts().show_message(MessageKind::Warning, QStringLiteral("缺少依赖"), plan.missing_mupdf_text);
    return;
  }

  auto opening = std::make_shared<Opening>();
  opening->plan = plan;
  if (on_return.fn) opening->finished.push_back(std::move(on_return.fn));
  on_return.fn = nullptr;
  _openings[filepath] = opening;
  opening->job = _start_opening_job(plan);
}

JobId PDFViewer::_start_opening_job(const OpenPlan& plan) {
  const QString filepath = plan.filepath;
  const double xps_dpi = xps_target_convert_dpi();
  JobHandlers<OpenOutcome> handlers;
  handlers.done = [this, filepath](JobId id, OpenOutcome outcome) { _on_opening_done(filepath, id, std::move(outcome)); };
  handlers.failed = [this, filepath](JobId id, const JobFailure& f) { _on_opening_failed(filepath, id, f); };
  handlers.progress = [this, filepath](JobId id, const JobProgress& p) { _on_opening_progress(filepath, id, p); };
  return JobRunner::instance().start<OpenOutcome>(
      JobKind::Open, this,
      [plan, xps_dpi](JobContext& ctx) {
        JobConversionProgress progress(ctx);
        return run_open_work(plan, xps_dpi, progress);
      },
      std::move(handlers));
}

bool PDFViewer::is_loaded_ahead(const QString& path) const {
  const auto it = _openings.find(plan_open(path).filepath);
  return it != _openings.end() && it->second->ahead && it->second->ahead_outcome.has_value();
}

bool PDFViewer::is_first_page_drawn_ahead(const QString& path) const {
  const auto it = _openings.find(plan_open(path).filepath);
  return it != _openings.end() && it->second->first_page && *it->second->first_page_drawn;
}

void PDFViewer::_draw_first_page_ahead(Opening& opening) {
  // Drawn at the size the tab's page will get: only once the window is laid out.
  if (!opening.ahead_outcome || opening.ahead_outcome->kind != OpenOutcomeKind::Opened || !isVisible() ||
      !tab_widget || opening.first_page)
    return;
  const std::shared_ptr<PDFDocument>& doc = opening.ahead_outcome->document;
  if (!doc) return;
  // A reading position to go back to asks for another page or layout.
  if (reading_positions.is_object() && reading_positions.contains(to_std(reading_position_key(doc->filepath)))) return;
  const std::optional<PagedRenderAsk> ask = PDFPageWidget::opening_picture_ask(doc, tab_widget->page_size_with_tab_bar());
  if (!ask) return;
  auto mailbox = std::make_shared<PagedRenderMailbox>();
  opening.first_page = mailbox;
  opening.first_page_ask = *ask;
  JobHandlers<int> handlers;
  // Once the opening has come, the view that took the drawing as its own hears of its end.
  handlers.done = [this, drawn = opening.first_page_drawn](JobId id, int) {
    *drawn = true;
    if (id != _first_page_drawing_job) return;
    _first_page_drawing_job = 0;
    if (_first_page_drawing_view) _first_page_drawing_view->paged_render_job_done(id);
  };
  handlers.failed = [this](JobId id, const JobFailure& failure) {
    if (id != _first_page_drawing_job) return;
    _first_page_drawing_job = 0;
    if (_first_page_drawing_view) _first_page_drawing_view->paged_render_job_failed(id, failure);
  };
  opening.first_page_job = JobRunner::instance().start<int>(
      JobKind::PageRender, this,
      [ask = *ask, mailbox](JobContext& ctx) {
        run_paged_render(ask, ctx.token(), *mailbox);
        return 0;
      },
      std::move(handlers));
}

void PDFViewer::_open_ahead(const QString& path) {
  // Only a PDF: a conversion keeps its progress window and its timing.
  const OpenPlan plan = plan_open(path);
  if (path.isEmpty() || plan.format != DocumentFormat::Pdf || _openings.count(plan.filepath)) return;
  auto opening = std::make_shared<Opening>();
  opening->plan = plan;
  opening->ahead = true;
  _openings[plan.filepath] = opening;
  opening->job = _start_opening_job(plan);
  // Never asked for: its document goes (closed with its last reference).
  QTimer::singleShot(OPEN_AHEAD_CLAIM_WAIT_MS, this, [this, filepath = plan.filepath, job = opening->job] {
    const auto it = _openings.find(filepath);
    if (it != _openings.end() && it->second->job == job && it->second->ahead) _cancel_opening(filepath, job);
  });
}

void PDFViewer::_on_opening_progress(const QString& path, JobId id, const JobProgress& progress) {
  const auto it = _openings.find(path);
  if (it == _openings.end() || it->second->job != id) return;
  Opening& opening = *it->second;
  if (opening.ahead) {
    opening.ahead_progress = progress;
    return;
  }
  // A PDF shows a window only for its repair.
  const OpenPlan shown = opening.plan.converter ? opening.plan : repair_plan(opening.plan);
  if (shown.progress_title.isEmpty()) return;
  if (!opening.dialog) {
    QProgressBar* bar = nullptr;
    opening.dialog = make_progress_dialog(this, progress.label, shown.progress_title, &bar);
    opening.bar = bar;
    QPointer<QProgressDialog> dialog = opening.dialog;
    opening.cancel_on_hide = new OnHide(dialog, [this, path, id, dialog] {
      if (dialog && dialog->wasCanceled()) _cancel_opening(path, id);
    });
  }
  // Every report carries the label; the window lays itself out again only when it changes.
  if (!progress.label.isEmpty() && progress.label != opening.dialog->labelText()) opening.dialog->setLabelText(progress.label);
  if (opening.bar) {
    opening.bar->setMaximum(std::max(0, progress.maximum));
    opening.bar->setValue(std::clamp(progress.value, 0, std::max(0, progress.maximum)));
  }
}

void PDFViewer::_cancel_opening(const QString& path, JobId id) {
  const auto it = _openings.find(path);
  if (it == _openings.end() || it->second->job != id) return;
  JobRunner::instance().cancel(id);
  _end_opening(path);
}

void PDFViewer::_end_opening(const QString& path) {
  const auto it = _openings.find(path);
  if (it == _openings.end()) return;
  const std::shared_ptr<Opening> opening = it->second;
  _openings.erase(it);
  if (opening->first_page_job) JobRunner::instance().cancel(opening->first_page_job);
  if (opening->cancel_on_hide) delete opening->cancel_on_hide.data();
  if (opening->dialog) {
    opening->dialog->close();
    opening->dialog->deleteLater();
  }
  for (const auto& fn : opening->finished)
    if (fn) fn();
}

void PDFViewer::_cancel_all_openings() {
  std::map<QString, std::shared_ptr<Opening>> openings;
  openings.swap(_openings);
  for (const auto& entry : openings) {
    const Opening& opening = *entry.second;
    JobRunner::instance().cancel(opening.job);
    if (opening.first_page_job) JobRunner::instance().cancel(opening.first_page_job);
    if (opening.cancel_on_hide) delete opening.cancel_on_hide.data();
    if (opening.dialog) {
      opening.dialog->close();
      opening.dialog->deleteLater();
    }
  }
}

void PDFViewer::_on_opening_failed(const QString& path, JobId id, const JobFailure& failure) {
  OpenOutcome outcome;
  outcome.kind = failure.kind == JobFailureKind::Cancelled ? OpenOutcomeKind::Cancelled : OpenOutcomeKind::Error;
  outcome.error = failure.message;
  _on_opening_done(path, id, std::move(outcome));
}

void PDFViewer::_on_opening_done(const QString& path, JobId id, OpenOutcome outcome) {
  const auto it = _openings.find(path);
  // A cancelled or superseded opening: its document goes (and a temporary copy with it).
  if (it == _openings.end() || it->second->job != id) return;
  const std::shared_ptr<Opening> opening = it->second;
  if (opening->ahead) {
    opening->ahead_outcome = std::move(outcome);
    _draw_first_page_ahead(*opening);
    return;
  }
  std::vector<std::function<void()>> finished = std::move(opening->finished);
  opening->finished.clear();
  // Taken before the opening ends, which would stop a drawing still under way: the page
  // widget takes that drawing over.
  FirstPageAhead first_page;
  if (opening->first_page && outcome.kind == OpenOutcomeKind::Opened) {
    first_page.drawn = opening->first_page->take();
    if (!first_page.drawn && !*opening->first_page_drawn) {
      first_page.job = std::exchange(opening->first_page_job, 0);
      first_page.mailbox = opening->first_page;
      first_page.ask = opening->first_page_ask;
    }
  }
  _end_opening(path);
  // Nothing to show in place of the guide: it comes before the reason does.
  if (outcome.kind != OpenOutcomeKind::Opened) _fill_shown_start_page();
  switch (outcome.kind) {
    case OpenOutcomeKind::Opened:
      _show_opened_document(outcome.document, std::move(first_page));
      break;
    case OpenOutcomeKind::ConversionFailed:
      prompts().show_message(MessageKind::Critical, opening->plan.failure_title,
                             opening->plan.failure_prefix + outcome.error);
      break;
    case OpenOutcomeKind::Unopenable:
      prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                             QStringLiteral("无法打开文档:\n%1").arg(opening->plan.filepath));
      break;
    case OpenOutcomeKind::Error:
      prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                             QStringLiteral("无法打开文档:\n%1").arg(outcome.error));
      break;
    case OpenOutcomeKind::Cancelled:
      // The user's own cancel forgets the opening before its job answers; a job that stopped
      // by itself is a failure the user has to hear of.
      prompts().show_message(MessageKind::Critical,
                             opening->plan.failure_title.isEmpty() ? QStringLiteral("错误") : opening->plan.failure_title,
                             opening->plan.failure_prefix +
                                 (outcome.error.isEmpty() ? QStringLiteral("转换被中断，文档未能打开。") : outcome.error));
      break;
  }
  for (const auto& fn : finished)
    if (fn) fn();
}

void PDFViewer::add_document_tab(PDFPageWidget* page) {
  tab_widget->tabBar()->show();
  tab_widget->setCurrentIndex(tab_widget->addTab(page, page->document()->filename));
  open_files.insert(page->document()->filepath);
}

void PDFViewer::_show_opened_document(const std::shared_ptr<PDFDocument>& doc, FirstPageAhead first_page) {
  const QString filepath = doc->filepath;
  PDFPageWidget* page_widget = nullptr;
  try {
    _ocr->load_cache_on_open(doc.get(), doc->filepath);
    page_widget = new PDFPageWidget(doc, this);
    // One signal for all three: the toolbar reads the state flags only, search the redraws,
    // read-aloud the new layouts.
    connect(page_widget, &PDFPageWidget::view_changed, this, [this, page_widget](ViewChanges changes) {
      if (const ViewChanges state = changes & ViewChangeAll) _follow_page_view(page_widget, state);
      if (_search) _search->follow_page_view(changes);
      if (_readaloud) _readaloud->follow_page_view(page_widget, changes);
    });

    // The start page goes when the first document comes; document tabs stay.
    if (tab_widget->count() == 1 && !qobject_cast<PDFPageWidget*>(tab_widget->widget(0))) {
      QWidget* start = tab_widget->widget(0);
      tab_widget->removeTab(0);
      start->deleteLater();
    }
    add_document_tab(page_widget);
    _update_ai_panel_geometry();
    add_to_recent_files(filepath);

    page_widget->auto_fit_to_window();
    // Shown through the view's own road: a hit of its cache, or the request it waits for.
    if (first_page.drawn) {
      page_widget->adopt_ready_picture(std::move(*first_page.drawn));
    } else if (first_page.job) {
      if (page_widget->adopt_render_in_flight(first_page.ask, first_page.job, first_page.mailbox)) {
        _first_page_drawing_job = first_page.job;
        _first_page_drawing_view = page_widget;
      } else {
        JobRunner::instance().cancel(first_page.job);
      }
      first_page.job = 0;
    }
    if (!restore_reading_position(page_widget)) page_widget->render_first_page();
    // The default OCR switch reads up to 40 pages' text layers: on a job, once the page is
    // drawn, so the two do not share the PDFium lock.
    _after_first_draw(page_widget, [this, weak = std::weak_ptr<PDFDocument>(doc)] {
      if (const std::shared_ptr<PDFDocument> opened = weak.lock())
        _ocr->decide_default_switch_in_background(opened, opened->source_format, opened->filepath);
    });
    update_toolbar_for_current_tab();
    _restore_doc_voice_on_tab(doc.get());
    setFocus();
  } catch (const std::exception& e) {
    prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                  QStringLiteral("无法打开文档:\n%1").arg(QString::fromUtf8(e.what())));
  }
}

void PDFViewer::_after_first_draw(PDFPageWidget* page_widget, std::function<void()> fn) {
  auto once = std::make_shared<bool>(false);
  auto run = [once, fn = std::move(fn)] {
    if (*once) return;
    *once = true;
    fn();
  };
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(page_widget, &PDFPageWidget::view_changed, this, [this, page_widget, connection, run](ViewChanges changes) {
    if (!(changes & ViewChangeRedrawn)) return;
    QObject::disconnect(*connection);
    // In the paged view the picture may land after the redraw (drawn on a job): wait for it to
    // be painted, not for a repaint that still showed none.
    FastPixmapView* picture = page_widget->page_label();
    const bool paged = picture && page_widget->scroll_area() && page_widget->scroll_area()->widget() == picture;
    new AfterNextRepaint(this, run, paged ? picture : nullptr);
  });
  // A page that fails to render, or a window that is not repainted, still gets it.
  QTimer::singleShot(FIRST_DRAW_WAIT_MS, page_widget, run);
}

void PDFViewer::open_pdf_files_staggered(const QStringList& paths) {
  if (!_open_queue)
    _open_queue = new DocumentOpenQueue(
        DocumentOpenQueue::AsyncOpen(
            [this](const QString& path, std::function<void()> finished) { open_pdf_file(path, std::move(finished)); }),
        MULTI_OPEN_INTERVAL_MS, this);
  _open_queue->enqueue(paths);
}

void PDFViewer::show_missing_documents(const QStringList& paths) {
  if (paths.isEmpty()) return;
  const QString text = missing_documents_text(paths);
  for (const QString& line : text.split(QLatin1Char('\n'))) console_print(QStringLiteral("❌ ") + line);
  prompts().show_message(MessageKind::Warning, QStringLiteral("文件不存在"), text);
}

void PDFViewer::open_pdf() {
  const QStringList files =
      prompts().choose_open_files(QStringLiteral("打开文档文件"), QString(), open_dialog_filter());
  open_pdf_files_staggered(files);
}

void PDFViewer::dragEnterEvent(QDragEnterEvent* event) {
  const QMimeData* mime = event->mimeData();
  if (mime && mime->hasUrls() && !supported_local_files(mime->urls()).isEmpty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void PDFViewer::dropEvent(QDropEvent* event) {
  const QMimeData* mime = event->mimeData();
  const QStringList files = mime && mime->hasUrls() ? supported_local_files(mime->urls()) : QStringList();
  if (files.isEmpty()) {
    event->ignore();
    return;
  }
  open_pdf_files_staggered(files);
  event->acceptProposedAction();
}

void PDFViewer::on_file_btn_click() { show_file_menu(); }

void PDFViewer::show_file_menu() {
  try {
    if (_file_menu && _file_menu->isVisible()) {
      _file_menu->close();
      return;
    }
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("打开文件"), this, &PDFViewer::open_pdf);
    menu->addSeparator();
    QMenu* save_as = menu->addMenu(QStringLiteral("另存为"));
    PDFPageWidget* w = get_current_pdf_widget();
    const bool has_doc = w && w->document() && w->document()->handle();
    struct Entry {
      const char* text;
      void (PDFViewer::*slot)();
      bool enabled;
    };
    const Entry entries[] = {
        {"另存为Word (.docx)", &PDFViewer::save_as_word, has_doc},
        {"另存为文本 (.txt)", &PDFViewer::save_as_txt, has_doc},
        {"另存为 Markdown (.md)", &PDFViewer::save_as_markdown, has_doc},
        {"另存为 HTML (.html)", &PDFViewer::save_as_html, has_doc},
        {"另存为音频 (.mp3)", &PDFViewer::save_as_mp3, has_doc && TTS_AVAILABLE},
        {"另存为图片 (.png/.jpeg)", &PDFViewer::save_as_image, has_doc},
        {"批量另存为...", &PDFViewer::batch_save_as, true},
    };
    for (const Entry& e : entries) {
      QAction* a = save_as->addAction(QString::fromUtf8(e.text), this, e.slot);
      a->setEnabled(e.enabled);
    }
    menu->addSeparator();
    update_recent_files_list();
    if (recent_files.isEmpty()) {
      menu->addAction(QStringLiteral("无最近文件"))->setEnabled(false);
    } else {
      for (const QString& file : recent_files) {
        QAction* a = menu->addAction(QFileInfo(file).fileName());
        a->setToolTip(file);
        connect(a, &QAction::triggered, this, [this, file] { open_recent_file(file); });
      }
      menu->setToolTipsVisible(true);
    }
    _file_menu = menu;
    connect(menu, &QMenu::aboutToHide, this, [this, menu] {
      if (_file_menu == menu) _file_menu = nullptr;
    });
    const QPoint at = open_btn ? open_btn->mapToGlobal(QPoint(0, open_btn->height())) : QCursor::pos();
    menu->popup(at);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("显示文件菜单失败: %1").arg(QString::fromUtf8(e.what())));
  }
}

void PDFViewer::load_recent_files() {
  recent_files = read_recent_files(recent_files_path(), file_exists, [](const QString& problem) {
    console_print(QStringLiteral("加载最近文件列表失败: %1").arg(problem));
  });
}

void PDFViewer::save_recent_files() {
  // Saved as a document opens: the disk is the ordered writer's, never the GUI thread's.
  QueuedWriteOptions how;
  how.done = [](bool ok, const QString& error) {
    if (!ok) console_print(QStringLiteral("保存最近文件列表失败: %1").arg(error));
  };
  queue_json_file_write(recent_files_path(), recent_files_json(recent_files), std::move(how));
}

void PDFViewer::add_to_recent_files(const QString& filepath) {
  try {
    recent_files = with_recent_file(recent_files, filepath);
    save_recent_files();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("添加到最近文件列表失败: %1").arg(QString::fromUtf8(e.what())));
  }
}

void PDFViewer::update_recent_files_list() {
  try {
    bool dropped = false;
    recent_files = without_missing_files(recent_files, file_exists, &dropped);
    if (dropped) save_recent_files();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("更新最近文件列表失败: %1").arg(QString::fromUtf8(e.what())));
  }
}

void PDFViewer::open_recent_file(const QString& filepath) {
  try {
    if (file_exists(filepath)) {
      open_pdf_file(filepath);
      return;
    }
    prompts().show_message(MessageKind::Warning, QStringLiteral("文件不存在"),
                  QStringLiteral("文件不存在或已被移动:\n%1").arg(filepath));
    recent_files.removeAll(filepath);
    save_recent_files();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("打开最近文件失败: %1").arg(QString::fromUtf8(e.what())));
    prompts().show_message(MessageKind::Warning, QStringLiteral("错误"),
                  QStringLiteral("无法打开文件:\n%1").arg(QString::fromUtf8(e.what())));
  }
}
