// The page's context menu and the page actions that need the page view: the menu with its
// entries, order and state rules, the copy of a page's picture, and region recognition over
// the page view (the overlay and the capture of what it covers). What belongs to read-aloud,
// OCR, export and the AI panel is reached through PageMenuHost.
#pragma once

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "core/job_runner.h"
#include "core/user_prompts.h"
#include "core/view_state.h"
#include "platform/desktop_io.h"
#include "view/viewport_selection_overlay.h"

class PDFDocument;
class PDFPageWidget;
class PageMenu;
class QMenu;
class QAction;

// Scale of the copied page picture (144 pixels per inch).
constexpr double COPY_PAGE_IMAGE_SCALE = 2.0;
// The console hint of region recognition.
inline const char* const SELECTION_OCR_HINT = "框选识文：在阅读区拖拽（按 PDF 区域重渲染，非屏幕截图）；右键/Esc 取消";

// What the menu asks of the window for the subsystems it does not own; the window implements
// it, tests give a fake. GUI thread only.
class PageMenuHost {
 public:
  virtual ~PageMenuHost() = default;
  virtual UserPrompts& prompts() = 0;
  // The page widget of the current tab; nullptr while the start page is shown.
  virtual PDFPageWidget* get_current_pdf_widget() const = 0;

  // Read-aloud: "播放本页" (the page, else the widget's current one), "回播放页", "停止播放".
  virtual bool is_playing() const = 0;
  virtual void play_page(PDFPageWidget* widget, std::optional<PageIndex> page) = 0;
  virtual void goto_playing_page() = 0;
  virtual void stop_current_playback() = 0;
  // "生成音频".
  virtual void generate_page_audio(PDFPageWidget* widget, std::optional<PageIndex> page) = 0;

  // OCR: "提取文字", "复制文字", "框选截图"; the screen selection of "截图识文" (and of "框选识文"
  // without a page);
  // the recognition of a picture; a page region rendered again at OCR resolution.
  // Of the menu's page view, whatever tab is current when the entry runs.
  virtual void extract_text_to_file(PDFPageWidget* widget, std::optional<PageIndex> page) = 0;
  virtual void copy_page_text(PDFPageWidget* widget, std::optional<PageIndex> page) = 0;
  virtual void start_screenshot_capture() = 0;
  virtual void start_screenshot_selection() = 0;
  virtual void process_ocr_image(const QImage& image, const QString& log_prefix) = 0;
  virtual QImage render_page_crop(const std::shared_ptr<PDFDocument>& doc, PageIndex page, const QRect& page_rect,
                                  const QRect& fragment_rect) = 0;

  // "打开AI" / "关闭AI".
  virtual bool ai_panel_visible() const = 0;
  virtual void toggle_ai_panel() = 0;
};

// The region overlay of the page view: what it selects is re-rendered from the document and
// recognised before it closes.
class PdfViewportOcrSelectionOverlay : public PdfViewportSelectionOverlay {
  Q_OBJECT
 public:
  PdfViewportOcrSelectionOverlay(PDFPageWidget* page_widget, PageMenu* parent_viewer);

 protected:
  void _on_selection(const std::optional<QRect>& rect) override;

 private:
  QPointer<PDFPageWidget> _pdf_page_widget;
  QPointer<PageMenu> _parent_viewer;
};

// The texts of a menu's entries in order, "-" for a separator, a submenu as its title.
QStringList menu_entry_texts(const QMenu* menu);

class PageMenu : public QObject {
  Q_OBJECT
 public:
  PageMenu(PageMenuHost& host, QObject* parent = nullptr);

  // The menu for `widget` with `clicked_page` (nothing when none was found), a child of the
  // page widget; the caller deletes it. Choosing an entry runs it after the menu has closed.
  QMenu* build_context_menu(PDFPageWidget* widget, std::optional<PageIndex> clicked_page);
  // Builds the menu and runs it at the click's screen position.
  void show_context_menu(PDFPageWidget* widget, const QPoint& position, std::optional<PageIndex> clicked_page);

  // "复制图片": the page (the current one when not given) at COPY_PAGE_IMAGE_SCALE in the
  // document's rotation onto the clipboard. Drawn on a job; the picture goes onto the clipboard
  // when it lands, unless a later copy has superseded it or its page widget has gone.
  void copy_page_image(PDFPageWidget* widget, std::optional<PageIndex> page = std::nullopt);

  // "框选识文": the overlay over the current page view, or the screen selection without one.
  void start_selection_ocr();
  // "截图识文": the screen selection, whatever the tab shows.
  void start_screenshot_ocr();
  // The dragged viewport rectangle re-rendered at OCR resolution, page crops stacked; null
  // when nothing usable is under it.
  QImage extract_viewport_region_for_ocr(PDFPageWidget& widget, const QRect& vp_rect);
  // The region overlay shown (nullptr without one).
  PdfViewportOcrSelectionOverlay* selection_overlay() const { return _pdf_ocr_selection_overlay; }

  PageMenuHost& host() { return _host; }
  // The clipboard the picture copy writes to; tests put a fake in its place.
  const DesktopIo& desktop() const { return _desktop; }
  void set_desktop(DesktopIo desktop) { _desktop = std::move(desktop); }
  // Runs the menu and returns the chosen entry (tests choose without a screen).
  using MenuRunner = std::function<QAction*(QMenu&, const QPoint& global_pos)>;
  void set_menu_runner(MenuRunner runner) { _menu_exec_hook = std::move(runner); }
  // Sees the texts of every menu's entries just before the menu runs.
  std::function<void(const QStringList& entries)> on_menu_shown;

 private:
  PageMenuHost& _host;
  QPointer<PdfViewportOcrSelectionOverlay> _pdf_ocr_selection_overlay;
  DesktopIo _desktop;
  MenuRunner _menu_exec_hook;
  JobSlot _copy_image_job;
  void _copy_failed(const QString& why);
};
