// The print settings dialog with its live preview (see print_dialog.h). GUI thread only.
#include "print/print_dialog.h"

#include <QApplication>
#include <QBackingStore>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPaintDevice>
#include <QPixmap>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QHideEvent>
#include <QShowEvent>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "core/program_icon.h"
#include "core/console.h"
#include "core/pdf_document.h"
#include "core/render_scale.h"
#include "platform/widget_prompts.h"
#include "print/print_render.h"
#include "print/printer_catalog.h"

namespace {

// The border tells the kind of preview: a thin grey one for a plain page, a red one for reverse
// order, a blue one for a landscape page. render_preview_page chooses among them, and start_over
// goes back to the plain one.
const char* const kPreviewPlainStyle = "background-color: #e0e0e0; border: 1px solid #ddd;";
const char* const kPreviewReverseStyle = "background-color: #e0e0e0; border: 3px solid #ff6b6b;";
const char* const kPreviewLandscapeStyle = "background-color: #e0e0e0; border: 3px solid #4a90e2;";

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Read from its file once: decoding it anew was part of every opening. Never destroyed, so no
// pixmap of it outlives the application.
const QIcon& program_window_icon() {
  static const QIcon* icon = [] {
    const QString path = program_icon_path(QCoreApplication::applicationDirPath());
    // An empty path gives a null icon that is kept like a found one, so the lookup is not
    // repeated. The caller therefore has to test isNull before it sets the icon.
    return new QIcon(path.isEmpty() ? QIcon() : QIcon(path));
  }();
  return *icon;
}

}  // namespace

// Ready to be shown when it returns, although the printer list is still on its way. The controls
// must exist before the signals are connected, and the page count is set after that, so a document
// of more than one page causes a second refresh through the "to" box. The catalog is held as a
// plain pointer that the jobs use as well, so it has to outlive both. Without prompts, messages
// open as ordinary message boxes.
PrintDialog::PrintDialog(QWidget* parent, std::shared_ptr<PDFDocument> doc, const PrinterCatalog* catalog,
                         UserPrompts* prompts, int current_page)
    : QDialog(parent),
      pdf_doc(std::move(doc)),
      catalog_(catalog ? catalog : &system_printer_catalog()),
      prompts_(prompts),
      current_page_(current_page) {
  setup_ui();
  connect_preview_signals();
  load_default_settings();
  load_printers();
}

// Builds the controls and connects them, but has no document, asks for no printers and skips the
// first refresh. Such a dialog can only be used after start_over has given it a document and begun
// loading the printers.
PrintDialog::PrintDialog(KeptOnly, QWidget* parent, const PrinterCatalog* catalog, UserPrompts* prompts)
    : QDialog(parent), catalog_(catalog ? catalog : &system_printer_catalog()), prompts_(prompts) {
  setup_ui();
  load_default_settings();
  connect_preview_signals(false);
}

// Spreads the making of the hidden dialog over turns of the event loop, so that the GUI thread can
// handle other events between the steps. `made` receives the dialog, or nullptr when its parent
// destroyed it in the meantime.
void PrintDialog::make_kept(QWidget* parent, const PrinterCatalog* catalog, UserPrompts* prompts,
                            std::function<void(PrintDialog*)> made) {
  // Built, laid out with its window made, and drawn: each on a turn of its own. A window
  // closed meanwhile takes the dialog with it.
  QPointer<PrintDialog> dialog(new PrintDialog(KeptOnly{}, parent, catalog, prompts));
  // The timer's context is the application and not the dialog: with the dialog as context Qt would
  // drop the call once it was destroyed, and `made` would not be told. That is why the QPointer
  // has to be tested on each turn.
  QTimer::singleShot(0, qApp, [dialog, made] {
    if (!dialog) {
      if (made) made(nullptr);
      return;
    }
    // A hidden dialog has not been laid out yet, so the layout is activated by hand. The size is
    // settled before winId makes the native window.
    if (QLayout* layout = dialog->layout()) layout->activate();
    dialog->_adjust_to_best_size();
    (void)dialog->winId();
    QTimer::singleShot(0, qApp, [dialog, made] {
      if (dialog) {
        // A hidden window gets no paint events, so the first drawing is done by hand into its
        // backing store. The store must have the dialog's full size before painting begins, and
        // the drawing has to stay between beginPaint and endPaint. Without a store this step is
        // skipped and the dialog is still handed over.
        if (QBackingStore* store = dialog->backingStore()) {
          const QRect all = dialog->rect();
          store->resize(all.size());
          store->beginPaint(QRegion(all));
          if (QPaintDevice* device = store->paintDevice()) dialog->render(device);
          store->endPaint();
        }
      }
      if (made) made(dialog.data());
    });
  });
}

// Makes a used or kept dialog look newly opened for another document. The jobs of the last opening
// are cancelled first, so that their answers are not taken for the new one; then the controls, the
// lists and the preview are reset, and the loading starts again as in the constructor.
void PrintDialog::start_over(std::shared_ptr<PDFDocument> doc, int current_page) {
  put_away();
  pdf_doc = std::move(doc);
  current_page_ = current_page;
  {
    // The controls as setup_ui leaves them, without a refresh for each.
    const QSignalBlocker b1(copies_spin), b2(from_page_spin), b3(to_page_spin), b4(reverse_print_cb),
        b5(all_pages_radio), b6(portrait_radio), b7(auto_center_cb), b8(duplex_cb), b9(long_edge_radio);
    copies_spin->setValue(1);
    // Narrowing the range to 1..1 also forces the value to 1. After an earlier "from 5 to 9" both
    // boxes stand at 1; load_default_settings then widens them to the new page count and moves
    // only the "to" box to the last page.
    from_page_spin->setRange(1, 1);
    to_page_spin->setRange(1, 1);
    all_pages_radio->setChecked(true);
    reverse_print_cb->setChecked(false);
    portrait_radio->setChecked(true);
    auto_center_cb->setChecked(true);
    duplex_cb->setChecked(false);
    long_edge_radio->setChecked(true);
  }
  // The blocked boxes emitted no toggled signal that would switch the dependent controls, so the
  // page boxes and the edge choices are disabled by hand here.
  toggle_custom_range(false);
  toggle_duplex_options(false);
  // Paper lists are remembered for one opening only. Dropping them makes the dialog ask each
  // printer again, so a change of paper or tray since the last opening shows up.
  _paper_facts.clear();
  // While this is false, on_printer_changed does not take the text in the printer box for a
  // printer. _take_printer_list sets it again when the new list is in.
  _printers_known = false;
  load_paper_sizes(nullptr);
  load_paper_sources(nullptr);
  preview_label->setPixmap(QPixmap());
  preview_label->setText(QStringLiteral("预览将在这里显示"));
  preview_label->setStyleSheet(QString::fromLatin1(kPreviewPlainStyle));
  preview_info_label->setText(QStringLiteral("页面信息将在这里显示"));
  // Scrolls the settings and the preview back to their top left corner, where a new dialog would
  // start.
  for (QScrollArea* area : findChildren<QScrollArea*>()) area->ensureVisible(0, 0);
  // Lets the next showEvent fit the dialog to the screen again, as for a first showing.
  _size_adjusted = false;
  resize(PRINT_DIALOG_INITIAL_WIDTH, PRINT_DIALOG_INITIAL_HEIGHT);
  // As the constructor goes on: the first refresh, the page count, the printers.
  update_preview();
  load_default_settings();
  load_printers();
}

// Ends what the dialog has running and lets go of its document, so that a hidden dialog does not
// keep a closed document alive. The controls stay as they are until start_over resets them. A
// refresh still queued by a timer then finds no document and only shows the text for that case.
void PrintDialog::put_away() {
  _withdraw_printer_properties();
  _preview_job.cancel();
  _catalog_job.cancel();
  _paper_job.cancel();
  pdf_doc.reset();
}

PrintDialog::~PrintDialog() {
  _properties_job.cancel();
  _preview_job.cancel();
  _catalog_job.cancel();
}

int PrintDialog::_page_count() const {
  // Read at open: asking PDFium would wait for its lock, which a render may hold.
  return pdf_doc ? pdf_doc->get_page_count() : 0;
}

int PrintDialog::_current_page() const { return pdf_doc ? current_page_ : 0; }

// Messages go through the prompts given to the constructor when there are any; otherwise a message
// box opens with this dialog as its parent.
void PrintDialog::_show_message(MessageKind kind, const QString& title, const QString& text) {
  if (prompts_) {
    prompts_->show_message(kind, title, text);
    return;
  }
  show_message_box(this, kind, title, text);
}

// Creates the controls that the other methods reach through members, so it has to run before
// signals are connected or values loaded. The settings sit in a scroll area with the buttons below
// it, which keeps the buttons in view when the settings do not fit. The left side takes the extra
// width, as the preview panel's width is fixed.
void PrintDialog::setup_ui() {
  setWindowTitle(QStringLiteral("PDF打印设置"));
  // The application's icon, read on a job at start, is every window's; read here only without it.
  if (QGuiApplication::windowIcon().isNull()) {
    const QIcon& icon = program_window_icon();
    if (!icon.isNull()) setWindowIcon(icon);
  }
  setModal(true);
  setMinimumSize(PRINT_DIALOG_MIN_WIDTH, PRINT_DIALOG_MIN_HEIGHT);
  resize(PRINT_DIALOG_INITIAL_WIDTH, PRINT_DIALOG_INITIAL_HEIGHT);

  auto* main_layout = new QHBoxLayout(this);
  main_layout->setSpacing(10);

  auto* left = new QWidget(this);
  left->setMinimumWidth(PRINT_SETTINGS_MIN_WIDTH);
  left->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 0, 0);
  auto* settings_scroll = new QScrollArea(left);
  settings_scroll->setWidgetResizable(true);
  auto* settings_content = new QWidget(settings_scroll);
  auto* settings = new QVBoxLayout(settings_content);
  setup_printer_selection(settings);
  setup_print_copies_and_paper(settings);
  setup_page_range(settings);
  setup_orientation(settings);
  setup_duplex(settings);
  settings->addStretch();
  settings_scroll->setWidget(settings_content);
  left_layout->addWidget(settings_scroll, 1);
  setup_buttons(left_layout);
  main_layout->addWidget(left, 1);

  main_layout->addWidget(setup_preview_area());
}

// The controls here and in the following groups are created without a parent. Adding them to a
// layout that belongs to the group box makes the box their parent, so Qt deletes them along with
// the dialog.
void PrintDialog::setup_printer_selection(QVBoxLayout* settings) {
  auto* group = new QGroupBox(QStringLiteral("打印机"));
  auto* row = new QHBoxLayout(group);
  row->addWidget(new QLabel(QStringLiteral("打印机:")));
  printer_combo = new QComboBox;
  printer_combo->setMinimumWidth(200);
  row->addWidget(printer_combo, 1);
  printer_properties_btn = new QPushButton(QStringLiteral("属性"));
  printer_properties_btn->setFixedSize(60, 30);
  connect(printer_properties_btn, &QPushButton::clicked, this, &PrintDialog::show_printer_properties);
  row->addWidget(printer_properties_btn);
  settings->addWidget(group);
}

void PrintDialog::load_printers() {
  // The list comes from a worker: the print support may take seconds to answer, and the
  // dialog is up at once. Until then nothing names a printer and nothing can be printed.
  {
    const QSignalBlocker block(printer_combo);
    printer_combo->clear();
    printer_combo->addItem(PRINTERS_LOADING_TEXT);
  }
  // Has to be undone on every way out: both handlers end in _take_printer_list, whose call to
  // on_printer_changed enables the controls again once paper lists are shown.
  _set_catalog_waiting(true);
  const PrinterCatalog* catalog = catalog_;
  JobHandlers<PrinterListFacts> handlers;
  // An answer counts only while its id is the current one. After put_away or a newer request the
  // id no longer matches, and a late list is dropped instead of overwriting the new state.
  handlers.done = [this](JobId id, PrinterListFacts facts) {
    if (!_catalog_job.is_current(id)) return;
    _catalog_job.clear();
    _take_printer_list(facts);
  };
  handlers.failed = [this](JobId id, const JobFailure& failure) {
    if (!_catalog_job.is_current(id)) return;
    _catalog_job.clear();
    // A failure is turned into an empty list with the default name chosen. It then takes the same
    // path as a success, and the user gets one default entry with the fallback paper lists instead
    // of a dialog that waits on.
    PrinterListFacts facts;
    facts.names_error = failure.message;
    facts.chosen = DEFAULT_PRINTER_NAME;
    _take_printer_list(facts);
  };
  // The worker captures only the catalog pointer and not the dialog, because widgets may be
  // touched on the GUI thread alone. The handlers do the widget work.
  _catalog_job.set(JobRunner::instance().start<PrinterListFacts>(
      JobKind::Other, this, [catalog](JobContext&) { return read_printer_list_facts(*catalog); }, std::move(handlers)));
}

// Fills the printer box from the worker's answer and then shows the paper lists of the chosen
// printer. Errors are only logged, since an empty list still leaves one entry, the default name.
void PrintDialog::_take_printer_list(const PrinterListFacts& facts) {
  if (!facts.names_error.isEmpty()) console_print(QStringLiteral("获取打印机列表失败: %1").arg(facts.names_error));
  if (!facts.default_error.isEmpty()) console_print(QStringLiteral("设置默认打印机失败: %1").arg(facts.default_error));
  QStringList names = facts.names;
  if (names.isEmpty()) names << DEFAULT_PRINTER_NAME;
  // The answer already carries the chosen printer's paper lists. Storing them before
  // on_printer_changed runs lets that method find them at once, without a second job.
  if (facts.chosen != DEFAULT_PRINTER_NAME) _paper_facts.insert(facts.chosen, facts.paper);
  {
    const QSignalBlocker block(printer_combo);
    printer_combo->clear();
    printer_combo->addItems(names);
    // A chosen name that is missing from the list falls back to the first entry. With the names A
    // and B and C chosen, indexOf gives -1 and A is selected; its paper lists are not stored yet,
    // so on_printer_changed starts a job for them.
    const int index = names.indexOf(facts.chosen);
    printer_combo->setCurrentIndex(index >= 0 ? index : 0);
  }
  // Must be set before on_printer_changed, which returns early without it. The box's own signals
  // were blocked while it was filled, so this one direct call does the work.
  _printers_known = true;
  on_printer_changed();
}

// Switches the printer, paper and print controls together. The page range, orientation, duplex and
// copies stay usable meanwhile, since they need no answer from the printer.
void PrintDialog::_set_catalog_waiting(bool waiting) {
  for (QWidget* w : std::initializer_list<QWidget*>{printer_combo, printer_properties_btn, paper_size_combo,
                                                    paper_source_combo, print_btn}) {
    if (w) w->setEnabled(!waiting);
  }
}

bool PrintDialog::catalog_loading() const { return _catalog_job.current() != 0 || !_printers_known; }

void PrintDialog::setup_print_copies_and_paper(QVBoxLayout* settings) {
  auto* group = new QGroupBox(QStringLiteral("打印设置"));
  auto* row = new QHBoxLayout(group);
  row->addWidget(new QLabel(QStringLiteral("份数:")));
  copies_spin = new QSpinBox;
  copies_spin->setRange(1, PRINT_COPIES_MAX);
  copies_spin->setValue(1);
  copies_spin->setMaximumWidth(80);
  row->addWidget(copies_spin);
  row->addWidget(new QLabel(QStringLiteral("纸张:")));
  paper_size_combo = new QComboBox;
  paper_size_combo->setMaximumWidth(70);
  row->addWidget(paper_size_combo);
  row->addWidget(new QLabel(QStringLiteral("纸张来源:")));
  paper_source_combo = new QComboBox;
  paper_source_combo->setMaximumWidth(80);
  row->addWidget(paper_source_combo);
  row->addStretch();
  settings->addWidget(group);
  // Until the printers are known: the lists of the default printer, not yet to be chosen from.
  load_paper_sizes(nullptr);
  load_paper_sources(nullptr);
}

// A null pointer stands for "no printer known" and gives the fallback sizes; so does an exception
// while the entries are built. The box is refilled with its signals blocked, so the caller has to
// refresh the preview and its summary when they should follow.
void PrintDialog::load_paper_sizes(const PrinterPaperFacts* facts) {
  std::vector<PaperSizeEntry> entries;
  try {
    if (!facts) {
      entries = fallback_paper_sizes();
    } else {
      if (!facts->sizes_error.isEmpty()) console_print(QStringLiteral("获取打印机纸张尺寸失败: %1").arg(facts->sizes_error));
      entries = paper_size_entries(facts->sizes);
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("加载纸张尺寸选项失败: %1").arg(error_text(e)));
    entries = fallback_paper_sizes();
  }
  const QSignalBlocker block(paper_size_combo);
  paper_size_combo->clear();
  for (const PaperSizeEntry& entry : entries) paper_size_combo->addItem(entry.text, QVariant::fromValue(entry.size));
  paper_size_combo->setCurrentIndex(default_paper_size_index(entries));
}

// Tells three answers apart. No list at all means that the printer cannot be asked, which gives
// the fallback sources; an error is logged and treated as an empty list; anything else is turned
// into entries by paper_source_entries. As with the sizes, the signals are blocked and the refresh
// is left to the caller.
void PrintDialog::load_paper_sources(const PrinterPaperFacts* facts) {
  std::vector<PaperSourceEntry> entries;
  try {
    if (!facts) {
      entries = fallback_paper_sources();
    } else {
      std::optional<QVector<PaperSourceInfo>> reported = facts->sources;
      if (!facts->sources_error.isEmpty()) {
        console_print(QStringLiteral("获取打印机纸张来源失败: %1").arg(facts->sources_error));
        reported = QVector<PaperSourceInfo>();
      }
      if (!reported) {
        console_print(QStringLiteral("打印机不支持纸张来源查询，使用默认选项"));
        entries = fallback_paper_sources();
      } else {
        QStringList lines;
        entries = paper_source_entries(*reported, &lines);
        for (const QString& line : lines) console_print(line);
      }
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("加载纸张来源选项失败: %1").arg(error_text(e)));
    entries = fallback_paper_sources();
  }
  const QSignalBlocker block(paper_source_combo);
  paper_source_combo->clear();
  for (const PaperSourceEntry& entry : entries) {
    // The entry carries the source itself (name and Qt source), so equal friendly texts stay apart.
    QVariant data;
    // The order, name first and then the number of the Qt source, is what get_print_settings reads
    // back. An entry without a source keeps an invalid QVariant, and the settings then carry its
    // text alone.
    if (entry.source) data = QVariantList{entry.source->name, static_cast<int>(entry.source->source)};
    paper_source_combo->addItem(entry.text, data);
  }
  // The automatic source is preselected wherever it stands in the list. findText gives -1 when it
  // is missing, and the first entry is taken instead.
  const int auto_index = paper_source_combo->findText(PAPER_SOURCE_AUTO);
  paper_source_combo->setCurrentIndex(auto_index >= 0 ? auto_index : 0);
}

void PrintDialog::setup_page_range(QVBoxLayout* settings) {
  auto* group = new QGroupBox(QStringLiteral("页面范围"));
  auto* layout = new QVBoxLayout(group);
  auto* row1 = new QHBoxLayout;
  all_pages_radio = new QRadioButton(QStringLiteral("全部页面"));
  current_page_radio = new QRadioButton(QStringLiteral("当前页"));
  odd_pages_radio = new QRadioButton(QStringLiteral("奇数页"));
  even_pages_radio = new QRadioButton(QStringLiteral("偶数页"));
  for (QRadioButton* r : {all_pages_radio, current_page_radio, odd_pages_radio, even_pages_radio}) row1->addWidget(r);
  row1->addStretch();
  layout->addLayout(row1);

  auto* row2 = new QHBoxLayout;
  custom_range_radio = new QRadioButton(QStringLiteral("页码范围:"));
  from_page_spin = new QSpinBox;
  to_page_spin = new QSpinBox;
  for (QSpinBox* spin : {from_page_spin, to_page_spin}) {
    spin->setRange(1, 1);
    spin->setMaximumWidth(60);
    spin->setEnabled(false);
  }
  row2->addWidget(custom_range_radio);
  row2->addWidget(new QLabel(QStringLiteral("从")));
  row2->addWidget(from_page_spin);
  row2->addWidget(new QLabel(QStringLiteral("页到")));
  row2->addWidget(to_page_spin);
  row2->addWidget(new QLabel(QStringLiteral("页")));
  row2->addStretch();
  layout->addLayout(row2);

  // The radios stand on two rows but form one choice. Exactly one is checked, which lets
  // get_page_range test four of them and take the remaining case as "all pages".
  auto* range_group = new QButtonGroup(this);
  for (QRadioButton* r : {all_pages_radio, current_page_radio, odd_pages_radio, even_pages_radio, custom_range_radio}) {
    range_group->addButton(r);
  }
  all_pages_radio->setChecked(true);

  reverse_print_cb = new QCheckBox(QStringLiteral("逆序打印"));
  layout->addWidget(reverse_print_cb);
  settings->addWidget(group);
}

void PrintDialog::setup_orientation(QVBoxLayout* settings) {
  auto* group = new QGroupBox(QStringLiteral("打印方向"));
  auto* layout = new QVBoxLayout(group);
  auto* row = new QHBoxLayout;
  portrait_radio = new QRadioButton(QStringLiteral("纵向"));
  landscape_radio = new QRadioButton(QStringLiteral("横向"));
  auto_radio = new QRadioButton(QStringLiteral("自动"));
  auto* orientation_group = new QButtonGroup(this);
  for (QRadioButton* r : {portrait_radio, landscape_radio, auto_radio}) {
    row->addWidget(r);
    orientation_group->addButton(r);
  }
  row->addStretch();
  portrait_radio->setChecked(true);
  layout->addLayout(row);
  auto_center_cb = new QCheckBox(QStringLiteral("自动居中"));
  auto_center_cb->setChecked(true);
  layout->addWidget(auto_center_cb);
  settings->addWidget(group);
}

void PrintDialog::setup_duplex(QVBoxLayout* settings) {
  auto* group = new QGroupBox(QStringLiteral("双面打印"));
  auto* layout = new QVBoxLayout(group);
  duplex_cb = new QCheckBox(QStringLiteral("启用双面打印"));
  layout->addWidget(duplex_cb);
  auto* row = new QHBoxLayout;
  long_edge_radio = new QRadioButton(QStringLiteral("长边反转"));
  short_edge_radio = new QRadioButton(QStringLiteral("短边反转"));
  auto* duplex_group = new QButtonGroup(this);
  for (QRadioButton* r : {long_edge_radio, short_edge_radio}) {
    row->addWidget(r);
    duplex_group->addButton(r);
    // The edge choice means something only with duplex on, so both radios start disabled and
    // toggle_duplex_options follows the check box. The long edge stays checked while disabled and
    // is the choice when duplex is turned on.
    r->setEnabled(false);
  }
  long_edge_radio->setChecked(true);
  row->addStretch();
  layout->addLayout(row);
  connect(duplex_cb, &QCheckBox::toggled, this, &PrintDialog::toggle_duplex_options);
  settings->addWidget(group);
}

void PrintDialog::setup_buttons(QVBoxLayout* left) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  print_btn = new QPushButton(QStringLiteral("开始打印"));
  // Enter presses this button. While the dialog waits for the printer's lists the button is
  // disabled, so Enter does not accept the dialog either.
  print_btn->setDefault(true);
  cancel_btn = new QPushButton(QStringLiteral("取消"));
  // Accepting only closes the dialog with a result. The settings are collected and checked
  // separately by get_print_settings.
  connect(print_btn, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
  row->addWidget(print_btn);
  row->addWidget(cancel_btn);
  left->addLayout(row);
}

QWidget* PrintDialog::setup_preview_area() {
  auto* panel = new QWidget(this);
  panel->setFixedWidth(PRINT_PREVIEW_PANEL_WIDTH);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel(QStringLiteral("打印预览"));
  title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px; margin-bottom: 10px;"));
  layout->addWidget(title);

  preview_scroll = new QScrollArea(panel);
  preview_scroll->setStyleSheet(QStringLiteral("QScrollArea { border: 1px solid #ccc; background-color: #f5f5f5; }"));
  preview_scroll->setWidgetResizable(true);
  preview_scroll->setAlignment(Qt::AlignCenter);
  preview_label = new QLabel(QStringLiteral("预览将在这里显示"));
  preview_label->setAlignment(Qt::AlignCenter);
  preview_label->setMinimumSize(PRINT_PREVIEW_LABEL_MIN_WIDTH, PRINT_PREVIEW_LABEL_MIN_HEIGHT);
  preview_label->setMaximumSize(PRINT_PREVIEW_LABEL_MAX_WIDTH, PRINT_PREVIEW_LABEL_MAX_HEIGHT);
  preview_label->setStyleSheet(QString::fromLatin1(kPreviewPlainStyle));
  preview_scroll->setWidget(preview_label);
  layout->addWidget(preview_scroll, 1);

  preview_info_label = new QLabel(QStringLiteral("页面信息将在这里显示"));
  preview_info_label->setWordWrap(true);
  preview_info_label->setStyleSheet(
      QStringLiteral("background-color: #f0f0f0; padding: 5px; border: 1px solid #ddd; font-size: 12px;"));
  layout->addWidget(preview_info_label);
  return panel;
}

// Connects each control that changes the preview or its summary. Changing a radio emits toggled
// twice, once for the old one and once for the new, so update_preview may run twice for one click;
// the later run replaces the job of the earlier one.
void PrintDialog::connect_preview_signals(bool first_refresh) {
  for (QRadioButton* r : {all_pages_radio, current_page_radio, odd_pages_radio, even_pages_radio, custom_range_radio,
                          portrait_radio, landscape_radio, auto_radio}) {
    connect(r, &QRadioButton::toggled, this, &PrintDialog::update_preview);
  }
  connect(custom_range_radio, &QRadioButton::toggled, this, &PrintDialog::toggle_custom_range);
  for (QSpinBox* spin : {from_page_spin, to_page_spin, copies_spin}) {
    connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), this, &PrintDialog::update_preview);
  }
  connect(reverse_print_cb, &QCheckBox::toggled, this, &PrintDialog::update_preview);
  // The summary names copies, paper and source too: keep it current with them.
  for (QComboBox* combo : {paper_size_combo, paper_source_combo}) {
    connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &PrintDialog::update_preview);
  }
  connect(printer_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &PrintDialog::on_printer_changed);
  if (first_refresh) update_preview();
}

void PrintDialog::load_default_settings() {
  // Without a document the count is 0, and the lower bound of 1 keeps the boxes on a valid range.
  // With 12 pages both boxes go up to 12, "from" stays at 1 and "to" moves to 12.
  const int n = std::max(1, _page_count());
  from_page_spin->setMaximum(n);
  to_page_spin->setMaximum(n);
  to_page_spin->setValue(n);
}

void PrintDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Fits the dialog to the screen at the first showing only, so that a size the user chose
  // survives being hidden and shown again. start_over clears the flag.
  if (!_size_adjusted) {
    _size_adjusted = true;
    _adjust_to_best_size();
  }
}

void PrintDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // The delayed refresh reads the label's size when it runs, after the layout has settled. Each
  // resize event queues its own call, and the later ones supersede the renders of the earlier
  // ones.
  QTimer::singleShot(PRINT_PREVIEW_RESIZE_DELAY_MS, this, &PrintDialog::update_preview);
}

void PrintDialog::_adjust_to_best_size() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect best = best_print_dialog_geometry(screen->availableGeometry());
  resize(best.size());
  move(best.topLeft());
}

// Opens the system's dialog for the chosen printer in three steps: a job makes the printer, its
// handler stores it in _properties_printer, and a later turn runs _open_printer_properties. Until
// then a second press, another printer or hiding the dialog takes the request back. The
// placeholder name is refused, as it names no real queue.
void PrintDialog::show_printer_properties() {
  const QString name = printer_combo->currentText();
  if (name.isEmpty() || name == DEFAULT_PRINTER_NAME) {
    _show_message(MessageKind::Information, QStringLiteral("提示"), QStringLiteral("请先选择一个具体的打印机"));
    return;
  }
  // A second press while the printer is being made takes the first one back.
  if (printer_properties_pending()) {
    _withdraw_printer_properties();
    return;
  }
  // Pointing a printer at a queue asks the print support, which may take seconds: the
  // printer is made on a job and the system's dialog opens when it is ready.
  const PrinterCatalog* catalog = catalog_;
  JobHandlers<std::shared_ptr<QPrinter>> handlers;
  handlers.done = [this](JobId id, std::shared_ptr<QPrinter> printer) {
    if (!_properties_job.is_current(id)) return;
    _properties_job.clear();
    _properties_printer = std::move(printer);
    // On a turn of its own, so that its modal run is not inside this delivery.
    QTimer::singleShot(0, this, &PrintDialog::_open_printer_properties);
  };
  handlers.failed = [this](JobId id, const JobFailure& failure) {
    if (!_properties_job.is_current(id)) return;
    // Clears the request and restores the cursor before any message is shown, so that the busy
    // cursor does not stay behind the message box. A cancelled job ends here without a message.
    _withdraw_printer_properties();
    if (failure.kind == JobFailureKind::Cancelled) return;
    _show_message(MessageKind::Critical, QStringLiteral("错误"),
                  QStringLiteral("无法打开打印机属性:\n%1").arg(failure.message));
  };
  setCursor(Qt::BusyCursor);
  JobRunner& runner = JobRunner::instance();
  const JobId id = runner.start<std::shared_ptr<QPrinter>>(
      JobKind::Other, this,
      [catalog, name](JobContext&) {
        load_qt_print_support();
        auto printer = std::make_shared<QPrinter>();
        QString error;
        // A refusal by the catalog is thrown, so that it ends in the failed handler with its text
        // and no half-configured printer reaches the dialog.
        if (!catalog->select_printer(*printer, name, &error)) throw JobError(error);
        return printer;
      },
      std::move(handlers));
  // A print server that never answers must not hold the program's end.
  if (id) runner.abandon_at_exit(id);
  _properties_job.set(id);
}

void PrintDialog::_open_printer_properties() {
  // The printer is moved into a local pointer that outlives the QPrintDialog below. If the request
  // is withdrawn during the modal run, only the empty member is reset and the printer in use stays
  // alive.
  std::shared_ptr<QPrinter> printer = std::move(_properties_printer);
  _properties_printer.reset();
  if (!printer) return;  // withdrawn meanwhile
  unsetCursor();
  try {
    // Qt's own dialog reads the print support again as it is built.
    QPrintDialog dialog(printer.get(), this);
    dialog.setOption(QAbstractPrintDialog::PrintToFile, true);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, true);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, true);
    // What is chosen there stays there.
    if (prompts_) {
      prompts_->run_modal(dialog);
    } else {
      dialog.exec();
    }
  } catch (const std::exception& e) {
    _show_message(MessageKind::Critical, QStringLiteral("错误"),
                  QStringLiteral("无法打开打印机属性:\n%1").arg(error_text(e)));
  }
}

// May be called at any time, also with nothing pending. It has to clear both places a request can
// be in: the job that is still making the printer, and the finished printer waiting for its turn
// to be opened.
void PrintDialog::_withdraw_printer_properties() {
  _properties_job.cancel();
  _properties_printer.reset();
  unsetCursor();
}

// Without this the system's dialog could open for a print dialog that is already gone from the
// screen.
void PrintDialog::hideEvent(QHideEvent* event) {
  _withdraw_printer_properties();
  QDialog::hideEvent(event);
}

// Shows the paper lists of the selected printer. The placeholder name gets the fallback lists, a
// printer asked before gets its stored ones at once, and a new one is asked on a job. The first
// two cases cancel a running paper job, since its answer belongs to a printer that is no longer
// selected.
void PrintDialog::on_printer_changed() {
  try {
    // "属性" asked for the printer chosen before.
    _withdraw_printer_properties();
    if (!_printers_known) return;
    const QString printer = printer_combo->currentText();
    if (printer.isEmpty() || printer == DEFAULT_PRINTER_NAME) {
      _paper_job.cancel();
      _show_paper_facts(nullptr);
      return;
    }
    const auto known = _paper_facts.constFind(printer);
    if (known != _paper_facts.constEnd()) {
      _paper_job.cancel();
      // The pointer leads into _paper_facts itself. It stays valid because nothing is inserted
      // there while the lists are being shown.
      _show_paper_facts(&known.value());
      return;
    }
    // Another printer's lists come from a worker too; the choice waits for them.
    _set_catalog_waiting(true);
    // The printer box alone is enabled again, so the user can turn to another printer instead of
    // waiting for a slow one. Printing stays off, since the lists on view still belong to the
    // printer before.
    printer_combo->setEnabled(true);
    const PrinterCatalog* catalog = catalog_;
    JobHandlers<PrinterPaperFacts> handlers;
    handlers.done = [this, printer](JobId id, PrinterPaperFacts facts) {
      if (!_paper_job.is_current(id)) return;
      _paper_job.clear();
      // Stored under the name captured when the job started, whatever is selected now. The lists
      // are shown only if that printer is still the selected one.
      _paper_facts.insert(printer, facts);
      if (printer_combo->currentText() == printer) _show_paper_facts(&_paper_facts[printer]);
    };
    handlers.failed = [this, printer](JobId id, const JobFailure& failure) {
      if (!_paper_job.is_current(id)) return;
      _paper_job.clear();
      PrinterPaperFacts facts;
      facts.sizes_error = failure.message;
      facts.sources_error = failure.message;
      // Kept, so that the check at "开始打印" does not ask the print support on this thread.
      _paper_facts.insert(printer, facts);
      if (printer_combo->currentText() == printer) _show_paper_facts(&_paper_facts[printer]);
    };
    _paper_job.set(JobRunner::instance().start<PrinterPaperFacts>(
        JobKind::Other, this, [catalog, printer](JobContext&) { return read_printer_paper_facts(*catalog, printer); },
        std::move(handlers)));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("打印机切换处理失败: %1").arg(error_text(e)));
  }
}

// Both lists are filled before the controls are enabled, so nothing can be chosen from a stale
// list. The refresh comes last because the summary reads the texts of the two boxes, which were
// filled without signals.
void PrintDialog::_show_paper_facts(const PrinterPaperFacts* facts) {
  try {
    load_paper_sizes(facts);
    load_paper_sources(facts);
    _set_catalog_waiting(false);
    update_preview();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("打印机切换处理失败: %1").arg(error_text(e)));
  }
}

bool PrintDialog::paper_loading() const { return _paper_job.current() != 0; }

void PrintDialog::toggle_custom_range(bool checked) {
  from_page_spin->setEnabled(checked);
  to_page_spin->setEnabled(checked);
}

void PrintDialog::toggle_duplex_options(bool checked) {
  long_edge_radio->setEnabled(checked);
  short_edge_radio->setEnabled(checked);
}

PageRange PrintDialog::get_page_range() const {
  if (current_page_radio->isChecked()) return PageRange::current();
  if (odd_pages_radio->isChecked()) return PageRange::odd();
  if (even_pages_radio->isChecked()) return PageRange::even();
  // The two page numbers are passed on as entered, counted from 1; their order is not checked
  // here.
  if (custom_range_radio->isChecked()) return PageRange::from_to(from_page_spin->value(), to_page_spin->value());
  return PageRange::all();
}

PrintOrientation PrintDialog::get_orientation() const {
  if (landscape_radio->isChecked()) return PrintOrientation::Landscape;
  if (auto_radio->isChecked()) return PrintOrientation::Auto;
  return PrintOrientation::Portrait;
}

// Gives an edge even when duplex is off. Whether it applies is told by the separate duplex flag in
// the settings.
QPrinter::DuplexMode PrintDialog::get_duplex_mode() const {
  return short_edge_radio->isChecked() ? QPrinter::DuplexShortSide : QPrinter::DuplexLongSide;
}

// Works out from the controls which page to show, starts its rendering and updates the summary at
// once, while the picture follows when its job ends. Without a document or a page to show, the
// running render is cancelled first, so that a late picture cannot replace the text set here.
void PrintDialog::update_preview() {
  // Widgets built later in setup_ui may not exist yet when an early signal fires.
  if (!preview_label || !preview_info_label || !printer_combo || !paper_source_combo) return;
  console_print(QStringLiteral("预览更新被触发"));
  try {
    if (!pdf_doc || !pdf_doc->handle()) {
      _preview_job.cancel();
      preview_label->setText(QStringLiteral("请先打开PDF文件"));
      preview_info_label->setText(QStringLiteral("无PDF文档"));
      return;
    }
    const auto page =
        get_preview_page(_page_count(), _current_page(), get_page_range(), reverse_print_cb->isChecked());
    if (!page) {
      _preview_job.cancel();
      preview_label->setPixmap(QPixmap());
      preview_label->setText(QStringLiteral("无预览页面"));
      preview_info_label->setText(QStringLiteral("页面范围无效"));
      return;
    }
    render_preview_page(*page);
    update_preview_info();
  } catch (const std::exception& e) {
    preview_label->setText(QStringLiteral("预览更新失败: %1").arg(error_text(e)));
  }
}

// Picks rotation, border and scale on the GUI thread and leaves only the drawing to a job. Auto
// turns a page that is wider than high, so a square page stays upright. The lower bounds on the
// box keep the scale useful while the label is still small.
void PrintDialog::render_preview_page(int page_index) {
  const QSize box(std::max(preview_label->width(), PRINT_PREVIEW_RENDER_MIN_WIDTH),
                  std::max(preview_label->height(), PRINT_PREVIEW_RENDER_MIN_HEIGHT));
  // The size comes from the document's session: no PDFium call on this thread.
  const std::optional<QSizeF> size = pdf_doc ? pdf_doc->page_size(page_index) : std::nullopt;
  const PrintOrientation orientation = get_orientation();
  const bool landscape = orientation == PrintOrientation::Landscape ||
                         (orientation == PrintOrientation::Auto && size && size->width() > size->height());
  const int rotation = landscape ? 90 : 0;
  // Written as "not greater than zero" so that a NaN size is refused too, before it is used as a
  // divisor below.
  if (!size || !(size->width() > 0) || !(size->height() > 0)) {
    _preview_job.cancel();
    _show_preview_picture(PrintPageImage{QImage(), PrintRenderErrorKind::PageUnavailable,
                                         QStringLiteral("无法读取第 %1 页的尺寸").arg(page_index + 1)},
                          kPreviewPlainStyle);
    return;
  }
  const char* style = kPreviewPlainStyle;
  // Reverse order wins over landscape: a page that is both gets the red border.
  if (reverse_print_cb->isChecked()) {
    style = kPreviewReverseStyle;
  } else if (landscape) {
    style = kPreviewLandscapeStyle;
  }
  // The rotated page is fitted with its sides swapped. A 600 by 800 page in landscape becomes 800
  // by 600; in a box of 400 by 500 the ratios are 0.5 and about 0.83, and the smaller, 0.5, is
  // taken so that both sides fit.
  const QSizeF fit = landscape ? size->transposed() : *size;
  const double scale =
      clamp_render_scale_for_size(size, std::min(box.width() / fit.width(), box.height() / fit.height()), rotation);
  // Rendered on the job runner; a newer refresh supersedes this one, and the picture shown
  // until then stays.
  JobHandlers<PrintPageImage> handlers;
  // The border is captured with the request, so it matches the settings the picture was rendered
  // for even if they have changed by the time it arrives.
  handlers.done = [this, style](JobId id, PrintPageImage picture) {
    if (!_preview_job.is_current(id)) return;
    _preview_job.clear();
    _show_preview_picture(picture, style);
  };
  handlers.failed = [this, style](JobId id, const JobFailure& failure) {
    if (!_preview_job.is_current(id)) return;
    _preview_job.clear();
    if (failure.kind != JobFailureKind::Cancelled)
      _show_preview_picture(PrintPageImage{QImage(), PrintRenderErrorKind::RenderFailed, failure.message}, style);
  };
  // The job gets its own copy of the source and does not read pdf_doc, which start_over and
  // put_away change on the GUI thread.
  const PrintRenderSource source{pdf_doc, nullptr};
  _preview_job.set(JobRunner::instance().start<PrintPageImage>(
      JobKind::PrintPreview, this,
      [source, page_index, scale, rotation](JobContext& ctx) {
        return _render_page_for_print(source, page_index, scale, rotation, ctx.token());
      },
      std::move(handlers)));
}

void PrintDialog::_show_preview_picture(const PrintPageImage& picture, const char* style) {
  // A failed render shows its message in place of the picture and leaves the border as it was.
  if (!picture.ok()) {
    preview_label->setPixmap(QPixmap());
    preview_label->setText(QStringLiteral("渲染失败: %1").arg(picture.message));
    return;
  }
  preview_label->setPixmap(QPixmap::fromImage(picture.image));
  preview_label->setStyleSheet(QString::fromLatin1(style));
}

// Has its own exception handling, so a failure here shows in the summary line only and does not
// replace the preview picture.
void PrintDialog::update_preview_info() {
  try {
    PrintSummaryInput in;
    in.page_count = _page_count();
    in.current_page = _current_page();
    in.range = get_page_range();
    in.copies = copies_spin->value();
    in.orientation = get_orientation();
    in.paper_size_text = paper_size_combo->currentText();
    in.paper_source_text = paper_source_combo->currentText();
    in.reverse = reverse_print_cb->isChecked();
    preview_info_label->setText(print_summary_text(in));
  } catch (const std::exception& e) {
    preview_info_label->setText(QStringLiteral("信息更新失败: %1").arg(error_text(e)));
  }
}

// Collects the controls into settings and checks them against the printer. Nothing is returned
// when the check refuses them, and the user has then already seen the reason.
std::optional<PrintSettings> PrintDialog::get_print_settings() {
  PrintSettings settings;
  settings.printer_name = printer_combo->currentText();
  settings.copies = copies_spin->value();
  settings.page_range = get_page_range();
  const QVariant size = paper_size_combo->currentData();
  settings.paper_size = size.canConvert<QPageSize>() ? size.value<QPageSize>() : QPageSize();
  settings.paper_source = paper_source_combo->currentText();
  const QVariantList source = paper_source_combo->currentData().toList();
  // Only an entry that carries a source has the two values stored by load_paper_sources. For the
  // others the list is empty, and paper_source_choice stays unset.
  if (source.size() == 2) {
    settings.paper_source_choice =
        PaperSourceInfo{source[0].toString(), static_cast<QPrinter::PaperSource>(source[1].toInt())};
  }
  settings.orientation = get_orientation();
  settings.auto_center = auto_center_cb->isChecked();
  settings.duplex = duplex_cb->isChecked();
  settings.duplex_mode = get_duplex_mode();
  settings.reverse = reverse_print_cb->isChecked();
  if (!validate_paper_settings(settings)) return std::nullopt;
  return settings;
}

// Returns false only when the paper check refuses the settings. The placeholder printer has no
// lists to check against and passes; a check that throws also passes, after a warning that tells
// the user so. Asking the catalog directly would block the GUI thread, which is why the lists of
// failed queries are stored as well.
bool PrintDialog::validate_paper_settings(const PrintSettings& settings) {
  if (settings.printer_name.isEmpty() || settings.printer_name == DEFAULT_PRINTER_NAME) return true;
  try {
    // The lists the dialog was filled from; a printer it never asked is asked here.
    const auto known = _paper_facts.constFind(settings.printer_name);
    const PaperSettingsVerdict verdict =
        known != _paper_facts.constEnd()
            ? check_paper_settings(settings, known->sizes, known->sources)
            : check_paper_settings(settings, catalog_->supported_page_sizes(settings.printer_name),
                                   catalog_->paper_sources(settings.printer_name));
    if (!verdict.accepted()) _show_message(MessageKind::Warning, verdict.title, verdict.text);
    return verdict.accepted();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("纸张设置验证失败: %1").arg(error_text(e)));
    _show_message(MessageKind::Warning, QStringLiteral("设置验证警告"),
                  QStringLiteral("无法验证纸张设置是否被打印机支持：%1\n将使用默认设置继续打印。").arg(error_text(e)));
    return true;
  }
}
