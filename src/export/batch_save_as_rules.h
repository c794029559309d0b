// The batch export's rules without widgets: the request, tasks and results, which PDFs a folder
// holds, output names, the resume test, units, files at once, titles, notices and the summary.
#pragma once

#include <QString>
#include <QtGlobal>
#include <QStringList>

#include "ocr/ocr_cache_types.h"

class PdfiumDocument;

#include <functional>
#include <map>
#include <optional>
#include <vector>

// Files exported at once.
constexpr int BATCH_SAVE_AS_MAX_FILES_CLOUD_OCR = 2;
constexpr int BATCH_SAVE_AS_MAX_FILES_LOCAL_OCR = 2;
constexpr int BATCH_SAVE_AS_MAX_FILES_NO_OCR = 4;
// Tries to open a listed PDF when its pages are counted.
constexpr int BATCH_SAVE_AS_PAGE_COUNT_TRIES = 3;
// An ended file's worker thread is awaited at most this long.
constexpr int BATCH_SAVE_AS_RETIRE_WAIT_MS = 60000;
// The head of a text output searched for the marks a cancelled export leaves.
constexpr int BATCH_SAVE_AS_PARTIAL_SCAN_CHARS = 8192;
// Failed files named in the summary; the rest are counted.
constexpr int BATCH_SAVE_AS_SUMMARY_MAX_FAILED = 12;

inline const QString BATCH_SAVE_AS_CANCEL_MARK = QStringLiteral("导出已取消");
inline const QString BATCH_SAVE_AS_PAGE_CANCEL_MARK = QStringLiteral("[该页因取消未提取]");
inline const QString BATCH_SAVE_AS_WORD_MEMBER = QStringLiteral("word/document.xml");
// The main part of a Word output is read at most this far; a larger one counts as not done.
constexpr qint64 BATCH_SAVE_AS_WORD_XML_MAX_BYTES = 64LL * 1024 * 1024;
// Which input each output of a batch folder was made from (in the output folder).
inline const QString BATCH_SAVE_AS_OUTPUT_RECORD_NAME = QStringLiteral(".olven_batch_outputs.json");

// What tells one input file from another: its absolute path, size and modification time.
struct BatchSaveAsInputIdentity {
  QString path;
  qint64 size = -1;
  qint64 mtime_ms = 0;
  bool operator==(const BatchSaveAsInputIdentity& o) const {
    return path == o.path && size == o.size && mtime_ms == o.mtime_ms;
  }
};
BatchSaveAsInputIdentity batch_save_as_input_identity(const QString& pdf_path);


struct BatchSaveAsOptions {
  QString format;  // "word", "txt", "md", "html", "mp3" or "image"
  bool ocr_enabled = false;  // always false for "image"
  std::optional<QString> image_format;  // "png" or "jpeg", only for "image"
  bool operator==(const BatchSaveAsOptions& o) const {
    return format == o.format && ocr_enabled == o.ocr_enabled && image_format == o.image_format;
  }
};

struct BatchSaveAsRequest {
  BatchSaveAsOptions options;
  QStringList pdf_paths;  // absolute, sorted by their lower-cased text
  QString save_dir;       // absolute; exists
};

// One readable input of a batch.
struct BatchSaveAsTask {
  QString pdf_path;   // absolute
  QString base_name;  // file name without extension
  int page_count = 0;
  // The name its outputs carry: the base name, or a distinct one when an earlier input of the
  // batch has the same (see assign_batch_save_as_output_names).
  QString output_base;
  QString file_path;  // word/txt/md/html: the output file; empty otherwise
  // Pages expected to go through recognition (OCR on and no text layer, or the cloud's every page).
  int recognition_pages = 0;
  // The folder's record says which input the outputs under output_base were made from:
  // none, this input as it is now, or this input before it changed (or another input).
  enum class Recorded { None, ThisInput, Stale } recorded = Recorded::None;
  // No other input of the batch has the same cleaned base name.
  bool only_input_of_its_name = true;
};

// One output of a batch folder and the input it was made from.
struct BatchSaveAsOutputRecord {
  QString format;       // as BatchSaveAsOptions::format
  QString output_base;  // the name its outputs carry
  BatchSaveAsInputIdentity input;
};
std::vector<BatchSaveAsOutputRecord> read_batch_save_as_output_records(const QString& save_dir);
// Notes that the task's outputs were made from its input as it is now (replacing what the
// folder's record said of that output or that input). False when the record cannot be written.
bool record_batch_save_as_output(const QString& save_dir, const QString& format, const BatchSaveAsTask& task,
                                 QString* error = nullptr);
// The same by the ordered writer, for the GUI thread (a record read after it sees it); `done`
// runs there once it has ended.
void queue_batch_save_as_output_record(const QString& save_dir, const QString& format, const BatchSaveAsTask& task,
                                       std::function<void(bool ok, const QString& error)> done);

struct BatchSaveAsResults {
  QStringList success;
  QStringList partial;  // written after a cancel with the pages finished by then
  QStringList failed;
  QStringList skipped;
  QStringList already_done;
};

enum class BatchSaveAsOutcomeKind { Success, Partial, Failed, Canceled };

struct BatchSaveAsOutcome {
  BatchSaveAsOutcomeKind kind = BatchSaveAsOutcomeKind::Success;
  QString detail;
};

// "success", "partial", "failed" or "canceled".
QString batch_save_as_outcome_name(BatchSaveAsOutcomeKind kind);

// What an MP3 or image worker reports at its end, as far as the batch reads it.
struct BatchSaveAsPageFilesResult {
  int success_count = 0;
  std::vector<int> failed_pages;  // 1-based
  bool canceled = false;
};
BatchSaveAsOutcome batch_save_as_page_files_outcome(const BatchSaveAsPageFilesResult& result);

// Every PDF of the folder (of its whole tree with subfolders), absolute, sorted by lower-cased
// path; nothing for a blank path or one that is not a folder.
QStringList _collect_pdfs(const QString& input_dir, bool include_subfolders);

// Adds to `listed` each path that ends in ".pdf" (any case), is an existing file and is not
// listed yet (compared lower-cased), then sorts all by lower-cased text. Gives the number added.
int _merge_pdf_paths(QStringList& listed, const QStringList& paths);

// Sorts absolute paths by their lower-cased text.
void sort_batch_save_as_paths(QStringList& paths);

// ".docx", ".txt", ".md", ".html"; empty for the per-page formats.
QString batch_save_as_single_output_extension(const QString& format);

// Gives each task its output_base (and file_path for the one-file formats). An input the
// folder's record names keeps the outputs made from it; any other takes the first of its base
// name, " (2)", " (3)", ... (cleaned, without regard to case) that neither another input of
// the batch nor the record gives to another input, so that no two inputs share outputs.
void assign_batch_save_as_output_names(std::vector<BatchSaveAsTask>& tasks, const QString& format,
                                       const QString& save_dir,
                                       const std::vector<BatchSaveAsOutputRecord>& records = {});

// The page count, 0 when the file cannot be opened.
int _get_pdf_page_count_for_batch(const QString& pdf_path);

bool _batch_save_as_output_looks_partial(const QString& path, const QString& format);
bool _batch_save_as_single_output_complete(const QString& path, const QString& format);
bool _batch_save_as_task_already_done(const BatchSaveAsTask& task, const QString& format, const QString& save_dir,
                                      const QString& image_format = QStringLiteral("png"));

// Two a page for "html" and "word", one for the rest.
int _batch_save_as_task_progress_max(const BatchSaveAsTask& task, const QString& format);

// A batch's time estimate takes each page by its kind: a page recognised takes seconds where one
// read from its text layer takes milliseconds, so the pages read from their text layer are counted
// by the estimate's rate and the pages to be recognised by the time recognised pages took. Until
// the batch has timed one, a page is taken to take this long (seconds, per file at once).
constexpr double BATCH_SAVE_AS_RECOGNITION_PAGE_SECONDS = 3.0;
constexpr double BATCH_SAVE_AS_CLOUD_RECOGNITION_PAGE_SECONDS = 6.0;
// Pages of an input read to tell how many of its pages have no text layer (all of a shorter one).
constexpr int BATCH_SAVE_AS_KIND_SAMPLE_PAGES = 200;
// The pages of the task that will be recognised (none for images), clamped to its pages.
int batch_save_as_recognised_pages(const BatchSaveAsTask& task, const QString& format);
// The task's units that are read from the text layer: its progress units less those of the
// pages to be recognised.
int batch_save_as_text_units(const BatchSaveAsTask& task, const QString& format);
// How many of the document's pages have no text layer, from up to BATCH_SAVE_AS_KIND_SAMPLE_PAGES
// pages spread over it (first and last included), scaled to the page count.
int batch_save_as_pages_without_text(const PdfiumDocument& doc);

// What a batch finds before it starts: every readable input as a task (with its output names),
// the unreadable ones by file name, the inputs whose outputs are already complete, and the
// rest with their units. It opens every input, so it runs off the GUI thread.
struct BatchSaveAsScan {
  std::vector<BatchSaveAsTask> tasks;
  std::vector<BatchSaveAsTask> pending;
  QStringList skipped;
  QStringList already_done;
  int units = 0;
  // The OCR cache files of the pending inputs as read (identity -> entries), so that an OCR
  // batch never parses them on the GUI thread.
  std::map<QString, OcrCacheMap> ocr_cache_files;
};
// With `ocr` on (and a format that recognises), each pending task's recognition pages are
// counted: every page for the cloud, the pages without a text layer for the local engine.
BatchSaveAsScan scan_batch_save_as_inputs(const QStringList& pdf_paths, const QString& format, const QString& save_dir,
                                          const QString& image_format, bool ocr = false, bool cloud_ocr = false);
int batch_save_as_file_concurrency(bool ocr_enabled, bool cloud_ocr);
QString _batch_save_as_progress_title(const QString& format, bool ocr_enabled = false, bool cloud_ocr = false);

// The notice before a batch with skipped or complete inputs; empty when there is none. The
// unreadable inputs are named (file names) after their count, the first few only.
constexpr int BATCH_SKIPPED_NAMES_SHOWN = 5;
QString batch_save_as_start_notice(const QStringList& skipped, int already_done, int pending);
QString batch_save_as_all_done_notice(int count, const QString& save_dir);
// What one finished file of a batch kept, as a line of the window's closing message: the output
// file (word, txt, md, html), or for the per-page formats the file's name, the `detail` of its
// outcome ("{n} 个文件…") and the folder; `partial` for a file cut short by a cancel.
QString batch_save_as_kept_line(const QString& format, const BatchSaveAsTask& task, const QString& save_dir,
                                const QString& detail, bool partial);
// The summary's title and text.
QString batch_save_as_summary_title(bool canceled);
QString batch_save_as_summary_text(const BatchSaveAsResults& results, int pending, bool canceled,
                                   const QString& save_dir);
