// The batch export's pure rules: listing, naming, resume tests, units, titles and texts.
#include "export/batch_save_as_rules.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>

#include <zip.h>

#include "core/json_file.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "export/save_as_page_files.h"

QString batch_save_as_outcome_name(BatchSaveAsOutcomeKind kind) {
  switch (kind) {
    case BatchSaveAsOutcomeKind::Success:
      return QStringLiteral("success");
    case BatchSaveAsOutcomeKind::Partial:
      return QStringLiteral("partial");
    case BatchSaveAsOutcomeKind::Failed:
      return QStringLiteral("failed");
    case BatchSaveAsOutcomeKind::Canceled:
      return QStringLiteral("canceled");
  }
  // Reached only by a value outside the enum; its name is empty.
  return QString();
}

BatchSaveAsOutcome batch_save_as_page_files_outcome(const BatchSaveAsPageFilesResult& result) {
  // A cancelled run counts as cancelled even when it wrote pages.
  if (result.canceled) return {BatchSaveAsOutcomeKind::Canceled, QString()};
  // One written file is enough for success, and failed pages only show in the detail: 3 files and
  // 2 failed pages give "3 个文件，2 页失败". Partial is never the answer here.
  if (result.success_count > 0) {
    QString detail = QStringLiteral("%1 个文件").arg(result.success_count);
    if (!result.failed_pages.empty()) detail += QStringLiteral("，%1 页失败").arg(result.failed_pages.size());
    return {BatchSaveAsOutcomeKind::Success, detail};
  }
  return {BatchSaveAsOutcomeKind::Failed, QStringLiteral("未生成任何文件")};
}

namespace {

bool _ends_in_pdf(const QString& name) { return name.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive); }

}  // namespace

// Paths that differ only in case keep their given order. The comparison goes character by
// character, so "10.pdf" comes before "2.pdf".
void sort_batch_save_as_paths(QStringList& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
}

// Gives absolute paths, sorted, with hidden files included. A blank path or one that is no folder
// gives an empty list, not an error.
QStringList _collect_pdfs(const QString& input_dir, bool include_subfolders) {
  QStringList out;
  if (input_dir.trimmed().isEmpty()) return out;
  const QFileInfo dir_info(input_dir);
  if (!dir_info.isDir()) return out;
  if (include_subfolders) {
    // Directory links are not followed, so a link back up the tree cannot loop.
    QDirIterator it(input_dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      it.next();
      if (_ends_in_pdf(it.fileName())) out << it.fileInfo().absoluteFilePath();
    }
  } else {
    const QFileInfoList entries = QDir(input_dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& e : entries) {
      if (_ends_in_pdf(e.fileName()) && e.isFile()) out << e.absoluteFilePath();
    }
  }
  sort_batch_save_as_paths(out);
  return out;
}

int _merge_pdf_paths(QStringList& listed, const QStringList& paths) {
  QSet<QString> known;
  // Paths are matched without regard to case, so "/a/X.pdf" is not added beside "/a/x.pdf" and the
  // spelling already listed stays.
  for (const QString& p : listed) known.insert(p.toLower());
  int added = 0;
  for (const QString& raw : paths) {
    const QFileInfo info(raw);
    const QString path = info.absoluteFilePath();
    if (!_ends_in_pdf(path) || !info.isFile()) continue;
    const QString key = path.toLower();
    if (known.contains(key)) continue;
    // Noted at once, so a file given twice in the same call is added and counted once.
    known.insert(key);
    listed << path;
    ++added;
  }
  // The whole list is sorted again, so new paths do not stay at the end and positions held from
  // before may no longer fit.
  sort_batch_save_as_paths(listed);
  return added;
}

QString batch_save_as_single_output_extension(const QString& format) {
  if (format == QLatin1String("word")) return QStringLiteral(".docx");
  if (format == QLatin1String("txt")) return QStringLiteral(".txt");
  if (format == QLatin1String("md")) return QStringLiteral(".md");
  if (format == QLatin1String("html")) return QStringLiteral(".html");
  // No extension means no single output file: assign_batch_save_as_output_names then leaves the
  // task's file_path empty.
  return QString();
}

// The absolute path, size and modification time stand for the input's content, which is not read;
// an edit that changes neither size nor time goes unnoticed. Without a file, size and time keep
// their defaults.
BatchSaveAsInputIdentity batch_save_as_input_identity(const QString& pdf_path) {
  const QFileInfo info(pdf_path);
  BatchSaveAsInputIdentity id;
  id.path = info.absoluteFilePath();
  if (info.isFile()) {
    id.size = info.size();
    id.mtime_ms = info.lastModified().toMSecsSinceEpoch();
  }
  return id;
}

namespace {

QString _record_path(const QString& save_dir) { return QDir(save_dir).filePath(BATCH_SAVE_AS_OUTPUT_RECORD_NAME); }

// Two names with the same key are treated as the same output: the key is the name as cleaned for
// page files, in lower case.
QString _name_key(const QString& name) { return save_as_page_base_name(name).toLower(); }

}  // namespace

std::vector<BatchSaveAsOutputRecord> read_batch_save_as_output_records(const QString& save_dir) {
  std::vector<BatchSaveAsOutputRecord> out;
  // A missing file (or one still queued to be written) is told by the read itself.
  const std::optional<OrderedJson> doc = read_json_file(_record_path(save_dir));
  // A record file that is missing or has another shape counts as no records, so nothing is then
  // known about earlier outputs.
  if (!doc || !doc->is_object() || !doc->contains("outputs") || !(*doc)["outputs"].is_array()) return out;
  for (const OrderedJson& e : (*doc)["outputs"]) {
    if (!e.is_object()) continue;
    BatchSaveAsOutputRecord r;
    r.format = json_string(e, "format");
    r.output_base = json_string(e, "output_base");
    r.input.path = json_string(e, "input_path");
    // A missing size becomes -1, which no existing file has, so such a record cannot pass for a
    // current input.
    r.input.size = qint64(json_number(e, "input_size", -1));
    r.input.mtime_ms = qint64(json_number(e, "input_mtime_ms", 0));
    // Without a format, a name and an input path a record cannot be matched to a task, so it is
    // left out, and the next rewrite of the file loses it.
    if (r.format.isEmpty() || r.output_base.isEmpty() || r.input.path.isEmpty()) continue;
    out.push_back(r);
  }
  return out;
}

namespace {

// Builds the whole new record document: the old records that still hold, then the one for this
// task. The input's size and time are read now, not taken from when the export began.
OrderedJson _record_with_output(const QString& save_dir, const QString& format, const BatchSaveAsTask& task) {
  const QString base = task.output_base.isEmpty() ? task.base_name : task.output_base;
  const BatchSaveAsInputIdentity id = batch_save_as_input_identity(task.pdf_path);
  OrderedJson outputs = OrderedJson::array();
  for (const BatchSaveAsOutputRecord& r : read_batch_save_as_output_records(save_dir)) {
    // Within one format a name has one record and so has an input: the new output replaces what
    // stood under that name, and the input's older record is out of date. Records of other formats
    // stay.
    if (r.format == format && (_name_key(r.output_base) == _name_key(base) || r.input.path == id.path)) continue;
    OrderedJson e = OrderedJson::object();
    e["format"] = to_std(r.format);
    e["output_base"] = to_std(r.output_base);
    e["input_path"] = to_std(r.input.path);
    e["input_size"] = r.input.size;
    e["input_mtime_ms"] = r.input.mtime_ms;
    outputs.push_back(e);
  }
  OrderedJson e = OrderedJson::object();
  e["format"] = to_std(format);
  e["output_base"] = to_std(base);
  e["input_path"] = to_std(id.path);
  e["input_size"] = id.size;
  e["input_mtime_ms"] = id.mtime_ms;
  outputs.push_back(e);
  OrderedJson doc = OrderedJson::object();
  doc["version"] = 1;
  doc["outputs"] = outputs;
  return doc;
}

}  // namespace

bool record_batch_save_as_output(const QString& save_dir, const QString& format, const BatchSaveAsTask& task,
                                 QString* error) {
  return write_json_file(_record_path(save_dir), _record_with_output(save_dir, format, task), error);
}

void queue_batch_save_as_output_record(const QString& save_dir, const QString& format, const BatchSaveAsTask& task,
                                       std::function<void(bool ok, const QString& error)> done) {
  QueuedWriteOptions how;
  how.sync = WriteSync::BeforeRename;
  how.done = std::move(done);
  // The document is built during this call and only its writing is queued, so later changes to the
  // task or the PDF do not alter it.
  queue_json_file_write(_record_path(save_dir), _record_with_output(save_dir, format, task), std::move(how));
}

// Works in two passes, first the inputs with a recorded output and then the rest, so a new file
// cannot take a name that a recorded input later in the list still needs.
void assign_batch_save_as_output_names(std::vector<BatchSaveAsTask>& tasks, const QString& format,
                                       const QString& save_dir, const std::vector<BatchSaveAsOutputRecord>& records) {
  // Keys are compared cleaned and lower-cased: the output folder may sit on a file system that
  // ignores case, and the per-page names clean the base name.
  const QString ext = batch_save_as_single_output_extension(format);
  // Both tables point into the caller's records, which must stay unchanged during the call. When
  // two records share a key, the later one wins.
  QHash<QString, const BatchSaveAsOutputRecord*> recorded_name;  // name key -> its record
  QHash<QString, const BatchSaveAsOutputRecord*> recorded_input;  // input path -> its record
  for (const BatchSaveAsOutputRecord& r : records) {
    if (r.format != format) continue;
    recorded_name.insert(_name_key(r.output_base), &r);
    recorded_input.insert(r.input.path, &r);
  }
  QHash<QString, int> inputs_of_name;
  // Counted over the whole batch before any name is given, because a base name shared by two
  // inputs makes an unrecorded output ambiguous.
  for (const BatchSaveAsTask& t : tasks) inputs_of_name[_name_key(t.base_name)] += 1;
  QSet<QString> used;
  std::vector<bool> named(tasks.size(), false);
  // Inputs the record names keep their outputs.
  for (size_t i = 0; i < tasks.size(); ++i) {
    BatchSaveAsTask& t = tasks[i];
    const BatchSaveAsInputIdentity id = batch_save_as_input_identity(t.pdf_path);
    const auto it = recorded_input.constFind(id.path);
    // A recorded name already taken in this batch, as when the same input is listed twice, is not
    // given again; the task gets a new name in the second pass.
    if (it == recorded_input.constEnd() || used.contains(_name_key((*it)->output_base))) continue;
    t.output_base = (*it)->output_base;
    // An input that has changed since keeps its output name but is marked stale, so it is exported
    // again under the same name.
    t.recorded = (*it)->input == id ? BatchSaveAsTask::Recorded::ThisInput : BatchSaveAsTask::Recorded::Stale;
    used.insert(_name_key(t.output_base));
    named[i] = true;
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    BatchSaveAsTask& t = tasks[i];
    t.only_input_of_its_name = inputs_of_name.value(_name_key(t.base_name)) <= 1;
    if (!named[i]) {
      QString name = t.base_name;
      // Recorded names are avoided even when their input is not in this batch, so its output is
      // not overwritten. Two inputs named "report" with no records become "report" and "report
      // (2)"; were "report (2)" recorded for another input, the second would be "report (3)".
      for (int n = 2; used.contains(_name_key(name)) || recorded_name.contains(_name_key(name)); ++n) {
        name = QStringLiteral("%1 (%2)").arg(t.base_name).arg(n);
      }
      used.insert(_name_key(name));
      t.output_base = name;
      t.recorded = BatchSaveAsTask::Recorded::None;
    }
    // Left empty for formats that write page files, which are looked up by output_base instead.
    t.file_path = ext.isEmpty() ? QString() : QDir(save_dir).filePath(t.output_base + ext);
  }
}

// A document that cannot be opened, an exception and an empty document all give 0, which
// scan_batch_save_as_inputs takes as unreadable.
int _get_pdf_page_count_for_batch(const QString& pdf_path) {
  try {
    const PdfiumOpenResult opened = open_pdfium_document_safe(pdf_path, BATCH_SAVE_AS_PAGE_COUNT_TRIES);
    if (!opened.doc) return 0;
    return std::max(0, opened.doc->page_count());
  } catch (...) {
    return 0;
  }
}

namespace {

// UTF-8 text with undecodable bytes dropped.
QString _utf8_dropping_invalid(const QByteArray& bytes) {
  // The decoder turns bad bytes into U+FFFD, and removing that character drops them; one that was
  // really in the text goes too.
  QString text = QString::fromUtf8(bytes);
  text.remove(QChar(0xFFFD));
  return text;
}

// The main part of a Word package as text, read at most `max_bytes` far; none when the file
// is no ZIP, lacks it, cannot be read or is larger.
std::optional<QString> _read_word_document_xml(const QString& path, qint64 max_bytes) {
  int open_error = 0;
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &open_error);
  if (!archive) return std::nullopt;
  std::optional<QString> out;
  const QByteArray member = BATCH_SAVE_AS_WORD_MEMBER.toUtf8();
  // A missing member leaves the result empty, and the archive is still released at the end.
  if (zip_file_t* f = zip_fopen(archive, member.constData(), 0)) {
    QByteArray bytes;
    char buf[65536];
    zip_int64_t n = 0;
    bool failed = false;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
      // The archive's sizes are not trusted: the bound holds for what inflates.
      if (bytes.size() + n > max_bytes) {
        failed = true;
        break;
      }
      bytes.append(buf, static_cast<int>(n));
    }
    // zip_fread gives 0 at the end and a negative number on an error. A part read up to an error
    // is thrown away, since a cancel mark could stand in the rest.
    if (n < 0) failed = true;
    zip_fclose(f);
    if (!failed) out = _utf8_dropping_invalid(bytes);
  }
  // Discarding closes the archive without writing anything back to the file.
  zip_discard(archive);
  return out;
}

}  // namespace

bool _batch_save_as_output_looks_partial(const QString& path, const QString& format) {
  const QFileInfo info(path);
  // A missing file is not called partial; _batch_save_as_single_output_complete tests for that
  // case itself.
  if (!info.isFile()) return false;
  // An output that cannot be read counts as not done, like one carrying the marks.
  if (format == QLatin1String("word")) {
    const std::optional<QString> xml = _read_word_document_xml(path, BATCH_SAVE_AS_WORD_XML_MAX_BYTES);
    // The text of a .docx is packed inside the archive, so a search of the raw file would not find
    // the mark.
    return !xml || xml->contains(BATCH_SAVE_AS_CANCEL_MARK);
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return true;
  // At most four bytes a character: enough bytes for the first 8192 characters.
  const QString head = _utf8_dropping_invalid(f.read(qint64(BATCH_SAVE_AS_PARTIAL_SCAN_CHARS) * 4))
                           .left(BATCH_SAVE_AS_PARTIAL_SCAN_CHARS);
  return head.contains(BATCH_SAVE_AS_CANCEL_MARK) || head.contains(BATCH_SAVE_AS_PAGE_CANCEL_MARK);
}

bool _batch_save_as_single_output_complete(const QString& path, const QString& format) {
  // An empty file is no finished output, though it carries no mark.
  const QFileInfo info(path);
  if (!info.isFile() || info.size() <= 0) return false;
  return !_batch_save_as_output_looks_partial(path, format);
}

// Decides whether a task can be left out of this run. It relies on the names and the recorded
// state from assign_batch_save_as_output_names, so that must have run for the whole batch before.
bool _batch_save_as_task_already_done(const BatchSaveAsTask& task, const QString& format, const QString& save_dir,
                                      const QString& image_format) {
  if (format == QLatin1String("mp3")) return false;  // the worker keeps existing pages itself
  // Outputs count for the input they were made from, as it was then. Outputs nobody recorded
  // count only where no other input of the batch could claim them.
  if (task.recorded == BatchSaveAsTask::Recorded::Stale) return false;
  // Without a record, files under the expected name are accepted only if no other input has the
  // same base name: with two inputs named "report", an existing "report.docx" could come from
  // either.
  if (task.recorded == BatchSaveAsTask::Recorded::None && !task.only_input_of_its_name) return false;
  if (format == QLatin1String("image")) {
    const QString ext = image_format.toLower();
    const QString base = task.output_base.isEmpty() ? task.base_name : task.output_base;
    // With no pages the loop below would test nothing and report the task as done.
    if (task.page_count <= 0) return false;
    // Every page must have a file that is not empty; one gap puts the whole document back into the
    // run.
    for (int n = 1; n <= task.page_count; ++n) {
      const QFileInfo page(QDir(save_dir).filePath(save_as_page_file_name(base, n - 1, ext)));
      if (!page.isFile() || page.size() <= 0) return false;
    }
    return true;
  }
  if (task.file_path.isEmpty()) return false;
  return _batch_save_as_single_output_complete(task.file_path, format);
}

int _batch_save_as_task_progress_max(const BatchSaveAsTask& task, const QString& format) {
  const int pages = std::max(0, task.page_count);
  // HTML and Word count two units a page, so 10 pages make 20 units there and 10 in the other
  // formats.
  if (format == QLatin1String("html") || format == QLatin1String("word")) return 2 * pages;
  return pages;
}

int batch_save_as_recognised_pages(const BatchSaveAsTask& task, const QString& format) {
  if (format == QLatin1String("image")) return 0;
  // The number of pages to recognise may be an estimate, so it is held between 0 and the page
  // count; otherwise the text units could turn negative.
  return std::clamp(task.recognition_pages, 0, std::max(0, task.page_count));
}

int batch_save_as_text_units(const BatchSaveAsTask& task, const QString& format) {
  const int pages = std::max(0, task.page_count);
  // Keeps the division by the page count below from dividing by zero.
  if (pages == 0) return 0;
  const int units = _batch_save_as_task_progress_max(task, format);
  // The units of the recognised pages are taken off at the format's rate: a Word export of 10
  // pages with 4 to recognise has 20 units, 2 a page, so 20 - 4 * 2 = 12 remain for text.
  return units - batch_save_as_recognised_pages(task, format) * (units / pages);
}

// Estimates from a sample how many pages have no text of their own. When the document is no longer
// than the sample limit, each page is looked at and the count is exact.
int batch_save_as_pages_without_text(const PdfiumDocument& doc) {
  const int pages = doc.page_count();
  if (pages <= 0) return 0;
  const int sampled = std::min(pages, BATCH_SAVE_AS_KIND_SAMPLE_PAGES);
  int empty = 0;
  for (int i = 0; i < sampled; ++i) {
    // The samples are spread evenly and include the first and last page: 5 out of 100 pages would
    // be indexes 0, 24, 49, 74 and 99. A single sample takes page 0, as the formula would divide
    // by zero; the wide type keeps the product from overflowing.
    const int index = sampled == 1 ? 0 : int((long long)i * (pages - 1) / (sampled - 1));
    auto page = doc.load_page(index);
    auto text = page ? page->text_page() : nullptr;
    // A page that cannot be loaded, or whose text cannot be, counts as one without text.
    if (!text || text->text().trimmed().isEmpty()) ++empty;
  }
  // The sampled share is scaled to the document: 2 empty pages out of 5 sampled in 100 give 40.
  return int(std::lround(double(pages) * empty / sampled));
}

int batch_save_as_file_concurrency(bool ocr_enabled, bool cloud_ocr) {
  // Tested first, so the cloud limit applies whatever ocr_enabled says.
  if (cloud_ocr) return BATCH_SAVE_AS_MAX_FILES_CLOUD_OCR;
  if (ocr_enabled) return BATCH_SAVE_AS_MAX_FILES_LOCAL_OCR;
  return BATCH_SAVE_AS_MAX_FILES_NO_OCR;
}

QString _batch_save_as_progress_title(const QString& format, bool ocr_enabled, bool cloud_ocr) {
  // The image title names no engine, even when recognition is switched on.
  if (format == QLatin1String("image")) return QStringLiteral("批量另存为 - 图片");
  if (ocr_enabled) {
    return QStringLiteral("批量另存为-%1（%2）")
        .arg(format, cloud_ocr ? QStringLiteral("云端引擎") : QStringLiteral("本地引擎"));
  }
  return QStringLiteral("批量另存为-") + format;
}

// Gives an empty text when no file was skipped and none was done before, so a caller can tell that
// there is nothing to show.
QString batch_save_as_start_notice(const QStringList& skipped, int already_done, int pending) {
  QStringList lines;
  if (!skipped.isEmpty()) {
    lines << QStringLiteral("已跳过 %1 个无法读取的文件。").arg(skipped.size());
    QString names = skipped.mid(0, BATCH_SKIPPED_NAMES_SHOWN).join(QStringLiteral("、"));
    // The number added after the shortened list is that of all skipped files, not of the names
    // left out.
    if (skipped.size() > BATCH_SKIPPED_NAMES_SHOWN) names += QStringLiteral(" 等 %1 个").arg(skipped.size());
    lines << names;
  }
  if (already_done > 0) {
    lines << QStringLiteral("已跳过 %1 个此前已成功导出的文件，将继续处理其余 %2 个。").arg(already_done).arg(pending);
  }
  return lines.join(QLatin1Char('\n'));
}

QString batch_save_as_all_done_notice(int count, const QString& save_dir) {
  return QStringLiteral("所选 %1 个文件在输出目录中均已成功导出，无需重复处理。\n\n保存目录：\n%2").arg(count).arg(save_dir);
}

QString batch_save_as_kept_line(const QString& format, const BatchSaveAsTask& task, const QString& save_dir,
                                const QString& detail, bool partial) {
  // A format with one output names that file; page formats can only name the folder and how much
  // was made. The partial flag changes the wording in the first case alone.
  if (!task.file_path.isEmpty() && format != QLatin1String("mp3") && format != QLatin1String("image")) {
    return (partial ? QStringLiteral("已完成的页已保存（部分）：") : QStringLiteral("已保存：")) +
           QDir::toNativeSeparators(task.file_path);
  }
  const QString name = QFileInfo(task.pdf_path).fileName();
  return QStringLiteral("%1：已生成 %2，保存目录：%3")
      .arg(name, detail.isEmpty() ? QStringLiteral("页面文件") : detail, QDir::toNativeSeparators(save_dir));
}

QString batch_save_as_summary_title(bool canceled) {
  return canceled ? QStringLiteral("批量另存为已取消") : QStringLiteral("批量另存为完成");
}

QString batch_save_as_summary_text(const BatchSaveAsResults& results, int pending, bool canceled,
                                   const QString& save_dir) {
  QStringList lines;
  // The total covers the files to be processed and those done before. Files skipped as unreadable
  // are in neither number, so it can be lower than what the user picked.
  const int total = pending + int(results.already_done.size());
  if (results.partial.isEmpty()) {
    lines << QStringLiteral("共选择 %1 个文件，成功 %2 个。").arg(total).arg(results.success.size());
  } else {
    lines << QStringLiteral("共选择 %1 个文件，成功 %2 个，部分完成 %3 个。")
                 .arg(total)
                 .arg(results.success.size())
                 .arg(results.partial.size());
  }
  if (!results.already_done.isEmpty()) {
    lines << QStringLiteral("已跳过 %1 个此前已成功导出的文件。").arg(results.already_done.size());
  }
  if (canceled) lines << QStringLiteral("任务已取消，剩余文件未处理。");
  if (!results.partial.isEmpty()) {
    // The empty string becomes a blank line in the joined text and sets the list apart from the
    // counts.
    lines << QString() << QStringLiteral("部分完成（只含取消前已完成的页）：");
    for (const QString& name : results.partial) lines << QStringLiteral("  · ") + name;
  }
  if (!results.failed.isEmpty()) {
    lines << QString() << QStringLiteral("失败文件：");
    const int shown = std::min(int(results.failed.size()), BATCH_SAVE_AS_SUMMARY_MAX_FAILED);
    for (int i = 0; i < shown; ++i) lines << QStringLiteral("  · ") + results.failed[i];
    // Unlike the start notice, this gives the rest only: with 23 failures and 20 shown it would
    // say 3.
    if (results.failed.size() > shown) lines << QStringLiteral("  … 另有 %1 个").arg(results.failed.size() - shown);
  }
  lines << QStringLiteral("\n保存目录：\n") + save_dir;
  return lines.join(QLatin1Char('\n'));
}

// Sorts the chosen files into unreadable, already done and pending, with the units of the pending
// ones added up. It opens each existing file to count its pages, and local recognition opens
// pending files again, so a long list takes time.
BatchSaveAsScan scan_batch_save_as_inputs(const QStringList& pdf_paths, const QString& format, const QString& save_dir,
                                          const QString& image_format, bool ocr, bool cloud_ocr) {
  BatchSaveAsScan scan;
  for (const QString& raw : pdf_paths) {
    const QFileInfo info(raw);
    const QString path = info.absoluteFilePath();
    // A path that is not a file gets 0 pages without an attempt to open it, and is skipped like an
    // unreadable one.
    const int pages = info.isFile() ? _get_pdf_page_count_for_batch(path) : 0;
    if (pages <= 0) {
      scan.skipped << info.fileName();
      continue;
    }
    BatchSaveAsTask t;
    t.pdf_path = path;
    // Only the last suffix is dropped, so "a.b.pdf" gives "a.b".
    t.base_name = info.completeBaseName();
    t.page_count = pages;
    scan.tasks.push_back(t);
  }
  // Inputs of one base name from different folders must not write the same outputs.
  assign_batch_save_as_output_names(scan.tasks, format, save_dir, read_batch_save_as_output_records(save_dir));
  // A second loop, because the test for finished work needs the names and the recorded state, and
  // those can only be settled once all readable inputs are known.
  for (const BatchSaveAsTask& t : scan.tasks) {
    if (_batch_save_as_task_already_done(t, format, save_dir, image_format)) {
      scan.already_done << QFileInfo(t.pdf_path).fileName();
    } else {
      BatchSaveAsTask pending = t;
      // Set only for files that still have to be exported, which saves sampling the pages of
      // finished ones.
      if (ocr && format != QLatin1String("image")) {
        if (cloud_ocr) {
          // With cloud recognition every page counts as one to recognise, so no sampling is
          // needed; the local branch counts only pages that seem to have no text.
          pending.recognition_pages = pending.page_count;
        } else if (const PdfiumOpenResult opened = open_pdfium_document_safe(pending.pdf_path, 1); opened.doc) {
          pending.recognition_pages = batch_save_as_pages_without_text(*opened.doc);
        }
      }
      scan.pending.push_back(pending);
      // Only pending files add units, so the sum measures the work left and not the whole
      // selection.
      scan.units += _batch_save_as_task_progress_max(t, format);
    }
  }
  return scan;
}
