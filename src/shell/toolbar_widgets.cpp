// The toolbar's widget classes and face rules.
#include "shell/toolbar_widgets.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QIconEngine>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>

#include <algorithm>
#include <utility>

#include "core/console.h"

// Finds, draws and caches toolbar icons, works out widths and button faces, and implements the
// toolbar's combo and spin boxes. A name is resolved to a path, toolbar_icon turns the path into a
// shared icon, and apply_face puts that icon or a text on a button. SVG icons go through an engine
// that draws on demand and keeps its pixmaps. The combo boxes share a timer that closes the popup
// by pointer position, and the page box reverses its step direction.
QString toolbar_icons_dir() { return QCoreApplication::applicationDirPath() + QStringLiteral("/icons/toolbar"); }

QString toolbar_icon_path_in(const QString& dir, const QString& filename) {
  if (filename.isEmpty()) return QString();
  const QString exact = dir + QLatin1Char('/') + filename;
  // The exact name wins over any added extension, and isFile() keeps a directory of that name from
  // matching.
  if (QFileInfo(exact).isFile()) return exact;
  for (const char* ext : {".png", ".ico", ".svg"}) {
    const QString e = QString::fromLatin1(ext);
    // "open" tries open.png, open.ico and open.svg in that order. "open.svg" tries open.svg.png
    // and open.svg.ico before it comes back to the bare name.
    const QString candidate =
        filename.endsWith(e, Qt::CaseInsensitive) ? exact : dir + QLatin1Char('/') + filename + e;
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  return QString();
}

QString get_toolbar_icon_path(const QString& filename) { return toolbar_icon_path_in(toolbar_icons_dir(), filename); }

namespace {

// Draws an SVG file the way Qt's SVG icons do (scaled into the size asked for, keeping its
// aspect, the style's look for the mode applied), without reading it before it is first drawn.
class ToolbarSvgIconEngine : public QIconEngine {
 public:
  explicit ToolbarSvgIconEngine(QString path) : _path(std::move(path)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    QSize size = rect.size();
    // The rectangle is in logical pixels: 20x20 on a device with ratio 2 asks for a 40x40 pixmap,
    // which is then drawn into the 20x20 area and stays sharp.
    if (painter->device()) size *= painter->device()->devicePixelRatioF();
    painter->drawPixmap(rect, pixmap(size, mode, state));
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    // Size, mode and state all enter the key, since each can change the picture; 40x40 in Normal
    // mode and Off state gives "40x40/0/1".
    const QString key = QStringLiteral("%1x%2/%3/%4").arg(size.width()).arg(size.height()).arg(int(mode)).arg(int(state));
    if (const auto it = _pixmaps.constFind(key); it != _pixmaps.constEnd()) return *it;
    QSvgRenderer renderer(_path);
    // A failed load is not stored, so the file is tried again at the next draw.
    if (!renderer.isValid()) return QPixmap();
    QSize drawn = renderer.defaultSize();
    // Fits the drawing inside the size: a 24x12 default size asked for at 40x40 becomes 40x20.
    if (!drawn.isNull()) drawn.scale(size, Qt::KeepAspectRatio);
    if (drawn.isEmpty()) return QPixmap();
    QImage image(drawn, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared to transparent before drawing.
    image.fill(0x00000000);
    QPainter p(&image);
    renderer.render(&p);
    // The painter must let go of the image before the image is moved into the pixmap.
    p.end();
    QPixmap pm = QPixmap::fromImage(std::move(image));
    // Widget styles need a QApplication; under a plainer application object the drawing is kept
    // without the style's look.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
      QStyleOption option(0);
      option.palette = QGuiApplication::palette();
      const QPixmap generated = QApplication::style()->generatedIconPixmap(mode, pm, &option);
      if (!generated.isNull()) pm = generated;
    }
    _pixmaps.insert(key, pm);
    return pm;
  }

  // Draws the pixmap to learn its size, which also fills the cache for the paint that follows.
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const QPixmap pm = pixmap(size, mode, state);
    return pm.isNull() ? QSize() : pm.size();
  }

  // The copy takes along the pixmaps drawn so far.
  QIconEngine* clone() const override { return new ToolbarSvgIconEngine(*this); }
  QString key() const override { return QStringLiteral("olven-toolbar-svg"); }

 private:
  QString _path;
  QHash<QString, QPixmap> _pixmaps;
};

}  // namespace

QIcon toolbar_icon(const QString& path) {
  // Lives until the program ends and is keyed by path, so a file changed on disk under the same
  // path keeps the icon already loaded.
  static QHash<QString, QIcon> icons;
  if (path.isEmpty()) return QIcon();
  if (const auto it = icons.constFind(path); it != icons.constEnd()) return *it;
  const QIcon icon = path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)
                         ? QIcon(new ToolbarSvgIconEngine(path))
                         : QIcon(path);
  icons.insert(path, icon);
  return icon;
}

// 1220 hides the controls, 1221 shows them, and 0 shows them.
bool should_hide_tts_controls_for_width(int width) { return width > 0 && width <= TTS_TOOLBAR_COMPACT_MAX_WIDTH; }

// A window 1300 wide with a strip that needs 1350 hides the controls although it is above the
// fixed limit.
bool should_hide_tts_controls(int width, int full_width) {
  return should_hide_tts_controls_for_width(width) || (width > 0 && full_width > 0 && width < full_width);
}

int toolbar_strip_width(const std::vector<int>& widget_widths, int spacing, int margins) {
  // Needed before the next line: size() is unsigned, so subtracting 1 from 0 would wrap around.
  if (widget_widths.empty()) return margins;
  int total = margins + spacing * static_cast<int>(widget_widths.size() - 1);
  // Negative widths count as 0 but keep their gap: widths 100, 50 and -1 with spacing 6 and
  // margins 10 give 10 + 12 + 150 = 172.
  for (int w : widget_widths) total += std::max(0, w);
  return total;
}

const QStringList& zoom_combo_items() {
  static const QStringList items = {
      QStringLiteral("适应高度"), QStringLiteral("适应宽度"), "10%",  "25%",  "50%",  "75%",   "100%",
      "125%",                     "150%",                     "200%", "300%", "400%", "600%",  "800%",
      "1000%",                    "1200%",                    "1600%", "2000%", "3200%", "6400%"};
  return items;
}

// With a document open, a face names the mode a click leads to, not the current one. Without one,
// continuous and dual are ignored.
ModeButtonFaces mode_button_faces(bool has_document, bool continuous, bool dual) {
  ModeButtonFaces f;
  if (has_document && continuous) {
    f.continuous = {QStringLiteral("翻页显示"), QStringLiteral("paged"), QStringLiteral("翻页")};
  } else {
    f.continuous = {QStringLiteral("连页显示"), QStringLiteral("continuous"), QStringLiteral("连页")};
  }
  if (!has_document) {
    f.single_dual = {QStringLiteral("单页显示"), QStringLiteral("single"), QStringLiteral("单页")};
  } else if (dual) {
    f.single_dual = {QStringLiteral("切换到单页"), QStringLiteral("single"), QStringLiteral("单页")};
  } else {
    f.single_dual = {QStringLiteral("切换到双页"), QStringLiteral("double"), QStringLiteral("双页")};
  }
  return f;
}

// ---- AutoCloseComboBox ----

AutoCloseComboBox::AutoCloseComboBox(QWidget* parent) : QComboBox(parent) {
  _popup_timer.setInterval(AUTO_CLOSE_POPUP_POLL_MS);
  connect(&_popup_timer, &QTimer::timeout, this, &AutoCloseComboBox::_auto_close_popup_by_cursor);
}

void AutoCloseComboBox::showPopup() {
  QComboBox::showPopup();
  // The timer runs only while the popup is open; hidePopup stops it.
  _popup_timer.start();
}

void AutoCloseComboBox::hidePopup() {
  _popup_timer.stop();
  QComboBox::hidePopup();
}

void AutoCloseComboBox::_auto_close_popup_by_cursor() {
  QAbstractItemView* list = view();
  // Also ends the polling when the list has gone without passing through hidePopup.
  if (!list || !list->isVisible()) {
    _popup_timer.stop();
    return;
  }
  const QPoint pos = QCursor::pos();
  const QRect box(mapToGlobal(QPoint(0, 0)), size());
  // The list's top-level window is measured, not the list alone, so the popup's frame counts as
  // inside.
  QWidget* popup = list->window();
  const QRect popup_rect(popup->mapToGlobal(QPoint(0, 0)), popup->size());
  if (!box.contains(pos) && !popup_rect.contains(pos)) hidePopup();
}

// ---- ZoomComboBox ----

ZoomComboBox::ZoomComboBox(QWidget* parent) : AutoCloseComboBox(parent) {}

void ZoomComboBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F4 || event->key() == Qt::Key_F5) {
    event->accept();
    // Gives up the focus, so the next key no longer goes to this box.
    clearFocus();
    if (event->key() == Qt::Key_F4) {
      console_print(QStringLiteral("F4键：缩小（从缩放下拉框）"));
      if (on_zoom_out) on_zoom_out();
    } else {
      console_print(QStringLiteral("F5键：放大（从缩放下拉框）"));
      if (on_zoom_in) on_zoom_in();
    }
    return;
  }
  AutoCloseComboBox::keyPressEvent(event);
}

// ---- PageNavSpinBox ----

PageNavSpinBox::PageNavSpinBox(QWidget* parent) : QSpinBox(parent) {
  // Each keystroke would go to a page, and in facing view the rounding to the pair's left
  // page would rewrite the box under the user's fingers (251 went to 151).
  setKeyboardTracking(false);
}

// With keyboard tracking off, value() stays at 12 while 251 is being typed, so the texts differ
// until the edit is applied.
bool PageNavSpinBox::has_pending_edit() const { return hasFocus() && cleanText() != textFromValue(value()); }

void PageNavSpinBox::stepBy(int steps) { QSpinBox::stepBy(-steps); }

// Swapped to match stepBy: up lowers the number and is off at the minimum, down raises it and is
// off at the maximum.
QAbstractSpinBox::StepEnabled PageNavSpinBox::stepEnabled() const {
  StepEnabled e = StepNone;
  if (value() > minimum()) e |= StepUpEnabled;
  if (value() < maximum()) e |= StepDownEnabled;
  return e;
}

void apply_face(QPushButton* b, const ButtonFace& face, const QString& icon_path) {
  if (!b) return;
  b->setToolTip(face.tooltip);
  if (!icon_path.isEmpty()) {
    b->setIcon(toolbar_icon(icon_path));
    b->setIconSize(QSize(TOOLBAR_ICON_PX, TOOLBAR_ICON_PX));
    // Each branch clears what the other sets, so a button that changes between icon and text does
    // not show both.
    b->setText(QString());
  } else {
    b->setIcon(QIcon());
    b->setText(face.text);
  }
}
