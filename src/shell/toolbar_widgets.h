// The toolbar's own widget classes and the rules of its faces and layout.
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QSpinBox>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

class QPushButton;

// Narrow window: the read-aloud controls hide while 0 < width <= this.
constexpr int TTS_TOOLBAR_COMPACT_MAX_WIDTH = 1220;
constexpr int AUTO_CLOSE_POPUP_POLL_MS = 80;
// The toolbar buttons' icons are this many pixels square.
constexpr int TOOLBAR_ICON_PX = 20;

// `icons/toolbar` beside the program.
QString toolbar_icons_dir();

// The icon file for a name: the name itself, then with ".png", ".ico", ".svg" (a name that
// already ends with the extension is tried bare); empty when none exists.
QString get_toolbar_icon_path(const QString& filename);
QString toolbar_icon_path_in(const QString& dir, const QString& filename);

// The icon of a toolbar file, one for every button that shows it (GUI thread). An SVG file is
// read when the icon is first drawn, at the size drawn, and each size, mode and state is drawn
// once: the image plugin's icon read the file once more when it was made, and again for each
// new icon of the same file.
QIcon toolbar_icon(const QString& path);

// Whether the read-aloud controls hide at this window width (0 = unknown: show).
bool should_hide_tts_controls_for_width(int width);
// The same, also when the whole strip with them shown needs more than the window's width
// (`full_width`, 0 = unknown): they hide before any controls are drawn over each other.
bool should_hide_tts_controls(int width, int full_width);
// The room a strip needs for its widgets side by side: each at its width (fixed, else as wide
// as it asks to be), `spacing` between neighbours and the two margins.
int toolbar_strip_width(const std::vector<int>& widget_widths, int spacing, int margins);

// The zoom box's items, in order.
const QStringList& zoom_combo_items();

// The face a mode button offers for the current state.
struct ButtonFace {
  QString tooltip;
  QString icon;  // icon name
  QString text;
};
struct ModeButtonFaces {
  ButtonFace continuous;
  ButtonFace single_dual;
};
ModeButtonFaces mode_button_faces(bool has_document, bool continuous, bool dual);
// The button shows the icon at `icon_path`, else the face's text; the tooltip in both cases.
void apply_face(QPushButton* button, const ButtonFace& face, const QString& icon_path);

// A combo box whose popup closes as soon as the pointer has left box and list. Otherwise a
// click opens it and it stays open until a choice, Esc or a click outside. The pointer's
// place decides, not the list's Leave events: X11 sends one when the click's pointer grab
// ends, with the pointer still on the box.
class AutoCloseComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit AutoCloseComboBox(QWidget* parent = nullptr);
  void showPopup() override;
  void hidePopup() override;

 private:
  void _auto_close_popup_by_cursor();
  QTimer _popup_timer;
};

// The zoom box: F4 and F5 zoom one step out and in instead of opening the popup.
class ZoomComboBox : public AutoCloseComboBox {
  Q_OBJECT
 public:
  explicit ZoomComboBox(QWidget* parent = nullptr);
  // The main window's zoom steps.
  std::function<void()> on_zoom_out;
  std::function<void()> on_zoom_in;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// The page box: stepping up goes to the previous page (a lower number). A typed number
// applies when editing ends (Return, focus out); the arrows and the wheel step at once.
class PageNavSpinBox : public QSpinBox {
  Q_OBJECT
 public:
  explicit PageNavSpinBox(QWidget* parent = nullptr);
  void stepBy(int steps) override;
  // The user is typing a number that has not been applied yet: the toolbar's sync leaves
  // the text alone.
  bool has_pending_edit() const;

 protected:
  StepEnabled stepEnabled() const override;
};
