// The text result window.
#include "ocr/ocr_text_result_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Lays out a read-only text, its file path and three buttons, and connects the copy buttons to the
// given callback. Text and path are kept as members, so copying returns the strings as passed in,
// not what the widgets hold.
OcrTextResultDialog::OcrTextResultDialog(const QString& title, const QString& text, const QString& path,
                                         std::function<void(const QString&)> copy_text, QWidget* parent)
    : QDialog(parent), _text(text), _path(path), _copy_text(std::move(copy_text)) {
  setWindowTitle(title);
  // Closing deletes the window, so create it with new and don't use a plain pointer to it
  // afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  resize(560, 420);
  auto* layout = new QVBoxLayout(this);
  auto* note = new QLabel(QString::fromUtf8(OCR_TEXT_RESULT_NOTE), this);
  layout->addWidget(note);
  text_view = new QPlainTextEdit(this);
  text_view->setReadOnly(true);
  text_view->setPlainText(text);
  layout->addWidget(text_view, 1);
  path_label = new QLabel(QStringLiteral("文件: %1").arg(path), this);
  // Without this a path containing something like "<b>" could be taken for rich text.
  path_label->setTextFormat(Qt::PlainText);
  path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  path_label->setWordWrap(true);
  layout->addWidget(path_label);
  auto* row = new QHBoxLayout();
  copy_text_btn = new QPushButton(QStringLiteral("复制文字"), this);
  copy_path_btn = new QPushButton(QStringLiteral("复制路径"), this);
  close_btn = new QPushButton(QStringLiteral("关闭"), this);
  row->addWidget(copy_text_btn);
  row->addWidget(copy_path_btn);
  row->addStretch();
  row->addWidget(close_btn);
  layout->addLayout(row);
  connect(copy_text_btn, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function would throw, so without a callback the buttons do nothing.
    if (_copy_text) _copy_text(_text);
  });
  connect(copy_path_btn, &QPushButton::clicked, this, [this] {
    if (_copy_text) _copy_text(_path);
  });
  connect(close_btn, &QPushButton::clicked, this, &QDialog::close);
}
