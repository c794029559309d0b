// Read-aloud's pure rules.
#include "readaloud/playback_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// Computes the texts and numbers that read-aloud shows or steers by: page messages, polling
// intervals, rate labels, times, progress and seek targets. Each function works from its arguments
// and constants alone, so calls need no order. Page arguments are 0-based and gain one for
// display.
QString tts_page_has_no_text_message(int page) {
  return QStringLiteral("第%1页没有可读的文本内容，请开启OCR！").arg(page + 1);
}

QString tts_page_nothing_recognised_message(int page) {
  return QStringLiteral("第%1页%2").arg(page + 1).arg(QString::fromUtf8(TTS_MSG_NOTHING_RECOGNISED));
}

QString tts_page_desc(int page) { return QStringLiteral("第%1页").arg(page + 1); }

int tts_audio_end_poll_interval_ms(qint64 remaining_ms) {
  // The wait shrinks as the end nears. In the last stretch it is the remaining time plus 1 ms, so
  // the next poll falls just past the end, but not below the last-poll minimum.
  if (remaining_ms > TTS_AUDIO_END_POLL_MS) return TTS_AUDIO_END_POLL_MS;
  if (remaining_ms >= TTS_AUDIO_END_NEAR_POLL_MS) return TTS_AUDIO_END_NEAR_POLL_MS;
  return int(std::max<qint64>(TTS_AUDIO_END_LAST_POLL_MS, remaining_ms + 1));
}

double tts_rate_factor(int slider_value) {
  // In this order, in double precision: the label's rounding depends on it.
  return 0.2 + (double(slider_value) + 80.0) / 180.0 * 1.8;
}

QString tts_rate_label_text(int slider_value) {
  // Correctly rounded from the binary value (1.25 reads "1.2"), as printf does.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", tts_rate_factor(slider_value));
  return QString::fromLatin1(buf) + QLatin1Char('x');
}

QString tts_rate_percent_text(int slider_value) {
  // The sign is written separately from the absolute value, so zero reads "+0%" and -20 reads
  // "-20%".
  return (slider_value >= 0 ? QStringLiteral("+") : QStringLiteral("-")) + QString::number(std::abs(slider_value)) +
         QLatin1Char('%');
}

QString tts_format_time(qint64 ms) {
  // Negative times count as zero and part seconds are cut: 61500 ms reads "01:01". Minutes do not
  // roll into hours, so an hour reads "60:00".
  const qint64 seconds = std::max<qint64>(0, ms) / 1000;
  return QStringLiteral("%1:%2")
      .arg(seconds / 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString tts_time_label_text(qint64 position_ms, qint64 duration_ms) {
  return tts_format_time(position_ms) + QStringLiteral(" / ") + tts_format_time(duration_ms);
}

int tts_progress_value(qint64 position_ms, qint64 duration_ms) {
  // An unknown or empty duration gives 0 and avoids the division. Otherwise 1500 of 6000 ms gives
  // 25, and a position past the end stays at 100.
  if (duration_ms <= 0) return 0;
  const double v = double(std::max<qint64>(0, position_ms)) / double(duration_ms) * 100.0;
  return int(std::min(100.0, v));
}

qint64 tts_seek_target_ms(int slider_value, qint64 duration_ms) {
  // The reverse of tts_progress_value: slider 25 of 6000 ms gives 1500 ms, with fractions cut.
  return qint64(double(slider_value) / 100.0 * double(duration_ms));
}

QString tts_ocr_source_tag(bool ocr_enabled, bool cloud_logged_in) {
  // With OCR off the login state does not matter.
  if (!ocr_enabled) return QString::fromLatin1(TTS_OCR_SOURCE_TEXT);
  return QString::fromLatin1(cloud_logged_in ? TTS_OCR_SOURCE_CLOUD : TTS_OCR_SOURCE_LOCAL);
}

