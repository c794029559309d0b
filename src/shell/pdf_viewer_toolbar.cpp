// The toolbar of the main window: its 25 controls, their looks and faces, and the sync with
// the current tab.
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QWidget>

#include "core/pdf_document.h"
#include "ocr/ocr_controller.h"
#include "readaloud/readaloud_controller.h"
#include "shell/pdf_viewer.h"
#include "shell/toolbar_widgets.h"
#include "view/pdf_page_widget.h"

namespace {

// Builds the toolbar strip once, then keeps its controls in step with the current tab.
// create_toolbar_container sets the strip and its row, add_toolbar_controls fills the row, and
// set_button_styles runs last because it works on the finished controls. User actions go out
// through small slots that forward to the current page widget, while view changes come back
// through _follow_page_view, which moves the page box alone or runs the full
// update_toolbar_for_current_tab. Both write the page box under a signal blocker, so that showing
// a page is not taken as a request to go to it.
constexpr int kButtonW = 40;
constexpr int kButtonH = 30;
constexpr int kIconPx = TOOLBAR_ICON_PX;
constexpr int kPrintIconPx = 24;
// The page box and the time label at their narrowest; each widens to show its whole text.
constexpr int PAGE_BOX_MIN_WIDTH = 50;
constexpr int PROGRESS_TIME_LABEL_MIN_WIDTH = 80;

// Hover, pressed and checked repeat the transparent background of the normal state, so those
// states bring no fill of their own; a disabled button differs by its grey text.
const char* const kButtonStyle =
    "QPushButton { background: transparent; border: none; border-radius: 3px; padding: 2px;"
    " font-size: 12px; color: #333333; }"
    "QPushButton:hover, QPushButton:pressed, QPushButton:checked, QPushButton:disabled"
    " { background: transparent; }"
    "QPushButton:disabled { color: #999999; }";
// The same looks for the strip's own sheet, on the buttons that carry the property below: the
// OCR button keeps a sheet of its own, which its switch replaces.
const char* const kStripButtonStyle =
    "QPushButton[olvenToolbarButton=\"true\"] { background: transparent; border: none; border-radius: 3px;"
    " padding: 2px; font-size: 12px; color: #333333; }"
    "QPushButton[olvenToolbarButton=\"true\"]:hover, QPushButton[olvenToolbarButton=\"true\"]:pressed,"
    " QPushButton[olvenToolbarButton=\"true\"]:checked, QPushButton[olvenToolbarButton=\"true\"]:disabled"
    " { background: transparent; }"
    "QPushButton[olvenToolbarButton=\"true\"]:disabled { color: #999999; }";

// One arg call in set_button_styles fills in each %1 with the icon folder. The url() values are
// quoted, so a folder name with spaces still works. The :disabled and :off rules swap the arrow
// image and keep the 8 by 5 size set in the rules before them.
const char* const kBoxStyle =
    "QSpinBox, QComboBox { background: white; border: 1px solid #d0d0d0; border-radius: 3px;"
    " padding: 2px 4px; font-size: 12px; color: #333333; }"
    "QSpinBox:focus, QComboBox:focus { border-color: #4a90e2; }"
    "QSpinBox:disabled, QComboBox:disabled { background: #f0f0f0; color: #999999; border-color: #e0e0e0; }"
    // A styled box loses the platform's step arrows (what remained was a broken glyph): two
    // buttons on the right, each with a small triangle (icons/toolbar/spin_*.svg, %1 below).
    "QSpinBox::up-button, QSpinBox::down-button { subcontrol-origin: border; width: 14px; border: none;"
    " border-left: 1px solid #d0d0d0; background: #f7f7f7; }"
    "QSpinBox::up-button { subcontrol-position: top right; border-top-right-radius: 3px; }"
    "QSpinBox::down-button { subcontrol-position: bottom right; border-bottom-right-radius: 3px; }"
    "QSpinBox::up-button:hover, QSpinBox::down-button:hover { background: #e8f0fb; }"
    "QSpinBox::up-arrow { image: url(\"%1/spin_up.svg\"); width: 8px; height: 5px; }"
    "QSpinBox::down-arrow { image: url(\"%1/spin_down.svg\"); width: 8px; height: 5px; }"
    "QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off { image: url(\"%1/spin_up_off.svg\"); }"
    "QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off { image: url(\"%1/spin_down_off.svg\"); }";

// The negative margin lets the handle stand out of the groove: 6 px of groove plus 5 px above and
// 5 px below gives the 16 px handle. Change one of these and the others must follow, or the handle
// is cut or off centre.
const char* const kSliderStyle =
    "QSlider { background: transparent; border: none; }"
    "QSlider::groove:horizontal { height: 6px; background: #e0e0e0; border-radius: 3px; }"
    "QSlider::sub-page:horizontal { background: #4a90e2; border-radius: 3px; }"
    "QSlider::add-page:horizontal { background: #e0e0e0; border-radius: 3px; }"
    "QSlider::handle:horizontal { width: 16px; height: 16px; margin: -5px 0; border-radius: 8px;"
    " background: #4a90e2; }"
    "QSlider::handle:horizontal:hover { background: #357abd; }"
    "QSlider::handle:horizontal:pressed { background: #2c6aa0; }";

// Matches by property, so the plain captions in the strip, such as the page total, keep their own
// colour and font size.
const char* const kValueLabelStyle =
    "QLabel[olvenToolbarValue=\"true\"] { color: #666666; font-size: 12px; background: transparent; border: none;"
    " padding: 0px; }";

// The second rule reaches direct children of the strip, which leaves the spacing between controls
// to the row layout.
const char* const kStripStyle =
    "#toolbarContainer { background: white; border-bottom: 1px solid #d0d0d0; }"
    "#toolbarContainer > * { margin: 0px; }";

// A button shows its icon alone when the file exists, else its text alone.
QPushButton* make_button(QWidget* parent, const QString& text, const QString& tooltip, const QString& icon_name,
                         int icon_px = kIconPx) {
  auto* b = new QPushButton(parent);
  b->setFixedSize(kButtonW, kButtonH);
  b->setToolTip(tooltip);
  // Clicking a button leaves the keyboard focus where it was, so a click here does not by itself
  // end an edit in the page or zoom box.
  b->setFocusPolicy(Qt::NoFocus);
  const QString path = get_toolbar_icon_path(icon_name);
  if (!path.isEmpty()) {
    b->setIcon(toolbar_icon(path));
    b->setIconSize(QSize(icon_px, icon_px));
  } else {
    b->setText(text);
  }
  return b;
}

}  // namespace

QWidget* PDFViewer::create_toolbar_container() {
  auto* strip = new QWidget(this);
  // The #toolbarContainer selectors in kStripStyle match this name; with another one the strip
  // loses its white background and bottom line.
  strip->setObjectName(QStringLiteral("toolbarContainer"));
  strip->setFixedHeight(35);
  // Has the style draw this plain widget's background, which is where the sheet's fill and border
  // are painted.
  strip->setAttribute(Qt::WA_StyledBackground, true);
  // add_toolbar_controls takes the strip and the row from these two members, so both are set
  // before it is called.
  toolbar_container = strip;
  toolbar_layout = new QHBoxLayout(strip);
  toolbar_layout->setContentsMargins(6, 0, 6, 0);
  toolbar_layout->setSpacing(6);
  add_toolbar_controls();
  set_button_styles();
  return strip;
}

// The order of the addWidget calls is the order on screen. Controls that act on a document start
// disabled where that matters and are switched together later by update_toolbar_for_current_tab;
// opening a file, the book site and the AI button need no document.
void PDFViewer::add_toolbar_controls() {
  QWidget* strip = toolbar_container;
  QHBoxLayout* row = toolbar_layout;

  open_btn = make_button(strip, QStringLiteral("打开"), QStringLiteral("打开"), QStringLiteral("open"));
  connect(open_btn, &QPushButton::clicked, this, &PDFViewer::on_file_btn_click);
  row->addWidget(open_btn);

  print_btn = make_button(strip, QStringLiteral("打印"), QStringLiteral("打印"), QStringLiteral("print"), kPrintIconPx);
  print_btn->setEnabled(false);
  connect(print_btn, &QPushButton::clicked, this, &PDFViewer::print_with_dialog);
  row->addWidget(print_btn);

  search_doc_btn = make_button(strip, QStringLiteral("搜索"), QStringLiteral("搜索当前文档 (Ctrl+F)"), QStringLiteral("search"));
  search_doc_btn->setEnabled(false);
  connect(search_doc_btn, &QPushButton::clicked, this, &PDFViewer::search_current_document);
  row->addWidget(search_doc_btn);

  page_spinbox = new PageNavSpinBox(strip);
  // page_box() finds the box by this string, so the two must change together.
  page_spinbox->setObjectName(QStringLiteral("page_spinbox"));
  page_spinbox->setRange(1, 1);
  page_spinbox->setFocusPolicy(Qt::ClickFocus);
  page_spinbox->setFixedSize(PAGE_BOX_MIN_WIDTH, 25);
  page_spinbox->setEnabled(false);
  // Connected after the range is set, because clamping the value into 1..1 can itself emit
  // valueChanged and would reach goto_page.
  connect(page_spinbox, QOverload<int>::of(&QSpinBox::valueChanged), this, &PDFViewer::goto_page);
  row->addWidget(page_spinbox);

  total_pages_label = new QLabel(QStringLiteral("/ 0"), strip);
  row->addWidget(total_pages_label);

  zoom_out_btn = make_button(strip, QStringLiteral("\u2212"), QStringLiteral("缩小"), QStringLiteral("zoom_out"));
  zoom_out_btn->setEnabled(false);
  connect(zoom_out_btn, &QPushButton::clicked, this, &PDFViewer::zoom_out_clicked);
  row->addWidget(zoom_out_btn);

  zoom_combo = new ZoomComboBox(strip);
  // zoom_box() looks the box up by this string.
  zoom_combo->setObjectName(QStringLiteral("zoom_combo"));
  // Has to come before lineEdit() is used below: a combo box that is not editable has no line
  // edit, and there would be nothing to connect.
  zoom_combo->setEditable(true);
  // A typed number is that zoom: the editable box's own inline completion made 80 read
  // "800%" and 3 "300%". Nor does a typed text become an item of the list.
  zoom_combo->setCompleter(nullptr);
  zoom_combo->setInsertPolicy(QComboBox::NoInsert);
  zoom_combo->setFocusPolicy(Qt::ClickFocus);
  zoom_combo->addItems(zoom_combo_items());
  // Leaves room for the whole list, so it opens without scrolling.
  zoom_combo->setMaxVisibleItems(zoom_combo_items().size());
  zoom_combo->setFixedSize(80, 25);
  zoom_combo->setEnabled(false);
  // Text set in code raises neither activated nor editingFinished, so showing this default asks
  // for no zoom.
  zoom_combo->setCurrentText(QStringLiteral("适应高度"));
  zoom_combo->on_zoom_out = [this] { zoom_out_clicked(); };
  zoom_combo->on_zoom_in = [this] { zoom_in_clicked(); };
  // A chosen item applies at once; typed text applies when editing finishes, so "150" can
  // be typed without the box rewriting itself after the first digit.
  connect(zoom_combo, QOverload<int>::of(&QComboBox::activated), this,
          [this](int index) { zoom_changed(zoom_combo->itemText(index)); });
  // editingFinished comes on Enter and also when the focus leaves the box, so zoom_changed may
  // receive the same text more than once.
  connect(zoom_combo->lineEdit(), &QLineEdit::editingFinished, this,
          [this] { zoom_changed(zoom_combo->currentText()); });
  row->addWidget(zoom_combo);

  zoom_in_btn = make_button(strip, QStringLiteral("+"), QStringLiteral("放大"), QStringLiteral("zoom_in"));
  zoom_in_btn->setEnabled(false);
  connect(zoom_in_btn, &QPushButton::clicked, this, &PDFViewer::zoom_in_clicked);
  row->addWidget(zoom_in_btn);

  fullscreen_btn = make_button(strip, QStringLiteral("全屏"), QStringLiteral("全屏"), QStringLiteral("fullscreen"));
  connect(fullscreen_btn, &QPushButton::clicked, this, &PDFViewer::toggle_fullscreen);
  row->addWidget(fullscreen_btn);

  // Both icon paths are looked up once here, and update_toolbar_for_current_tab picks between them
  // at each refresh without searching for files again.
  _icon_continuous_path = get_toolbar_icon_path(QStringLiteral("continuous"));
  _icon_paged_path = get_toolbar_icon_path(QStringLiteral("paged"));
  continuous_btn = make_button(strip, QStringLiteral("连页"), QStringLiteral("连页显示"), QStringLiteral("continuous"));
  continuous_btn->setEnabled(false);
  connect(continuous_btn, &QPushButton::clicked, this, &PDFViewer::on_continuous_btn_clicked);
  row->addWidget(continuous_btn);

  _icon_single_path = get_toolbar_icon_path(QStringLiteral("single"));
  _icon_double_path = get_toolbar_icon_path(QStringLiteral("double"));
  single_dual_btn = make_button(strip, QStringLiteral("单页"), QStringLiteral("单页显示"), QStringLiteral("single"));
  single_dual_btn->setEnabled(false);
  connect(single_dual_btn, &QPushButton::clicked, this, &PDFViewer::on_single_dual_btn_clicked);
  row->addWidget(single_dual_btn);

  rotate_left_btn = make_button(strip, QStringLiteral("↺"), QStringLiteral("向左旋转90°"), QStringLiteral("rotate_left"));
  rotate_left_btn->setEnabled(false);
  connect(rotate_left_btn, &QPushButton::clicked, this, &PDFViewer::on_rotate_left_clicked);
  row->addWidget(rotate_left_btn);

  rotate_right_btn = make_button(strip, QStringLiteral("↻"), QStringLiteral("向右旋转90°"), QStringLiteral("rotate_right"));
  rotate_right_btn->setEnabled(false);
  connect(rotate_right_btn, &QPushButton::clicked, this, &PDFViewer::on_rotate_right_clicked);
  row->addWidget(rotate_right_btn);

  _icon_play_path = get_toolbar_icon_path(QStringLiteral("play"));
  _icon_pause_path = get_toolbar_icon_path(QStringLiteral("pause"));
  play_btn = make_button(strip, QStringLiteral("朗读"), QStringLiteral("朗读"), QStringLiteral("play"));
  play_btn->setEnabled(false);
  connect(play_btn, &QPushButton::clicked, this, &PDFViewer::toggle_tts_playback);
  row->addWidget(play_btn);

  _icon_stop_path = get_toolbar_icon_path(QStringLiteral("stop"));
  stop_btn = make_button(strip, QStringLiteral("停止"), QStringLiteral("停止"), QStringLiteral("stop"));
  stop_btn->setEnabled(false);
  connect(stop_btn, &QPushButton::clicked, this, &PDFViewer::stop_tts_playback);
  row->addWidget(stop_btn);

  rate_caption_label = new QLabel(QStringLiteral("语速:"), strip);
  row->addWidget(rate_caption_label);

  rate_slider = new QSlider(Qt::Horizontal, strip);
  rate_slider->setRange(-80, 100);
  // Zero lies inside the range of -80 to 100 and goes with the 1.0x that the rate label starts
  // with.
  rate_slider->setValue(0);
  rate_slider->setFixedSize(100, 25);
  rate_slider->setEnabled(false);
  // Connected after the value is set, so building does not change the rate.
  connect(rate_slider, &QSlider::valueChanged, this, &PDFViewer::on_rate_changed);
  row->addWidget(rate_slider);

  rate_label = new QLabel(QStringLiteral("1.0x"), strip);
  rate_label->setFixedSize(35, 25);
  rate_label->setEnabled(false);
  row->addWidget(rate_label);

  progress_label = new QLabel(QStringLiteral("进度:"), strip);
  progress_label->setEnabled(false);
  row->addWidget(progress_label);

  progress_slider = new QSlider(Qt::Horizontal, strip);
  progress_slider->setRange(0, 100);
  progress_slider->setValue(0);
  progress_slider->setFixedSize(100, 25);
  progress_slider->setEnabled(false);
  // Pressed and released bracket a drag by the user, while valueChanged also fires for a value set
  // in code. The three slots together can therefore tell the two apart.
  connect(progress_slider, &QSlider::sliderPressed, this, &PDFViewer::on_progress_slider_pressed);
  connect(progress_slider, &QSlider::sliderReleased, this, &PDFViewer::on_progress_slider_released);
  connect(progress_slider, &QSlider::valueChanged, this, &PDFViewer::on_progress_slider_changed);
  row->addWidget(progress_slider);

  progress_time_label = new QLabel(QStringLiteral("00:00 / 00:00"), strip);
  progress_time_label->setFixedSize(PROGRESS_TIME_LABEL_MIN_WIDTH, 25);
  progress_time_label->setEnabled(false);
  row->addWidget(progress_time_label);

  // Takes the spare width, which pushes the voice box and the three buttons after it to the right
  // edge. It is a layout item without a widget, a case _toolbar_full_width has to skip.
  row->addStretch(1);

  voice_combo = new AutoCloseComboBox(strip);
  voice_combo->setObjectName(QStringLiteral("voice_combo"));
  voice_combo->setFocusPolicy(Qt::ClickFocus);
  voice_combo->setFixedSize(80, 25);
  voice_combo->setEnabled(false);
  // Unlike activated, this signal also fires when code changes the index, including when a first
  // item goes into an empty box. Filling the list therefore reaches on_voice_changed unless
  // signals are blocked.
  connect(voice_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &PDFViewer::on_voice_changed);
  row->addWidget(voice_combo);

  ocr_btn = make_button(strip, QStringLiteral("OCR"), QStringLiteral("OCR"), QStringLiteral("ocr"));
  ocr_btn->setEnabled(false);
  // The raw pointer is taken now, so _ocr must be set before the toolbar is built; with a null
  // receiver the connection is not made and the button does nothing.
  connect(ocr_btn, &QPushButton::clicked, _ocr.get(), &OcrController::toggle_ocr_mode);
  row->addWidget(ocr_btn);

  search_books_btn = make_button(strip, QStringLiteral("书站"), QStringLiteral("搜书"), QStringLiteral("search_books"));
  // With this policy a right click emits customContextMenuRequested, which the slot below turns
  // into a menu; without it that signal is not sent.
  search_books_btn->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(search_books_btn, &QPushButton::clicked, this, &PDFViewer::open_search_books_site);
  connect(search_books_btn, &QWidget::customContextMenuRequested, this, &PDFViewer::_on_search_books_btn_context_menu);
  row->addWidget(search_books_btn);

  ai_btn = make_button(strip, QStringLiteral("AI"), QStringLiteral("AI"), QStringLiteral("ai"));
  // A checkable button flips its own state before clicked is emitted, so toggle_ai_panel runs with
  // the new state already in place.
  ai_btn->setCheckable(true);
  ai_btn->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ai_btn, &QPushButton::clicked, this, &PDFViewer::toggle_ai_panel);
  connect(ai_btn, &QWidget::customContextMenuRequested, this, &PDFViewer::_on_ai_btn_context_menu);
  row->addWidget(ai_btn);
}

// Marks the controls with properties first and sets the strip's sheet afterwards. Property
// selectors are matched when a widget is polished, so a property set after that would not change
// its looks until it is polished again.
void PDFViewer::set_button_styles() {
  // One sheet on the strip holds the controls' looks: parsed once and cascaded once, where a
  // sheet per control cost a parse and a polish each. The strip holds no other box or slider.
  for (QPushButton* b : {open_btn, print_btn, search_doc_btn, zoom_out_btn, zoom_in_btn, fullscreen_btn, continuous_btn,
                         single_dual_btn, rotate_left_btn, rotate_right_btn, play_btn, stop_btn, search_books_btn,
                         ai_btn}) {
    if (b) b->setProperty("olvenToolbarButton", true);
  }
  if (ocr_btn) ocr_btn->setStyleSheet(QString::fromLatin1(kButtonStyle));
  for (QLabel* l : {rate_label, progress_time_label}) {
    if (l) l->setProperty("olvenToolbarValue", true);
  }
  if (toolbar_container)
    toolbar_container->setStyleSheet(QString::fromLatin1(kStripStyle) + QString::fromLatin1(kStripButtonStyle) +
                                     QString::fromLatin1(kBoxStyle).arg(toolbar_icons_dir()) +
                                     QString::fromLatin1(kSliderStyle) + QString::fromLatin1(kValueLabelStyle));
  if (progress_time_label) {
    // At least its width, and room for the whole text at the label's own font.
    progress_time_label->ensurePolished();
    // Measured after ensurePolished, so the metrics are those of the sheet's 12 px font and not of
    // the default one.
    const int text = progress_time_label->fontMetrics().horizontalAdvance(QStringLiteral("00:00 / 00:00"));
    // For example, a text of 90 px gives a label of 92 px, while one of 70 px leaves it at 80.
    progress_time_label->setFixedWidth(std::max(PROGRESS_TIME_LABEL_MIN_WIDTH, text + 2));
  }
}

// Asks the style how wide the edit field is inside a box of the minimum width, takes the rest as
// fixed overhead, and adds room for the digits of the page count. The result depends on the count
// and the font, not on the page now shown, so the box keeps its width while pages turn.
void PDFViewer::_fit_page_box_to_page_count(int page_count) {
  // The box's frame, paddings and step arrows take their part; its field must hold the
  // count's digits (and the 2 px margins a line edit keeps on either side, and the caret).
  page_spinbox->ensurePolished();
  QStyleOptionSpinBox option;
  option.initFrom(page_spinbox);
  // Uses the minimum width and not the box's present one. The overhead below is this same constant
  // minus the field, so measuring a box that was already widened would give a wrong difference.
  option.rect = QRect(0, 0, PAGE_BOX_MIN_WIDTH, page_spinbox->height());
  option.subControls = QStyle::SC_All;
  option.frame = page_spinbox->hasFrame();
  const QRect field =
      page_spinbox->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, page_spinbox);
  const QFontMetrics metrics = page_spinbox->fontMetrics();
  // Digits may differ in width in a proportional font, so the widest one stands for all of them.
  int digit = 0;
  for (char c = '0'; c <= '9'; ++c) digit = std::max(digit, metrics.horizontalAdvance(QLatin1Char(c)));
  // A count of zero or less is treated as 1, which keeps room for one digit.
  const int digits = QString::number(std::max(1, page_count)).size();
  const int chrome = PAGE_BOX_MIN_WIDTH - field.width();
  // With a field of 28 px the overhead is 22. At 7 px a digit, 1200 pages need 22 + 28 + 5 = 55
  // px, while 300 pages need 48 and stay at the minimum of 50.
  page_spinbox->setFixedWidth(std::max(PAGE_BOX_MIN_WIDTH, chrome + digits * digit + 4 + 1));
}

// Rereads everything from the current tab, so it can be called after a tab switch, a load or a
// close without being told what changed. No tab, a tab without a document and a document without a
// handle all take the same branch, which disables the document controls.
void PDFViewer::update_toolbar_for_current_tab() {
  // Calls that arrive before the toolbar exists do nothing.
  if (!toolbar_container || !page_spinbox) return;
  PDFPageWidget* w = get_current_pdf_widget();
  PDFDocument* doc = w ? w->document().get() : nullptr;
  const bool loaded = doc && doc->handle();

  // Enabled and disabled as one group. The AI button is left out because it stays usable in both
  // branches.
  QList<QWidget*> doc_controls = {page_spinbox,   zoom_combo,       zoom_out_btn,      zoom_in_btn,   print_btn,
                                  search_doc_btn, rotate_left_btn,  rotate_right_btn,  fullscreen_btn, continuous_btn,
                                  single_dual_btn, play_btn,        stop_btn,          voice_combo,   rate_slider,
                                  rate_label,     progress_label,   progress_slider,   progress_time_label, ocr_btn};
  if (loaded) {
    _schedule_reading_position_save();
    const int n = doc->get_page_count();
    {
      // Lowering the maximum can clamp the value and emit valueChanged. Going from page 90 of one
      // document to a tab of 10 pages would otherwise send goto_page(10) to the new tab.
      const QSignalBlocker block(page_spinbox);
      // Raised before the value is set: with the maximum still at 10 from the last tab, a
      // setValue(50) would end at 10.
      page_spinbox->setMaximum(std::max(1, n));
      // The view counts pages from 0 and the box from 1, so current_page 4 shows as 5. A number
      // the user is still typing is left alone.
      if (!page_spinbox->has_pending_edit()) page_spinbox->setValue(w->view().current_page + 1);
    }
    _fit_page_box_to_page_count(n);
    total_pages_label->setText(QStringLiteral("/ %1").arg(n));
    w->update_zoom_display();
    for (QWidget* c : doc_controls) c->setEnabled(true);
    ai_btn->setEnabled(true);
    const ModeButtonFaces faces = mode_button_faces(true, w->view().is_continuous_page_mode, w->view().is_dual_page_mode);
    // The face names its icon, and the name is mapped to one of the two stored paths; a name other
    // than "paged" gets the continuous icon.
    apply_face(continuous_btn, faces.continuous,
               faces.continuous.icon == QLatin1String("paged") ? _icon_paged_path : _icon_continuous_path);
    apply_face(single_dual_btn, faces.single_dual,
               faces.single_dual.icon == QLatin1String("double") ? _icon_double_path : _icon_single_path);
    // Fills the voice list with the first loaded document, and tries again at later refreshes for
    // as long as the list is empty.
    if (voice_combo->count() == 0) _readaloud->show_voices();
  } else {
    for (QWidget* c : doc_controls) c->setEnabled(false);
    ai_btn->setEnabled(true);
    // Without a document both mode flags are passed as false, so the buttons do not keep the faces
    // of the tab shown before.
    const ModeButtonFaces faces = mode_button_faces(false, false, false);
    apply_face(continuous_btn, faces.continuous, _icon_continuous_path);
    apply_face(single_dual_btn, faces.single_dual, _icon_single_path);
    total_pages_label->setText(QStringLiteral("/ 0"));
  }
  // Runs after the loops above, which set the rate slider along with the rest, so that its own
  // decision about the slider is not overwritten.
  _refresh_rate_slider_enabled_state();
  // Comes last because the page box may just have changed its width, and with it the room the
  // strip needs.
  _refresh_tts_toolbar_compact_visibility();
}

// Chooses the cheapest refresh for a change in a page view. The test is for equality, so a page
// turn that comes together with another change takes the full update.
void PDFViewer::_follow_page_view(PDFPageWidget* widget, ViewChanges changes) {
  // Changes in tabs other than the current one are dropped, since the strip shows the current
  // tab's state.
  if (!widget || widget != get_current_pdf_widget()) return;
  // A page turn moves only the page box; the other controls stay as they are.
  if (changes == ViewChangePage && page_spinbox && widget->document() && widget->document()->handle()) {
    // Keeps this setValue from coming back through goto_page. The maximum needs no update, as a
    // page turn leaves the page count as it was.
    const QSignalBlocker block(page_spinbox);
    if (!page_spinbox->has_pending_edit()) page_spinbox->setValue(widget->view().current_page + 1);
    _schedule_reading_position_save();
    return;
  }
  update_toolbar_for_current_tab();
}

// Gives the width the strip would need with all its controls shown, or 0 while there is no layout.
int PDFViewer::_toolbar_full_width() const {
  if (!toolbar_layout) return 0;
  std::vector<int> widths;
  for (int i = 0; i < toolbar_layout->count(); ++i) {
    QWidget* w = toolbar_layout->itemAt(i)->widget();
    if (!w) continue;  // the stretch takes no room of its own
    // Hidden or not: the width each control takes when the read-aloud ones are shown.
    const bool fixed = w->minimumWidth() == w->maximumWidth();
    // A control of fixed size counts with that size. Others count with their size hint, though not
    // less than their minimum: a label with minimum 0 and hint 34 counts as 34.
    widths.push_back(fixed ? w->minimumWidth() : std::max(w->minimumWidth(), w->sizeHint().width()));
  }
  const QMargins m = toolbar_layout->contentsMargins();
  return toolbar_strip_width(widths, toolbar_layout->spacing(), m.left() + m.right());
}

// Hides or shows the read-aloud settings as a group, leaving the play and stop buttons in place.
// The needed width counts hidden controls too; if it did not, hiding them would make the strip
// seem to fit, and the next call would show them again.
void PDFViewer::_refresh_tts_toolbar_compact_visibility() {
  const bool hide = should_hide_tts_controls(width(), _toolbar_full_width());
  for (QWidget* c : std::initializer_list<QWidget*>{rate_caption_label, rate_slider, rate_label, progress_label,
                                                    progress_slider, progress_time_label, voice_combo}) {
    if (c) c->setVisible(!hide);
  }
}

// Receives the box's 1-based number and passes it on as a PageNumber. Like the slots below, it
// does nothing when there is no current tab.
void PDFViewer::goto_page(int page_num) {
  if (PDFPageWidget* w = get_current_pdf_widget()) w->goto_page(PageNumber(page_num));
}

void PDFViewer::zoom_out_clicked() {
  if (PDFPageWidget* w = get_current_pdf_widget()) w->zoom_out_clicked();
}

void PDFViewer::zoom_in_clicked() {
  if (PDFPageWidget* w = get_current_pdf_widget()) w->zoom_in_clicked();
}

// Gets either a list item or typed text, unparsed; making a zoom out of it is left to the page
// widget.
void PDFViewer::zoom_changed(const QString& text) {
  if (PDFPageWidget* w = get_current_pdf_widget()) w->zoom_changed(text);
}

// The button's face is not changed here; update_toolbar_for_current_tab sets it from the view's
// mode flags.
void PDFViewer::on_continuous_btn_clicked() {
  if (PDFPageWidget* w = get_current_pdf_widget()) w->toggle_continuous_mode();
}

void PDFViewer::on_single_dual_btn_clicked() {
  if (PDFPageWidget* w = get_current_pdf_widget()) w->toggle_single_dual_mode();
}

void PDFViewer::on_rotate_left_clicked() {
  if (PDFPageWidget* w = get_current_pdf_widget()) w->rotate_left();
}

void PDFViewer::on_rotate_right_clicked() {
  if (PDFPageWidget* w = get_current_pdf_widget()) w->rotate_right();
}

// The values fill the struct by position. Neighbours such as open_btn and search_doc_btn have the
// same type, so a wrong order would still compile; keep this list in step with the struct.
PDFViewer::ToolbarControls PDFViewer::toolbar() const {
  return {toolbar_container, open_btn,    search_doc_btn, page_spinbox,    total_pages_label,
          zoom_combo,        play_btn,    stop_btn,       rate_slider,     rate_label,
          progress_slider,   progress_time_label,         voice_combo,     ocr_btn,
          search_books_btn};
}
