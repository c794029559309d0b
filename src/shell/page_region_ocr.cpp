// Region recognition over the page view: the overlay, and the capture of what it covers as
// page crops rendered again from the document.
#include <QScrollArea>

#include "core/console.h"
#include "core/pdf_document.h"
#include "ocr/region_ocr_rules.h"
#include "platform/capabilities.h"
#include "shell/page_menu.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"

// Lets the user drag a rectangle over the page view and has the text under it recognised. Starting
// puts an overlay on the viewport; its selection is split into page fragments, each rendered again
// from the document, and the stacked picture goes to the host for recognition. Without a usable
// page the screen selection is started instead.
PdfViewportOcrSelectionOverlay::PdfViewportOcrSelectionOverlay(PDFPageWidget* page_widget, PageMenu* parent_viewer)
    : PdfViewportSelectionOverlay(page_widget->scroll_area()->viewport()),
      _pdf_page_widget(page_widget),
      _parent_viewer(parent_viewer) {}

void PdfViewportOcrSelectionOverlay::_on_selection(const std::optional<QRect>& rect) {
  // No rectangle means nothing was selected; the guarded pointers are null if the menu object or
  // the page widget was destroyed while the overlay was up.
  if (!rect || !_parent_viewer || !_pdf_page_widget) return;
  PageMenuHost& host = _parent_viewer->host();
  try {
    const QImage image = _parent_viewer->extract_viewport_region_for_ocr(*_pdf_page_widget, *rect);
    if (image.isNull()) {
      host.prompts().show_message(MessageKind::Information, QStringLiteral("框选识文"),
                       QStringLiteral("无法从当前显示提取所选区域（请先显示页面内容），或稍后再试。"));
      return;
    }
    host.process_ocr_image(image, QStringLiteral("框选识文（页面重渲染）"));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("视口框选识文失败: %1").arg(QString::fromUtf8(e.what())));
    host.prompts().show_message(MessageKind::Critical, QStringLiteral("识别失败"), QString::fromUtf8(e.what()));
  }
}

QImage PageMenu::extract_viewport_region_for_ocr(PDFPageWidget& widget, const QRect& vp_rect) {
  try {
    std::vector<QImage> crops;
    for (const PDFPageWidget::ViewportPageFragment& f : widget.viewport_page_fragments(vp_rect)) {
      QImage crop = _host.render_page_crop(widget.document(), f.page, f.page_box, f.fragment);
      // A fragment that gives no picture is skipped and the rest are kept in order: of three
      // fragments with one null, two crops are stacked.
      if (!crop.isNull()) crops.push_back(std::move(crop));
    }
    return _concat_images_vertical(crops);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("extract_viewport_region_for_ocr: %1").arg(QString::fromUtf8(e.what())));
    // A failure here becomes a null image, so the overlay shows its "cannot extract" notice and
    // not the error box.
    return QImage();
  }
}

void PageMenu::start_selection_ocr() {
  PDFPageWidget* widget = _host.get_current_pdf_widget();
  if (widget && widget->document() && widget->document()->handle() && widget->page_count() >= 1) {
    try {
      if (_pdf_ocr_selection_overlay) {
        // Hiding takes the old overlay off the screen at once; its deletion waits for the event
        // loop, so events still being handled do not lose their object.
        _pdf_ocr_selection_overlay->hide();
        _pdf_ocr_selection_overlay->deleteLater();
      }
      auto* overlay = new PdfViewportOcrSelectionOverlay(widget, this);
      _pdf_ocr_selection_overlay = overlay;
      connect(overlay, &PdfViewportSelectionOverlay::finished, this, [this, overlay] {
        // A replaced overlay may finish after its successor is stored; without the comparison it
        // would clear the pointer to the new one.
        if (_pdf_ocr_selection_overlay == overlay) _pdf_ocr_selection_overlay.clear();
      });
      console_print(QString::fromUtf8(SELECTION_OCR_HINT));
    } catch (const std::exception& e) {
      console_print(QStringLiteral("启动阅读区框选识文失败: %1").arg(QString::fromUtf8(e.what())));
      _host.prompts().show_message(MessageKind::Critical, QStringLiteral("启动失败"),
                            QStringLiteral("启动框选识文时发生错误：%1").arg(QString::fromUtf8(e.what())));
    }
    // Returns after a failed start too: the error has been shown, and the screen selection does
    // not follow it.
    return;
  }
  start_screenshot_ocr();
}

void PageMenu::start_screenshot_ocr() {
  if (!SCREENSHOT_AVAILABLE) {
    _host.prompts().show_message(MessageKind::Warning, QStringLiteral("功能不可用"),
                          QStringLiteral("截图功能所需的模块未安装，无法使用框选识文。"));
    return;
  }
  try {
    _host.start_screenshot_selection();
  } catch (const std::exception& e) {
    _host.prompts().show_message(MessageKind::Critical, QStringLiteral("启动失败"),
                          QStringLiteral("启动框选识文功能时发生错误：%1").arg(QString::fromUtf8(e.what())));
  }
}
