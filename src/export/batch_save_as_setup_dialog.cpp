// The batch export's setup window.
#include "export/batch_save_as_setup_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "platform/capabilities.h"
#include "platform/widget_prompts.h"

// Builds the batch export's setup window and turns what the user picks into one
// BatchSaveAsRequest. The table of formats drives the radio buttons, whose ids are row numbers
// that lead back to the format keys. Folder scans and hand-picked files both end in _pdf_paths,
// the list that is shown and later exported, while the list widget is only redrawn from it.
// Starting checks the PDFs, the output folder and the format in that order, and stores the request
// in _result just before the dialog accepts; a failed check warns and leaves the window open.
const std::vector<BatchSaveAsFormatSpec>& batch_save_as_format_specs() {
  // Static, so the returned reference stays valid for the whole run. The row order fixes both the
  // button ids and the place of each button in the window.
  static const std::vector<BatchSaveAsFormatSpec> specs = {
      {QStringLiteral("word"), QStringLiteral("Word (.docx)")},
      {QStringLiteral("txt"), QStringLiteral("文本 (.txt)")},
      {QStringLiteral("md"), QStringLiteral("Markdown (.md)")},
      {QStringLiteral("html"), QStringLiteral("HTML (.html)")},
      {QStringLiteral("mp3"), QStringLiteral("音频 (.mp3)")},
      {QStringLiteral("png"), QStringLiteral("图片 PNG")},
      {QStringLiteral("jpeg"), QStringLiteral("图片 JPEG")},
  };
  return specs;
}

namespace {

// PNG and JPEG are separate choices here but one format, "image", in the request; this test marks
// the keys that need that translation and that rule out OCR.
bool _is_image_key(const QString& key) { return key == QLatin1String("png") || key == QLatin1String("jpeg"); }

}  // namespace

BatchSaveAsSetupDialog::BatchSaveAsSetupDialog(QWidget* parent, const QString& default_input_dir) : QDialog(parent) {
  setWindowTitle(QStringLiteral("批量另存为"));
  setMinimumSize(BATCH_SAVE_AS_SETUP_MIN_WIDTH, BATCH_SAVE_AS_SETUP_MIN_HEIGHT);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(8);

  auto* grid = new QGridLayout();
  grid->setSpacing(8);
  grid->setColumnStretch(1, 1);
  grid->addWidget(new QLabel(QStringLiteral("输入文件夹"), this), 0, 0);
  input_edit = new QLineEdit(this);
  input_edit->setPlaceholderText(QStringLiteral("选择包含 PDF 的文件夹"));
  grid->addWidget(input_edit, 0, 1);
  browse_input_button = new QPushButton(QStringLiteral("浏览..."), this);
  grid->addWidget(browse_input_button, 0, 2);

  grid->addWidget(new QLabel(QStringLiteral("输出格式"), this), 1, 0, Qt::AlignTop);
  format_group = new QButtonGroup(this);
  format_group->setExclusive(true);
  auto* formats = new QGridLayout();
  const auto& specs = batch_save_as_format_specs();
  for (int row = 0; row < int(specs.size()); ++row) {
    auto* b = new QRadioButton(specs[row].label, this);
    format_group->addButton(b, row);
    format_buttons.push_back(b);
    _format_keys << specs[row].key;
    formats->addWidget(b, row / 4, row % 4);
    if (specs[row].key == QLatin1String("mp3") && !TTS_AVAILABLE) b->setEnabled(false);
    if (_is_image_key(specs[row].key) && !OCR_AVAILABLE) b->setEnabled(false);
    // Switching formats fires this for the button going off as well as the one going on; the
    // handler reads the group's state and not the signal's value, so running twice does no harm.
    // No button is checked during construction, so it cannot run before ocr_cb exists.
    connect(b, &QRadioButton::toggled, this, [this](bool) { _update_ocr_cb_enabled(); });
  }
  grid->addLayout(formats, 1, 1, 1, 2);

  grid->addWidget(new QLabel(QStringLiteral("输出目录"), this), 2, 0);
  output_edit = new QLineEdit(this);
  output_edit->setPlaceholderText(QStringLiteral("选择导出文件保存目录"));
  grid->addWidget(output_edit, 2, 1);
  auto* browse_out = new QPushButton(QStringLiteral("浏览..."), this);
  grid->addWidget(browse_out, 2, 2);
  layout->addLayout(grid);

  auto* options = new QHBoxLayout();
  subfolder_cb = new QCheckBox(QStringLiteral("包含子文件夹"), this);
  subfolder_cb->setChecked(false);
  ocr_cb = new QCheckBox(QStringLiteral("启用 OCR 识别（扫描件/图片 PDF 需开启）"), this);
  ocr_cb->setChecked(true);
  options->addWidget(subfolder_cb);
  options->addWidget(ocr_cb);
  options->addStretch(1);
  layout->addLayout(options);

  auto* list_box = new QGroupBox(QStringLiteral("待处理 PDF"), this);
  auto* list_layout = new QVBoxLayout(list_box);
  file_list = new QListWidget(list_box);
  file_list->setMinimumHeight(180);
  list_layout->addWidget(file_list);
  layout->addWidget(list_box, 1);

  auto* buttons = new QHBoxLayout();
  refresh_button = new QPushButton(QStringLiteral("刷新列表"), this);
  add_button = new QPushButton(QStringLiteral("添加文件..."), this);
  add_button->setToolTip(QStringLiteral("从任意位置选择 PDF 加入列表（可多次添加）"));
  start_button = new QPushButton(QStringLiteral("开始另存为"), this);
  start_button->setDefault(true);
  buttons->addWidget(refresh_button);
  buttons->addWidget(add_button);
  buttons->addStretch(1);
  buttons->addWidget(start_button);
  layout->addLayout(buttons);

  auto* log_box = new QGroupBox(QStringLiteral("日志"), this);
  auto* log_layout = new QVBoxLayout(log_box);
  log_view = new QPlainTextEdit(log_box);
  log_view->setReadOnly(true);
  log_view->setMinimumHeight(90);
  log_view->setMaximumHeight(120);
  log_layout->addWidget(log_view);
  layout->addWidget(log_box);

  connect(browse_input_button, &QPushButton::clicked, this, &BatchSaveAsSetupDialog::_browse_input);
  connect(browse_out, &QPushButton::clicked, this, &BatchSaveAsSetupDialog::_browse_output);
  connect(subfolder_cb, &QCheckBox::toggled, this, [this](bool) { _on_subfolder_toggled(); });
  connect(refresh_button, &QPushButton::clicked, this, &BatchSaveAsSetupDialog::_refresh_file_list);
  connect(add_button, &QPushButton::clicked, this, &BatchSaveAsSetupDialog::_add_files);
  connect(start_button, &QPushButton::clicked, this, &BatchSaveAsSetupDialog::_on_start);

  // The default folder serves as input and output alike, so exports land beside the PDFs unless
  // the user picks another place.
  if (!default_input_dir.isEmpty()) {
    input_edit->setText(default_input_dir);
    output_edit->setText(default_input_dir);
  }
  _update_ocr_cb_enabled();
  // Without a default folder no scan runs and start_button stays enabled, which is why _on_start
  // has to cope with an empty list itself.
  if (!input_edit->text().trimmed().isEmpty()) _refresh_file_list();
}

void BatchSaveAsSetupDialog::_append_log(const QString& message) {
  // Both values go into one arg call, so a "%1" inside the message, say from a file name, is kept
  // as text and not replaced.
  log_view->appendPlainText(QStringLiteral("[%1] %2").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), message));
}

// A set warn callback takes the place of the modal message box, so callers can receive the text
// without a window that waits for a click.
void BatchSaveAsSetupDialog::_warn(const QString& text) {
  if (warn) {
    warn(QStringLiteral("提示"), text);
  } else {
    QMessageBox::warning(this, QStringLiteral("提示"), text);
  }
}

void BatchSaveAsSetupDialog::_browse_input() {
  const QString current = input_edit->text().trimmed();
  const QString start = current.isEmpty() ? QDir::homePath() : current;
  const QString title = QStringLiteral("选择输入文件夹");
  const QString chosen = choose_folder ? choose_folder(title, start) : show_folder_dialog(this, title, start);
  if (chosen.isEmpty()) return;
  input_edit->setText(chosen);
  // An output folder already entered is kept; only a blank one follows the input.
  if (output_edit->text().trimmed().isEmpty()) output_edit->setText(chosen);
  _refresh_file_list();
}

void BatchSaveAsSetupDialog::_browse_output() {
  QString start = output_edit->text().trimmed();
  if (start.isEmpty()) start = input_edit->text().trimmed();
  if (start.isEmpty()) start = QDir::homePath();
  const QString title = QStringLiteral("选择输出目录");
  const QString chosen = choose_folder ? choose_folder(title, start) : show_folder_dialog(this, title, start);
  if (!chosen.isEmpty()) output_edit->setText(chosen);
}

// Shows bare file names, which may repeat across subfolders, so the tooltip carries the full path.
void BatchSaveAsSetupDialog::_rebuild_list() {
  file_list->clear();
  for (const QString& p : _pdf_paths) {
    auto* item = new QListWidgetItem(QFileInfo(p).fileName(), file_list);
    item->setToolTip(p);
  }
}

// Starts the list over from the input folder, so files added by hand from elsewhere are dropped.
// The list is emptied before the folder is checked: a blank or missing folder leaves no old
// entries behind and start_button disabled.
void BatchSaveAsSetupDialog::_refresh_file_list() {
  const QString input_dir = input_edit->text().trimmed();
  file_list->clear();
  _pdf_paths.clear();
  if (input_dir.isEmpty()) {
    _append_log(QStringLiteral("请先选择输入文件夹。"));
    start_button->setEnabled(false);
    return;
  }
  if (!QFileInfo(input_dir).isDir()) {
    _append_log(QStringLiteral("输入文件夹不存在：") + input_dir);
    start_button->setEnabled(false);
    return;
  }
  const bool subfolders = subfolder_cb->isChecked();
  _pdf_paths = _collect_pdfs(input_dir, subfolders);
  _rebuild_list();
  if (_pdf_paths.isEmpty()) {
    _append_log(QStringLiteral("未找到 PDF 文件，请检查文件夹或勾选「包含子文件夹」。"));
  } else {
    _append_log(QStringLiteral("已找到 %1 个 PDF%2。")
                    .arg(_pdf_paths.size())
                    .arg(subfolders ? QStringLiteral("（含子文件夹）") : QString()));
  }
  start_button->setEnabled(!_pdf_paths.isEmpty());
}

void BatchSaveAsSetupDialog::_on_subfolder_toggled() {
  const QString input_dir = input_edit->text().trimmed();
  // Unlike the refresh button, the toggle stays silent without a usable folder, and so keeps files
  // that were added by hand.
  if (!input_dir.isEmpty() && QFileInfo(input_dir).isDir()) _refresh_file_list();
}

void BatchSaveAsSetupDialog::_add_files() {
  QString start = input_edit->text().trimmed();
  if (start.isEmpty()) start = output_edit->text().trimmed();
  if (start.isEmpty()) start = QDir::homePath();
  const QString title = QStringLiteral("选择 PDF 文件");
  const QString filter = QStringLiteral("PDF文件 (*.pdf);;所有文件 (*.*)");
  const QStringList chosen =
      choose_files ? choose_files(title, start, filter) : show_open_files_dialog(this, title, start, filter);
  if (chosen.isEmpty()) return;
  // The merge changes _pdf_paths in place and re-sorts it, so new entries can land anywhere and
  // the whole list is redrawn. With 3 files listed and 2 chosen, one of them already there in
  // other letter case, added is 1 and the total 4.
  const int added = _merge_pdf_paths(_pdf_paths, chosen);
  _rebuild_list();
  if (added > 0) {
    _append_log(QStringLiteral("已添加 %1 个 PDF，当前共 %2 个。").arg(added).arg(_pdf_paths.size()));
  } else {
    _append_log(QStringLiteral("所选文件已在列表中或不是有效 PDF。"));
  }
  start_button->setEnabled(!_pdf_paths.isEmpty());
}

void BatchSaveAsSetupDialog::_update_ocr_cb_enabled() {
  const int id = format_group->checkedId();
  // checkedId is -1 while no format is chosen; the box then keeps its state.
  if (id < 0 || id >= _format_keys.size()) return;
  if (_is_image_key(_format_keys[id])) {
    ocr_cb->setChecked(false);
    ocr_cb->setEnabled(false);
  } else {
    // A box cleared by an image format stays cleared.
    ocr_cb->setEnabled(true);
  }
}

std::optional<BatchSaveAsOptions> BatchSaveAsSetupDialog::selected_format_options() const {
  const int id = format_group->checkedId();
  if (id < 0 || id >= _format_keys.size()) return std::nullopt;
  const QString key = _format_keys[id];
  BatchSaveAsOptions o;
  if (_is_image_key(key)) {
    o.format = QStringLiteral("image");
    o.image_format = key;
    o.ocr_enabled = false;
  } else {
    o.format = key;
    // A disabled box counts as off even if it is checked.
    o.ocr_enabled = ocr_cb->isChecked() && ocr_cb->isEnabled();
  }
  return o;
}

void BatchSaveAsSetupDialog::_on_start() {
  if (_pdf_paths.isEmpty()) {
    const QString input_dir = input_edit->text().trimmed();
    // Covers a folder typed by hand but never scanned, as editing the field does not refresh the
    // list.
    if (!input_dir.isEmpty() && QFileInfo(input_dir).isDir()) _refresh_file_list();
    if (_pdf_paths.isEmpty()) {
      _warn(QStringLiteral("请先刷新列表或添加 PDF 文件。"));
      return;
    }
  }
  const QString save_dir = output_edit->text().trimmed();
  if (save_dir.isEmpty()) {
    _warn(QStringLiteral("请选择输出目录。"));
    return;
  }
  if (!QFileInfo(save_dir).isDir()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(save_dir).toStdString()), ec);
    // The folder is tested again after creation, so a path that still is no folder is refused even
    // when no error code was set; the message then uses its own text.
    if (ec || !QFileInfo(save_dir).isDir()) {
      const QString error = ec ? QString::fromLocal8Bit(ec.message().c_str()) : QStringLiteral("不是文件夹");
      _warn(QStringLiteral("无法创建输出目录：\n") + error);
      return;
    }
  }
  const std::optional<BatchSaveAsOptions> options = selected_format_options();
  if (!options) {
    _warn(QStringLiteral("请选择导出格式。"));
    return;
  }
  BatchSaveAsRequest r;
  r.options = *options;
  r.pdf_paths = _pdf_paths;
  // The request promises an absolute folder, so a relative entry is resolved against the current
  // directory here.
  r.save_dir = QFileInfo(save_dir).absoluteFilePath();
  // Set before accept, so that whoever is told of the acceptance already finds the request.
  _result = r;
  _append_log(QStringLiteral("开始：%1 个文件 → %2（格式 %3）").arg(_pdf_paths.size()).arg(save_dir, options->format));
  accept();
}
