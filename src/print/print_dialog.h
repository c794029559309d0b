// The print settings dialog: printer, copies, paper, range and order, orientation, duplex,
// with a live preview of the first page the job would print and a summary of the job.
#pragma once

#include <QDialog>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "core/job_runner.h"
#include "core/user_prompts.h"
#include "print/print_render.h"
#include "print/print_rules.h"
#include "print/print_settings.h"
#include "print/printer_catalog.h"

class PDFDocument;
class PrinterCatalog;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSpinBox;
class QVBoxLayout;


class PrintDialog : public QDialog {
  Q_OBJECT

 public:
  // `prompts` shows the dialog's boxes (a plain QMessageBox over the dialog when null). GUI
  // thread only. The catalog is asked on workers and must outlive their questions (the
  // system's lives as long as the process).
  PrintDialog(QWidget* parent, std::shared_ptr<PDFDocument> pdf_doc,
              const PrinterCatalog* catalog = nullptr, UserPrompts* prompts = nullptr, int current_page = 0);
  // `current_page` is the page index the current tab shows.
  ~PrintDialog() override;

  // The settings of the controls after the paper check; nullopt when it turned them down
  // (its warning has been shown).
  std::optional<PrintSettings> get_print_settings();
  PageRange get_page_range() const;
  PrintOrientation get_orientation() const;
  QPrinter::DuplexMode get_duplex_mode() const;
  // The check of the paper size and source against the chosen printer.
  bool validate_paper_settings(const PrintSettings& settings);
  // A preview render is under way on the job runner.
  bool preview_rendering() const { return _preview_job.current() != 0; }
  // The printer list has not arrived yet (the controls wait for it).
  bool catalog_loading() const;
  // The chosen printer's paper lists are being asked for.
  bool paper_loading() const;
  // "属性" was pressed and its printer is being made; the system's dialog opens when it is
  // ready, unless a second press or the dialog's close withdraws it first.
  bool printer_properties_pending() const { return _properties_job.current() != 0 || _properties_printer != nullptr; }

  // A dialog kept between print commands: `start_over` brings it back to what a newly built
  // one shows for `doc` (every control at its default, the printers asked again, a first
  // preview, the best size at its next show); `put_away` lets go of the document and stops
  // its questions. Building a new window each time cost tens of milliseconds of the GUI
  // thread (its backing store is fresh memory); a kept one is shown again in a few.
  void start_over(std::shared_ptr<PDFDocument> doc, int current_page);
  void put_away();

  // Makes a dialog to keep, for the print command to start over at its first use: built
  // with no document, asking nothing and starting no job, then on later turns of the event
  // loop laid out at its best size, its window made (not shown) and drawn into its backing
  // store once, so that fonts, style pictures and the window's memory are ready before the
  // first opening. `made` gets it (nullptr when `parent` went meanwhile). GUI thread.
  static void make_kept(QWidget* parent, const PrinterCatalog* catalog, UserPrompts* prompts,
                        std::function<void(PrintDialog*)> made);

  std::shared_ptr<PDFDocument> pdf_doc;

  QComboBox* printer_combo = nullptr;
  QPushButton* printer_properties_btn = nullptr;
  QSpinBox* copies_spin = nullptr;
  QComboBox* paper_size_combo = nullptr;
  QComboBox* paper_source_combo = nullptr;
  QRadioButton* all_pages_radio = nullptr;
  QRadioButton* current_page_radio = nullptr;
  QRadioButton* odd_pages_radio = nullptr;
  QRadioButton* even_pages_radio = nullptr;
  QRadioButton* custom_range_radio = nullptr;
  QSpinBox* from_page_spin = nullptr;
  QSpinBox* to_page_spin = nullptr;
  QCheckBox* reverse_print_cb = nullptr;
  QRadioButton* portrait_radio = nullptr;
  QRadioButton* landscape_radio = nullptr;
  QRadioButton* auto_radio = nullptr;
  QCheckBox* auto_center_cb = nullptr;
  QCheckBox* duplex_cb = nullptr;
  QRadioButton* long_edge_radio = nullptr;
  QRadioButton* short_edge_radio = nullptr;
  QPushButton* print_btn = nullptr;
  QPushButton* cancel_btn = nullptr;
  QScrollArea* preview_scroll = nullptr;
  QLabel* preview_label = nullptr;
  QLabel* preview_info_label = nullptr;

 public slots:
  void show_printer_properties();
  void on_printer_changed();
  void toggle_custom_range(bool checked);
  void toggle_duplex_options(bool checked);
  void update_preview();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct KeptOnly {};
  // The controls and their connections: no preview, no printer list, no job.
  PrintDialog(KeptOnly, QWidget* parent, const PrinterCatalog* catalog, UserPrompts* prompts);
  void setup_ui();
  void setup_printer_selection(QVBoxLayout* settings);
  void setup_print_copies_and_paper(QVBoxLayout* settings);
  void setup_page_range(QVBoxLayout* settings);
  void setup_orientation(QVBoxLayout* settings);
  void setup_duplex(QVBoxLayout* settings);
  void setup_buttons(QVBoxLayout* left);
  QWidget* setup_preview_area();
  void connect_preview_signals(bool first_refresh = true);
  void load_default_settings();
  void load_printers();
  void _take_printer_list(const PrinterListFacts& facts);
  void _set_catalog_waiting(bool waiting);
  // nullptr: the default printer's (fallback) lists.
  void load_paper_sizes(const PrinterPaperFacts* facts);
  void load_paper_sources(const PrinterPaperFacts* facts);
  void _show_paper_facts(const PrinterPaperFacts* facts);
  void render_preview_page(int page_index);
  void _show_preview_picture(const PrintPageImage& picture, const char* style);
  void update_preview_info();
  void _adjust_to_best_size();
  void _open_printer_properties();
  void _withdraw_printer_properties();
  void _show_message(MessageKind kind, const QString& title, const QString& text);
  int _page_count() const;
  int _current_page() const;

  const PrinterCatalog* catalog_;
  UserPrompts* prompts_;
  int current_page_ = 0;
  bool _size_adjusted = false;
  JobSlot _preview_job;
  JobSlot _catalog_job;
  JobSlot _paper_job;
  JobSlot _properties_job;
  // The printer "属性" made, until the system's dialog opens on it.
  std::shared_ptr<QPrinter> _properties_printer;
  bool _printers_known = false;
  // Each printer's lists as they came, so a change back asks nothing again.
  QMap<QString, PrinterPaperFacts> _paper_facts;
};

// The printer box's one entry while the list is read.
inline const QString PRINTERS_LOADING_TEXT = QStringLiteral("正在查找打印机…");
