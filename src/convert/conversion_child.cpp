// The conversion child: its limits, its command line, the parent's side that runs and watches
// it, and the child's own main.
#include "convert/conversion_child.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <malloc.h>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <zip.h>

#include "convert/conversion_precheck.h"
#include "convert/convert_image.h"
#include "convert/convert_mupdf.h"
#include "convert/markdown_story.h"
#include "convert/mupdf_context.h"
#include "platform/capabilities.h"
#include "platform/process_alive.h"
#include "core/child_process.h"
#include "core/console.h"
#include "core/temp_dir.h"

namespace {

// Lines of the child's standard output that carry the protocol begin with this; every other
// line is the converters' console output and is passed on.
const QString kProtocolPrefix = QStringLiteral("\x1eolven-child ");

void send(const QJsonObject& message) {
  console_print(kProtocolPrefix + QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

class ChildProgress : public ConversionProgress {
 public:
  void set_label_text(const QString& text) override { send({{"t", "label"}, {"v", text}}); }
  void set_maximum(int maximum) override {
    maximum_ = maximum;
    send({{"t", "max"}, {"v", maximum}});
  }
  void set_value(int value) override { send({{"t", "value"}, {"v", value}}); }
  int maximum() const override { return maximum_; }

 private:
  int maximum_ = 0;
};

ConversionErrorKind kind_from_name(const QString& name) {
  for (int i = 0; i <= static_cast<int>(ConversionErrorKind::ChildTimedOut); ++i) {
    const auto k = static_cast<ConversionErrorKind>(i);
    if (name == QLatin1String(conversion_error_kind_name(k))) return k;
  }
  return ConversionErrorKind::LayoutFailed;
}

// MuPDF reports an exhausted address space as a failed allocation.
bool is_memory_failure(const QString& error) {
  const QString e = error.toLower();
  return e.contains(QLatin1String("out of memory")) || (e.contains(QLatin1String("malloc")) && e.contains(QLatin1String("fail")));
}

ConversionResult run_request(const ConversionRequest& request) {
  ChildProgress progress;
  if (auto refusal = precheck_conversion_source(request.source_path)) {
    ConversionResult r;
    r.error = *refusal;
    r.kind = ConversionErrorKind::Refused;
    return r;
  }
  switch (request.kind) {
    case ConversionJobKind::Epub: return convert_epub_to_pdf(request.source_path, &progress);
    case ConversionJobKind::Mupdf: return convert_mupdf_format_to_pdf(request.source_path, &progress);
    case ConversionJobKind::Markdown: return convert_markdown_to_pdf_with_story(request.source_path, &progress);
    case ConversionJobKind::Image: return convert_image_to_pdf(request.source_path);
    case ConversionJobKind::RepairPdf: return repair_pdf_into_cache(request.source_path);
  }
  return {};
}

struct ChildJob {
  ConversionRequest request;
  ConversionResult result;
};

void* child_thread(void* arg) {
  auto* job = static_cast<ChildJob*>(arg);
  try {
    job->result = run_request(job->request);
    if (!job->result.ok && is_memory_failure(job->result.error)) {
      job->result.kind = ConversionErrorKind::ChildLimit;
      console_error(QStringLiteral("文档转换超出内存限制: %1").arg(job->result.error));
    }
  } catch (const std::bad_alloc&) {
    job->result = {};
    job->result.kind = ConversionErrorKind::ChildLimit;
    job->result.error = QStringLiteral("out of memory");
  }
  if (!job->result.ok && job->result.kind != ConversionErrorKind::ChildLimit)
    job->result.error = conversion_error_text_for_people(job->result.kind, job->result.error);
  return nullptr;
}

// What a book's conversion holds at its peak, roughly: MuPDF keeps every chapter parsed from
// the page count until the pages are written, some 20 bytes for each byte of markup (24-25
// measured on prose), and the other entries (pictures, fonts) about twice over. 0 when the
// zip cannot be read.
qint64 epub_conversion_heap_estimate(const QString& path) {
  int err = 0;
  zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err);
  if (!za) return 0;
  qint64 markup = 0, other = 0;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name || !(st.valid & ZIP_STAT_SIZE))
      continue;
    const qint64 size = static_cast<qint64>(std::min<zip_uint64_t>(st.size, CONVERSION_CHILD_ADDRESS_SPACE_BYTES));
    const QByteArray name = QByteArray(st.name).toLower();
    bool is_markup = false;
    for (const char* ext : {".xhtml", ".html", ".htm", ".xml", ".css", ".svg", ".ncx", ".opf"})
      is_markup = is_markup || name.endsWith(ext);
    (is_markup ? markup : other) += size;
  }
  zip_discard(za);
  return markup * 20 + other * 2;
}

// The most heap a conversion sets up for itself.
constexpr qint64 CONVERSION_CHILD_HEAP_RESERVE_MAX_BYTES = 1LL << 30;

// Sets the heap up for a conversion expected to need `bytes`: the conversion thread allocates
// from the main heap, whose first `bytes` are backed by large pages as they are touched. On a
// virtual machine a fault per 4 KiB page cost a fifth of a book's conversion. Best effort:
// where the system gives no large pages the heap is as usual.
void prepare_conversion_heap(qint64 bytes) {
  mallopt(M_ARENA_MAX, 1);
  constexpr size_t block = 16u << 20;
  if (bytes < static_cast<qint64>(block / 4)) return;
  // Blocks of this size come from the heap, and what the conversion frees stays there.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * block));
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  std::vector<char*> blocks;
  for (qint64 held = 0; held < bytes; held += static_cast<qint64>(block)) {
    auto* b = static_cast<char*>(std::malloc(block));
    if (!b) break;
    blocks.push_back(b);
  }
  const auto advise = [](char* from, char* to) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t a = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
    const uintptr_t b = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
    if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
  };
  // Blocks taken one after another from the heap's top lie side by side, a few bytes of
  // bookkeeping apart: advised as one range, so no large page is lost at their seams.
  size_t first = 0;
  for (size_t i = 1; i <= blocks.size(); ++i) {
    const bool seam = i < blocks.size() && blocks[i] > blocks[i - 1] && blocks[i] - blocks[i - 1] <= static_cast<ptrdiff_t>(block + 64);
    if (seam) continue;
    advise(blocks[first], blocks[i - 1] + block);
    first = i;
  }
  for (char* b : blocks) std::free(b);
}

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  struct rlimit rl {};
  rl.rlim_cur = soft;
  rl.rlim_max = hard;
  return ::setrlimit(resource, &rl) == 0;
}

rlim_t limit_value(qint64 bytes) { return bytes < 0 ? RLIM_INFINITY : static_cast<rlim_t>(bytes); }

// The private writable memory this process has mapped (VmData), 0 when unknown.
qint64 data_mapped_bytes() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmData:")) return line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
  return 0;
}

#if defined(OLVEN_SANITIZE_BUILD)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

}  // namespace

QString conversion_job_kind_name(ConversionJobKind kind) {
  switch (kind) {
    case ConversionJobKind::Epub: return QStringLiteral("epub");
    case ConversionJobKind::Mupdf: return QStringLiteral("mupdf");
    case ConversionJobKind::Markdown: return QStringLiteral("markdown");
    case ConversionJobKind::Image: return QStringLiteral("image");
    case ConversionJobKind::RepairPdf: return QStringLiteral("repair");
  }
  return QString();
}

std::optional<ConversionJobKind> conversion_job_kind_from_name(const QString& name) {
  for (ConversionJobKind k : {ConversionJobKind::Epub, ConversionJobKind::Mupdf, ConversionJobKind::Markdown,
                              ConversionJobKind::Image, ConversionJobKind::RepairPdf})
    if (conversion_job_kind_name(k) == name) return k;
  return std::nullopt;
}

ConversionChildMemoryLimit conversion_child_memory_limit(qint64 budget_bytes, bool sanitizer_build,
                                                         qint64 data_mapped_bytes) {
  const qint64 budget = std::max<qint64>(0, budget_bytes);
  if (!sanitizer_build) return {RLIMIT_AS, budget, budget};
  const qint64 mapped = std::max<qint64>(0, data_mapped_bytes);
  const qint64 soft = mapped > std::numeric_limits<qint64>::max() - budget ? -1 : mapped + budget;
  return {RLIMIT_DATA, soft, -1};
}

ConversionChildLimits conversion_child_limits(qint64 source_bytes) {
  const qint64 bytes = std::max<qint64>(0, source_bytes);
  ConversionChildLimits limits;
  limits.address_space_bytes = CONVERSION_CHILD_ADDRESS_SPACE_BYTES;
  // Whole MiB started count: a 1-byte file gets the share of one.
  const qint64 mib = (bytes + (1 << 20) - 1) >> 20;
  const qint64 growth = mib > (CONVERSION_CHILD_MAX_WALL_MS / CONVERSION_CHILD_WALL_MS_PER_MIB)
                            ? CONVERSION_CHILD_MAX_WALL_MS
                            : mib * CONVERSION_CHILD_WALL_MS_PER_MIB;
  limits.wall_ms = std::min(CONVERSION_CHILD_MAX_WALL_MS, CONVERSION_CHILD_BASE_WALL_MS + growth) * CONVERSION_CHILD_TIME_FACTOR;
  limits.cpu_seconds = limits.wall_ms / 1000 + 1;
  return limits;
}

QString conversion_child_failure_message() { return QStringLiteral("文档转换失败：文件可能已损坏或过于复杂"); }

QString conversion_child_program() {
  const QByteArray env = qgetenv("OLVEN_CONVERT_CHILD");
  if (!env.isEmpty()) return QFile::decodeName(env);
  const QString dir = QCoreApplication::instance()
                          ? QCoreApplication::applicationDirPath()
                          : QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
  return dir + QStringLiteral("/olven-convert");
}

QStringList conversion_child_arguments(const ConversionRequest& request, const ConversionChildLimits& limits) {
  return {QStringLiteral("--kind"), conversion_job_kind_name(request.kind),
          QStringLiteral("--source"), request.source_path,
          QStringLiteral("--xps-dpi"), QString::number(request.xps_dpi, 'g', 10),
          QStringLiteral("--address-space"), QString::number(limits.address_space_bytes),
          QStringLiteral("--cpu-seconds"), QString::number(limits.cpu_seconds),
          QStringLiteral("--parent-pid"), QString::number(static_cast<qint64>(::getpid()))};
}

bool conversion_child_bind_to_parent(qint64 parent_pid) {
  // The kernel ends the child when the thread that started it ends; a parent that died before
  // this call left the child to another process, which the check below sees.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return parent_pid <= 0 || static_cast<qint64>(::getppid()) == parent_pid;
}

bool conversion_partial_file_is_held(qint64 pid) {
  if (!process_is_alive(pid)) return false;
  // A helper killed with its reader may stay a zombie until someone reaps it: it holds nothing.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (stat.open(QIODevice::ReadOnly)) {
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    if (close >= 0 && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X')) return false;
  }
  const QString exe = process_executable(pid);
  // Another user's process, whose link cannot be read, is left alone.
  if (exe.isEmpty()) return true;
  const QString own = process_executable(static_cast<qint64>(::getpid()));
  return QFileInfo(exe).fileName().startsWith(QLatin1String("olven")) ||
         (!own.isEmpty() && QFileInfo(exe).absolutePath() == QFileInfo(own).absolutePath());
}

int conversion_remove_orphaned_partial_files() {
  int removed = 0;
  static const QRegularExpression kPid(QStringLiteral("^\\.(?:convert|story|unpack)-(\\d+)-"));
  for (const char* name : {EPUB_CACHE_DIR_NAME, MUPDF_CACHE_DIR_NAME, MD_STORY_CACHE_DIR_NAME, IMAGE_CACHE_DIR_NAME}) {
    const QString folder = olven_temp_path(QLatin1String(name));
    const QStringList entries =
        QDir(folder).entryList({QStringLiteral(".convert-*.part"), QStringLiteral(".story-*.part"), QStringLiteral(".unpack-*")},
                               QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QSet<qint64> gone;
    for (const QString& entry : entries) {
      const QRegularExpressionMatch m = kPid.match(entry);
      if (!m.hasMatch()) continue;
      const qint64 pid = m.captured(1).toLongLong();
      if (!gone.contains(pid) && conversion_partial_file_is_held(pid)) continue;
      gone.insert(pid);
    }
    for (const qint64 pid : gone) removed += conversion_remove_partial_files_of(pid, folder);
  }
  return removed;
}

ConversionResult run_conversion_in_child(const ConversionRequest& request, ConversionProgress* progress,
                                         std::optional<ConversionChildLimits> limits_given) {
  ConversionResult result;
  const ConversionChildLimits limits =
      limits_given ? *limits_given : conversion_child_limits(QFileInfo(request.source_path).size());
  const QString program = conversion_child_program();
  if (!QFileInfo(program).isExecutable()) {
    result.error = QStringLiteral("找不到文档转换程序: %1").arg(program);
    result.kind = ConversionErrorKind::ChildCrashed;
    return result;
  }

  ChildProcessSpec spec;
  spec.program = program;
  spec.arguments = conversion_child_arguments(request, limits);
  // The child writes where this process does, also when this run uses a fresh private folder.
  spec.environment = QStringList{QStringLiteral("OLVEN_PRIVATE_TEMP_DIR=") + olven_temp_dir()};
  spec.standard_output = ChildOutput::Capture;
  spec.standard_error = ChildOutput::Inherit;
  // The child binds itself to this thread in its own main (conversion_child_bind_to_parent).

  QEventLoop loop;
  ChildProcess proc;
  bool got_result = false;
  bool timed_out = false;
  bool cancelled = false;
  const auto handle_line = [&](const QByteArray& raw) {
    QString line = QString::fromUtf8(raw);
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (!line.startsWith(kProtocolPrefix)) {
      console_print(line);
      return;
    }
    const QJsonObject m = QJsonDocument::fromJson(line.mid(kProtocolPrefix.size()).toUtf8()).object();
    const QString t = m.value(QLatin1String("t")).toString();
    if (t == QLatin1String("result")) {
      got_result = true;
      result.ok = m.value(QLatin1String("ok")).toBool();
      result.pdf_path = m.value(QLatin1String("pdf")).toString();
      result.error = m.value(QLatin1String("error")).toString();
      result.kind = result.ok ? ConversionErrorKind::None : kind_from_name(m.value(QLatin1String("kind")).toString());
    } else if (progress && !cancelled) {
      if (t == QLatin1String("label")) progress->set_label_text(m.value(QLatin1String("v")).toString());
      else if (t == QLatin1String("max")) progress->set_maximum(m.value(QLatin1String("v")).toInt());
      else if (t == QLatin1String("value")) progress->set_value(m.value(QLatin1String("v")).toInt());
    }
  };
  QByteArray pending;
  const auto drain = [&] {
    proc.read_available(proc.stdout_fd(), &pending);
    for (int nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
      handle_line(pending.left(nl + 1));
      pending.remove(0, nl + 1);
    }
  };
  const auto check_end = [&] {
    if (proc.try_reap()) loop.quit();
  };
  QString start_error;
  if (!proc.start(spec, &start_error)) {
    result.error = QStringLiteral("无法启动文档转换程序: %1").arg(start_error);
    result.kind = ConversionErrorKind::ChildCrashed;
    return result;
  }
  const qint64 pid = proc.pid();
  std::unique_ptr<QSocketNotifier> output;
  if (proc.stdout_fd() >= 0) {
    output = std::make_unique<QSocketNotifier>(proc.stdout_fd(), QSocketNotifier::Read);
    QObject::connect(output.get(), &QSocketNotifier::activated, &loop, [&] {
      drain();
      // At the end of its output the descriptor is closed: no more wake-ups from it.
      if (proc.stdout_fd() < 0) output->setEnabled(false);
    });
  }
  std::unique_ptr<QSocketNotifier> ended;
  if (proc.exit_fd() >= 0) {
    ended = std::make_unique<QSocketNotifier>(proc.exit_fd(), QSocketNotifier::Read);
    QObject::connect(ended.get(), &QSocketNotifier::activated, &loop, [&] {
      ended->setEnabled(false);
      check_end();
    });
  }
  QTimer wall;
  wall.setSingleShot(true);
  QObject::connect(&wall, &QTimer::timeout, &loop, [&] {
    timed_out = true;
    proc.kill();
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (progress && !cancelled && progress->is_cancelled()) {
      cancelled = true;
      proc.kill();
    }
    check_end();  // also where the kernel gives no pidfd
  });
  wall.start(static_cast<int>(std::min<qint64>(limits.wall_ms, std::numeric_limits<int>::max())));
  poll.start(20);
  if (!proc.try_reap()) loop.exec();
  wall.stop();
  poll.stop();
  if (output) output->setEnabled(false);
  if (ended) ended->setEnabled(false);
  proc.wait_for_end(-1);
  drain();
  if (!pending.isEmpty()) handle_line(pending);

  const bool clean_exit = proc.exited() && proc.exit_code() == 0;
  if (cancelled || timed_out || !clean_exit || !got_result) {
    conversion_remove_partial_files_of(pid);
    ConversionResult failed;
    if (cancelled) {
      failed.error = QStringLiteral("已取消");
      failed.kind = ConversionErrorKind::Cancelled;
      return failed;
    }
    failed.error = conversion_child_failure_message();
    failed.kind = timed_out ? ConversionErrorKind::ChildTimedOut : ConversionErrorKind::ChildCrashed;
    console_print(timed_out ? QStringLiteral("文档转换超时 (%1 s)，已结束转换进程: %2")
                                  .arg(limits.wall_ms / 1000)
                                  .arg(request.source_path)
                            : QStringLiteral("文档转换进程异常结束 (%1 %2): %3")
                                  .arg(proc.exited() ? QStringLiteral("exit") : QStringLiteral("signal"))
                                  .arg(proc.exited() ? proc.exit_code() : proc.term_signal())
                                  .arg(request.source_path));
    return failed;
  }
  if (!result.ok && result.kind == ConversionErrorKind::ChildLimit) result.error = conversion_child_failure_message();
  return result;
}

int conversion_child_main(int argc, char** argv) {
  ChildJob job;
  qint64 address_space = CONVERSION_CHILD_ADDRESS_SPACE_BYTES;
  qint64 cpu_seconds = conversion_child_limits(0).cpu_seconds;
  bool have_kind = false;
  qint64 parent_pid = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const QString key = QString::fromUtf8(argv[i]);
    const QString value = QFile::decodeName(argv[i + 1]);
    if (key == QLatin1String("--kind")) {
      const auto k = conversion_job_kind_from_name(value);
      if (k) job.request.kind = *k;
      have_kind = k.has_value();
    } else if (key == QLatin1String("--source")) {
      job.request.source_path = value;
    } else if (key == QLatin1String("--xps-dpi")) {
      job.request.xps_dpi = value.toDouble();
    } else if (key == QLatin1String("--address-space")) {
      address_space = value.toLongLong();
    } else if (key == QLatin1String("--cpu-seconds")) {
      cpu_seconds = value.toLongLong();
    } else if (key == QLatin1String("--parent-pid")) {
      parent_pid = value.toLongLong();
    }
  }
  // A reader that is gone wants nothing any more: the child goes with it.
  if (!conversion_child_bind_to_parent(parent_pid)) {
    console_error(QStringLiteral("olven-convert: 启动它的阅读器已退出，转换取消"));
    return 4;
  }
  if (!have_kind || job.request.source_path.isEmpty()) {
    console_error(QStringLiteral("usage: olven-convert --kind KIND --source PATH"));
    return 2;
  }
  // No core files from a document that crashes its converter.
  set_limit(RLIMIT_CORE, 0, 0);
  const ConversionChildMemoryLimit memory =
      conversion_child_memory_limit(address_space, kSanitizerBuild, kSanitizerBuild ? data_mapped_bytes() : 0);
  set_limit(memory.resource, limit_value(memory.soft_bytes), limit_value(memory.hard_bytes));
  // SIGXCPU at the soft limit, SIGKILL a little later should it be caught.
  set_limit(RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds + 5));
  xps_set_convert_dpi(job.request.xps_dpi);
  // The parent converts only where MuPDF is there; here it only has to start.
  mupdf_use_from_one_thread();  // only the conversion thread below calls MuPDF
  EPUB_SUPPORT = mupdf_base_context() != nullptr;

  // Twice the estimate: only what is touched is backed.
  const qint64 heap = job.request.kind == ConversionJobKind::Epub
                          ? 2 * epub_conversion_heap_estimate(job.request.source_path)
                          : 0;
  // Within a quarter of the address space, which the rest of the conversion needs. A
  // sanitizer's allocator is not glibc's: nothing to set up there.
  if (!kSanitizerBuild)
    prepare_conversion_heap(std::min({heap, CONVERSION_CHILD_HEAP_RESERVE_MAX_BYTES, address_space / 4}));

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONVERSION_CHILD_STACK_BYTES);
  pthread_attr_setguardsize(&attr, CONVERSION_CHILD_STACK_GUARD_BYTES);
  pthread_t thread;
  if (pthread_create(&thread, &attr, child_thread, &job) != 0) {
    pthread_attr_destroy(&attr);
    console_error(QStringLiteral("olven-convert: cannot start the conversion thread"));
    return 3;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (memory.hard_bytes < 0) set_limit(memory.resource, RLIM_INFINITY, RLIM_INFINITY);

  QJsonObject message{{"t", "result"}, {"ok", job.result.ok}};
  if (job.result.ok) {
    message.insert(QStringLiteral("pdf"), job.result.pdf_path);
  } else {
    message.insert(QStringLiteral("kind"), QLatin1String(conversion_error_kind_name(job.result.kind)));
    message.insert(QStringLiteral("error"), job.result.error);
  }
  send(message);
  console_flush();
  return 0;
}
