// The print job (see print_job.h).
#include "print/print_job.h"

#include <QPainter>
#include <QPrinter>

#include <exception>
#include <stdexcept>

#include "core/console.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/render_scale.h"
#include "print/print_render.h"
#include "print/print_rules.h"
#include "print/printer_catalog.h"

namespace {

// The throws below that start from a QString go through toStdString(), which writes UTF-8, so
// reading what() as UTF-8 brings their Chinese text back intact.
QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// Covers the outcomes in which no sheet was begun. The last three return an empty string, as
// cancelled and failed jobs take their wording from the two functions below or from run_print_job
// itself.
QString print_nothing_printed_text(PrintJobOutcome outcome, const QString& printer_name) {
  switch (outcome) {
    case PrintJobOutcome::NothingToPrint:
      return QStringLiteral("所选页面范围内没有可打印的页面，未打印任何内容。");
    case PrintJobOutcome::NoDocument:
      return QStringLiteral("文档已关闭，未打印任何内容。");
    case PrintJobOutcome::PrinterNotOpened:
      return QStringLiteral("无法打开打印机 '%1'，未打印任何内容。").arg(printer_name);
    case PrintJobOutcome::Printed:
    case PrintJobOutcome::Cancelled:
    case PrintJobOutcome::PrinterFailed:
      break;
  }
  return QString();
}

// A withdrawn job reads as nothing printed, whatever `sheets` says. With 3 sheets drawn and no
// withdrawal, the text says that those 3 still go to the printer.
QString print_cancelled_text(int sheets, bool withdrawn) {
  if (withdrawn || sheets <= 0) return QStringLiteral("打印已取消，未打印任何内容。");
  return QStringLiteral("打印已取消：取消前已绘制的 %1 页仍会送到打印机，其余页面不再打印。").arg(sheets);
}

// `failed_sheet` counts from 1 in print order and is not a page number of the document. If the
// fourth sheet cannot be started after three were sent, the arguments are 4 and 3.
QString print_failed_midway_text(int failed_sheet, int sheets_sent, const QString& cause) {
  const QString sent = sheets_sent > 0 ? QStringLiteral("此前的 %1 页已送到打印机，其余页面未打印。").arg(sheets_sent)
                                       : QStringLiteral("没有页面送到打印机。");
  // `cause` and `sent` go in through one arg() call, so a percent sign followed by a digit inside
  // `cause` is not taken for a placeholder.
  return QStringLiteral("打印到第 %1 页时打印机出错（%2）。%3").arg(failed_sheet).arg(cause, sent);
}

// Exceptions end here in the console and do not reach the caller: after one, the printer keeps
// what was set before it and the remaining settings are skipped.
void apply_print_settings_to(QPrinter& printer, const PrintSettings& settings, const PrinterCatalog& catalog) {
  try {
    printer.setColorMode(QPrinter::Color);
    printer.setResolution(PRINT_RESOLUTION_DPI);
    if (settings.paper_size.isValid()) printer.setPageSize(settings.paper_size);

    // The catalog is asked for sources only when both a particular source and a particular printer
    // were chosen; the automatic source and the default printer leave the tray untouched.
    if (!settings.paper_source.isEmpty() && settings.paper_source != PAPER_SOURCE_AUTO &&
        !settings.printer_name.isEmpty() && settings.printer_name != DEFAULT_PRINTER_NAME) {
      // This inner try keeps a paper source failure from costing the job its orientation, duplex
      // and copy count, which are set further down.
      try {
        // Without named sources from the print support nothing is set.
        const auto reported = catalog.paper_sources(settings.printer_name);
        if (reported && !reported->isEmpty()) {
          if (const auto source = choose_paper_source(*reported, settings)) {
            QString error;
            if (!catalog.set_paper_source(printer, *source, &error)) throw std::runtime_error(error.toStdString());
            console_print(QStringLiteral("设置纸张来源: %1 (原始名称: %2)").arg(settings.paper_source, source->name));
          }
        }
      } catch (const std::exception& e) {
        console_print(QStringLiteral("设置纸张来源失败: %1").arg(error_text(e)));
      }
    }

    // Auto matches neither line: plan_print_job picks that orientation from a page and
    // run_print_job sets it.
    if (settings.orientation == PrintOrientation::Portrait) printer.setPageOrientation(QPageLayout::Portrait);
    if (settings.orientation == PrintOrientation::Landscape) printer.setPageOrientation(QPageLayout::Landscape);
    // Duplex off leaves the printer's own duplex setting alone.
    if (settings.duplex) printer.setDuplex(settings.duplex_mode);
    // Copies are left to the printer. run_print_job draws each planned page once, so its sheet
    // counts do not include them.
    printer.setCopyCount(settings.copies);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("应用打印设置失败: %1").arg(error_text(e)));
  }
}

// Returns nullptr only when cancelled. `prepare` sees the printer after it was selected and before
// the settings are applied, so where both touch the same property the settings win.
std::shared_ptr<QPrinter> make_print_printer(const PrinterCatalog& catalog, const PrintSettings& settings,
                                             const std::function<void(QPrinter&)>& prepare,
                                             const CancelToken& cancel) {
  load_qt_print_support();
  auto printer = std::make_shared<QPrinter>();
  if (!settings.printer_name.isEmpty() && settings.printer_name != DEFAULT_PRINTER_NAME) {
    QString error;
    if (!catalog.select_printer(*printer, settings.printer_name, &error)) {
      console_print(QStringLiteral("设置打印机名称失败: %1").arg(error));
    }
  }
  if (cancel.cancelled()) return nullptr;
  if (prepare) prepare(*printer);
  if (cancel.cancelled()) return nullptr;
  apply_print_settings_to(*printer, settings, catalog);
  return printer;
}

// On nullopt the reason is in `outcome`, if one was passed; on success `outcome` is left as it
// was. The plan carries a path and page indexes instead of the document, so run_print_job can work
// without it.
std::optional<PrintJobPlan> plan_print_job(const std::shared_ptr<PDFDocument>& document, int current_page,
                                           const PrintSettings& settings,
                                           PrintJobOutcome* outcome) {
  // A missing document and one without an open handle both count as zero pages, and so end as
  // NoDocument.
  const int page_count = document && document->handle() ? document->get_page_count() : 0;
  if (page_count <= 0) {
    if (outcome) *outcome = PrintJobOutcome::NoDocument;
    return std::nullopt;
  }
  PrintJobPlan plan;
  plan.printer_name = settings.printer_name;
  plan.pdf_path = document->loaded_path.isEmpty() ? document->filepath : document->loaded_path;
  plan.pages = print_job_pages(page_count, current_page, settings.page_range, settings.reverse);
  plan.auto_center = settings.auto_center;
  if (plan.pages.empty()) {
    if (outcome) *outcome = PrintJobOutcome::NothingToPrint;
    return std::nullopt;
  }
  if (settings.orientation == PrintOrientation::Auto) {
    // One page decides for the whole job: the first in print order, after range and reversal were
    // applied. For Portrait and Landscape the plan's orientation stays empty, since
    // apply_print_settings_to handles those.
    plan.orientation = decide_job_orientation(settings.orientation, document->page_size(plan.pages.front()));
  }
  return plan;
}

// Drawing is the last step, so a false return means nothing was painted and the current sheet
// stays as it was. Failures are logged here; a cancelled render returns false silently.
bool render_pdf_page_for_print(QPainter& painter, const std::shared_ptr<PdfiumDocument>& handle, int page_index,
                               QPrinter& printer, bool auto_center, const CancelToken& cancel) {
  try {
    if (!handle) throw std::runtime_error("文档未打开");
    const std::optional<QSizeF> page_pt = handle->page_size(page_index);
    if (!page_pt) throw std::runtime_error(QStringLiteral("页码 %1 不存在").arg(page_index + 1).toStdString());
    // Measured in device pixels at the printer's resolution. Only the size is passed on, because
    // the painter's origin on a QPrinter is the corner of the printable area unless full-page mode
    // is set.
    const QRectF printable = printer.pageLayout().paintRectPixels(printer.resolution());
    const auto placement = place_page_on_sheet(*page_pt, printable.size(), auto_center);
    if (!placement) throw std::runtime_error("页面或可打印区域的尺寸无效");
    // Rendered at twice the fitted size and smoothed down, never turned.
    const double render_scale = clamp_render_scale_for_size(page_pt, placement->render_scale, 0);
    PrintPageImage picture = _render_page_for_print(PrintRenderSource{nullptr, handle}, page_index, render_scale, 0, cancel);
    if (picture.error == PrintRenderErrorKind::Cancelled) return false;
    if (!picture.ok()) throw std::runtime_error(picture.message.toStdString());
    QImage image = std::move(picture.image);
    // The clamp may have lowered the render scale. With a fitted scale of 4 and a render scale of
    // 8, or 5 after clamping, the picture is resized to the target; if it was clamped to exactly
    // 4, it is drawn as rendered.
    if (render_scale != placement->scale) {
      image = image.scaled(placement->target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    painter.drawImage(placement->position, image);
    return true;
  } catch (const std::exception& e) {
    console_print(QStringLiteral("渲染PDF页面失败: %1").arg(error_text(e)));
    return false;
  }
}

// Draws the planned pages in order on one painter. Expected failures come back in the result with
// a message, while exceptions are logged and thrown on, so the caller must be ready for both.
PrintJobResult run_print_job(QPrinter& printer, const PrintJobPlan& plan, const CancelToken& cancel,
                             const PrintJobProgressFn& progress) {
  PrintJobResult result;
  const int total = static_cast<int>(plan.pages.size());
  try {
    // The job opens the file anew from the plan's path and renders from that handle, not from the
    // one the document holds.
    const PdfiumOpenResult opened = open_pdfium_document_safe(plan.pdf_path);
    if (!opened.doc) {
      result.outcome = PrintJobOutcome::NoDocument;
      result.message = print_nothing_printed_text(result.outcome, plan.printer_name);
      console_print(QStringLiteral("没有可打印的文档: %1").arg(opened.error));
      return result;
    }
    // Has to come before painter.begin(), which starts the first sheet with the layout set at that
    // moment.
    if (plan.orientation) printer.setPageOrientation(*plan.orientation);
    // Nothing has been started on the printer yet, so the job counts as withdrawn without a call
    // to abort().
    if (cancel.cancelled()) {
      result.outcome = PrintJobOutcome::Cancelled;
      result.withdrawn = true;
      result.message = print_cancelled_text(0, true);
      console_print(result.message);
      return result;
    }
    QPainter painter;
    if (!painter.begin(&printer)) {
      result.outcome = PrintJobOutcome::PrinterNotOpened;
      result.message = print_nothing_printed_text(result.outcome, plan.printer_name);
      console_print(QStringLiteral("执行打印失败: %1").arg(result.message));
      return result;
    }
    // Qt 5.15 folds HighQualityAntialiasing into Antialiasing.
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    for (int i = 0; i < total; ++i) {
      if (cancel.cancelled()) break;
      // `i` is the number of sheets finished so far. For pages {4, 2} the first call reports 0 of
      // 2 and names page 5 (1/2).
      if (progress) progress(i, total, QStringLiteral("正在打印第 %1 页（%2/%3）…").arg(plan.pages[i] + 1).arg(i + 1).arg(total));
      // begin() has already opened the first sheet, so a new one is asked for only from the second
      // page on.
      if (i > 0 && !printer.newPage()) {
        // What was drawn before goes out with the end of the painter; the user is told how much.
        const bool sent = painter.end();
        result.outcome = PrintJobOutcome::PrinterFailed;
        result.message = print_failed_midway_text(i + 1, sent ? result.sheets : 0, QStringLiteral("打印机无法开始新的一页"));
        // Zeroed so that the result agrees with the message, which says no page was sent when the
        // painter could not end properly.
        if (!sent) result.sheets = 0;
        console_print(QStringLiteral("执行打印失败: %1").arg(result.message));
        return result;
      }
      // A page once begun is finished: the cancel is looked at between pages only.
      if (!render_pdf_page_for_print(painter, opened.doc, plan.pages[static_cast<size_t>(i)], printer,
                                     plan.auto_center, CancelToken())) {
        // A page that fails does not stop the job. Its sheet is still counted below, so 5 pages
        // with one failure give 5 sheets and 1 failed page.
        ++result.failed_pages;
      }
      ++result.sheets;
    }
    // Also reached when the cancel came during the last page, after which the loop ends by itself;
    // such a job is reported as cancelled even though every page was drawn.
    if (cancel.cancelled()) {
      result.outcome = PrintJobOutcome::Cancelled;
      // Qt's CUPS engine cannot take a job back: what was drawn is sent when the painter ends.
      result.withdrawn = printer.abort();
      // Ending the painter comes after abort(), since ending it first would hand the drawn pages
      // over before they could be withdrawn.
      if (painter.isActive()) painter.end();
      result.message = print_cancelled_text(result.sheets, result.withdrawn);
      console_print(result.message);
      return result;
    }
    if (!painter.end()) {
      result.outcome = PrintJobOutcome::PrinterFailed;
      // The message needs the number of sheets drawn, so it is built before the count is reset to
      // show that none were delivered.
      result.message = QStringLiteral("打印任务未能完成：已绘制的 %1 页未能交给打印机。").arg(result.sheets);
      result.sheets = 0;
      console_print(QStringLiteral("执行打印失败: %1").arg(result.message));
      return result;
    }
    if (progress) progress(total, total, QStringLiteral("打印完成"));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("执行打印失败: %1").arg(error_text(e)));
    throw;
  }
  return result;
}
