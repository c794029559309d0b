// The pandoc conversion of Word export: command line, child run, reference document, and
// Markdown to .docx.
#include "export/pandoc_command.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryFile>
#include <QTextCodec>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/child_process.h"
#include "core/console.h"
#include "core/json_file.h"
#include "core/temp_dir.h"
#include "export/export_file_write.h"
#include "export/pandoc_locator.h"
#include "export/word_font_patch.h"
#include "export/word_markdown_prep.h"

namespace {

// The first `max_chars` characters (code points, never half a surrogate pair).
QString _left_chars(const QString& text, int max_chars) {
  // `units` counts UTF-16 units and `chars` code points: for a letter, a surrogate pair and a
  // letter with max_chars 2, the cut falls after 3 units.
  int units = 0;
  for (int chars = 0; units < text.size() && chars < max_chars; ++chars)
    units += (text[units].isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
  return text.left(units);
}

bool _decode_utf8_strict(const QByteArray& data, QString* out) {
  QTextCodec::ConverterState state;
  *out = QTextCodec::codecForName("UTF-8")->toUnicode(data.constData(), data.size(), &state);
  // Invalid bytes would otherwise turn silently into replacement characters; remainingChars also
  // catches a sequence cut off at the end of the data.
  return state.invalidChars == 0 && state.remainingChars == 0;
}

QString _read_error(const QString& detail) { return QStringLiteral("读取 Markdown 失败：") + detail; }

}  // namespace

// Each argument is its own list entry and no shell command line is built, so paths with spaces
// need no quoting.
QStringList build_pandoc_docx_command(const PandocDocxCommandInput& input) {
  QStringList cmd{input.pandoc, input.markdown_path, QStringLiteral("-o"), input.docx_path,
                  QString::fromLatin1(PANDOC_DOCX_FROM_FORMAT), QStringLiteral("--to=docx"),
                  QStringLiteral("--mathml")};
  // Passed only when the probe found it, because a pandoc that does not know an option refuses to
  // run.
  if (input.embed_resources) cmd << QStringLiteral("--embed-resources");
  cmd << QStringLiteral("--resource-path=") + input.resource_dir;
  if (!input.reference_docx.isEmpty()) cmd << QStringLiteral("--reference-doc") << input.reference_docx;
  return cmd;
}

PandocRunResult run_pandoc_process(const QStringList& command, const QString& work_dir, int timeout_ms) {
  PandocRunResult r;
  if (command.isEmpty()) {
    r.kind = PandocRunKind::FailedToStart;
    r.error = QStringLiteral("no program");
    return r;
  }
  ChildProcessSpec spec;
  spec.program = command.first();
  spec.arguments = command.mid(1);
  spec.work_dir = work_dir;
  // pandoc ends with the program: the kernel kills it when the thread that started it (which
  // waits for it) is gone, also after a kill -9 of the program.
  spec.end_with_starting_thread = true;
  const ChildRunResult run = run_child_process(spec, timeout_ms);
  r.standard_output = run.standard_output;
  r.standard_error = run.standard_error;
  switch (run.outcome) {
    case ChildOutcome::FailedToStart:
      r.kind = PandocRunKind::FailedToStart;
      r.error = run.error;
      break;
    case ChildOutcome::TimedOut:
    // A cancelled run is reported as a timeout; PandocRunResult gets no separate kind for it here.
    case ChildOutcome::Cancelled:
      r.kind = PandocRunKind::TimedOut;
      break;
    case ChildOutcome::Exited: r.exit_code = run.exit_code; break;
    // Death by a signal has no exit code, so -1 makes the caller's test for a nonzero code treat
    // it as a failure.
    case ChildOutcome::Signalled: r.exit_code = -1; break;
  }
  return r;
}

// Prefers the error stream, falls back to standard output, and gives the bare sentence when both
// are blank. The detail is cut so that a long log does not fill the message.
QString _pandoc_failure_message(const PandocRunResult& run) {
  QString detail = QString::fromLocal8Bit(run.standard_error).trimmed();
  if (detail.isEmpty()) detail = QString::fromLocal8Bit(run.standard_output).trimmed();
  if (detail.isEmpty()) return QStringLiteral("Pandoc 转换失败");
  return QStringLiteral("Pandoc 转换失败：") + _left_chars(detail, PANDOC_ERROR_DETAIL_MAX_CHARS);
}

// The canonical path resolves links, so an update that points a link at another binary changes the
// identity. A path that does not exist gives an empty string, which keeps the record file from
// being read or written.
QString _pandoc_binary_identity(const QString& pandoc) {
  const QFileInfo info(pandoc);
  return info.canonicalFilePath().isEmpty() ? QString()
                                            : info.canonicalFilePath() + QLatin1Char('\n') + QString::number(info.size()) +
                                                  QLatin1Char('\n') +
                                                  QString::number(info.lastModified().toMSecsSinceEpoch());
}

// Looks in memory, then in the record file, and only then runs pandoc. The lock is held through
// the probe, so concurrent callers wait for one answer instead of each starting pandoc. `probes`,
// when given, counts the real runs.
bool _pandoc_supports_embed_resources_with(const QString& pandoc, const QString& record_path, int* probes) {
  static QMutex mutex;
  static QHash<QString, bool> known;
  const QString key = _pandoc_binary_identity(pandoc);
  QMutexLocker lock(&mutex);
  const QString memo = record_path + QLatin1Char('\n') + key;
  const auto it = known.constFind(memo);
  if (it != known.constEnd()) return it.value();
  // Learnt once per binary (its path, size and time), also across starts: "--help" costs a
  // pandoc start on every export otherwise.
  if (!key.isEmpty() && !record_path.isEmpty()) {
    if (const std::optional<OrderedJson> record = read_json_file(record_path, nullptr, nullptr, 64 * 1024)) {
      // A record made for another binary, or one without a boolean answer, is ignored and
      // overwritten after the next successful probe.
      if (record->is_object() && json_string(*record, "binary") == key && record->contains("embed_resources") &&
          (*record)["embed_resources"].is_boolean()) {
        const bool supports = (*record)["embed_resources"].get<bool>();
        known.insert(memo, supports);
        return supports;
      }
    }
  }
  if (probes) ++*probes;
  const PandocRunResult run = run_pandoc_process({pandoc, QStringLiteral("--help")}, QString(), PANDOC_PROBE_TIMEOUT_MS);
  const bool supports = run.succeeded() && run.standard_output.contains("--embed-resources");
  // A failed probe answers false for this call but is not remembered, so the next export tries
  // again.
  if (run.succeeded()) {
    known.insert(memo, supports);
    if (!key.isEmpty() && !record_path.isEmpty()) {
      OrderedJson record = OrderedJson::object();
      record["binary"] = key.toStdString();
      record["embed_resources"] = supports;
      QString error;
      // A failed save costs only another probe at a later start; the answer is already kept in
      // memory.
      if (!write_json_file(record_path, record, &error, WriteSync::InBackground))
        console_print(QStringLiteral("无法保存 Pandoc 选项记录: ") + error);
    }
  }
  return supports;
}

bool pandoc_supports_embed_resources(const QString& pandoc) {
  return _pandoc_supports_embed_resources_with(pandoc, olven_temp_path(QString::fromLatin1(PANDOC_OPTIONS_RECORD_NAME)));
}

// The version is part of the name, so raising it makes a new reference document instead of reusing
// the old one.
QString _pandoc_reference_docx_path_for_home(const QString& home_dir) {
  return QDir(home_dir).filePath(QString::fromLatin1(OLVEN_HOME_DIR_NAME) + QStringLiteral("/word_export_reference_") +
                                 QString::fromLatin1(OLVEN_WORD_EXPORT_REFERENCE_VER) + QStringLiteral(".docx"));
}

QString _get_pandoc_reference_docx_path() { return _get_pandoc_reference_docx_path_with(QString()); }

// Returns the existing document or makes it from pandoc's default one with patched fonts. An empty
// result means it could not be made, and the conversion then runs without a reference document.
QString _get_pandoc_reference_docx_path_with(const QString& pandoc_in, int timeout_ms) {
  // One maker at a time: concurrent exports then never share the scratch file.
  static QMutex mutex;
  QMutexLocker lock(&mutex);
  const QString path = _pandoc_reference_docx_path_for_home(QDir::homePath());
  const QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder)) return QString();
  if (QFileInfo(path).isFile()) return path;
  const QString pandoc = pandoc_in.isEmpty() ? find_pandoc_executable() : pandoc_in;
  if (pandoc.isEmpty()) return QString();
  const PandocRunResult run = run_pandoc_process(
      {pandoc, QStringLiteral("--print-default-data-file"), QStringLiteral("reference.docx")}, folder, timeout_ms);
  if (!run.succeeded() || run.standard_output.isEmpty()) return QString();
  // Lies in the same folder as the final file, so that the rename stays on one file system and
  // puts the document in place in one step.
  const QString scratch = path + QStringLiteral(".tmp");
  auto give_up = [&]() {
    QFile::remove(scratch);
    return QString();
  };
  {
    // The inner block closes the file before the font patch opens it by name.
    QFile out(scratch);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return give_up();
    if (out.write(run.standard_output) != run.standard_output.size() || !out.flush()) return give_up();
  }
  // Here a failed patch discards the file, since a document left at `path` would be reused by each
  // later export.
  if (!_harmonize_word_export_fonts(scratch).ok()) return give_up();
  if (std::rename(QFile::encodeName(scratch).constData(), QFile::encodeName(path).constData()) != 0) return give_up();
  return path;
}

// Reads and prepares the Markdown, lets pandoc write a working copy, patches its fonts and
// replaces the target last. A return before that last write leaves the target alone.
PandocConversionResult convert_markdown_to_docx_with_pandoc(const QString& md_path, const QString& docx_path,
                                                            const PandocConversionOptions& options) {
  PandocConversionResult result;
  auto fail = [&](PandocConversionErrorKind kind, const QString& message) {
    result.kind = kind;
    result.message = message;
    return result;
  };
  const QString pandoc = options.pandoc.isEmpty() ? find_pandoc_executable() : options.pandoc;
  if (pandoc.isEmpty())
    return fail(PandocConversionErrorKind::PandocMissing, _pandoc_not_installed_message_with_winget(pandoc_settings()));

  // Made absolute because pandoc runs in the target's folder, where a relative path would point
  // somewhere else.
  const QString md_abs = QFileInfo(md_path).absoluteFilePath();
  const QString docx_abs = QFileInfo(docx_path).absoluteFilePath();
  // Figure crops ("imgs/…") lie beside the target, wherever the Markdown is.
  const QString work_dir = QFileInfo(docx_abs).absolutePath();

  QFile md_file(md_abs);
  if (!md_file.open(QIODevice::ReadOnly)) return fail(PandocConversionErrorKind::ReadMarkdownFailed, _read_error(md_file.errorString()));
  const QByteArray md_bytes = md_file.readAll();
  md_file.close();
  QString text;
  if (!_decode_utf8_strict(md_bytes, &text))
    return fail(PandocConversionErrorKind::ReadMarkdownFailed, _read_error(QStringLiteral("不是有效的 UTF-8 文本")));
  // The pairs must go first: with single "\r" replaced first, "a\r\nb" would become "a\n\nb" and
  // gain an empty line.
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));

  QString input_path = md_abs;
  QString prepared_path;
  const QString prepared = _prepare_markdown_for_word_pandoc(text);
  // Without changes pandoc reads the original file and no copy is made. Line endings alone do not
  // count, as `text` is already normalised.
  if (prepared != text) {
    prepared_path = md_abs + QString::fromLatin1(PANDOC_PREPARED_MARKDOWN_SUFFIX);
    WriteError error;
    if (!export_write_scratch_file(prepared_path, prepared.toUtf8(), &error))
      return fail(PandocConversionErrorKind::WriteFailed, QStringLiteral("写入 Markdown 失败：") + write_error_message(error));
    input_path = prepared_path;
  }

  // pandoc writes a working copy in the private temporary folder; only a whole, patched
  // result replaces the target, so a failure part-way leaves the old document as it was.
  QTemporaryFile output(olven_temp_path(QStringLiteral(".word_export_%1_XXXXXX.docx").arg(static_cast<long long>(::getpid()))));
  if (!output.open()) {
    _cleanup_temp_markdown_export(prepared_path);
    return fail(PandocConversionErrorKind::WriteFailed, QStringLiteral("保存 Word 文件失败：") + output.errorString());
  }
  // The file stays on disk under its name for pandoc to write to; the QTemporaryFile object
  // removes it when the function returns, on success or failure.
  output.close();
  const QString output_path = output.fileName();

  PandocDocxCommandInput input;
  input.pandoc = pandoc;
  input.markdown_path = input_path;
  input.docx_path = output_path;
  input.resource_dir = work_dir;
  input.reference_docx = _get_pandoc_reference_docx_path_with(pandoc);
  input.embed_resources = pandoc_supports_embed_resources(pandoc);

  const PandocRunResult run = run_pandoc_process(build_pandoc_docx_command(input), work_dir, options.timeout_ms);
  // Done before the outcome is looked at, so none of the returns below leaves the prepared copy
  // behind.
  _cleanup_temp_markdown_export(prepared_path);

  // The kind is tested before the exit code, which means something only when pandoc ran to its
  // end.
  if (run.kind == PandocRunKind::TimedOut)
    return fail(PandocConversionErrorKind::TimedOut, QStringLiteral("Pandoc 转换超时（超过 10 分钟）"));
  if (run.kind == PandocRunKind::FailedToStart)
    return fail(PandocConversionErrorKind::FailedToStart, QStringLiteral("无法启动 Pandoc：") + run.error);
  if (run.exit_code != 0) return fail(PandocConversionErrorKind::PandocFailed, _pandoc_failure_message(run));
  // The working copy has existed since open(), so its presence proves nothing; a size of 0 shows
  // that pandoc wrote no document.
  if (QFileInfo(output_path).size() <= 0) return fail(PandocConversionErrorKind::NoOutput, QStringLiteral("Pandoc 未生成 Word 文件"));

  const WordFontPatchResult patch = _harmonize_word_export_fonts(output_path);
  // Fonts are a matter of looks, so a failed patch is only printed and the export goes on.
  if (!patch.ok()) console_print(QStringLiteral("Word 字体统一失败（已保留 Pandoc 输出）: ") + patch.error);

  QFile whole(output_path);
  if (!whole.open(QIODevice::ReadOnly))
    return fail(PandocConversionErrorKind::WriteFailed, QStringLiteral("保存 Word 文件失败：") + whole.errorString());
  const QByteArray bytes = whole.readAll();
  whole.close();
  QString error;
  if (!atomic_write_file(docx_abs, bytes, &error))
    return fail(PandocConversionErrorKind::WriteFailed, QStringLiteral("保存 Word 文件失败：") + error);
  // Set only after the target was replaced, so a caller can tell a finished export from any
  // failure.
  result.target_written = true;
  return result;
}
