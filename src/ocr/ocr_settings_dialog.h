// The modal "OCR设置" dialog: layout analysis, resolution, cache folders, text options and
// the two buttons that switch OCR off or on. Every change is stored and saved at once.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>
#include <utility>

class OcrController;
struct OcrSettingsFile;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

constexpr int OCR_SETTINGS_DIALOG_WIDTH = 480;
constexpr int OCR_SETTINGS_DIALOG_HEIGHT = 705;
constexpr int OCR_DPI_SLIDER_MIN = 150;
constexpr int OCR_DPI_SLIDER_MAX = 800;
constexpr int OCR_DPI_SLIDER_TICK = 50;
// The presets' values, in the row's order.
constexpr int OCR_DPI_PRESETS[] = {200, 400, 600, 800};
inline const char* const OCR_SETTINGS_DIALOG_TITLE = "OCR设置";

// "（系统默认）" for an empty folder setting, else "（自定义）".
QString ocr_folder_status_text(const QString& folder_setting);

class OcrSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  OcrSettingsDialog(OcrController& controller, QWidget* parent = nullptr);
  ~OcrSettingsDialog() override;

  QLabel* title_label = nullptr;
  QCheckBox* column_check = nullptr;
  QLabel* current_dpi_label = nullptr;
  QSlider* dpi_slider = nullptr;
  QLabel* dpi_value_label = nullptr;
  QList<QPushButton*> preset_buttons;
  QLabel* cache_status_label = nullptr;
  QLineEdit* cache_dir_edit = nullptr;
  QPushButton* cache_browse_btn = nullptr;
  QPushButton* cache_clear_btn = nullptr;
  QLabel* tts_status_label = nullptr;
  QLineEdit* tts_cache_dir_edit = nullptr;
  QPushButton* tts_browse_btn = nullptr;
  QPushButton* tts_clear_btn = nullptr;
  QCheckBox* preserve_check = nullptr;
  QCheckBox* md_images_check = nullptr;
  QCheckBox* page_markers_check = nullptr;
  QCheckBox* highlight_check = nullptr;
  QPushButton* disable_btn = nullptr;
  QPushButton* confirm_btn = nullptr;

  // The handlers, each storing its value and saving the file.
  void auto_save_column_detection(bool checked);
  void update_dpi_display(int value);
  void auto_save_ocr_cache_dir();
  void browse_cache_directory();
  void clear_cache_path();
  void auto_save_tts_cache_dir();
  void browse_tts_cache_directory();
  void clear_tts_cache_path();
  void auto_save_text_format(bool checked);
  void auto_save_load_md_images(bool checked);
  void auto_save_export_page_markers(bool checked);
  void auto_save_tts_highlight_tracking(bool checked);

  // The folder picker (title, start folder) -> chosen folder or empty; tests replace it.
  void set_folder_picker_hook(std::function<QString(const QString& title, const QString& start)> hook) {
    _folder_picker_hook = std::move(hook);
  }

 private:
  void _build();
  void _connect_handlers();
  QString _pick_folder(const QString& title, const QString& start);
  void _change_settings(const std::function<void(OcrSettingsFile&)>& change);
  static QString _status_label_text(const QString& caption, const QString& setting);

  OcrController& _controller;
  std::function<QString(const QString& title, const QString& start)> _folder_picker_hook;
};
