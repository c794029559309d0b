// The "配置 AI" and "配置书站" dialogs and their address history lists with a delete mark.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QStyledItemDelegate>

#include "aipanel/ai_panel_controller.h"

class QComboBox;
class QPushButton;
class QSpinBox;

constexpr int AI_URL_HISTORY_VISIBLE_ITEMS = 12;
constexpr int AI_URL_FIELD_MIN_WIDTH = 400;
constexpr int AI_PANEL_WIDTH_STEP = 40;

// Paints one history entry with a "×" at its right end.
class _AIUrlHistoryComboDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int CLOSE_PAD = 28;  // width of the delete area, pixels
  static constexpr int TEXT_LEFT_PAD = 6;
  static constexpr int HINT_EXTRA_WIDTH = 20;
  static constexpr int HINT_MIN_WIDTH = 240;
  static constexpr int HINT_MAX_WIDTH = 1400;
  static constexpr int HINT_HEIGHT_PAD = 8;
  static constexpr int HINT_MIN_HEIGHT = 26;
  static constexpr int MARK_ALPHA = 170;  // the "×" of an entry that is not selected

  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// A left click on an entry's "×" removes it from its site's history.
class _UrlHistoryComboViewFilter : public QObject {
  Q_OBJECT
 public:
  _UrlHistoryComboViewFilter(AIPanelController* viewer, QComboBox* combo, QObject* parent);
  bool eventFilter(QObject* watched, QEvent* event) override;

 protected:
  virtual bool _remove_from_history(const QString& text) = 0;
  virtual QStringList _history() const = 0;
  virtual QString _current_address() const = 0;

  QPointer<AIPanelController> _viewer;
  QComboBox* _combo;
};

class _AIHistoryComboViewFilter : public _UrlHistoryComboViewFilter {
  Q_OBJECT
 public:
  using _UrlHistoryComboViewFilter::_UrlHistoryComboViewFilter;

 protected:
  bool _remove_from_history(const QString& text) override;
  QStringList _history() const override;
  QString _current_address() const override;
};

class _SearchBooksHistoryComboViewFilter : public _UrlHistoryComboViewFilter {
  Q_OBJECT
 public:
  using _UrlHistoryComboViewFilter::_UrlHistoryComboViewFilter;

 protected:
  bool _remove_from_history(const QString& text) override;
  QStringList _history() const override;
  QString _current_address() const override;
};

// The editable address field of both dialogs; `history` gives its non-empty entries.
QComboBox* make_url_history_combo(QWidget* parent, const QStringList& history, const QString& text);
// Refills the list without signals.
void refill_url_history_combo(QComboBox* combo, const QStringList& history);

class AIConfigDialog : public QDialog {
  Q_OBJECT
 public:
  AIConfigDialog(AIPanelController* viewer, QWidget* parent);
  QComboBox* url_combo = nullptr;
  QSpinBox* width_spin = nullptr;
  QComboBox* side_combo = nullptr;
  QPushButton* ok_button = nullptr;
  QPushButton* cancel_button = nullptr;
};

class SearchBooksConfigDialog : public QDialog {
  Q_OBJECT
 public:
  SearchBooksConfigDialog(AIPanelController* viewer, QWidget* parent);
  QComboBox* url_combo = nullptr;
  QPushButton* ok_button = nullptr;
  QPushButton* cancel_button = nullptr;
};
