// Our own window for a recognised or extracted text when no program opens its file: the text,
// the file's path, and buttons that copy either. GUI thread.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

inline const char* const OCR_TEXT_RESULT_NOTE = "没有可以打开文本文件的程序，结果显示在这里：";

class OcrTextResultDialog : public QDialog {
  Q_OBJECT
 public:
  // `copy_text` puts a text on the clipboard.
  OcrTextResultDialog(const QString& title, const QString& text, const QString& path,
                      std::function<void(const QString&)> copy_text, QWidget* parent = nullptr);

  QPlainTextEdit* text_view = nullptr;
  QLabel* path_label = nullptr;
  QPushButton* copy_text_btn = nullptr;
  QPushButton* copy_path_btn = nullptr;
  QPushButton* close_btn = nullptr;

 private:
  QString _text, _path;
  std::function<void(const QString&)> _copy_text;
};
