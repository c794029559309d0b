// The document tab widget.
#include "shell/custom_tab_widget.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QUrl>

#include "core/console.h"
#include "core/pdf_document.h"
#include "shell/pdf_viewer.h"
#include "view/pdf_page_widget.h"

// Lays a thin progress line over a tab widget and handles the tabs' menu and closing. The line
// sits in no layout, so the widget's resize and show events and the tab bar's resize, show and
// hide events lead to layout_cloud_ocr_line(), which asks this function for the rectangle. Menu
// and close actions start from a tab index, take the page's document and reach the viewer by
// walking up the parents. Negative sizes count as 0: a shown bar 30 high in a widget 800 wide
// gives (0, 30, 800, 3), a hidden bar gives y = 0.
QRect cloud_ocr_line_geometry(int tab_widget_width, bool tab_bar_visible, int tab_bar_height) {
  const int y = tab_bar_visible ? std::max(0, tab_bar_height) : 0;
  return QRect(0, y, std::max(0, tab_widget_width), CLOUD_OCR_LINE_HEIGHT);
}

CustomTabWidget::CustomTabWidget(QWidget* parent) : QTabWidget(parent) {
  setTabsClosable(true);
  setMovable(true);
  setDocumentMode(true);
  tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tabBar(), &QWidget::customContextMenuRequested, this, &CustomTabWidget::show_tab_context_menu);
  // The bar can change height or visibility while the widget keeps its size, so resizeEvent()
  // alone would leave the line in the wrong place.
  tabBar()->installEventFilter(this);
  setStyleSheet(QStringLiteral(
      "QTabWidget::pane { border: 1px solid #c0c0c0; background: white; }"
      "QTabBar { background: #f0f0f0; border-bottom: 1px solid #c0c0c0; }"
      "QTabBar::tab { background: #f0f0f0; border: 1px solid #c0c0c0; border-bottom: none;"
      " padding: 4px 8px; margin-right: 2px; min-width: 80px; }"
      "QTabBar::tab:hover { background: #e0e0e0; }"
      "QTabBar::tab:selected, QTabBar::tab:selected:hover { background: white; border-bottom: 1px solid white; }"
      "QTabBar QToolButton, QTabBar::scroller { background: #f0f0f0; border: 1px solid #c0c0c0;"
      " border-bottom: none; margin: 0px; padding: 2px; }"
      "QTabBar QToolButton:hover { background: #e0e0e0; }"));
  connect(this, &QTabWidget::tabCloseRequested, this, &CustomTabWidget::close_tab);

  cloud_ocr_line_progress = new QProgressBar(this);
  cloud_ocr_line_progress->setObjectName(QStringLiteral("cloudOcrThinLineProgress"));
  cloud_ocr_line_progress->setTextVisible(false);
  cloud_ocr_line_progress->setFixedHeight(CLOUD_OCR_LINE_HEIGHT);
  cloud_ocr_line_progress->setRange(0, 100);
  cloud_ocr_line_progress->setValue(0);
  // The line lies over the top rows of the page, so clicks must pass through to what is beneath
  // it.
  cloud_ocr_line_progress->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  cloud_ocr_line_progress->setFocusPolicy(Qt::NoFocus);
  cloud_ocr_line_progress->setStyleSheet(QStringLiteral(
      "QProgressBar#cloudOcrThinLineProgress { border: none; background: #c8ced8;"
      " min-height: 3px; max-height: 3px; }"
      "QProgressBar#cloudOcrThinLineProgress::chunk { background: #4a8cff; }"));
  cloud_ocr_line_progress->hide();
}

void CustomTabWidget::layout_cloud_ocr_line() {
  // The event filter is installed before the constructor creates the line, so a bar event in
  // between can get here with the pointer still null.
  if (!cloud_ocr_line_progress) return;
  const QTabBar* bar = tabBar();
  cloud_ocr_line_progress->setGeometry(cloud_ocr_line_geometry(width(), bar && bar->isVisible(), bar ? bar->height() : 0));
  // Page and line share the same area; raising keeps the page from covering the line. A hidden
  // line only gets its geometry, ready for when it is shown.
  if (cloud_ocr_line_progress->isVisible()) cloud_ocr_line_progress->raise();
}

void CustomTabWidget::resizeEvent(QResizeEvent* event) {
  // The base class goes first because it lays out the tab bar, whose height is read next.
  QTabWidget::resizeEvent(event);
  layout_cloud_ocr_line();
}

void CustomTabWidget::showEvent(QShowEvent* event) {
  QTabWidget::showEvent(event);
  layout_cloud_ocr_line();
}

bool CustomTabWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tabBar()) {
    const QEvent::Type t = event->type();
    if (t == QEvent::Resize || t == QEvent::Show || t == QEvent::Hide) layout_cloud_ocr_line();
  }
  // The event is only watched here; the base class still decides whether it goes on to the bar.
  return QTabWidget::eventFilter(watched, event);
}

QSize CustomTabWidget::page_size_with_tab_bar() const {
  QStyleOptionTabWidgetFrame option;
  initStyleOption(&option);
  // As initStyleOption fills it for a shown bar; a hidden bar's size hint is the one it shows
  // with (every tab has the same height).
  QSize bar = tabBar()->sizeHint();
  // In document mode the bar spans its whole side, so the hint is stretched along it: a hint of
  // 300x28 in a widget 1000 wide becomes 1000x28.
  if (documentMode()) {
    if (tabPosition() == East || tabPosition() == West) {
      bar.setHeight(height());
    } else {
      bar.setWidth(width());
    }
  }
  option.tabBarSize = bar;
  // The style works the rectangle out from the option alone, so nothing is shown or resized to
  // learn the size.
  return style()->subElementRect(QStyle::SE_TabWidgetTabContents, &option, this).size();
}

PDFViewer* CustomTabWidget::_find_viewer() const {
  // The search starts above this widget and gives nullptr when no ancestor is a viewer, so callers
  // must check the result.
  for (QObject* p = parent(); p; p = p->parent())
    if (auto* v = qobject_cast<PDFViewer*>(p)) return v;
  return nullptr;
}

PDFDocument* CustomTabWidget::document_at(int index) const {
  // An index out of range gives a null widget, which the cast turns into nullptr like any page of
  // another type. The pointer returned does not keep the document alive.
  auto* page = qobject_cast<PDFPageWidget*>(widget(index));
  return page ? page->document().get() : nullptr;
}

void CustomTabWidget::show_tab_context_menu(const QPoint& pos) {
  const int index = tabBar()->tabAt(pos);
  if (index < 0) return;
  auto* page = qobject_cast<PDFPageWidget*>(widget(index));
  // This reference keeps the document alive while the menu runs its own event loop, during which
  // the tab may be closed.
  std::shared_ptr<PDFDocument> doc = page ? page->document() : nullptr;
  const QString path = doc ? doc->filepath : QString();

  QMenu menu(this);
  QAction* reveal = menu.addAction(QStringLiteral("打开文件路径"));
  reveal->setEnabled(!path.isEmpty());
  QAction* clear = menu.addAction(QStringLiteral("清空文件缓存"));
  clear->setEnabled(doc && !path.isEmpty());
  QAction* chosen = menu.exec(tabBar()->mapToGlobal(pos));
  // A dismissed menu returns null, which matches neither action.
  if (chosen == reveal) {
    open_file_location(path);
  } else if (chosen == clear && doc) {
    if (PDFViewer* viewer = _find_viewer()) viewer->clear_disk_cache_for_tab_pdf_doc(doc);
  }
}

void CustomTabWidget::open_file_location(const QString& path) {
  try {
    const QString fp = QFileInfo(path).absoluteFilePath();
    // The file itself is checked because only its folder is opened: for /a/b.pdf that is /a, which
    // may well exist after b.pdf is gone.
    if (!QFileInfo::exists(fp)) {
      QMessageBox::warning(this, QStringLiteral("提示"), QStringLiteral("文件不存在：\n%1").arg(fp));
      return;
    }
    const QString folder = QFileInfo(fp).absolutePath();
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
      QMessageBox::critical(this, QStringLiteral("错误"),
                            QStringLiteral("打开文件路径失败：\n%1").arg(QStringLiteral("无法启动文件管理器")));
    }
  } catch (const std::exception& e) {
    QMessageBox::critical(this, QStringLiteral("错误"),
                          QStringLiteral("打开文件路径失败：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

void CustomTabWidget::close_tab(int index) {
  if (index < 0 || index >= count()) return;
  PDFViewer* viewer = _find_viewer();
  QWidget* page_widget = widget(index);
  auto* page = qobject_cast<PDFPageWidget*>(page_widget);
  if (page && page->document()) {
    // The path is copied first because the viewer is told before the document is closed, and the
    // document is closed before its tab goes.
    const QString filepath = page->document()->filepath;
    if (viewer) {
      // A failed cleanup is only logged, so the tab still closes.
      try {
        viewer->on_pdf_file_closed(filepath);
      } catch (const std::exception& e) {
        console_print(QStringLiteral("关闭文件清理失败: %1").arg(QString::fromUtf8(e.what())));
      }
    }
    page->document()->close();
  }
  removeTab(index);
  // The page widget is never used again; workers keep their own document references.
  if (page_widget) page_widget->deleteLater();
  if (count() == 0) {
    console_print(QStringLiteral("所有标签页已关闭，显示默认视图"));
    if (viewer) viewer->show_default_view();
  }
}
