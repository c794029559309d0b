// The OLVEN_TEST_* hooks of whole-program checks (see test_hooks.h). GUI thread.
#include "shell/test_hooks.h"

#include <QAbstractItemView>
#include <QByteArray>
#include <QTabBar>
#include <QFileInfo>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "core/console.h"
#include "core/pdf_document.h"
#include "platform/capabilities.h"
#include "export/export_controller.h"
#include "export/save_as_layouts.h"
#include "export/save_as_worker.h"
#include "ocr/ocr_controller.h"
#include "readaloud/readaloud_controller.h"
#include "shell/custom_tab_widget.h"
#include "shell/page_menu.h"
#include "shell/pdf_viewer.h"
#include "shell/toolbar_widgets.h"
#include "view/pdf_page_widget.h"

namespace {

// A delay in ms from the variable; -1 when it is unset or not a whole number >= 0.
int _delay_ms(const char* name) {
  // ok stays false when the variable is unset or does not parse, so both cases end in -1. "250"
  // gives 250, "0" gives 0, and "-5" or "abc" gives -1.
  bool ok = false;
  const int ms = qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name).toInt(&ok) : -1;
  return ok && ms >= 0 ? ms : -1;
}

// Set, not empty and not "0".
bool _switched_on(const char* name) {
  // Only an empty value and exactly "0" count as off; "false" switches the hook on.
  const QByteArray v = qgetenv(name);
  return !v.isEmpty() && v != "0";
}

// The picture and the titles are taken first, while the window and its tabs are still there.
void _picture_and_close(PDFViewer& window) {
  if (qEnvironmentVariableIsSet("OLVEN_TEST_SCREENSHOT")) {
    window.grab().save(qEnvironmentVariable("OLVEN_TEST_SCREENSHOT"), "PNG");
    QStringList titles;
    for (int i = 0; i < window.tabs()->count(); ++i) titles << window.tabs()->tabText(i);
    console_print(QStringLiteral("🧪 标签页: %1").arg(titles.join(QStringLiteral(" | "))));
  }
  window.close();
}

void _install_close(PDFViewer& window) {
  const int ms = _delay_ms("OLVEN_TEST_CLOSE_AFTER_MS");
  // The window is the timer's context object: if it is destroyed first, the call is dropped and
  // the captured reference is not used.
  if (ms >= 0) QTimer::singleShot(ms, &window, [&window] { _picture_and_close(window); });
  // A check on a busy machine cannot know in advance when the window is ready for its picture:
  // it creates this file when it is.
  const QString when_file = qEnvironmentVariable("OLVEN_TEST_CLOSE_WHEN_FILE");
  if (when_file.isEmpty()) return;
  auto* poll = new QTimer(&window);
  QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, when_file] {
    if (!QFileInfo::exists(when_file)) return;
    // Stopped before the close, so that no later tick takes a second picture or closes again while
    // the file still exists.
    poll->stop();
    _picture_and_close(window);
  });
  poll->start(100);
}

// Runs `fn` `ms` after the window first shows a document. A delay counted from the start
// instead runs too early on a busy machine, while the OCR button is still disabled.
void _after_document_shown(PDFViewer& window, int ms, std::function<void()> fn) {
  auto* poll = new QTimer(&window);
  QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, ms, fn = std::move(fn)] {
    if (!window.current_document()) return;
    poll->stop();
    // deleteLater, not delete: this lambda belongs to a connection of the timer and is still
    // running, and its captured fn is copied into the single shot below.
    poll->deleteLater();
    QTimer::singleShot(ms, &window, fn);
  });
  // The poll adds up to about 50 ms to the requested delay, since the document is noticed at the
  // next tick.
  poll->start(50);
}

void _install_ocr(PDFViewer& window) {
  const int page_ms = _delay_ms("OLVEN_TEST_OCR_PAGE_AFTER_MS");
  if (page_ms >= 0) {
    _after_document_shown(window, page_ms, [&window] {
      PDFDocument* doc = window.current_document();
      // The document may have been closed during the delay, so it is asked for again here.
      if (!doc) return;
      // Taken once and captured, so the line printed at the end names the page that was recognised
      // even if the user has moved on. Pages count from 0 here and from 1 in the output.
      const int page = window.view_of(*doc).current_page;
      // An exception must not escape into Qt's event loop. It is printed with the same prefix as
      // the failure callback, so a check has one line to look for.
      try {
        window.ocr_controller().recognise_page_into_cache(
            doc, page,
            [page](int chars) { console_print(QStringLiteral("🧪 第%1页OCR完成: %2 字").arg(page + 1).arg(chars)); },
            [](const QString& m) { console_print(QStringLiteral("🧪 OCR失败: %1").arg(m)); });
      } catch (const std::exception& e) {
        console_print(QStringLiteral("🧪 OCR失败: %1").arg(QString::fromUtf8(e.what())));
      }
    });
  }
  const int settings_ms = _delay_ms("OLVEN_TEST_OCR_SETTINGS_AFTER_MS");
  if (settings_ms >= 0)
    _after_document_shown(window, settings_ms, [&window] {
      // click() does nothing on a disabled button, which is why the delay counts from the first
      // document shown.
      if (window.toolbar().ocr_btn) window.toolbar().ocr_btn->click();
    });
}

void _install_export(PDFViewer& window) {
  // The page delay below is read only when tracing is on.
  if (!qEnvironmentVariableIsSet("OLVEN_TEST_EXPORT_TRACE")) return;
  ExportController& exports = window.export_controller();
  exports.set_trace(true);
  // Time to dock and restore the progress window while the pages are being made.
  const int delay_ms = qEnvironmentVariableIntValue("OLVEN_TEST_EXPORT_PAGE_DELAY_MS");
  // An unset or unreadable number comes back as 0, which leaves the request's own text step in
  // place.
  if (delay_ms <= 0) return;
  exports.set_request_preparer([delay_ms](SaveAsExportRequest& r) {
    // The wrapper sleeps on whichever thread calls it and then passes the text to
    // save_as_text_layer_text. The delay is captured by value because the lambda outlives this
    // function.
    r.text_layer_form = [delay_ms](const QString& t) {
      QThread::msleep(delay_ms);
      return save_as_text_layer_text(t);
    };
  });
}

// Gives "x,y,width,height" with the corner in screen coordinates, or "-" for a widget that is
// absent or hidden.
QString _screen_rect(const QWidget* w) {
  if (!w || !w->isVisible()) return QStringLiteral("-");
  const QPoint at = w->mapToGlobal(QPoint(0, 0));
  return QStringLiteral("%1,%2,%3,%4").arg(at.x()).arg(at.y()).arg(w->width()).arg(w->height());
}

bool _list_open(const QComboBox* box) { return box && box->view() && box->view()->isVisible(); }

// Polled rather than hooked into the toolbar's sync: it also sees the lists open and close.
void _install_toolbar_trace(PDFViewer& window) {
  if (!_switched_on("OLVEN_TEST_TRACE_TOOLBAR")) return;
  auto* poll = new QTimer(&window);
  // The last printed lines live in shared strings held by the lambda, so they last from tick to
  // tick after this function has returned.
  auto last_places = std::make_shared<QString>();
  auto last_view = std::make_shared<QString>();
  QObject::connect(poll, &QTimer::timeout, &window, [&window, last_places, last_view] {
    const PDFViewer::ToolbarControls t = window.toolbar();
    QTabBar* bar = window.tabs() ? window.tabs()->tabBar() : nullptr;
    QString tab = QStringLiteral("-");
    // currentIndex() is -1 when the bar has no tabs, and there is then no rectangle to ask for.
    if (bar && bar->isVisible() && bar->currentIndex() >= 0) {
      const QRect r = bar->tabRect(bar->currentIndex());
      const QPoint at = bar->mapToGlobal(r.topLeft());
      tab = QStringLiteral("%1,%2,%3,%4").arg(at.x()).arg(at.y()).arg(r.width()).arg(r.height());
    }
    const QString places = QStringLiteral("🧪 控件: page_box=%1 zoom_box=%2 voice_box=%3 tab=%4 books=%5")
                               .arg(_screen_rect(t.page_spinbox), _screen_rect(t.zoom_combo),
                                    _screen_rect(t.voice_combo), tab, _screen_rect(t.search_books_btn));
    // The assignment stores the new line and prints it in one step, so an unchanged layout prints
    // nothing on later ticks.
    if (places != *last_places) console_print(*last_places = places);
    PDFPageWidget* w = window.get_current_pdf_widget();
    // Without a document only the places are traced. last_view keeps its value, so an identical
    // view afterwards is not printed again.
    if (!w || !w->document()) return;
    // Which list is open; when one opens, the screen rectangle of each row it shows.
    QString open = QStringLiteral("none");
    QStringList rows;
    for (const auto& [name, box] : {std::pair<const char*, QComboBox*>{"voice", t.voice_combo}, {"zoom", t.zoom_combo}}) {
      if (!_list_open(box)) continue;
      open = QLatin1String(name);
      QAbstractItemView* list = box->view();
      const QRect shown = list->viewport()->rect();
      for (int row = 0; row < box->count(); ++row) {
        // Cuts the row to the visible part of the list. In a viewport 200 pixels high, a row 20
        // high at y = 190 is reported as 10 high, and a row scrolled out becomes empty and is
        // skipped.
        const QRect r = list->visualRect(list->model()->index(row, 0)).intersected(shown);
        if (r.isEmpty()) continue;
        const QPoint at = list->viewport()->mapToGlobal(r.topLeft());
        // Spaces in the item text become underscores, so the line can be split at its spaces.
        rows << QStringLiteral("🧪 列表行: %1 %2 %3,%4,%5,%6")
                    .arg(open, box->itemText(row).replace(QLatin1Char(' '), QLatin1Char('_')))
                    .arg(at.x())
                    .arg(at.y())
                    .arg(r.width())
                    .arg(r.height());
      }
    }
    const QString view = QStringLiteral("🧪 视图: page=%1 dual=%2 zoom=%3 voice=%4 list=%5 playing=%6")
                             .arg(w->view().current_page + 1)
                             .arg(w->view().is_dual_page_mode ? 1 : 0)
                             .arg(t.zoom_combo ? t.zoom_combo->currentText() : QString(),
                                  t.voice_combo ? t.voice_combo->currentText().replace(QLatin1Char(' '), QLatin1Char('_'))
                                                : QString(),
                                  open)
                             .arg(window.readaloud_controller().is_playing() ? 1 : 0);
    // The rows are printed only along with a changed view line; scrolling an open list does not
    // print them again.
    if (view == *last_view) return;
    console_print(*last_view = view);
    for (const QString& row : rows) console_print(row);
  });
  poll->start(50);
}

}  // namespace

void install_test_hooks(PDFViewer& window) {
  _install_toolbar_trace(window);
  _install_close(window);
  _install_ocr(window);
  if (qEnvironmentVariableIsSet("OLVEN_TEST_MENU_ENTRIES"))
    window.page_menu().on_menu_shown = [](const QStringList& entries) {
      console_print(QStringLiteral("🧪 页面菜单: %1").arg(entries.join(QStringLiteral(" | "))));
    };
  _install_export(window);
  // A delay of 0 is left out along with the -1 for unset, so the setter is called only with a real
  // wait.
  if (const int ms = _delay_ms("OLVEN_TEST_PROBE_DELAY_MS"); ms > 0) set_capability_probe_delay_for_test(ms);
  if (_switched_on("OLVEN_TEST_TRACE_READALOUD")) {
    window.readaloud_controller().set_trace(true);
    window.readaloud_toolbar().set_trace(true);
  }
  if (_switched_on("OLVEN_TEST_TRACE_TABS") && window.tabs()) {
    // The document is looked up when the signal arrives, and "-" stands for a tab change that
    // leaves no current document.
    QObject::connect(window.tabs(), &QTabWidget::currentChanged, &window, [&window](int) {
      const PDFDocument* doc = window.current_document();
      console_print(QStringLiteral("🧪 当前标签页: %1").arg(doc ? doc->filename : QStringLiteral("-")));
    });
  }
}
