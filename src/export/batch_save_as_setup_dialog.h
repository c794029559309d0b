// The batch export's setup window: which PDFs (a folder, its subfolders, files added from
// anywhere), which of the seven formats, the output folder and OCR. It only lists files.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "export/batch_save_as_rules.h"

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

struct BatchSaveAsFormatSpec {
  QString key;
  QString label;
};
// The formats in button order; a button's id in the group is its row.
const std::vector<BatchSaveAsFormatSpec>& batch_save_as_format_specs();

constexpr int BATCH_SAVE_AS_SETUP_MIN_WIDTH = 520;
constexpr int BATCH_SAVE_AS_SETUP_MIN_HEIGHT = 520;

class BatchSaveAsSetupDialog : public QDialog {
  Q_OBJECT
 public:
  explicit BatchSaveAsSetupDialog(QWidget* parent, const QString& default_input_dir = QString());

  // The request once a start succeeded; none otherwise.
  std::optional<BatchSaveAsRequest> get_result() const { return _result; }
  const QStringList& pdf_paths() const { return _pdf_paths; }

  // The chosen format with its OCR and image settings; none while no format is chosen.
  std::optional<BatchSaveAsOptions> selected_format_options() const;

  QLineEdit* input_edit = nullptr;
  QPushButton* browse_input_button = nullptr;
  QLineEdit* output_edit = nullptr;
  QButtonGroup* format_group = nullptr;
  std::vector<QRadioButton*> format_buttons;
  QCheckBox* subfolder_cb = nullptr;
  QCheckBox* ocr_cb = nullptr;
  QListWidget* file_list = nullptr;
  QPushButton* refresh_button = nullptr;
  QPushButton* add_button = nullptr;
  QPushButton* start_button = nullptr;
  QPlainTextEdit* log_view = nullptr;

  // Replace the system dialogs in tests: (title, start folder) -> folder or empty;
  // (title, start folder, filter) -> files; (title, text) shows a warning.
  std::function<QString(const QString&, const QString&)> choose_folder;
  std::function<QStringList(const QString&, const QString&, const QString&)> choose_files;
  std::function<void(const QString&, const QString&)> warn;

 private:
  void _append_log(const QString& message);
  void _browse_input();
  void _browse_output();
  void _refresh_file_list();
  void _on_subfolder_toggled();
  void _add_files();
  void _update_ocr_cb_enabled();
  void _on_start();
  void _rebuild_list();
  void _warn(const QString& text);

  QStringList _pdf_paths;
  QStringList _format_keys;
  std::optional<BatchSaveAsRequest> _result;
};
