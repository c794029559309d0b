// Read-aloud's pure rules: constants, the rate slider's label and rate text, the time text,
// the progress value, the OCR source tag and the messages people see.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

constexpr const char* DEFAULT_TTS_VOICE = "zh-CN-XiaoxiaoNeural";
constexpr const char* DEFAULT_TTS_RATE = "+0%";
constexpr const char* DEFAULT_TTS_VOLUME = "+0%";

// Timers of a playback.
constexpr int TTS_PROGRESS_TICK_MS = 40;       // progress slider, time label and highlight
constexpr int TTS_AUDIO_END_POLL_MS = 1000;    // end-of-audio poll
// Within the poll's interval of the audio's end the poll looks this often, so the next page
// follows the end closely instead of up to a second later.
constexpr int TTS_AUDIO_END_NEAR_POLL_MS = 40;
// The shortest wait of the poll in the audio's last moments.
constexpr int TTS_AUDIO_END_LAST_POLL_MS = 2;
constexpr int TTS_EMPTY_PAGE_SKIP_MS = 100;    // a page with nothing speakable is passed after this
// While a page is heard as it is synthesised, its highlight plan is made again from the
// boundaries come so far at most this often (the plan costs a text-layer walk), and once
// more when the synthesis ends.
constexpr int TTS_LIVE_PLAN_REBUILD_MS = 500;

// How far the start of a playback looks for a page with speakable text.
constexpr int TTS_START_SCAN_PAGES = 6;

// The rate slider's range.
constexpr int TTS_RATE_SLIDER_MIN = -80;
constexpr int TTS_RATE_SLIDER_MAX = 100;

// The OCR source tags of a request's settings.
constexpr const char* TTS_OCR_SOURCE_TEXT = "text";
constexpr const char* TTS_OCR_SOURCE_LOCAL = "local";
constexpr const char* TTS_OCR_SOURCE_CLOUD = "cloud";

// Tool tip of the rate slider while read-aloud is active.
constexpr const char* TTS_RATE_LOCKED_TOOLTIP = "停止后方可拖动";
constexpr const char* TTS_TIME_LABEL_IDLE = "00:00 / 00:00";

// Message texts.
constexpr const char* TTS_MSG_TITLE_HINT = "提示";
constexpr const char* TTS_MSG_TITLE_ERROR = "错误";
constexpr const char* TTS_MSG_TITLE_OCR_FAILED = "OCR 失败";
constexpr const char* TTS_MSG_UNAVAILABLE = "TTS功能不可用，请安装相关依赖";
constexpr const char* TTS_MSG_OPEN_PDF_FIRST = "请先打开PDF文件";
constexpr const char* TTS_MSG_NO_READABLE_TEXT = "没有可读的文本内容，请开启OCR！";
// After recognition ran: the switch is on, the engine found nothing.
constexpr const char* TTS_MSG_NOTHING_RECOGNISED = "未识别到文字";
constexpr const char* TTS_MSG_NOTHING_TO_PLAY = "没有可播放的文本内容";
constexpr const char* TTS_MSG_ALL_PAGES_PLAYED = "已播放完所有页面";
constexpr const char* TTS_MSG_PLAYING_FILE_NOT_FOUND = "找不到正在播放的文件";
constexpr const char* TTS_MSG_AUDIO_PLAY_FAILED = "音频播放失败";

// "第{page + 1}页没有可读的文本内容，请开启OCR！" for a 0-based page.
QString tts_page_has_no_text_message(int page);
// "第{page + 1}页未识别到文字": recognition ran on the page and found nothing.
QString tts_page_nothing_recognised_message(int page);
// "第{page + 1}页", the page's label in console lines.
QString tts_page_desc(int page);
// The end-of-audio poll's next wait for the audio still to be heard: the poll's own interval,
// the near interval within it, and in the last moments just past the time left (the 40 ms
// step alone put 0-40 ms, 20 on average, between every page's end and the next page).
int tts_audio_end_poll_interval_ms(qint64 remaining_ms);

// The factor the rate slider's value stands for: 0.2 + (v + 80) / 180 × 1.8.
double tts_rate_factor(int slider_value);
// The rate label: the factor with one decimal and "x" ("1.3x").
QString tts_rate_label_text(int slider_value);
// The rate sent to the speech service: the value with its sign always written and "%".
QString tts_rate_percent_text(int slider_value);

// "mm:ss" of a time in milliseconds (minutes may run past 99); negative counts as 0.
QString tts_format_time(qint64 ms);
// "{current} / {total}" as the time label shows it.
QString tts_time_label_text(qint64 position_ms, qint64 duration_ms);
// The progress slider's value for a position: position / duration × 100, fraction dropped,
// within 0..100; 0 without a duration.
int tts_progress_value(qint64 position_ms, qint64 duration_ms);
// The position a slider value stands for: value / 100 × duration, fraction dropped.
qint64 tts_seek_target_ms(int slider_value, qint64 duration_ms);

// "text" while OCR is off, else "cloud" while logged in to the cloud, else "local".
QString tts_ocr_source_tag(bool ocr_enabled, bool cloud_logged_in);
