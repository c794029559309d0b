// Opening documents into tabs, the file menu, drag and drop and the recent-files list of the
// main window (GUI thread).
#include <QApplication>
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

#include "convert/conversion_cache.h"
#include "convert/conversion_child.h"
#include "convert/convert_image.h"
#include "convert/convert_mupdf.h"
#include "convert/convert_text.h"
#include "convert/markdown_story.h"
#include "platform/capabilities.h"
#include "core/console.h"
#include "core/pdf_document.h"
#include "ocr/ocr_controller.h"
#include "search/search_controller.h"
#include "shell/custom_tab_widget.h"
#include "shell/document_open_queue.h"
#include "shell/open_rules.h"
#include "shell/pdf_viewer.h"
#include "shell/recent_files.h"
#include "shell/single_instance.h"
#include "view/pdf_page_widget.h"

namespace {

// A conversion child's progress, written into a window-modal dialog (when there is one). The
// child runs in its own process, so the window stays live; 取消 and the window's close end it.
class OpenConversionProgress : public ConversionProgress {
 public:
  OpenConversionProgress(QProgressDialog* dialog, std::function<bool()> stop) : dialog_(dialog), stop_(std::move(stop)) {
    if (dialog_)
      cancel_connection_ = QObject::connect(dialog_, &QProgressDialog::canceled, dialog_, [this] { cancelled_ = true; });
  }
  void set_label_text(const QString& text) override {
    if (dialog_) dialog_->setLabelText(text);
  }
  void set_maximum(int maximum) override {
    if (dialog_) dialog_->setMaximum(maximum);
  }
  void set_value(int value) override {
    if (dialog_) dialog_->setValue(value);
  }
  int maximum() const override { return dialog_ ? dialog_->maximum() : 0; }
  ~OpenConversionProgress() override { QObject::disconnect(cancel_connection_); }
  bool is_cancelled() const override {
    return cancelled_ || (dialog_ && dialog_->wasCanceled()) || (stop_ && stop_());
  }

 private:
  QPointer<QProgressDialog> dialog_;
  std::function<bool()> stop_;
  bool cancelled_ = false;
  QMetaObject::Connection cancel_connection_;
};

QProgressDialog* make_progress_dialog(QWidget* parent, const QString& label, const QString& title) {
  auto* dialog = new QProgressDialog(label, QStringLiteral("取消"), 0, 0, parent);
  // A Return meant for the box before (a refusal of the previous document) must not cancel.
  auto* cancel = new QPushButton(QStringLiteral("取消"), dialog);
  cancel->setAutoDefault(false);
  cancel->setDefault(false);
  dialog->setCancelButton(cancel);
  dialog->setWindowTitle(title);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setMinimumDuration(0);
  dialog->setAutoClose(true);
  dialog->setAutoReset(true);
  dialog->show();
  return dialog;
}

struct OpeningMark {
  QSet<QString>& set;
  QString path;
  ~OpeningMark() { set.remove(path); }
};

bool file_exists(const QString& path) { return QFileInfo(path).isFile(); }

}  // namespace

void PDFViewer::open_pdf_file(const QString& path) {
  if (path.isEmpty()) {
    prompts().show_message(MessageKind::Warning, QStringLiteral("无效文件"), QStringLiteral("请选择有效的文件路径。"));
    return;
  }
  const QString filepath = QFileInfo(path).absoluteFilePath();
  const QString source_format = source_format_for_path(filepath);

  // An open document's tab is made current before anything is converted, so an image that
  // is open already gets no unused temporary copy.
  if (open_files.contains(filepath)) {
    if (PDFPageWidget* existing = find_pdf_widget_by_filepath(filepath)) {
      tab_widget->setCurrentWidget(existing);
      _ocr->document_shown(existing->pdf_doc.get());
      update_toolbar_for_current_tab();
      _restore_doc_voice_on_tab(existing->pdf_doc.get());
      return;
    }
  }
  // Marked before the conversion: the conversion runs the event loop, and a hand-over or a
  // timer asking for the same document meanwhile must not convert it a second time.
  if (_opening_paths.contains(filepath)) return;
  _opening_paths.insert(filepath);
  OpeningMark mark{_opening_paths, filepath};

  QString load_path;
  bool is_temp = false;
  bool from_cache = false;
  const QString ext_caps = QFileInfo(filepath).suffix().toUpper();

  // One conversion in a child process, with a dialog when `title` is given. A cancel (the
  // button or the window's close) answers Cancelled and shows nothing.
  const auto run_child = [this](ConversionJobKind kind, const QString& source, const QString& label,
                                const QString& title) {
    ConversionRequest request;
    request.kind = kind;
    request.source_path = source;
    request.xps_dpi = xps_target_convert_dpi();
    QProgressDialog* dialog = title.isEmpty() ? nullptr : make_progress_dialog(this, label, title);
    OpenConversionProgress progress(dialog, [this] { return _shutdown_done; });
    const ConversionResult r = run_conversion_in_child(request, &progress);
    if (dialog) {
      dialog->close();
      dialog->deleteLater();
    }
    if (r.kind == ConversionErrorKind::Cancelled) console_print(QStringLiteral("已取消转换: %1").arg(source));
    return r;
  };

  // A cached PDF when there is one, else a conversion in the child; false when it failed
  // (its message shown under `fail_title`, after `fail_prefix`) or was cancelled.
  const auto cached_or_converted = [&](const std::optional<QString>& cached, ConversionJobKind kind,
                                       const QString& source, const QString& label, const QString& title,
                                       const QString& fail_title, const QString& fail_prefix) {
    if (cached) {
      load_path = *cached;
      from_cache = true;
      return true;
    }
    const ConversionResult r = run_child(kind, source, label, title);
    if (!r.ok) {
      if (r.kind != ConversionErrorKind::Cancelled) prompts().show_message(MessageKind::Critical, fail_title, fail_prefix + r.error);
      return false;
    }
    load_path = r.pdf_path;
    return true;
  };

  // The PDF to load for a source that is converted; false when it failed (the message is
  // shown) or was cancelled. With `use_cache` false the cache is not consulted.
  const auto convert_source = [&](bool use_cache) -> bool {
    from_cache = false;
    if (source_format == QLatin1String("md")) {
      if (!EPUB_SUPPORT) {
        prompts().show_message(MessageKind::Warning, QStringLiteral("缺少依赖"),
                     QStringLiteral("未安装 MuPDF，无法将 Markdown 排版为 PDF。\n请安装后重试。"));
        return false;
      }
      const QString cached = use_cache ? markdown_story_cache::_check_markdown_story_cache(filepath) : QString();
      if (!cached.isEmpty())
        console_print(QStringLiteral("使用 Markdown 渲染缓存: %1").arg(QFileInfo(cached).fileName()));
      if (!cached_or_converted(cached.isEmpty() ? std::nullopt : std::optional<QString>(cached),
                               ConversionJobKind::Markdown, filepath, QStringLiteral("正在渲染 Markdown…"),
                               QStringLiteral("Markdown 排版"), QStringLiteral("Markdown 渲染失败"), QString()))
        return false;
      if (!from_cache) console_print(QStringLiteral("Markdown 已渲染为 PDF: %1").arg(load_path));
      is_temp = true;
    } else if (source_format == QLatin1String("mupdf")) {
      if (!EPUB_SUPPORT) {
        prompts().show_message(MessageKind::Warning, QStringLiteral("缺少依赖"),
                     QStringLiteral("未安装 MuPDF，无法打开 XPS/CBZ/MOBI/FB2/SVG/TXT 文件。\n请安装后重试。"));
        return false;
      }
      QString prepared = filepath;
      if (filepath.toLower().endsWith(QLatin1String(".txt"))) prepared = _prepare_txt_for_open(filepath);
      if (!cached_or_converted(use_cache ? _check_mupdf_cache(prepared) : std::nullopt, ConversionJobKind::Mupdf, prepared,
                               QStringLiteral("正在准备转换文件..."), QStringLiteral("文档转换"), QStringLiteral("转换失败"),
                               QStringLiteral("无法将文件转换为 PDF：\n")))
        return false;
      is_temp = true;
      console_print(QStringLiteral("%1 文件已转换为临时 PDF: %2").arg(ext_caps, load_path));
    } else if (source_format == QLatin1String("epub")) {
      if (!EPUB_SUPPORT) {
        prompts().show_message(MessageKind::Warning, QStringLiteral("缺少依赖"),
                     QStringLiteral("未安装 MuPDF，无法打开 EPUB 文件。\n请安装后重试。"));
        return false;
      }
      if (!cached_or_converted(use_cache ? _check_epub_cache(filepath) : std::nullopt, ConversionJobKind::Epub, filepath,
                               QStringLiteral("正在准备转换EPUB文件..."), QStringLiteral("EPUB转换"), QStringLiteral("转换失败"),
                               QStringLiteral("无法将EPUB转换为PDF：\n")))
        return false;
      is_temp = true;
      console_print(QStringLiteral("EPUB文件已转换为临时PDF: %1").arg(load_path));
    } else if (source_format == QLatin1String("image")) {
      if (!cached_or_converted(std::nullopt, ConversionJobKind::Image, filepath, QString(), QString(),
                               QStringLiteral("转换失败"), QStringLiteral("无法将图片转换为PDF：\n")))
        return false;
      is_temp = true;
      console_print(QStringLiteral("图片文件已转换为临时PDF: %1").arg(load_path));
    } else if (!filepath.toLower().endsWith(QLatin1String(".pdf"))) {
      prompts().show_message(MessageKind::Warning, QStringLiteral("不支持的类型"),
                   QStringLiteral("仅支持打开 PDF、EPUB、XPS、CBZ、MOBI、FB2、SVG、TXT、Markdown (.md) 或图片文件。"));
      return false;
    }
    return true;
  };
  if (!convert_source(true)) return;

  // The document, built now so that a stop below still removes a non-cached copy.
  auto doc = std::make_shared<PDFDocument>(filepath, source_format);
  if (!load_path.isEmpty()) doc->set_loaded_path(load_path, is_temp);
  // The window was closed while the conversion ran the event loop: stop here.
  if (_shutdown_done) return;

  PDFPageWidget* page_widget = nullptr;
  try {
    bool loaded = doc->load_pdf();
    const bool converted = source_format != QLatin1String("pdf") && source_format != QLatin1String("image");
    if (!loaded && converted && from_cache) {
      // A damaged cache file would keep the document unopenable: it goes, and one fresh
      // conversion takes its place.
      console_print(QStringLiteral("转换缓存无法打开，已删除并重新转换: %1").arg(QFileInfo(load_path).fileName()));
      QFile::remove(load_path);
      if (!convert_source(false) || _shutdown_done) return;
      doc = std::make_shared<PDFDocument>(filepath, source_format);
      doc->set_loaded_path(load_path, is_temp);
      loaded = doc->load_pdf();
    }
    if (!loaded && converted) {
      // Not kept for the next open either.
      QFile::remove(load_path);
    }
    if (!loaded && source_format == QLatin1String("pdf")) {
      // What PDFium refuses MuPDF may repair (a cut file, a broken cross-reference table).
      QString repaired;
      if (auto hit = _check_repaired_pdf_cache(filepath)) {
        repaired = *hit;
      } else {
        const ConversionResult r = run_child(ConversionJobKind::RepairPdf, filepath, QStringLiteral("正在修复 PDF 文件..."),
                                             QStringLiteral("文档转换"));
        if (r.kind == ConversionErrorKind::Cancelled || _shutdown_done) return;
        if (r.ok) repaired = r.pdf_path;
        else console_print(QStringLiteral("MuPDF 也无法修复此 PDF: %1").arg(r.error));
      }
      if (!repaired.isEmpty()) {
        doc->set_loaded_path(repaired, true);
        loaded = doc->load_pdf();
        if (loaded) {
          console_print(QStringLiteral("PDFium 无法打开此 PDF，已用 MuPDF 修复: %1 -> %2")
                            .arg(filepath, QFileInfo(repaired).fileName()));
        } else {
          QFile::remove(repaired);
        }
      }
    }
    if (!loaded) {
      prompts().show_message(MessageKind::Critical, QStringLiteral("错误"), QStringLiteral("无法打开文档:\n%1").arg(filepath));
      return;
    }
    _ocr->load_cache_on_open(doc.get(), doc->filepath);
    page_widget = new PDFPageWidget(doc, this);
    connect(page_widget, &PDFPageWidget::view_changed, this,
            [this, page_widget](ViewChanges changes) { _follow_page_view(page_widget, changes); });
    connect(page_widget, &PDFPageWidget::view_redrawn, _search.get(),
            &SearchController::refresh_highlight_for_current_view);

    // The start page goes when the first document comes; document tabs stay.
    if (tab_widget->count() == 1 && !qobject_cast<PDFPageWidget*>(tab_widget->widget(0))) {
      QWidget* start = tab_widget->widget(0);
      tab_widget->removeTab(0);
      start->deleteLater();
    }
    tab_widget->tabBar()->show();
    const int index = tab_widget->addTab(page_widget, doc->filename);
    tab_widget->setCurrentIndex(index);
    _update_ai_panel_geometry();

    open_files.insert(filepath);
    add_to_recent_files(filepath);

    page_widget->auto_fit_to_window();
    if (!_restore_reading_position(page_widget)) page_widget->render_first_page();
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

namespace {

// Runs `fn` after the window's next repaint (Qt repaints on a low-priority request, after the
// events already queued), then goes.
class AfterNextRepaint : public QObject {
 public:
  AfterNextRepaint(QWidget* window, std::function<void()> fn) : QObject(window), fn_(std::move(fn)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::UpdateRequest) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, parent(), fn_);
      deleteLater();
    }
    return false;
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

void PDFViewer::_after_first_draw(PDFPageWidget* page_widget, std::function<void()> fn) {
  auto once = std::make_shared<bool>(false);
  auto run = [once, fn = std::move(fn)] {
    if (*once) return;
    *once = true;
    fn();
  };
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(page_widget, &PDFPageWidget::view_redrawn, this, [this, connection, run] {
    QObject::disconnect(*connection);
    new AfterNextRepaint(this, run);
  });
  // A page that fails to render, or a window that is not repainted, still gets it.
  QTimer::singleShot(FIRST_DRAW_WAIT_MS, page_widget, run);
}

void PDFViewer::open_pdf_files_staggered(const QStringList& paths) {
  if (!_open_queue)
    _open_queue = new DocumentOpenQueue([this](const QString& path) { open_pdf_file(path); }, MULTI_OPEN_INTERVAL_MS, this);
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
    const bool has_doc = w && w->pdf_doc && w->pdf_doc->handle();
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
  QString error;
  recent_files = read_recent_files(recent_files_path(), file_exists, &error);
  if (!error.isEmpty()) console_print(QStringLiteral("加载最近文件列表失败: %1").arg(error));
}

void PDFViewer::save_recent_files() {
  QString error;
  if (!write_recent_files(recent_files_path(), recent_files, &error))
    console_print(QStringLiteral("保存最近文件列表失败: %1").arg(error));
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
