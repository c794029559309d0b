// The pandoc conversion of Word export: its command line, the child run with a time-out, the
// cached reference document, and Markdown to .docx with the preparation and the font patch.
#pragma once

#include <QString>
#include <QStringList>

constexpr int PANDOC_DOCX_TIMEOUT_MS = 600000;
constexpr int PANDOC_REFERENCE_TIMEOUT_MS = 60000;
constexpr int PANDOC_PROBE_TIMEOUT_MS = 15000;
// How much of pandoc's error output a failure message quotes.
constexpr int PANDOC_ERROR_DETAIL_MAX_CHARS = 800;
constexpr const char* OLVEN_WORD_EXPORT_REFERENCE_VER = "v4";
constexpr const char* PANDOC_PREPARED_MARKDOWN_SUFFIX = ".pandoc_norm.md";
constexpr const char* PANDOC_DOCX_FROM_FORMAT = "--from=markdown+pipe_tables+tex_math_dollars";

struct PandocDocxCommandInput {
  QString pandoc;           // the executable
  QString markdown_path;    // absolute
  QString docx_path;        // absolute
  QString resource_dir;     // the target's folder, where the figure crops are
  QString reference_docx;   // empty when there is none
  bool embed_resources = false;  // only pandoc 3 and later know --embed-resources
};

// The program and its arguments, in pandoc's order; element 0 is the executable.
QStringList build_pandoc_docx_command(const PandocDocxCommandInput& input);

// Whether this pandoc lists --embed-resources in its help (2.17 does not). Asked once per
// executable (path, size and date) and remembered; thread-safe.
bool pandoc_supports_embed_resources(const QString& pandoc);
// What was learnt of a pandoc binary, in the private temporary folder.
constexpr const char* PANDOC_OPTIONS_RECORD_NAME = "pandoc_options.json";
// The same with the record at `record_path`; *probes counts the "--help" runs.
bool _pandoc_supports_embed_resources_with(const QString& pandoc, const QString& record_path, int* probes = nullptr);

enum class PandocRunKind { Finished, FailedToStart, TimedOut };

struct PandocRunResult {
  PandocRunKind kind = PandocRunKind::Finished;
  int exit_code = 0;
  QByteArray standard_output;
  QByteArray standard_error;
  QString error;  // why it did not start
  bool succeeded() const { return kind == PandocRunKind::Finished && exit_code == 0; }
};

// Runs the command (element 0 the program, never through a shell) in `work_dir`, waiting at
// most `timeout_ms`; a child that runs longer is killed. Blocks the calling thread.
PandocRunResult run_pandoc_process(const QStringList& command, const QString& work_dir, int timeout_ms);

// "Pandoc 转换失败：" and the first characters of the error output (else of the output).
QString _pandoc_failure_message(const PandocRunResult& run);

// ~/.olven/word_export_reference_v4.docx
QString _pandoc_reference_docx_path_for_home(const QString& home_dir);
// The reference document, made once from pandoc's own with the fonts patched; empty when it
// cannot be had (the conversion then runs without one). Blocks up to the reference time-out.
QString _get_pandoc_reference_docx_path();
QString _get_pandoc_reference_docx_path_with(const QString& pandoc, int timeout_ms = PANDOC_REFERENCE_TIMEOUT_MS);

enum class PandocConversionErrorKind {
  None,
  PandocMissing,
  ReadMarkdownFailed,
  WriteFailed,  // the prepared copy or the finished document could not be written (disk full, no permission)
  TimedOut,
  FailedToStart,
  PandocFailed,
  NoOutput,
};

struct PandocConversionOptions {
  QString pandoc;  // empty: find_pandoc_executable()
  int timeout_ms = PANDOC_DOCX_TIMEOUT_MS;
};

struct PandocConversionResult {
  PandocConversionErrorKind kind = PandocConversionErrorKind::None;
  QString message;  // for people; empty on success
  // The target was replaced by this call's whole document (never on failure).
  bool target_written = false;
  bool ok() const { return kind == PandocConversionErrorKind::None; }
};

// Markdown to .docx: prepares the Markdown for Word (a ".pandoc_norm.md" copy beside it when
// that changed the text, removed after the run), runs pandoc with the reference document into
// a working copy in the private temporary folder, makes its fonts uniform (a failed patch
// keeps pandoc's document) and only then replaces the target atomically. Blocks the calling
// thread up to the time-out; run it on a worker.
PandocConversionResult convert_markdown_to_docx_with_pandoc(const QString& md_path, const QString& docx_path,
                                                            const PandocConversionOptions& options = {});
