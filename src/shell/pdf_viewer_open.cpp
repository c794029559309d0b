// Opening documents into tabs, the file menu, drag and drop and the recent-files list of the
// main window (GUI thread).
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTimer>

#include "convert/conversion_cache.h"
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

// The converters' progress, written into a window-modal dialog; each change lets the event
// loop run, as the dialog must repaint while the GUI thread converts.
class DialogConversionProgress : public ConversionProgress {
 public:
  explicit DialogConversionProgress(QProgressDialog* dialog) : dialog_(dialog) {}
  void set_label_text(const QString& text) override {
    dialog_->setLabelText(text);
    QCoreApplication::processEvents();
  }
  void set_maximum(int maximum) override {
    dialog_->setMaximum(maximum);
    QCoreApplication::processEvents();
  }
  void set_value(int value) override {
    dialog_->setValue(value);
    QCoreApplication::processEvents();
  }
  int maximum() const override { return dialog_->maximum(); }

 private:
  QProgressDialog* dialog_;
};

QProgressDialog* make_progress_dialog(QWidget* parent, const QString& label, const QString& title) {
  auto* dialog = new QProgressDialog(label, QStringLiteral("取消"), 0, 0, parent);
  dialog->setWindowTitle(title);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setMinimumDuration(0);
  dialog->setAutoClose(true);
  dialog->setAutoReset(true);
  dialog->show();
  // Painted before the conversion takes the GUI thread.
  QCoreApplication::processEvents();
  return dialog;
}

struct OpeningMark {
  QSet<QString>& set;
  QString path;
  ~OpeningMark() { set.remove(path); }
};

bool file_exists(const QString& path) { return QFileInfo(path).isFile(); }

}  // namespace

void PDFViewer::show_message(MessageKind kind, const QString& title, const QString& text) {
  if (_message_box_hook) {
    _message_box_hook(kind, title, text);
    return;
  }
  switch (kind) {
    case MessageKind::Warning:
      QMessageBox::warning(this, title, text);
      break;
    case MessageKind::Critical:
      QMessageBox::critical(this, title, text);
      break;
    case MessageKind::Information:
      QMessageBox::information(this, title, text);
      break;
  }
}

void PDFViewer::open_pdf_file(const QString& path) {
  if (path.isEmpty()) {
    show_message(MessageKind::Warning, QStringLiteral("无效文件"), QStringLiteral("请选择有效的文件路径。"));
    return;
  }
  const QString filepath = QFileInfo(path).absoluteFilePath();
  const QString source_format = source_format_for_path(filepath);

  // An open document's tab is made current before anything is converted, so an image that
  // is open already gets no unused temporary copy.
  if (open_files.contains(filepath)) {
    if (PDFPageWidget* existing = find_pdf_widget_by_filepath(filepath)) {
      tab_widget->setCurrentWidget(existing);
      _ocr->_restore_doc_ocr_on_tab(existing->pdf_doc.get());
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
  const QString ext_caps = QFileInfo(filepath).suffix().toUpper();
  if (source_format == QLatin1String("md")) {
    if (!EPUB_SUPPORT) {
      show_message(MessageKind::Warning, QStringLiteral("缺少依赖"),
                    QStringLiteral("未安装 MuPDF，无法将 Markdown 排版为 PDF。\n请安装后重试。"));
      return;
    }
    const QString cached = markdown_story_cache::_check_markdown_story_cache(filepath);
    if (!cached.isEmpty()) {
      load_path = cached;
      console_print(QStringLiteral("使用 Markdown 渲染缓存: %1").arg(QFileInfo(cached).fileName()));
    } else {
      QProgressDialog* dialog =
          make_progress_dialog(this, QStringLiteral("正在渲染 Markdown…"), QStringLiteral("Markdown 排版"));
      DialogConversionProgress progress(dialog);
      const MarkdownStoryResult r = convert_markdown_to_pdf_with_story(filepath, &progress);
      dialog->close();
      dialog->deleteLater();
      if (!r.ok) {
        show_message(MessageKind::Critical, QStringLiteral("Markdown 渲染失败"), r.error);
        return;
      }
      load_path = r.pdf_path;
      console_print(QStringLiteral("Markdown 已渲染为 PDF: %1").arg(load_path));
    }
    is_temp = true;
  } else if (source_format == QLatin1String("mupdf")) {
    if (!EPUB_SUPPORT) {
      show_message(MessageKind::Warning, QStringLiteral("缺少依赖"),
                    QStringLiteral("未安装 MuPDF，无法打开 XPS/CBZ/MOBI/FB2/SVG/TXT 文件。\n请安装后重试。"));
      return;
    }
    QString prepared = filepath;
    if (filepath.toLower().endsWith(QLatin1String(".txt"))) prepared = _prepare_txt_for_open(filepath);
    if (auto cached = _check_mupdf_cache(prepared)) {
      load_path = *cached;
    } else {
      QProgressDialog* dialog =
          make_progress_dialog(this, QStringLiteral("正在准备转换文件..."), QStringLiteral("文档转换"));
      DialogConversionProgress progress(dialog);
      const ConversionResult r = convert_mupdf_format_to_pdf(prepared, &progress);
      dialog->close();
      dialog->deleteLater();
      if (!r.ok) {
        show_message(MessageKind::Critical, QStringLiteral("转换失败"),
                      QStringLiteral("无法将文件转换为 PDF：\n%1").arg(r.error));
        return;
      }
      load_path = r.pdf_path;
    }
    is_temp = true;
    console_print(QStringLiteral("%1 文件已转换为临时 PDF: %2").arg(ext_caps, load_path));
  } else if (source_format == QLatin1String("epub")) {
    if (!EPUB_SUPPORT) {
      show_message(MessageKind::Warning, QStringLiteral("缺少依赖"),
                    QStringLiteral("未安装 MuPDF，无法打开 EPUB 文件。\n请安装后重试。"));
      return;
    }
    if (auto cached = _check_epub_cache(filepath)) {
      load_path = *cached;
    } else {
      QProgressDialog* dialog =
          make_progress_dialog(this, QStringLiteral("正在准备转换EPUB文件..."), QStringLiteral("EPUB转换"));
      DialogConversionProgress progress(dialog);
      const ConversionResult r = convert_epub_to_pdf(filepath, &progress);
      dialog->close();
      dialog->deleteLater();
      if (!r.ok) {
        show_message(MessageKind::Critical, QStringLiteral("转换失败"),
                      QStringLiteral("无法将EPUB转换为PDF：\n%1").arg(r.error));
        return;
      }
      load_path = r.pdf_path;
    }
    is_temp = true;
    console_print(QStringLiteral("EPUB文件已转换为临时PDF: %1").arg(load_path));
  } else if (source_format == QLatin1String("image")) {
    const ConversionResult r = convert_image_to_pdf(filepath);
    if (!r.ok) {
      show_message(MessageKind::Critical, QStringLiteral("转换失败"),
                    QStringLiteral("无法将图片转换为PDF：\n%1").arg(r.error));
      return;
    }
    load_path = r.pdf_path;
    is_temp = true;
    console_print(QStringLiteral("图片文件已转换为临时PDF: %1").arg(load_path));
  } else if (!filepath.toLower().endsWith(QLatin1String(".pdf"))) {
    show_message(MessageKind::Warning, QStringLiteral("不支持的类型"),
                  QStringLiteral("仅支持打开 PDF、EPUB、XPS、CBZ、MOBI、FB2、SVG、TXT、Markdown (.md) 或图片文件。"));
    return;
  }

  // The document, built now so that a stop below still removes a non-cached copy.
  auto doc = std::make_shared<PDFDocument>(filepath, source_format);
  if (!load_path.isEmpty()) doc->set_loaded_path(load_path, is_temp);
  // The window was closed while the conversion ran the event loop: stop here.
  if (_shutdown_done) return;

  PDFPageWidget* page_widget = nullptr;
  try {
    if (!doc->load_pdf()) {
      show_message(MessageKind::Critical, QStringLiteral("错误"), QStringLiteral("无法打开文档:\n%1").arg(filepath));
      return;
    }
    _ocr->_init_doc_ocr_on_open(doc.get(), doc->source_format, doc->filepath);
    page_widget = new PDFPageWidget(doc, this);
    connect(page_widget, &PDFPageWidget::view_redrawn, _search.get(),
            &SearchController::_refresh_search_highlight_for_current_view);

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

    const int pages = doc->get_page_count();
    if (page_widget->doc_scrollbar) {
      page_widget->doc_scrollbar->setMaximum(std::max(0, pages - 1));
      page_widget->doc_scrollbar->setValue(0);
      page_widget->doc_scrollbar->setEnabled(true);
    }
    page_widget->auto_fit_to_window();
    if (!_restore_reading_position(page_widget)) page_widget->render_page(QStringLiteral("open"));
    update_toolbar_for_current_tab();
    _restore_doc_voice_on_tab(doc.get());
    setFocus();
  } catch (const std::exception& e) {
    show_message(MessageKind::Critical, QStringLiteral("错误"),
                  QStringLiteral("无法打开文档:\n%1").arg(QString::fromUtf8(e.what())));
  }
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
  show_message(MessageKind::Warning, QStringLiteral("文件不存在"), text);
}

void PDFViewer::open_pdf() {
  const QStringList files =
      QFileDialog::getOpenFileNames(this, QStringLiteral("打开文档文件"), QString(), open_dialog_filter());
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
    show_message(MessageKind::Warning, QStringLiteral("文件不存在"),
                  QStringLiteral("文件不存在或已被移动:\n%1").arg(filepath));
    recent_files.removeAll(filepath);
    save_recent_files();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("打开最近文件失败: %1").arg(QString::fromUtf8(e.what())));
    show_message(MessageKind::Warning, QStringLiteral("错误"),
                  QStringLiteral("无法打开文件:\n%1").arg(QString::fromUtf8(e.what())));
  }
}
