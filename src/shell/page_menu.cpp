// The page context menu and the page picture copy.
#include "shell/page_menu.h"

#include <QBuffer>
#include <QAction>
#include <QMenu>
#include <QScrollArea>

#include "core/console.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"

namespace {

// The entry's work, kept on the action until the menu has closed.
constexpr const char* ACTION_WORK_PROPERTY = "olven_page_menu_work";
using MenuWork = std::function<void()>;

}  // namespace

// Builds the page's context menu, runs the chosen entry and copies a page's picture to the
// clipboard. Building stores each entry's work as a property on its action; showing reads that
// property from the chosen action, deletes the menu and only then calls the work, so a dialog
// opened by an entry never sits on top of an open menu. The picture copy renders and encodes on a
// job and returns to its handlers, where the job slot tells whether the result is still the wanted
// one. This declaration lets a QVariant carry the work.
Q_DECLARE_METATYPE(MenuWork)

QStringList menu_entry_texts(const QMenu* menu) {
  QStringList out;
  if (!menu) return out;
  // Only the top level is walked: the rotation submenu contributes its title, and its own entries
  // do not appear.
  for (const QAction* a : menu->actions()) {
    if (a->isSeparator())
      out << QStringLiteral("-");
    else if (a->menu())
      out << a->menu()->title();
    else
      out << a->text();
  }
  return out;
}

PageMenu::PageMenu(PageMenuHost& host, QObject* parent)
    : QObject(parent), _host(host), _desktop(system_desktop_io()) {}

// Returns null without a widget or document, so callers must check. The page may be absent; it is
// handed on as it is, and the receiver picks the page. Labels reflect the state at building time,
// so a menu must be built afresh for each showing.
QMenu* PageMenu::build_context_menu(PDFPageWidget* widget, std::optional<PageIndex> page) {
  if (!widget || !widget->document()) return nullptr;
  auto* menu = new QMenu(widget);
  // The work can outlive both objects, since it runs after the menu's own event loop; these
  // guarded pointers turn null if either is destroyed meanwhile.
  QPointer<PDFPageWidget> w(widget);
  QPointer<PageMenu> self(this);
  const auto add = [](QMenu* into, const QString& text, MenuWork work) {
    QAction* a = into->addAction(text);
    a->setProperty(ACTION_WORK_PROPERTY, QVariant::fromValue(std::move(work)));
    return a;
  };
  // Each entry checks that the page view still exists when it runs.
  const auto on_widget = [w](std::function<void(PDFPageWidget*)> f) -> MenuWork {
    return [w, f] {
      if (w) f(w.data());
    };
  };
  // Captured as a plain pointer, so the host must outlive any work taken from the menu.
  PageMenuHost* host = &_host;
  if (host->is_playing()) {
    add(menu, QStringLiteral("停止播放"), on_widget([host](PDFPageWidget*) { host->stop_current_playback(); }));
    add(menu, QStringLiteral("回播放页"), on_widget([host](PDFPageWidget*) { host->goto_playing_page(); }));
  } else {
    add(menu, QStringLiteral("播放本页"), on_widget([host, page](PDFPageWidget* p) { host->play_page(p, page); }));
  }
  add(menu, QStringLiteral("生成音频"),
      on_widget([host, page](PDFPageWidget* p) { host->generate_page_audio(p, page); }));
  menu->addSeparator();
  // Each label below names the mode the entry switches to, not the one in force: in dual-page mode
  // the entry offers single-page display.
  const ViewState& view = widget->view();
  if (view.is_dual_page_mode)
    add(menu, QStringLiteral("单页显示"), on_widget([page](PDFPageWidget* p) { p->switch_to_single_page(page); }));
  else
    add(menu, QStringLiteral("双页显示"), on_widget([](PDFPageWidget* p) { p->set_dual_page_mode(); }));
  if (view.is_continuous_page_mode)
    add(menu, QStringLiteral("翻页显示"),
        on_widget([page](PDFPageWidget* p) { p->switch_to_page_by_page_mode(page); }));
  else
    add(menu, QStringLiteral("连页显示"), on_widget([](PDFPageWidget* p) { p->set_continuous_mode(); }));
  menu->addSeparator();
  add(menu, QStringLiteral("提取文字"), on_widget([host, page](PDFPageWidget* p) { host->extract_text_to_file(p, page); }));
  add(menu, QStringLiteral("复制文字"), on_widget([host, page](PDFPageWidget* p) { host->copy_page_text(p, page); }));
  add(menu, QStringLiteral("复制图片"), on_widget([self, page](PDFPageWidget* p) {
        if (self) self->copy_page_image(p, page);
      }));
  // This entry needs no page view, so it skips the widget check and still runs if the tab has
  // gone.
  add(menu, QStringLiteral("框选截图"), [host] { host->start_screenshot_capture(); });
  add(menu, QStringLiteral("框选识文"), [self] {
    if (self) self->start_selection_ocr();
  });
  add(menu, QStringLiteral("截图识文"), [self] {
    if (self) self->start_screenshot_ocr();
  });
  menu->addSeparator();
  QMenu* rotation = menu->addMenu(QStringLiteral("页面旋转"));
  add(rotation, QStringLiteral("向左旋转90°"), on_widget([](PDFPageWidget* p) { p->rotate_left(); }));
  add(rotation, QStringLiteral("向右旋转90°"), on_widget([](PDFPageWidget* p) { p->rotate_right(); }));
  rotation->addSeparator();
  add(rotation, QStringLiteral("重置旋转"), on_widget([](PDFPageWidget* p) { p->reset_rotation(); }));
  menu->addSeparator();
  if (view.is_fullscreen)
    add(menu, QStringLiteral("退出全屏"), on_widget([](PDFPageWidget* p) { p->exit_fullscreen(); }));
  else
    add(menu, QStringLiteral("进入全屏"), on_widget([](PDFPageWidget* p) { p->enter_fullscreen(); }));
  add(menu, host->ai_panel_visible() ? QStringLiteral("关闭AI") : QStringLiteral("打开AI"),
      [host] { host->toggle_ai_panel(); });
  return menu;
}

void PageMenu::show_context_menu(PDFPageWidget* widget, const QPoint& position,
                                 std::optional<PageIndex> clicked_page) {
  if (!widget || !widget->document() || !widget->has_document()) return;
  // The menu is a child of the page widget, and running it spins an event loop in which that
  // widget can be destroyed. The guarded pointer then reads null.
  QPointer<QMenu> menu = build_context_menu(widget, clicked_page);
  if (!menu) return;
  if (on_menu_shown) on_menu_shown(menu_entry_texts(menu));
  const QPoint global = widget->scroll_area()->viewport()->mapToGlobal(position);
  QAction* chosen = _menu_exec_hook ? _menu_exec_hook(*menu, global) : menu->exec(global);
  // The entry's work is taken before the menu goes; it runs with the menu closed.
  MenuWork work;
  // The chosen action belongs to the menu, so it may be read only while the menu exists. An action
  // without stored work leaves the function empty, and nothing runs.
  if (chosen && menu) {
    const QVariant v = chosen->property(ACTION_WORK_PROPERTY);
    if (v.canConvert<MenuWork>()) work = v.value<MenuWork>();
  }
  // Deleting null is harmless, which covers a menu that already went with its page widget.
  delete menu.data();
  if (work) work();
}

void PageMenu::copy_page_image(PDFPageWidget* widget, std::optional<PageIndex> page_num) {
  const std::shared_ptr<PDFDocument> doc = widget ? widget->document() : nullptr;
  if (!doc || !doc->handle()) {
    _host.prompts().show_message(MessageKind::Warning, QStringLiteral("警告"), QStringLiteral("没有打开的PDF文件"));
    return;
  }
  // Page numbers count from 0 here; only the console line adds 1.
  const int page = page_num ? page_num->value : widget->view().current_page;
  CancelToken token;
  PageRenderRequest request;
  request.document = doc;
  request.first_page = page;
  request.rotation = widget->view().rotation;
  // The view's own zoom plays no part. At scale 2.0 a 612 by 792 point page comes to 1224 by 1584
  // pixels, unless the renderer lowers the scale.
  request.zoom = COPY_PAGE_IMAGE_SCALE;  // the renderer clamps it for PDFium's bitmap limit
  // A page too large to hold is refused before anything is allocated.
  request.caps = RenderCaps{};
  request.over_caps = CapsPolicy::Refuse;
  // The same token goes to the job runner below, so cancelling the job also reaches the render
  // while it is under way.
  request.cancel = token;
  request.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
  struct Copied {
    QImage image;  // null when the page could not be drawn
    QString message;
    QByteArray png;  // the picture as a paste takes it
  };
  const QPointer<PDFPageWidget> target(widget);
  JobHandlers<Copied> handlers;
  handlers.done = [this, target, page](JobId id, Copied copied) {
    // A superseded job leaves here before touching the slot, which by then holds the newer job.
    // Past this point the slot is cleared first, so every later return leaves it free.
    if (!_copy_image_job.is_current(id)) return;
    _copy_image_job.clear();
    // A tab closed meanwhile: its copy is for nobody.
    if (!target || !target->document() || !target->document()->handle()) return;
    if (copied.image.isNull()) {
      // The renderer's reason goes to the console only; the user sees the general warning.
      if (!copied.message.isEmpty()) console_print(QStringLiteral("复制图片: %1").arg(copied.message));
      _host.prompts().show_message(MessageKind::Warning, QStringLiteral("警告"), QStringLiteral("无法生成页面图片"));
      return;
    }
    if (!_desktop.set_clipboard_png_image) {
      _copy_failed(QStringLiteral("剪贴板不可用"));
      return;
    }
    _desktop.set_clipboard_png_image(copied.image, copied.png);
    console_print(QStringLiteral("第%1页图片已复制到剪贴板（高质量，分辨率: %2x%3）")
                      .arg(page + 1)
                      .arg(copied.image.width())
                      .arg(copied.image.height()));
  };
  handlers.failed = [this, target](JobId id, const JobFailure& failure) {
    if (!_copy_image_job.is_current(id)) return;
    _copy_image_job.clear();
    if (!target || !target->document() || !target->document()->handle()) return;
    // A cancelled copy ends silently, since it is not an error to report.
    if (failure.kind == JobFailureKind::Cancelled) return;
    _copy_failed(failure.message);
  };
  _copy_image_job.set(JobRunner::instance().start<Copied>(
      JobKind::Other, this,
      [request](JobContext&) {
        const PageRenderResult rendered = render_pages(request);
        // Cancellation is thrown to reach the failure handler as such; returned as a null picture,
        // it would raise the warning about a page that could not be drawn.
        if (rendered.error == PageRenderError::Cancelled) throw JobCancelled();
        // A failed render is a normal result with a null image and the reason, so the done handler
        // reports it.
        if (!rendered.ok() || rendered.image.isNull()) return Copied{QImage(), rendered.message};
        QImage image = rendered.image.convertToFormat(QImage::Format_RGBA8888);
        // The source image was valid, so a null conversion means the memory for the new pixels
        // could not be had.
        if (image.isNull()) throw JobError(QStringLiteral("内存不足"));
        // Encoded here: a page at twice its size takes Qt a second to encode as PNG.
        QByteArray png;
        QBuffer buffer(&png);
        // A failed encoding does not fail the copy: the bytes are emptied, dropping any partial
        // output, and the image is still delivered.
        if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) png.clear();
        return Copied{std::move(image), QString(), std::move(png)};
      },
      std::move(handlers), token));
}

void PageMenu::_copy_failed(const QString& why) {
  console_print(QStringLiteral("复制图片失败: %1").arg(why));
  _host.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"), QStringLiteral("复制图片失败:\n%1").arg(why));
}
