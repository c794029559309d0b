// Region recognition's OCR side: a fragment of a page rendered at the crop's scale, the
// recognition of a region's image with its result file, and the two screen tools. GUI thread.
#include <QApplication>
#include <QImage>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "core/console.h"
#include "core/pdf_document.h"
#include "core/temp_dir.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_controller.h"
#include "ocr/region_ocr_rules.h"
#include "ocr/screenshot_widgets.h"
#include "ocr/windows_ocr.h"
#include "platform/capabilities.h"

namespace {

QString what_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// The leading :: calls the free function of the same name; without it the member would be looked
// up instead.
int OcrController::_ocr_dpi_for_crop() const { return ::_ocr_dpi_for_crop(_ocr_config); }

// Renders the part of a page under fragment_rect. Both rectangles are in the same view pixels,
// with page_rect being the whole page as shown. The fragment is clipped to the page, turned into
// points of the rotated page and drawn alone at a scale chosen for recognition. A null image is
// the answer to bad input and to a failed render alike, so callers must test for it.
QImage OcrController::render_page_crop(const std::shared_ptr<PDFDocument>& doc, int page_index,
                                       const QRect& page_rect, const QRect& fragment_rect) {
  if (!doc || !doc->handle()) return QImage();
  const QRect box = page_rect.normalized();
  // Normalising accepts a drag in any direction; what lies outside the page is cut off, and a
  // fragment wholly outside ends up empty.
  const QRect frag = fragment_rect.normalized().intersected(box);
  if (frag.isEmpty()) return QImage();
  if (page_index < 0 || page_index >= doc->get_page_count()) return QImage();
  const ViewState view = _context.view_of(*doc);
  // Brings the angle into 0 to 359, as % keeps the sign in C++: -90 becomes 270 and 450 becomes
  // 90.
  const int rotation = ((view.rotation % 360) + 360) % 360;
  const std::optional<QSizeF> size = doc->page_size(page_index);
  if (!size) return QImage();
  const bool quarter = rotation == 90 || rotation == 270;
  // A quarter turn swaps the sides, so a 595 x 842 page is 842 x 595 as shown. The crop has to be
  // measured against that shape.
  const QSizeF rotated = quarter ? size->transposed() : *size;
  const std::optional<QRectF> crop = _fragment_crop_points(box, frag, rotated);
  if (!crop) return QImage();
  // The size limit of the local engine applies only where that engine exists; nullopt means no
  // such limit.
  const std::optional<int> local_limit =
      WINDOWS_OCR_AVAILABLE ? std::optional<int>(_get_windows_ocr_max_dimension()) : std::nullopt;
  // Takes the unrotated size with the rotation beside it, unlike the crop above, which used the
  // size already rotated.
  double scale = _ocr_render_scale_for_page(size, rotation, view.zoom_level, _ocr_dpi_for_crop(), box.width(),
                                            frag.width(), frag.height(), local_limit);
  // Adjusted beforehand because a crop request is refused beyond the caps, whereas a whole page
  // would be drawn at a lower zoom.
  scale = _ocr_crop_scale_within_caps(crop->size(), scale);
  PageRenderRequest request = ocr_page_render_request(page_index, rotation, scale, *crop);
  // The request builder leaves the document unset; sharing it here keeps it alive through the
  // render.
  request.document = doc;
  const PageRenderResult out = render_page_for_ocr(_page_renderer, request);
  if (!out.ok() || out.image.isNull()) {
    console_print(QStringLiteral("框选区域渲染失败: %1").arg(ocr_render_failure_text(out)));
    return QImage();
  }
  return out.image.convertToFormat(QImage::Format_RGB32);
}

// Recognises a region's image and opens the result. A cloud token takes precedence, then the local
// engine, and with neither the user is told what to set up. Both engines report how the wait ended
// in _last_modal_wait, which is checked before the text is used.
void OcrController::process_ocr_image(const QImage& img, const QString& log_prefix) {
  if (img.isNull()) return;
  try {
    console_print(QStringLiteral("%1：%2 x %3").arg(log_prefix).arg(img.width()).arg(img.height()));
    QString text;
    // Cleared so that the switch below can't act on the outcome of an earlier wait.
    _last_modal_wait = ModalWaitOutcome::Done;
    if (!_context.cloud_credentials().auth_token.isEmpty()) {
      text = _extract_text_with_proxy_ocr_standard(img, QStringLiteral("CHN_ENG"));
    } else if (WINDOWS_OCR_AVAILABLE) {
      const bool preserve = _ocr_config.preserve_text_format;
      const auto engine = _local_ocr_engine;
      auto out = std::make_shared<QString>();
      const QImage image = img;
      // The lambda owns its image, settings and engine and shares the result string, so nothing in
      // it refers to this stack frame if it runs on after a cancelled wait.
      _run_with_modal_wait(QStringLiteral("正在识别选区…"), [out, image, preserve, engine](const CancelToken&) {
        *out = (engine ? engine(image, preserve) : run_windows_ocr(image, preserve)).text;
      });
      text = *out;
    } else {
      _context.prompts().show_message(MessageKind::Warning, QStringLiteral("OCR不可用"),
                            QStringLiteral("无法识别文字：云端识别需要先配置云端会话（访问令牌）；"
                                           "本地识别需要安装本地OCR引擎（tesseract）及其中文语言包。"));
      return;
    }
    switch (_last_modal_wait) {
      case ModalWaitOutcome::Busy:
        _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), QString::fromUtf8(OCR_BUSY_TEXT));
        return;
      case ModalWaitOutcome::Cancelled:
        return;
      case ModalWaitOutcome::Failed:
        // During shutdown a failed wait is expected, so no box is raised.
        if (!JobRunner::instance().is_shut_down())
          _context.prompts().show_message(MessageKind::Critical, QStringLiteral("处理失败"),
                                QStringLiteral("OCR处理时发生错误：识别未能完成"));
        return;
      case ModalWaitOutcome::Done:
        break;
    }
    text = text.trimmed();
    if (text.isEmpty()) {
      _context.prompts().show_message(MessageKind::Information, QStringLiteral("识别结果"),
                            QStringLiteral("未识别到文字内容，请重新选择区域"));
      return;
    }
    text = _apply_ocr_text_formatting(text);
    // One fixed name serves all region results, unlike page text, whose file name depends on the
    // document and page.
    const QString path = olven_temp_path(QString::fromLatin1(OCR_RESULT_FILE_NAME));
    QString error;
    if (!write_private_temp_file(path, text.toUtf8(), &error)) throw std::runtime_error(error.toStdString());
    console_print(QStringLiteral("识别结果已保存到: %1").arg(path));
    _open_text_result(QStringLiteral("识别结果"), path, text);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("OCR处理失败: %1").arg(what_text(e)));
    _context.prompts().show_message(MessageKind::Critical, QStringLiteral("处理失败"),
                          QStringLiteral("OCR处理时发生错误：%1").arg(what_text(e)));
  }
}

// Feeds an image file into the same recognition as a region. An unreadable file is reported here,
// because process_ocr_image returns silently on a null image.
void OcrController::process_screenshot_file(const QString& file_path) {
  QImage image;
  if (!image.load(file_path) || image.isNull()) {
    console_print(QStringLiteral("处理截图文件失败: %1").arg(file_path));
    _context.prompts().show_message(MessageKind::Critical, QStringLiteral("处理失败"),
                          QStringLiteral("处理截图文件时发生错误：无法读取图像 %1").arg(file_path));
    return;
  }
  process_ocr_image(image.convertToFormat(QImage::Format_RGB32), QStringLiteral("处理截图文件"));
}

namespace {

// Shows a screen tool window in front, with the keyboard.
void present_tool(QWidget* tool) {
  tool->show();
  tool->raise();
  tool->activateWindow();
  tool->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace

void OcrController::_after_menus_have_closed(std::function<void()> open_tool) {
  // The tools read the screen as they open. The menu that started them is still on it (it
  // closes as its entry runs, and the window under it repaints later): close every menu and
  // open the tool once the window has repainted, a settle time later.
  while (QWidget* popup = QApplication::activePopupWidget()) {
    // A popup that refuses to close would stay the active one and keep this loop running for ever.
    if (!popup->close()) break;
  }
  // Both screen tools share this counter. If a second start comes within the settle time, the
  // first timer holds 1 while the counter is 2, so only the later tool opens.
  const quint64 request = ++_screen_tool_request;
  // A negative settle time counts as zero; the tool then still opens from the event loop, not
  // inside this call.
  QTimer::singleShot(std::max(0, _screenshot_settle_ms), this, [this, request, open_tool = std::move(open_tool)] {
    if (request == _screen_tool_request) open_tool();
  });
}

void OcrController::start_screenshot_selection() {
  _after_menus_have_closed([this] {
    // The try belongs inside the lambda: it runs from a timer after this method has returned,
    // where an outer handler would not catch.
    try {
      // An earlier selection window is replaced, with deleteLater leaving its pending events to
      // finish first.
      if (_screenshot_widget) _screenshot_widget->deleteLater();
      _screenshot_widget = new ScreenshotSelectionWidget(this, _screen_grabber);
      present_tool(_screenshot_widget);
      console_print(QStringLiteral("框选识文功能已启动"));
    } catch (const std::exception& e) {
      console_print(QStringLiteral("启动截图选择功能失败: %1").arg(what_text(e)));
      _context.prompts().show_message(MessageKind::Critical, QStringLiteral("启动失败"),
                                      QStringLiteral("启动截图选择功能时发生错误：%1").arg(what_text(e)));
    }
  });
}

void OcrController::start_screenshot_capture() {
  // Checked before the menus are closed and a timer is set, so an unavailable tool gives its
  // message at once.
  if (!SCREENSHOT_AVAILABLE) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("功能不可用"),
                          QStringLiteral("截图功能所需的模块未安装，无法使用框选截图。"));
    return;
  }
  _after_menus_have_closed([this] {
    try {
      if (_screenshot_capture_widget) _screenshot_capture_widget->deleteLater();
      _screenshot_capture_widget = new ScreenshotCaptureWidget(this, _screen_grabber);
      present_tool(_screenshot_capture_widget);
      console_print(QStringLiteral("框选截图功能已启动"));
    } catch (const std::exception& e) {
      console_print(QStringLiteral("启动框选截图功能失败: %1").arg(what_text(e)));
      _context.prompts().show_message(MessageKind::Critical, QStringLiteral("启动失败"),
                                      QStringLiteral("启动框选截图功能时发生错误：%1").arg(what_text(e)));
    }
  });
}
