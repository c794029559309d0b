// The plain message boxes of printing (see print_host.h).
#include "print/print_host.h"

#include <QMessageBox>

// Each branch opens a modal box and returns only once the user has closed it.
void show_print_message_box(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
  switch (kind) {
    case MessageKind::Information:
      QMessageBox::information(parent, title, text);
      break;
    case MessageKind::Warning:
      QMessageBox::warning(parent, title, text);
      break;
    case MessageKind::Critical:
      QMessageBox::critical(parent, title, text);
      break;
  }
}

// Yes is preselected, so Enter agrees; Escape falls to the No button, and whatever is not Yes
// comes back as false.
bool ask_print_question_box(QWidget* parent, const QString& title, const QString& text) {
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}
