// The OCR settings dialog: its controls, initial state and handlers.
#include "ocr/ocr_settings_dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "core/temp_dir.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_config_file.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_controller.h"
#include "platform/widget_prompts.h"

namespace {

// Fills a modal, fixed-size form from the controller's settings and writes edits back as they
// happen. Construction builds the widgets first and connects their signals second, so later
// toggles, slider moves and finished path edits reach a handler. A handler goes through
// _change_settings, which replaces the controller's settings with an edited copy, and then asks
// the controller to save the file. The folder handlers do this only when the folder really differs
// from the stored one, and refresh their status label either way. Switching OCR off or on is left
// to the controller.
QString default_ocr_folder() { return ocr_cache_folder(QString()); }
QString default_tts_folder() { return olven_temp_path(QString::fromLatin1(TTS_CACHE_DIR_NAME)); }

// Constructing the layout with the group as parent installs it there, so call this once per group
// box and keep the returned pointer for adding rows.
QVBoxLayout* group_layout(QGroupBox* group) {
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(10, 10, 10, 8);
  layout->setSpacing(5);
  return layout;
}

// The program's window icon: logo.ico, else favicon.ico, in the images folder.
QIcon program_icon() {
  // The folder is found from the executable's location, so the working directory doesn't matter.
  const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/images/");
  for (const char* name : {"logo.ico", "favicon.ico"}) {
    if (QFileInfo::exists(dir + QString::fromLatin1(name))) return QIcon(dir + QString::fromLatin1(name));
  }
  // A null icon tells _build to leave the window icon alone.
  return QIcon();
}

}  // namespace

QString ocr_folder_status_text(const QString& folder_setting) {
  return folder_setting.isEmpty() ? QStringLiteral("（系统默认）") : QStringLiteral("（自定义）");
}

// The controller is kept by reference and used by the handlers, so it must outlive the dialog.
OcrSettingsDialog::OcrSettingsDialog(OcrController& controller, QWidget* parent)
    : QDialog(parent), _controller(controller) {
  _build();
  // Initial states are set before the handlers are connected: opening saves nothing.
  _connect_handlers();
}

// The widget members are plain pointers to children of the dialog or of its group boxes; Qt
// deletes them with their parents, so nothing is freed here.
OcrSettingsDialog::~OcrSettingsDialog() = default;

// The result is HTML, so the label that shows it must use rich text, as folder_row sets up. It
// shows whether the setting is empty, not the folder itself.
QString OcrSettingsDialog::_status_label_text(const QString& caption, const QString& setting) {
  // Passing both values in one arg call replaces the markers in a single pass, so a "%2" inside
  // the caption would not be filled in by mistake.
  return QStringLiteral("%1 <span style=\"color:#2c5aa0; font-weight:500;\">%2</span>")
      .arg(caption, ocr_folder_status_text(setting));
}

// Creates the widgets and sets their starting values from three places: the OCR config, the speech
// settings and the export settings. It must run before _connect_handlers, which uses the pointers
// set here.
void OcrSettingsDialog::_build() {
  const OcrConfig& c = _controller.ocr_config();
  setWindowTitle(QString::fromUtf8(OCR_SETTINGS_DIALOG_TITLE));
  setModal(true);
  // The dialog can't be resized, so a new row has to fit this height together with the group
  // boxes' maximum heights, or the constants must change too.
  setFixedSize(OCR_SETTINGS_DIALOG_WIDTH, OCR_SETTINGS_DIALOG_HEIGHT);
  const QIcon icon = program_icon();
  if (!icon.isNull()) setWindowIcon(icon);

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(10);

  title_label = new QLabel(QStringLiteral("OCR文字识别设置"), this);
  title_label->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; margin-top: 5px; margin-bottom: 5px;"));
  title_label->setAlignment(Qt::AlignCenter);
  title_label->setMaximumHeight(30);
  layout->addWidget(title_label);

  auto* columns = new QGroupBox(QStringLiteral("版面解析（多栏）"), this);
  columns->setMaximumHeight(60);
  column_check = new QCheckBox(QStringLiteral("启用多栏识别"), columns);
  column_check->setChecked(c.column_detection);
  group_layout(columns)->addWidget(column_check);
  layout->addWidget(columns);

  auto* precision = new QGroupBox(QStringLiteral("识别精度"), this);
  precision->setMaximumHeight(130);
  QVBoxLayout* pl = group_layout(precision);
  // Both DPI labels take the stored number, not the slider's position: a stored 1000 would read
  // 1000 here while the slider stands at 800.
  current_dpi_label = new QLabel(QStringLiteral("当前DPI: %1").arg(c.ocr_dpi), precision);
  current_dpi_label->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 12px; color: #333333;"));
  current_dpi_label->setAlignment(Qt::AlignCenter);
  pl->addWidget(current_dpi_label);
  auto* slider_row = new QHBoxLayout();
  slider_row->addWidget(new QLabel(QStringLiteral("DPI设置:"), precision));
  dpi_slider = new QSlider(Qt::Horizontal, precision);
  dpi_slider->setRange(OCR_DPI_SLIDER_MIN, OCR_DPI_SLIDER_MAX);
  dpi_slider->setTickPosition(QSlider::TicksBelow);
  dpi_slider->setTickInterval(OCR_DPI_SLIDER_TICK);
  dpi_slider->setMinimumWidth(320);
  dpi_slider->setMaximumWidth(350);
  dpi_slider->setValue(c.ocr_dpi);  // a stored value outside the range leaves it at an end
  slider_row->addWidget(dpi_slider);
  dpi_value_label = new QLabel(QString::number(c.ocr_dpi), precision);
  dpi_value_label->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 11px;"));
  dpi_value_label->setMinimumWidth(40);
  dpi_value_label->setAlignment(Qt::AlignCenter);
  slider_row->addWidget(dpi_value_label);
  slider_row->addStretch();
  pl->addLayout(slider_row);
  auto* presets = new QHBoxLayout();
  presets->setSpacing(12);
  presets->addSpacing(40);
  // These texts must stay in the order of OCR_DPI_PRESETS. The number in a text is only a caption;
  // _connect_handlers takes the applied value from the array by index.
  const char* const preset_texts[] = {"快速 (200)", "平衡 (400)", "标准 (600)", "高精度 (800)"};
  for (int i = 0; i < 4; ++i) {
    auto* b = new QPushButton(QString::fromUtf8(preset_texts[i]), precision);
    b->setFixedSize(80, 25);
    b->setStyleSheet(QStringLiteral("font-size: 12px;"));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return in a folder
    // field would then click one of them. This is turned off for the dialog's other buttons too.
    b->setAutoDefault(false);
    presets->addWidget(b);
    if (i < 3) presets->addSpacing(5);
    preset_buttons << b;
  }
  presets->addStretch();
  pl->addLayout(presets);
  layout->addWidget(precision);

  auto* caches = new QGroupBox(QStringLiteral("缓存设置"), this);
  QVBoxLayout* cl = group_layout(caches);
  // Builds one cache folder block: a status label above a row with the path field, the browse
  // button and the clear button. The last four parameters are references to pointers, so the same
  // code fills the OCR members on one call and the TTS members on the other.
  auto folder_row = [&](const QString& caption, const QString& setting, const QString& fallback, QLabel*& status,
                        QLineEdit*& edit, QPushButton*& browse, QPushButton*& clear) {
    status = new QLabel(_status_label_text(caption, setting), caches);
    status->setTextFormat(Qt::RichText);
    status->setStyleSheet(QStringLiteral("font-size: 12px; color: #333333;"));
    cl->addWidget(status);
    auto* row = new QHBoxLayout();
    // An empty setting shows the default folder's path as ordinary text, so the field alone
    // doesn't tell whether a custom folder is set; the status label does.
    edit = new QLineEdit(setting.isEmpty() ? fallback : setting, caches);
    edit->setPlaceholderText(QStringLiteral("留空使用系统默认目录"));
    row->addWidget(edit);
    browse = new QPushButton(QStringLiteral("浏览..."), caches);
    browse->setFixedSize(60, 28);
    browse->setAutoDefault(false);
    row->addWidget(browse);
    clear = new QPushButton(QStringLiteral("清除"), caches);
    clear->setFixedSize(50, 28);
    clear->setAutoDefault(false);
    row->addWidget(clear);
    cl->addLayout(row);
  };
  // The caption is repeated in auto_save_ocr_cache_dir, which rebuilds the whole label text;
  // change both together.
  folder_row(QStringLiteral("文本缓存位置:"), c.cache_dir, default_ocr_folder(), cache_status_label, cache_dir_edit,
             cache_browse_btn, cache_clear_btn);
  // The audio folder belongs to the speech settings, not the OCR config. Its caption is repeated
  // in auto_save_tts_cache_dir.
  folder_row(QStringLiteral("音频缓存位置:"), _controller.speech_settings().cache_dir, default_tts_folder(), tts_status_label,
             tts_cache_dir_edit, tts_browse_btn, tts_clear_btn);
  layout->addWidget(caches);

  auto* format = new QGroupBox(QStringLiteral("文本格式"), this);
  format->setMaximumHeight(165);
  QVBoxLayout* fl = group_layout(format);
  preserve_check = new QCheckBox(QStringLiteral("保持原始格式"), format);
  preserve_check->setChecked(c.preserve_text_format);
  fl->addWidget(preserve_check);
  md_images_check = new QCheckBox(QStringLiteral("另存为 Markdown/HTML 时加载插图"), format);
  md_images_check->setToolTip(QStringLiteral(
      "开启且已启用 OCR 时：云端版面解析会把插图与图表块裁切到与 .md 同级的 imgs 文件夹。\n"
      "未启用 OCR、或仅用本地 Windows OCR 另存为 Markdown/HTML 时，不会创建 imgs 文件夹。\n"
      "关闭：不生成图片文件，并移除 HTML 中的 <img> 等标签（仅保留文字）。"));
  md_images_check->setChecked(_controller.export_settings().load_markdown_images);
  fl->addWidget(md_images_check);
  page_markers_check = new QCheckBox(QStringLiteral("另存文本时插入「第 N 页」标记"), format);
  page_markers_check->setToolTip(QStringLiteral(
      "影响另存为 TXT/Markdown/HTML、导出 Word，以及「提取全部页面」合并结果。\n"
      "关闭后各页正文直接相连，不再添加等号线与「第 N 页」标题。"));
  page_markers_check->setChecked(_controller.export_settings().txt_page_markers);
  fl->addWidget(page_markers_check);
  highlight_check = new QCheckBox(QStringLiteral("朗读高亮跟踪"), format);
  highlight_check->setToolTip(QStringLiteral(
      "开启：朗读时按语音服务的词边界逐词高亮 PDF，需要词边界数据。\n"
      "关闭：只播放音频，不做逐词高亮；已缓存的录音可在没有词边界文件时直接使用。"));
  highlight_check->setChecked(_controller.speech_settings().highlight_tracking);
  fl->addWidget(highlight_check);
  layout->addWidget(format);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  disable_btn = new QPushButton(QStringLiteral("关闭OCR"), this);
  disable_btn->setFixedSize(90, 35);
  disable_btn->setAutoDefault(false);
  buttons->addWidget(disable_btn);
  buttons->addSpacing(10);
  confirm_btn = new QPushButton(QStringLiteral("开启OCR"), this);
  confirm_btn->setFixedSize(90, 35);
  confirm_btn->setAutoDefault(false);
  buttons->addWidget(confirm_btn);
  buttons->addStretch();
  layout->addLayout(buttons);
}

// Call this once only: a second call would connect the handlers again and store and save each
// change twice.
void OcrSettingsDialog::_connect_handlers() {
  connect(column_check, &QCheckBox::toggled, this, &OcrSettingsDialog::auto_save_column_detection);
  connect(dpi_slider, &QSlider::valueChanged, this, &OcrSettingsDialog::update_dpi_display);
  for (int i = 0; i < preset_buttons.size(); ++i) {
    // Buttons and values are paired by index, so there may be no more buttons than entries in
    // OCR_DPI_PRESETS. The lambda copies the value because it runs long after the loop.
    const int value = OCR_DPI_PRESETS[i];
    connect(preset_buttons[i], &QPushButton::clicked, this, [this, value] {
      // A real move runs update_dpi_display before setValue returns. With 1000 stored the slider
      // already stands at 800, so a click on the 800 preset emits no valueChanged, and the check
      // below applies the value instead.
      dpi_slider->setValue(value);
      // The slider may already stand there: the value is applied all the same.
      if (_controller.ocr_config().ocr_dpi != value) update_dpi_display(value);
    });
  }
  // editingFinished can arrive without an edit, for example on Return, which is why the folder
  // handlers compare with the stored folder before doing any work.
  connect(cache_dir_edit, &QLineEdit::editingFinished, this, &OcrSettingsDialog::auto_save_ocr_cache_dir);
  connect(cache_browse_btn, &QPushButton::clicked, this, &OcrSettingsDialog::browse_cache_directory);
  connect(cache_clear_btn, &QPushButton::clicked, this, &OcrSettingsDialog::clear_cache_path);
  connect(tts_cache_dir_edit, &QLineEdit::editingFinished, this, &OcrSettingsDialog::auto_save_tts_cache_dir);
  connect(tts_browse_btn, &QPushButton::clicked, this, &OcrSettingsDialog::browse_tts_cache_directory);
  connect(tts_clear_btn, &QPushButton::clicked, this, &OcrSettingsDialog::clear_tts_cache_path);
  connect(preserve_check, &QCheckBox::toggled, this, &OcrSettingsDialog::auto_save_text_format);
  connect(md_images_check, &QCheckBox::toggled, this, &OcrSettingsDialog::auto_save_load_md_images);
  connect(page_markers_check, &QCheckBox::toggled, this, &OcrSettingsDialog::auto_save_export_page_markers);
  connect(highlight_check, &QCheckBox::toggled, this, &OcrSettingsDialog::auto_save_tts_highlight_tracking);
  connect(disable_btn, &QPushButton::clicked, this, [this] { _controller.disable_ocr(this); });
  connect(confirm_btn, &QPushButton::clicked, this, [this] {
    // Confirming passes what the widgets show, not what is stored: the DPI is the slider's
    // position, and a folder field may hold the default path although its setting is empty. The
    // last three flags are images, highlighting, page markers, which is not their order on screen;
    // swapping two of them would still compile.
    _controller.confirm_ocr_settings(this, dpi_slider->value(), column_check->isChecked(), preserve_check->isChecked(),
                                     cache_dir_edit->text(), tts_cache_dir_edit->text(), md_images_check->isChecked(),
                                     highlight_check->isChecked(), page_markers_check->isChecked());
  });
}

// Edits a full copy and hands it back whole, so the fields that `change` doesn't touch keep their
// values. `change` runs before this returns, so callers may capture locals by reference. Nothing
// is written to disk here; callers follow up with save_config_file.
void OcrSettingsDialog::_change_settings(const std::function<void(OcrSettingsFile&)>& change) {
  OcrSettingsFile values = _controller.settings();
  change(values);
  _controller.set_settings(values);
}

void OcrSettingsDialog::auto_save_column_detection(bool checked) {
  _change_settings([&](OcrSettingsFile& v) { v.ocr.column_detection = checked; });
  _controller.save_config_file();
}

// Runs for slider moves and directly from a preset click that leaves the slider in place, so it
// updates both labels itself before storing the value.
void OcrSettingsDialog::update_dpi_display(int value) {
  dpi_value_label->setText(QString::number(value));
  current_dpi_label->setText(QStringLiteral("当前DPI: %1").arg(value));
  _change_settings([&](OcrSettingsFile& v) { v.ocr.ocr_dpi = value; });
  _controller.save_config_file();
}

void OcrSettingsDialog::auto_save_ocr_cache_dir() {
  // The raw text goes through cache_folder_setting first, and that result is what gets compared,
  // stored and shown in the status. The field's own text is not rewritten.
  const QString folder = cache_folder_setting(cache_dir_edit->text(), QString::fromLatin1(OCR_CACHE_DIR_NAME));
  if (folder != _controller.ocr_config().cache_dir) {
    _change_settings([&](OcrSettingsFile& v) { v.ocr.cache_dir = folder; });
    // The reload comes after the new folder is stored, so the controller already holds it when the
    // current cache is read again.
    _controller.reload_current_cache();
    _controller.save_config_file();
  }
  cache_status_label->setText(_status_label_text(QStringLiteral("文本缓存位置:"), folder));
}

QString OcrSettingsDialog::_pick_folder(const QString& title, const QString& start) {
  // An unset hook tests false, and then the real folder dialog opens with this dialog as its
  // parent.
  if (_folder_picker_hook) return _folder_picker_hook(title, start);
  return show_folder_dialog(this, title, start, true);
}

void OcrSettingsDialog::browse_cache_directory() {
  // A field holding only spaces counts as empty, and the picker then starts in the default folder.
  const QString start = cache_dir_edit->text().trimmed().isEmpty() ? default_ocr_folder() : cache_dir_edit->text();
  const QString chosen = _pick_folder(QStringLiteral("选择OCR缓存目录"), start);
  // An empty answer means nothing was chosen; the field and the setting stay as they are.
  if (chosen.isEmpty()) return;
  cache_dir_edit->setText(chosen);
  // setText doesn't emit editingFinished, so the handler has to be called by hand or the chosen
  // folder would not be stored.
  auto_save_ocr_cache_dir();
}

// The field is left empty afterwards and shows its placeholder; the default path appears as text
// only when a dialog is built with an empty setting.
void OcrSettingsDialog::clear_cache_path() {
  cache_dir_edit->clear();
  auto_save_ocr_cache_dir();
}

void OcrSettingsDialog::auto_save_tts_cache_dir() {
  const QString folder = cache_folder_setting(tts_cache_dir_edit->text(), QString::fromLatin1(TTS_CACHE_DIR_NAME));
  if (folder != _controller.speech_settings().cache_dir) {
    _change_settings([&](OcrSettingsFile& v) { v.speech.cache_dir = folder; });
    // Released only when the folder changed, and after the new one is stored, so anything that
    // reads the settings from here on finds the new folder.
    _controller.context().release_tts_system();
    _controller.save_config_file();
  }
  tts_status_label->setText(_status_label_text(QStringLiteral("音频缓存位置:"), folder));
}

void OcrSettingsDialog::browse_tts_cache_directory() {
  const QString start =
      tts_cache_dir_edit->text().trimmed().isEmpty() ? default_tts_folder() : tts_cache_dir_edit->text();
  const QString chosen = _pick_folder(QStringLiteral("选择TTS音频缓存目录"), start);
  if (chosen.isEmpty()) return;
  tts_cache_dir_edit->setText(chosen);
  auto_save_tts_cache_dir();
}

void OcrSettingsDialog::clear_tts_cache_path() {
  tts_cache_dir_edit->clear();
  auto_save_tts_cache_dir();
}

void OcrSettingsDialog::auto_save_text_format(bool checked) {
  _change_settings([&](OcrSettingsFile& v) { v.ocr.preserve_text_format = checked; });
  _controller.save_config_file();
}

// This flag and the page marker flag are kept in the export settings, although their check boxes
// share a group with the OCR text format option.
void OcrSettingsDialog::auto_save_load_md_images(bool checked) {
  _change_settings([&](OcrSettingsFile& v) { v.exports.load_markdown_images = checked; });
  _controller.save_config_file();
}

void OcrSettingsDialog::auto_save_export_page_markers(bool checked) {
  _change_settings([&](OcrSettingsFile& v) { v.exports.txt_page_markers = checked; });
  _controller.save_config_file();
}

// Stored in the speech settings like the audio folder, but a change here does not release the TTS
// system.
void OcrSettingsDialog::auto_save_tts_highlight_tracking(bool checked) {
  _change_settings([&](OcrSettingsFile& v) { v.speech.highlight_tracking = checked; });
  _controller.save_config_file();
}
