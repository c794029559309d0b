// Conversions in a child process: one helper process per conversion, under an address-space,
// CPU-time and wall-clock limit, so a document that crashes, exhausts or hangs MuPDF fails
// its conversion instead of taking the reader down.
#pragma once

#include <QString>
#include <QStringList>

#include "convert/conversion_cache.h"
#include "core/build_slowdown.h"

// What the child converts.
enum class ConversionJobKind {
  Epub,      // convert_epub_to_pdf
  Mupdf,     // convert_mupdf_format_to_pdf (XPS, CBZ, MOBI, FB2, SVG, TXT)
  Markdown,  // convert_markdown_to_pdf_with_story
  Image,     // convert_image_to_pdf
  RepairPdf, // a PDF that PDFium refuses, saved again through MuPDF's repair
};

// "epub", "mupdf", "markdown", "image", "repair"; nullopt for an unknown name.
QString conversion_job_kind_name(ConversionJobKind kind);
std::optional<ConversionJobKind> conversion_job_kind_from_name(const QString& name);

struct ConversionRequest {
  ConversionJobKind kind = ConversionJobKind::Mupdf;
  QString source_path;             // absolute
  double xps_dpi = XPS_CONVERT_DPI;  // the parent's screen decides it
};

// The bounds of one child. Address space and CPU time are the kernel's limits (RLIMIT_AS,
// RLIMIT_CPU); the wall-clock bound is kept by the parent, which ends the child past it.
struct ConversionChildLimits {
  qint64 address_space_bytes = 0;
  qint64 cpu_seconds = 0;
  qint64 wall_ms = 0;
};

constexpr qint64 CONVERSION_CHILD_ADDRESS_SPACE_BYTES = 3LL * 1024 * 1024 * 1024;
// Wall-clock bound: a base plus a share per MiB of source, never above the ceiling.
constexpr qint64 CONVERSION_CHILD_BASE_WALL_MS = 60000;
constexpr qint64 CONVERSION_CHILD_WALL_MS_PER_MIB = 20000;
constexpr qint64 CONVERSION_CHILD_MAX_WALL_MS = 30LL * 60 * 1000;
// A sanitizer build's child runs its work slower: its time limits are as much longer.
constexpr qint64 CONVERSION_CHILD_TIME_FACTOR = BUILD_SLOWDOWN;
// The conversion thread's stack: deep documents get room, and its guard page turns an
// overflow into a crash of the child, not a write into other memory.
constexpr size_t CONVERSION_CHILD_STACK_BYTES = 64u * 1024 * 1024;
constexpr size_t CONVERSION_CHILD_STACK_GUARD_BYTES = 64u * 1024;

// How the child holds its memory to `budget_bytes`. A plain build bounds its address space
// (RLIMIT_AS). A sanitizer's shadow memory, mapped at the start, is already far larger than any
// budget: there the bound is on the data mapped after the start (RLIMIT_DATA over
// `data_mapped_bytes`, what the child holds when it sets it), as a soft limit only, which the
// child lifts after its conversion so the sanitizer's own work at exit finds room.
struct ConversionChildMemoryLimit {
  int resource = 0;  // RLIMIT_AS or RLIMIT_DATA
  qint64 soft_bytes = 0;
  qint64 hard_bytes = 0;  // -1: none
};
ConversionChildMemoryLimit conversion_child_memory_limit(qint64 budget_bytes, bool sanitizer_build,
                                                         qint64 data_mapped_bytes);

// The limits for a source of `source_bytes` bytes (negative counts as 0). The CPU limit is the
// wall-clock bound in whole seconds, one more: a busy child meets the wall first.
ConversionChildLimits conversion_child_limits(qint64 source_bytes);

// What the user reads when the child crashed, met a limit or was ended for taking too long.
QString conversion_child_failure_message();

// The helper program: $OLVEN_CONVERT_CHILD when set, else "olven-convert" beside the running
// executable.
QString conversion_child_program();

// The helper's arguments for a request.
QStringList conversion_child_arguments(const ConversionRequest& request, const ConversionChildLimits& limits);

// Runs the request in a new child and waits for it with a local event loop, so the calling
// thread's events (a GUI's paint, input, timers) go on meanwhile. The child's progress reaches
// `progress` (may be null); `progress->is_cancelled()` is polled and ends the child at once.
// The result is the child's (a PDF path or its typed failure); a crash, a limit or the wall
// bound is a failure with conversion_child_failure_message(). `limits` default to
// conversion_child_limits(size of the source).
ConversionResult run_conversion_in_child(const ConversionRequest& request, ConversionProgress* progress = nullptr,
                                         std::optional<ConversionChildLimits> limits = std::nullopt);

// In the child: asks the kernel to end it when its parent ends, and answers whether its parent
// is still the process `parent_pid` that started it (0: not checked).
bool conversion_child_bind_to_parent(qint64 parent_pid);

// Whether the partial files named after process `pid` belong to a live conversion: the process
// lives and runs an OLVEN program (one named olven*, or one beside this program).
bool conversion_partial_file_is_held(qint64 pid);
// Removes the partial conversion files and unpacked books of every cache folder that no live
// OLVEN process holds (a reader or helper killed mid-conversion); answers how many went.
int conversion_remove_orphaned_partial_files();

// The helper's main: parses the arguments, applies the limits, runs the conversion on a thread
// with a large guarded stack and reports progress and the result on standard output.
int conversion_child_main(int argc, char** argv);
