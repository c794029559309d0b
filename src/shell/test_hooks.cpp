// The OLVEN_TEST_* hooks of whole-program checks (see test_hooks.h). GUI thread.
#include "shell/test_hooks.h"

#include <QByteArray>
#include <QFileInfo>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <exception>

#include "core/console.h"
#include "core/pdf_document.h"
#include "export/export_controller.h"
#include "export/save_as_layouts.h"
#include "export/save_as_worker.h"
#include "ocr/ocr_controller.h"
#include "readaloud/readaloud_controller.h"
#include "shell/custom_tab_widget.h"
#include "shell/page_menu.h"
#include "shell/pdf_viewer.h"

namespace {

// A delay in ms from the variable; -1 when it is unset or not a whole number >= 0.
int _delay_ms(const char* name) {
  bool ok = false;
  const int ms = qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name).toInt(&ok) : -1;
  return ok && ms >= 0 ? ms : -1;
}

// Set, not empty and not "0".
bool _switched_on(const char* name) {
  const QByteArray v = qgetenv(name);
  return !v.isEmpty() && v != "0";
}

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
  if (ms >= 0) QTimer::singleShot(ms, &window, [&window] { _picture_and_close(window); });
  // A check on a busy machine cannot know in advance when the window is ready for its picture:
  // it creates this file when it is.
  const QString when_file = qEnvironmentVariable("OLVEN_TEST_CLOSE_WHEN_FILE");
  if (when_file.isEmpty()) return;
  auto* poll = new QTimer(&window);
  QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, when_file] {
    if (!QFileInfo::exists(when_file)) return;
    poll->stop();
    _picture_and_close(window);
  });
  poll->start(100);
}

void _install_ocr(PDFViewer& window) {
  const int page_ms = _delay_ms("OLVEN_TEST_OCR_PAGE_AFTER_MS");
  if (page_ms >= 0) {
    QTimer::singleShot(page_ms, &window, [&window] {
      PDFDocument* doc = window.current_document();
      if (!doc) return;
      const int page = window.view_of(*doc).current_page;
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
    QTimer::singleShot(settings_ms, &window, [&window] {
      if (window.toolbar().ocr_btn) window.toolbar().ocr_btn->click();
    });
}

void _install_export(PDFViewer& window) {
  if (!qEnvironmentVariableIsSet("OLVEN_TEST_EXPORT_TRACE")) return;
  ExportController& exports = window.export_controller();
  exports.set_trace(true);
  // Time to dock and restore the progress window while the pages are being made.
  const int delay_ms = qEnvironmentVariableIntValue("OLVEN_TEST_EXPORT_PAGE_DELAY_MS");
  if (delay_ms <= 0) return;
  exports.set_request_preparer([delay_ms](SaveAsExportRequest& r) {
    r.text_layer_form = [delay_ms](const QString& t) {
      QThread::msleep(delay_ms);
      return save_as_text_layer_text(t);
    };
  });
}

}  // namespace

void install_test_hooks(PDFViewer& window) {
  _install_close(window);
  _install_ocr(window);
  if (qEnvironmentVariableIsSet("OLVEN_TEST_MENU_ENTRIES"))
    window.page_menu().on_menu_shown = [](const QStringList& entries) {
      console_print(QStringLiteral("🧪 页面菜单: %1").arg(entries.join(QStringLiteral(" | "))));
    };
  _install_export(window);
  if (_switched_on("OLVEN_TEST_TRACE_READALOUD")) {
    window.readaloud_controller().set_trace(true);
    window.readaloud_toolbar().set_trace(true);
  }
}
