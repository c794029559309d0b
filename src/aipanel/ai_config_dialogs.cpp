// The two site dialogs, the history entries' painter and the "×" click handlers.
#include "aipanel/ai_config_dialogs.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

#include "aipanel/ai_config.h"
#include "aipanel/ai_panel_controller.h"

void _AIUrlHistoryComboDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
  painter->save();
  const QRect r = option.rect;
  const bool selected = option.state & QStyle::State_Selected;
  if (selected) painter->fillRect(r, option.palette.highlight());
  QColor color = selected ? option.palette.color(QPalette::HighlightedText) : option.palette.color(QPalette::Text);
  painter->setPen(color);
  painter->setFont(option.font);
  const int text_left = r.left() + TEXT_LEFT_PAD;
  const int text_right = r.right() - CLOSE_PAD;
  const QRect text_rect(text_left, r.top(), std::max(1, text_right - text_left), r.height());
  const QString text = index.data(Qt::DisplayRole).toString();
  const QString shown = QFontMetrics(option.font).elidedText(text, Qt::ElideRight, text_rect.width());
  painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter, shown);
  const QRect mark_rect(r.right() - CLOSE_PAD + 1, r.top(), CLOSE_PAD, r.height());
  if (!selected) color.setAlpha(MARK_ALPHA);
  painter->setPen(color);
  painter->drawText(mark_rect, Qt::AlignCenter, QStringLiteral("×"));
  painter->restore();
}

QSize _AIUrlHistoryComboDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QFontMetrics fm(option.font);
  const int advance = fm.horizontalAdvance(index.data(Qt::DisplayRole).toString());
  const int width = std::clamp(advance + CLOSE_PAD + HINT_EXTRA_WIDTH, HINT_MIN_WIDTH, HINT_MAX_WIDTH);
  return QSize(width, std::max(HINT_MIN_HEIGHT, fm.height() + HINT_HEIGHT_PAD));
}

_UrlHistoryComboViewFilter::_UrlHistoryComboViewFilter(AIPanelController* viewer, QComboBox* combo, QObject* parent)
    : QObject(parent), _viewer(viewer), _combo(combo) {}

bool _UrlHistoryComboViewFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::MouseButtonRelease || !_combo || !_viewer) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  QAbstractItemView* view = _combo->view();
  if (mouse->button() != Qt::LeftButton || !view || watched != view->viewport()) return false;
  const QModelIndex index = view->indexAt(mouse->pos());
  if (!index.isValid()) return false;
  if (mouse->pos().x() < view->visualRect(index).right() - _AIUrlHistoryComboDelegate::CLOSE_PAD) return false;
  const QString text = index.data(Qt::DisplayRole).toString();
  if (text.isEmpty() || !_remove_from_history(text)) return false;

  const QString typed = _combo->currentText();
  refill_url_history_combo(_combo, _history());
  QString field = typed;
  if (_normalize_ai_web_url(typed) == _normalize_ai_web_url(text)) {
    const QStringList rest = _history();
    field = rest.isEmpty() ? _current_address() : rest.front();
  }
  {
    const QSignalBlocker block(_combo);
    _combo->setEditText(field);
  }
  _combo->hidePopup();
  return true;
}

bool _AIHistoryComboViewFilter::_remove_from_history(const QString& text) {
  return _viewer->remove_ai_url_from_history(text);
}
QStringList _AIHistoryComboViewFilter::_history() const { return _viewer->config().ai_web_url_history; }
QString _AIHistoryComboViewFilter::_current_address() const { return _viewer->config().ai_web_url.value_or(QString()); }

bool _SearchBooksHistoryComboViewFilter::_remove_from_history(const QString& text) {
  return _viewer->remove_search_books_url_from_history(text);
}
QStringList _SearchBooksHistoryComboViewFilter::_history() const { return _viewer->config().search_books_url_history; }
QString _SearchBooksHistoryComboViewFilter::_current_address() const { return _viewer->config().search_books_url; }

void refill_url_history_combo(QComboBox* combo, const QStringList& history) {
  const QSignalBlocker block(combo);
  combo->clear();
  for (const QString& h : history) {
    if (!h.trimmed().isEmpty()) combo->addItem(h);
  }
}

QComboBox* make_url_history_combo(QWidget* parent, const QStringList& history, const QString& text) {
  auto* combo = new QComboBox(parent);
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setMaxVisibleItems(AI_URL_HISTORY_VISIBLE_ITEMS);
  combo->setItemDelegate(new _AIUrlHistoryComboDelegate(combo));
  refill_url_history_combo(combo, history);
  combo->setMinimumWidth(AI_URL_FIELD_MIN_WIDTH);
  combo->setEditText(text);
  if (combo->lineEdit()) combo->lineEdit()->setPlaceholderText(QStringLiteral("https://...（可留空）"));
  return combo;
}

namespace {

void _add_buttons(QDialog* dialog, QVBoxLayout* layout, QPushButton** ok, QPushButton** cancel) {
  auto* row = new QHBoxLayout();
  row->addStretch();
  *ok = new QPushButton(QStringLiteral("确定"), dialog);
  *cancel = new QPushButton(QStringLiteral("取消"), dialog);
  row->addWidget(*ok);
  row->addWidget(*cancel);
  layout->addLayout(row);
  QObject::connect(*cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

}  // namespace

AIConfigDialog::AIConfigDialog(AIPanelController* viewer, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("配置 AI"));
  setModal(true);
  const AIConfig& c = viewer->config();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("网页地址："), this));
  url_combo = make_url_history_combo(this, c.ai_web_url_history, c.ai_web_url.value_or(QString()));
  url_combo->view()->viewport()->installEventFilter(new _AIHistoryComboViewFilter(viewer, url_combo, this));
  layout->addWidget(url_combo);

  auto* width_row = new QHBoxLayout();
  width_row->addWidget(new QLabel(QStringLiteral("AI 工具栏宽度："), this));
  width_spin = new QSpinBox(this);
  width_spin->setRange(AI_PANEL_MIN_WIDTH, AI_PANEL_MAX_WIDTH);
  width_spin->setSingleStep(AI_PANEL_WIDTH_STEP);
  width_spin->setSuffix(QStringLiteral(" px"));
  width_spin->setValue(c.ai_panel_width);
  width_row->addWidget(width_spin);
  layout->addLayout(width_row);

  auto* side_row = new QHBoxLayout();
  side_row->addWidget(new QLabel(QStringLiteral("AI 工具栏位置："), this));
  side_combo = new QComboBox(this);
  side_combo->addItem(QStringLiteral("右侧"), QString::fromLatin1(AI_PANEL_SIDE_RIGHT));
  side_combo->addItem(QStringLiteral("左侧"), QString::fromLatin1(AI_PANEL_SIDE_LEFT));
  side_combo->setCurrentIndex(std::max(0, side_combo->findData(c.ai_panel_side)));
  side_row->addWidget(side_combo);
  layout->addLayout(side_row);

  _add_buttons(this, layout, &ok_button, &cancel_button);
}

SearchBooksConfigDialog::SearchBooksConfigDialog(AIPanelController* viewer, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("配置书站"));
  setModal(true);
  const AIConfig& c = viewer->config();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("书站网址："), this));
  url_combo = make_url_history_combo(this, c.search_books_url_history,
                                     _normalize_ai_web_url(c.search_books_url).value_or(QString()));
  url_combo->view()->viewport()->installEventFilter(new _SearchBooksHistoryComboViewFilter(viewer, url_combo, this));
  layout->addWidget(url_combo);
  _add_buttons(this, layout, &ok_button, &cancel_button);
}
