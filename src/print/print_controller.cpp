// The print command and the print job (see print_controller.h). GUI thread only.
#include "print/print_controller.h"

#include <QDialog>
#include <QPainter>
#include <QPrinter>

#include <exception>
#include <stdexcept>

#include "core/console.h"
#include "core/pdf_document.h"
#include "core/render_scale.h"
#include "print/print_dialog.h"
#include "print/print_render.h"
#include "print/print_rules.h"
#include "print/printer_catalog.h"

namespace {

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

QString print_nothing_printed_text(PrintJobOutcome outcome, const QString& printer_name) {
  switch (outcome) {
    case PrintJobOutcome::NothingToPrint:
      return QStringLiteral("所选页面范围内没有可打印的页面，未打印任何内容。");
    case PrintJobOutcome::NoDocument:
      return QStringLiteral("文档已关闭，未打印任何内容。");
    case PrintJobOutcome::PrinterNotOpened:
      return QStringLiteral("无法打开打印机 '%1'，未打印任何内容。").arg(printer_name);
    case PrintJobOutcome::Printed:
      break;
  }
  return QString();
}

PrintController::PrintController(PrintHost& host, const PrinterCatalog* catalog)
    : host_(host), catalog_(catalog ? catalog : &system_printer_catalog()) {}

PrintController::~PrintController() = default;

PrintDialog* PrintController::active_print_dialog() const { return _active_print_dialog.data(); }

void PrintController::print_with_dialog() {
  std::shared_ptr<PDFDocument> document = host_.current_print_document();
  if (!document) {
    host_.show_print_message(MessageKind::Warning, QStringLiteral("提示"), QStringLiteral("请先打开PDF文件"));
    return;
  }
  if (_print_dialog_open) {
    // One print dialog at a time; during a job there is none to raise.
    if (_active_print_dialog) {
      _active_print_dialog->raise();
      _active_print_dialog->activateWindow();
    }
    return;
  }
  _print_dialog_open = true;
  try {
    PrintDialog dialog(host_.print_dialog_parent(), document, catalog_,
                       [this](MessageKind kind, const QString& title, const QString& text) {
                         host_.show_print_message(kind, title, text);
                       });
    _active_print_dialog = &dialog;
    const int code = dialog_runner ? dialog_runner(dialog) : dialog.exec();
    if (code == QDialog::Accepted) {
      const std::optional<PrintSettings> settings = dialog.get_print_settings();
      _active_print_dialog = nullptr;
      if (settings) {
        execute_print(*settings);
      } else {
        console_print(QStringLiteral("打印设置验证失败，取消打印"));
      }
    }
  } catch (const std::exception& e) {
    host_.show_print_message(MessageKind::Critical, QStringLiteral("错误"),
                             QStringLiteral("打印失败:\n%1").arg(error_text(e)));
  }
  _active_print_dialog = nullptr;
  _print_dialog_open = false;
}

void PrintController::execute_print(const PrintSettings& settings) {
  try {
    QPrinter printer;
    if (!settings.printer_name.isEmpty() && settings.printer_name != DEFAULT_PRINTER_NAME) {
      QString error;
      if (!catalog_->select_printer(printer, settings.printer_name, &error)) {
        console_print(QStringLiteral("设置打印机名称失败: %1").arg(error));
      }
    }
    if (printer_preparer) printer_preparer(printer);
    apply_print_settings(printer, settings);

    const QString question = QStringLiteral("即将打印到：%1\n份数：%2\n是否确认打印？")
                                 .arg(settings.printer_name)
                                 .arg(settings.copies);
    if (!host_.ask_print_question(QStringLiteral("确认打印"), question)) {
      console_print(QStringLiteral("用户取消了打印"));
      return;
    }
    const PrintJobResult result = perform_print(printer, settings);
    if (result.outcome == PrintJobOutcome::Printed) {
      host_.show_print_message(MessageKind::Information, QStringLiteral("提示"), PRINT_SENT_MESSAGE);
    } else if (result.outcome == PrintJobOutcome::PrinterNotOpened) {
      host_.show_print_message(MessageKind::Critical, QStringLiteral("错误"),
                               QStringLiteral("打印执行失败:\n%1").arg(result.message));
    } else {
      host_.show_print_message(MessageKind::Information, QStringLiteral("提示"), result.message);
    }
  } catch (const std::exception& e) {
    host_.show_print_message(MessageKind::Critical, QStringLiteral("错误"),
                             QStringLiteral("打印执行失败:\n%1").arg(error_text(e)));
  }
}

void PrintController::apply_print_settings(QPrinter& printer, const PrintSettings& settings) {
  try {
    printer.setColorMode(QPrinter::Color);
    printer.setResolution(PRINT_RESOLUTION_DPI);
    if (settings.paper_size.isValid()) printer.setPageSize(settings.paper_size);

    if (!settings.paper_source.isEmpty() && settings.paper_source != PAPER_SOURCE_AUTO &&
        !settings.printer_name.isEmpty() && settings.printer_name != DEFAULT_PRINTER_NAME) {
      try {
        // Without named sources from the print support nothing is set.
        const auto reported = catalog_->paper_sources(settings.printer_name);
        if (reported && !reported->isEmpty()) {
          if (const auto source = choose_paper_source(*reported, settings)) {
            QString error;
            if (!catalog_->set_paper_source(printer, *source, &error)) throw std::runtime_error(error.toStdString());
            console_print(QStringLiteral("设置纸张来源: %1 (原始名称: %2)").arg(settings.paper_source, source->name));
          }
        }
      } catch (const std::exception& e) {
        console_print(QStringLiteral("设置纸张来源失败: %1").arg(error_text(e)));
      }
    }

    if (settings.orientation == PrintOrientation::Portrait) printer.setPageOrientation(QPageLayout::Portrait);
    if (settings.orientation == PrintOrientation::Landscape) printer.setPageOrientation(QPageLayout::Landscape);
    // Duplex off leaves the printer's own duplex setting alone.
    if (settings.duplex) printer.setDuplex(settings.duplex_mode);
    printer.setCopyCount(settings.copies);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("应用打印设置失败: %1").arg(error_text(e)));
  }
}

PrintJobResult PrintController::perform_print(QPrinter& printer, const PrintSettings& settings) {
  PrintJobResult result;
  std::shared_ptr<PDFDocument> document = host_.current_print_document();
  std::shared_ptr<PdfiumDocument> handle = document ? document->handle() : nullptr;
  if (!handle) {
    result.outcome = PrintJobOutcome::NoDocument;
    result.message = print_nothing_printed_text(result.outcome, settings.printer_name);
    console_print(QStringLiteral("没有可打印的文档"));
    return result;
  }
  const std::vector<int> pages =
      print_job_pages(handle->page_count(), document->current_page, settings.page_range, settings.reverse);
  if (pages.empty()) {
    result.outcome = PrintJobOutcome::NothingToPrint;
    result.message = print_nothing_printed_text(result.outcome, settings.printer_name);
    console_print(QStringLiteral("页面范围内没有页面，未开始打印任务"));
    return result;
  }
  try {
    if (settings.orientation == PrintOrientation::Auto) {
      printer.setPageOrientation(decide_job_orientation(settings.orientation, handle->page_size(pages.front())));
    }
    QPainter painter;
    if (!painter.begin(&printer)) {
      result.outcome = PrintJobOutcome::PrinterNotOpened;
      result.message = print_nothing_printed_text(result.outcome, settings.printer_name);
      console_print(QStringLiteral("执行打印失败: %1").arg(result.message));
      return result;
    }
    // Qt 5.15 folds HighQualityAntialiasing into Antialiasing.
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i > 0 && !printer.newPage()) {
        painter.end();
        throw std::runtime_error("打印机无法开始新的一页");
      }
      if (!render_pdf_page_for_print(painter, document, pages[i], printer, settings)) ++result.failed_pages;
      ++result.sheets;
    }
    if (!painter.end()) throw std::runtime_error("打印任务未能完成");
  } catch (const std::exception& e) {
    console_print(QStringLiteral("执行打印失败: %1").arg(error_text(e)));
    throw;
  }
  return result;
}

bool PrintController::render_pdf_page_for_print(QPainter& painter, const std::shared_ptr<PDFDocument>& document,
                                                int page_index, QPrinter& printer, const PrintSettings& settings) {
  try {
    std::shared_ptr<PdfiumDocument> handle = document ? document->handle() : nullptr;
    if (!handle) throw std::runtime_error("文档未打开");
    const std::optional<QSizeF> page_pt = handle->page_size(page_index);
    if (!page_pt) throw std::runtime_error(QStringLiteral("页码 %1 不存在").arg(page_index + 1).toStdString());
    const QRectF printable = printer.pageLayout().paintRectPixels(printer.resolution());
    const auto placement = place_page_on_sheet(*page_pt, printable.size(), settings.auto_center);
    if (!placement) throw std::runtime_error("页面或可打印区域的尺寸无效");
    // Rendered at twice the fitted size and smoothed down, never turned.
    const double render_scale = clamp_render_scale_for_size(page_pt, placement->render_scale, 0);
    PrintPageImage picture = _render_page_for_print(document, page_index, render_scale, 0);
    if (!picture.ok()) throw std::runtime_error(picture.message.toStdString());
    QImage image = std::move(picture.image);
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
