// Reading positions of the main window: recorded per tab, written to and read from
// OLVEN_reading_positions.json, and applied when a document opens again.
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <chrono>

#include "core/console.h"
#include "core/pdf_document.h"
#include "shell/pdf_viewer.h"
#include "readaloud/readaloud_controller.h"
#include "shell/reading_positions.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"

namespace {
QString what_of(const std::exception& e) { return QString::fromUtf8(e.what()); }
}  // namespace

QString PDFViewer::reading_position_key_of(const QString& filepath) const { return reading_position_key(filepath); }

void PDFViewer::load_reading_positions() {
  reading_positions = OrderedJson::object();
  try {
    if (reading_positions_file.isEmpty()) return;
    LoadedReadingPositions loaded = load_reading_positions_file(reading_positions_file, [](const QString& problem) {
      console_print(QStringLiteral("加载阅读位置失败: %1").arg(problem));
    });
    reading_positions = std::move(loaded.positions);
    // Read-aloud maps a withdrawn voice id to its successor.
    if (loaded.last_voice) _readaloud->apply_last_voice_from_file(*loaded.last_voice);
  } catch (const std::exception& e) {
    reading_positions = OrderedJson::object();
    console_print(QStringLiteral("加载阅读位置失败: %1").arg(what_of(e)));
  }
}

void PDFViewer::remember_reading_position(PDFPageWidget* widget) {
  try {
    if (!widget || !widget->document()) return;
    PDFDocument* doc = widget->document().get();
    if (doc->filepath.isEmpty()) return;
    const int n = widget->page_count();
    if (n <= 0) return;

    ReadingPositionRecord record;
    record.filepath = doc->filepath;
    const ViewState& view = widget->view();
    record.page = std::clamp(view.current_page, 0, n - 1);
    if (widget->scroll_area()) {
      const QScrollBar* bar = widget->scroll_area()->verticalScrollBar();
      record.vbar = bar->value();
      record.vbar_max = bar->maximum();
    }
    record.dual = view.is_dual_page_mode;
    record.continuous = view.is_continuous_page_mode;
    const QString key = reading_position_key(doc->filepath);
    record.voice = _readaloud->voice_for_reading_position(doc->filepath);
    record.saved_at = reading_position_timestamp(std::chrono::system_clock::now());

    reading_positions[to_std(key)] = make_reading_position_entry(record);
    if (record.voice) _readaloud->note_recorded_document_voice(doc->filepath, *record.voice);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("记录阅读位置失败: %1").arg(what_of(e)));
  }
}

void PDFViewer::save_reading_positions() {
  try {
    if (reading_positions_file.isEmpty()) return;
    const std::optional<QString> last = _readaloud->last_voice_for_file();
    // Written to a temporary file and renamed over the old one, by the ordered writer: a crash
    // mid-write never leaves a broken file that the next start would read as no positions at
    // all, and the GUI thread never waits for the disk.
    QueuedWriteOptions how;
    how.done = [](bool ok, const QString& error) {
      if (!ok) console_print(QStringLiteral("保存阅读位置失败: %1").arg(error));
    };
    queue_json_file_write(reading_positions_file, make_reading_positions_file(last, reading_positions), std::move(how));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("保存阅读位置失败: %1").arg(what_of(e)));
  }
}

void PDFViewer::_schedule_reading_position_save() {
  PDFPageWidget* widget = get_current_pdf_widget();
  if (!widget || !widget->document() || reading_positions_file.isEmpty()) return;
  const ViewState& view = widget->view();
  const QString seen = QStringLiteral("%1\n%2\n%3%4")
                           .arg(widget->document()->filepath)
                           .arg(view.current_page)
                           .arg(int(view.is_dual_page_mode))
                           .arg(int(view.is_continuous_page_mode));
  if (seen == _position_seen) return;
  const bool first = _position_seen.isEmpty();
  _position_seen = seen;
  if (first) return;  // the page a document opened at is no change of the user's
  if (!_position_save_timer) {
    _position_save_timer = new QTimer(this);
    _position_save_timer->setSingleShot(true);
    connect(_position_save_timer, &QTimer::timeout, this, [this] {
      for (PDFPageWidget* page : open_pdf_widgets()) remember_reading_position(page);
      save_reading_positions();
    });
  }
  _position_save_timer->start(READING_POSITION_SAVE_DELAY_MS);
}

bool PDFViewer::restore_reading_position(PDFPageWidget* widget) {
  try {
    if (!widget || !widget->document()) return false;
    PDFDocument* doc = widget->document().get();
    if (doc->filepath.isEmpty()) return false;
    const QString key = reading_position_key(doc->filepath);
    if (!reading_positions.is_object()) return false;
    const auto it = reading_positions.find(to_std(key));
    if (it == reading_positions.end() || !it->is_object()) return false;
    const int n = widget->page_count();
    if (n <= 0) return false;

    const ReadingPositionRestore plan = reading_position_restore_plan(*it, n);
    widget->show_saved_position(PageIndex(plan.page), plan.dual, plan.continuous);

    if (plan.vbar > 0 && widget->scroll_area()) {
      // After the layout has settled, so the maximum is the new one.
      QPointer<PDFPageWidget> guard(widget);
      const int vbar = plan.vbar;
      const int vbar_max = plan.vbar_max;
      QTimer::singleShot(0, widget, [guard, vbar, vbar_max] {
        try {
          if (!guard || !guard->scroll_area()) return;
          QScrollBar* bar = guard->scroll_area()->verticalScrollBar();
          if (const auto value = restored_scroll_value(vbar, vbar_max, bar->maximum())) bar->setValue(*value);
        } catch (const std::exception&) {
          // A failed scroll restore leaves the view where the page put it.
        }
      });
    }

    // The voice list itself is synchronised afterwards by the opening road.
    if (plan.voice) _readaloud->adopt_restored_document_voice(doc->filepath, *plan.voice);
    return true;
  } catch (const std::exception& e) {
    console_print(QStringLiteral("恢复阅读位置失败: %1").arg(what_of(e)));
    return false;
  }
}
