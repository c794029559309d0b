// The find dialog "查找": its fields, buttons, progress frame, status label and style.
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "search/search_controller.h"
#include "search/search_context.h"

namespace {

// Lays out the find window and connects it to the controller, which keeps the widgets in its
// fields. The two step buttons and Return all lead to search_from_dialog with a direction of 1 or
// -1, while typing, cancelling and closing have handlers of their own. Nothing is searched here.
// The ids in the style sheet must match the object names set on the progress frame and the status
// label, or their rules stop applying.
const char* const SEARCH_DIALOG_STYLE =
    "QDialog { background: #f6f7f9; }"
    "QLabel { color: #2f3440; font-size: 13px; }"
    "QLineEdit { min-height: 32px; padding: 0px 10px; border: 1px solid #d8dde6; border-radius: 8px;"
    " background: #ffffff; selection-background-color: #cfe3ff; }"
    "QLineEdit:focus { border: 1px solid #4a8cff; }"
    "QPushButton { min-height: 30px; padding: 0px 12px; border: 1px solid #cfd6e0; border-radius: 8px;"
    " background: #ffffff; color: #2f3440; }"
    "QPushButton:hover { background: #f0f5ff; border: 1px solid #b8c8e3; }"
    "QPushButton:pressed { background: #e3ecff; }"
    "QPushButton:disabled { color: #9aa4b2; background: #f3f5f8; border: 1px solid #e2e7ee; }"
    "QFrame#SearchProgressFrame { background: #ffffff; border: 1px solid #e2e7ee; border-radius: 8px; }"
    "QProgressBar { min-height: 14px; border: 1px solid #d7deea; border-radius: 7px; background: #eef2f8;"
    " text-align: center; color: #384154; }"
    "QProgressBar::chunk { background: #4a8cff; border-radius: 6px; }"
    "QLabel#SearchStatusLabel { color: #5f6775; font-size: 12px; background: #edf1f7; padding: 2px 6px;"
    " border-radius: 6px; }";

// A push button inside a QDialog is auto-default unless told otherwise, and the dialog clicks its
// default button on Return. With returnPressed also stepping, one key press could then step twice,
// or forward and back again.
QPushButton* plain_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  // Return in the keyword field must reach only the field.
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

}  // namespace

// Each call makes a new dialog and overwrites all the widget pointers. Only _search_dialog is a
// QPointer that turns null when the dialog is deleted; the plain pointers name its children, so
// they may be used only while _search_dialog is set.
void SearchController::_build_search_dialog() {
  auto* dialog = new QDialog(_context.prompts().dialog_parent());
  dialog->setWindowTitle(QStringLiteral("查找"));
  // Modeless, so the pages stay usable while the user steps through hits.
  dialog->setModal(false);
  // setWindowFlags replaces the whole set, so each title bar button wanted has to be listed. It
  // also hides a visible window, which is why it belongs here, before the first show.
  dialog->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowCloseButtonHint);
  dialog->setMinimumWidth(SEARCH_DIALOG_MIN_WIDTH_PX);
  dialog->setStyleSheet(QString::fromLatin1(SEARCH_DIALOG_STYLE));

  auto* outer = new QVBoxLayout(dialog);
  outer->setContentsMargins(12, 12, 12, 10);
  outer->setSpacing(8);

  auto* row1 = new QHBoxLayout();
  row1->addWidget(new QLabel(QStringLiteral("查找："), dialog));
  _search_input = new QLineEdit(dialog);
  _search_input->setPlaceholderText(QStringLiteral("输入关键词，回车跳到下一个"));
  // Filled in before textChanged is connected below, so restoring the last keyword does not run
  // _on_keyword_changed.
  _search_input->setText(_search_keyword);
  row1->addWidget(_search_input, 1);
  outer->addLayout(row1);

  auto* row2 = new QHBoxLayout();
  _search_btn_prev = plain_button(QStringLiteral("← 上一个"), dialog);
  _search_btn_next = plain_button(QStringLiteral("下一个 →"), dialog);
  _search_btn_prev->setFixedHeight(32);
  _search_btn_next->setFixedHeight(32);
  row2->addWidget(_search_btn_prev);
  row2->addWidget(_search_btn_next);
  outer->addLayout(row2);

  _search_progress_container = new QFrame(dialog);
  _search_progress_container->setObjectName(QStringLiteral("SearchProgressFrame"));
  _search_progress_container->setFrameShape(QFrame::StyledPanel);
  auto* progress_layout = new QVBoxLayout(_search_progress_container);
  progress_layout->setContentsMargins(8, 8, 8, 8);
  progress_layout->setSpacing(8);
  _search_progress_msg_label = new QLabel(_search_progress_container);
  _search_progress_msg_label->setWordWrap(true);
  // A widget's own style sheet wins over the dialog's, so only the colour changes; the font size
  // still comes from the dialog's QLabel rule.
  _search_progress_msg_label->setStyleSheet(QStringLiteral("color: #333;"));
  progress_layout->addWidget(_search_progress_msg_label);
  auto* bar_row = new QHBoxLayout();
  _search_progress_bar = new QProgressBar(_search_progress_container);
  // A range of 0 to 0 would make Qt show a moving busy bar; 0 to 1 at value 0 shows an empty one.
  _search_progress_bar->setRange(0, 1);
  _search_progress_bar->setValue(0);
  _search_progress_bar->setTextVisible(true);
  bar_row->addWidget(_search_progress_bar, 1);
  _search_cancel_search_btn = plain_button(QStringLiteral("取消"), _search_progress_container);
  _search_cancel_search_btn->setFixedHeight(30);
  bar_row->addWidget(_search_cancel_search_btn);
  progress_layout->addLayout(bar_row);
  // Hidden explicitly, so showing the dialog does not bring the frame up with it, and the layout
  // gives it no room meanwhile.
  _search_progress_container->hide();
  outer->addWidget(_search_progress_container);

  auto* status_row = new QHBoxLayout();
  status_row->addStretch(1);
  _search_status_label = new QLabel(QStringLiteral("0/0"), dialog);
  _search_status_label->setObjectName(QStringLiteral("SearchStatusLabel"));
  status_row->addWidget(_search_status_label);
  outer->addLayout(status_row);

  // The lambdas fix the direction. Connected directly, clicked(bool) would pass its false on as a
  // jump_direction of 0.
  connect(_search_btn_prev, &QPushButton::clicked, this, [this] { search_from_dialog(-1); });
  connect(_search_btn_next, &QPushButton::clicked, this, [this] { search_from_dialog(1); });
  connect(_search_input, &QLineEdit::returnPressed, this, [this] { search_from_dialog(1); });
  connect(_search_cancel_search_btn, &QPushButton::clicked, this, &SearchController::_cancel_current_document_search);
  connect(_search_input, &QLineEdit::textChanged, this, &SearchController::_on_keyword_changed);
  // finished comes for the close button and Escape alike, since QDialog turns both into a reject.
  connect(dialog, &QDialog::finished, this, [this](int) { _on_dialog_closed(); });
  _search_dialog = dialog;
}
