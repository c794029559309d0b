// A search's text-layer step per page, and the children that read a long document's pages.
#include "search/search_text_children.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/console.h"
#include "search/search_rects.h"

namespace {

// Flags of a record.
constexpr quint8 kLoadFailed = 1;
constexpr quint8 kHasLayer = 2;
constexpr quint8 kLayerDiffers = 4;
constexpr quint8 kHasRects = 8;
constexpr quint8 kLayersOverBound = 16;

// A record longer than this is a broken stream, not a page (PDFium's text of a page is far
// smaller even with every box).
constexpr quint32 kMaxRecordBytes = 256u * 1024 * 1024;

constexpr const char* kKeywordVariable = "OLVEN_SEARCH_KEYWORD";

}  // namespace

qint64 search_available_memory() {
  QFile f(QStringLiteral("/proc/meminfo"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.startsWith("MemAvailable:")) continue;
    const QList<QByteArray> parts = line.simplified().split(' ');
    return parts.size() >= 2 ? parts[1].toLongLong() * 1024 : 0;
  }
  return 0;
}

int search_usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

namespace {

bool write_all(int fd, const QByteArray& bytes) {
  const char* p = bytes.constData();
  qint64 left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

SearchPageRead read_search_page(const std::shared_ptr<PdfiumDocument>& handle, int page, const QString& keyword,
                                const QString& needle, bool want_layer, PageText* loaded) {
  SearchPageRead out;
  out.page = page;
  // The shared page text: a filled form's fields and its notes are read with the page.
  PageText layer = page_text(handle, page);
  const QString raw = layer.raw_text();
  out.text = join_text_layer_line_end_breaks(raw).trimmed().toLower();
  out.load_failed = layer.error() == PageTextError::PageLoadFailed;
  if (want_layer && !out.text.isEmpty()) out.layer = search_page_layer_of(layer, raw);
  if (!out.text.isEmpty() && out.text.contains(needle)) {
    out.rects = _extract_search_rects(layer, keyword);
    // The copy must give what the page gives; where it does not for this keyword, none of
    // the document's is kept.
    if (out.layer) {
      const std::optional<QVector<PdfRect>> again = search_rects_on_layer(*out.layer, keyword);
      out.layer_differs = again && *again != *out.rects;
    }
  }
  if (loaded) *loaded = std::move(layer);
  return out;
}

int search_text_child_count(int page_count, int cores, qint64 available_bytes) {
  if (page_count < SEARCH_TEXT_CHILD_MIN_PAGES) return 0;
  // One processor stays with the reader's own threads.
  const int by_cores = cores - 1;
  const qint64 by_memory = available_bytes / SEARCH_TEXT_CHILD_MEMORY_BYTES;
  const int by_pages = page_count / SEARCH_TEXT_CHILD_MIN_PAGES_EACH;
  const qint64 n = std::min<qint64>({by_cores, by_memory, by_pages, SEARCH_TEXT_CHILD_MAX});
  return n >= 2 ? static_cast<int>(n) : 0;
}

std::vector<SearchPageBlock> search_text_child_blocks(int page_count, int children) {
  std::vector<SearchPageBlock> out;
  if (children <= 0 || page_count <= 0) return out;
  const qint64 wanted_blocks = static_cast<qint64>(children) * SEARCH_TEXT_CHILD_BLOCKS_EACH;
  const qint64 fewest_pages = (page_count + SEARCH_TEXT_CHILD_MAX_BLOCKS - 1) / SEARCH_TEXT_CHILD_MAX_BLOCKS;
  const qint64 block = std::max<qint64>(
      fewest_pages, std::clamp<qint64>((page_count + wanted_blocks - 1) / wanted_blocks, 1, SEARCH_TEXT_CHILD_BLOCK_MAX_PAGES));
  for (qint64 first = 0; first < page_count; first += block) {
    out.push_back(SearchPageBlock{static_cast<int>(first), static_cast<int>(std::min<qint64>(page_count, first + block) - 1)});
  }
  return out;
}

namespace {

void put_u32(QByteArray* to, quint32 v) {
  for (int i = 0; i < 4; ++i) to->append(static_cast<char>((v >> (8 * i)) & 0xff));
}

quint32 get_u32(const char* from) {
  const auto* u = reinterpret_cast<const uchar*>(from);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<quint32>(u[3]) << 24);
}

}  // namespace

QByteArray encode_search_page_blocks(const std::vector<SearchPageBlock>& blocks) {
  QByteArray out;
  out.reserve(static_cast<int>(blocks.size()) * SEARCH_PAGE_BLOCK_RECORD_BYTES);
  for (const SearchPageBlock& b : blocks) {
    put_u32(&out, static_cast<quint32>(b.first));
    put_u32(&out, static_cast<quint32>(b.last));
  }
  return out;
}

std::optional<SearchPageBlock> decode_search_page_block(const char* record) {
  const quint32 first = get_u32(record);
  const quint32 last = get_u32(record + 4);
  if (first > static_cast<quint32>(INT_MAX) || last > static_cast<quint32>(INT_MAX) || last < first) return std::nullopt;
  return SearchPageBlock{static_cast<int>(first), static_cast<int>(last)};
}

std::optional<std::vector<int>> parse_search_text_child_pages(const QString& argument, int page_limit) {
  std::vector<int> out;
  if (argument.isEmpty()) return out;
  for (const QString& run : argument.split(QLatin1Char(','))) {
    const QStringList ends = run.split(QLatin1Char('-'));
    if (ends.size() > 2) return std::nullopt;
    bool ok_a = false, ok_b = false;
    const int a = ends[0].toInt(&ok_a);
    const int b = ends.size() == 2 ? ends[1].toInt(&ok_b) : a;
    if (ends.size() == 1) ok_b = ok_a;
    if (!ok_a || !ok_b || a < 0 || b < a || (page_limit >= 0 && b >= page_limit)) return std::nullopt;
    // A run past the document's end was refused above; without a limit a run stays bounded.
    if (page_limit < 0 && static_cast<qint64>(b) - a > 10'000'000) return std::nullopt;
    for (int p = a; p <= b; ++p) out.push_back(p);
  }
  return out;
}

QByteArray encode_search_page_read(const SearchPageRead& read) {
  QByteArray body;
  {
    QDataStream s(&body, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_5_15);
    quint8 flags = 0;
    if (read.load_failed) flags |= kLoadFailed;
    if (read.layer) flags |= kHasLayer;
    if (read.layer_differs) flags |= kLayerDiffers;
    if (read.rects) flags |= kHasRects;
    if (read.layers_over_bound) flags |= kLayersOverBound;
    s << static_cast<qint32>(read.page) << flags << read.text;
    if (read.layer) {
      s << read.layer->folded << static_cast<quint32>(read.layer->boxes.size());
      s.writeRawData(reinterpret_cast<const char*>(read.layer->boxes.data()),
                     static_cast<int>(read.layer->boxes.size() * sizeof(float)));
    }
    if (read.rects) {
      s << static_cast<quint32>(read.rects->size());
      for (const PdfRect& r : *read.rects) s << r.l << r.b << r.r << r.t;
    }
  }
  QByteArray out;
  const quint32 n = static_cast<quint32>(body.size());
  out.reserve(body.size() + 4);
  out.append(static_cast<char>(n & 0xff)).append(static_cast<char>((n >> 8) & 0xff));
  out.append(static_cast<char>((n >> 16) & 0xff)).append(static_cast<char>((n >> 24) & 0xff));
  out.append(body);
  return out;
}

bool decode_search_page_reads(QByteArray* buffer, std::vector<SearchPageRead>* out) {
  int at = 0;
  bool good = true;
  while (buffer->size() - at >= 4) {
    const quint32 n = get_u32(buffer->constData() + at);
    if (n > kMaxRecordBytes) {
      good = false;
      break;
    }
    if (static_cast<quint32>(buffer->size() - at - 4) < n) break;
    const QByteArray body = QByteArray::fromRawData(buffer->constData() + at + 4, static_cast<int>(n));
    QDataStream s(body);
    s.setVersion(QDataStream::Qt_5_15);
    SearchPageRead read;
    qint32 page = -1;
    quint8 flags = 0;
    s >> page >> flags >> read.text;
    read.page = page;
    read.load_failed = flags & kLoadFailed;
    read.layer_differs = flags & kLayerDiffers;
    read.layers_over_bound = flags & kLayersOverBound;
    if (flags & kHasLayer) {
      SearchPageLayer layer;
      quint32 count = 0;
      s >> layer.folded >> count;
      if (s.status() != QDataStream::Ok || count != 4u * static_cast<quint32>(layer.folded.size()) ||
          static_cast<quint64>(count) * sizeof(float) > n) {
        good = false;
        break;
      }
      layer.boxes.resize(count);
      if (s.readRawData(reinterpret_cast<char*>(layer.boxes.data()), static_cast<int>(count * sizeof(float))) !=
          static_cast<int>(count * sizeof(float))) {
        good = false;
        break;
      }
      read.layer = std::move(layer);
    }
    if (flags & kHasRects) {
      quint32 count = 0;
      s >> count;
      if (static_cast<quint64>(count) * 4 * sizeof(double) > n) {
        good = false;
        break;
      }
      QVector<PdfRect> rects;
      rects.reserve(static_cast<int>(count));
      for (quint32 i = 0; i < count; ++i) {
        PdfRect r;
        s >> r.l >> r.b >> r.r >> r.t;
        rects.push_back(r);
      }
      read.rects = std::move(rects);
    }
    // Every byte of the body read, no more and no less.
    if (s.status() != QDataStream::Ok || !s.atEnd() || page < 0) {
      good = false;
      break;
    }
    out->push_back(std::move(read));
    at += 4 + static_cast<int>(n);
  }
  buffer->remove(0, at);
  return good;
}

QString search_text_child_program() {
  const QByteArray given = qgetenv("OLVEN_SEARCH_TEXT_CHILD");
  if (!given.isEmpty()) return QFile::decodeName(given);
  const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                   : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
  return dir + QStringLiteral("/olven-search-text");
}

SearchChildReads read_search_pages_in_children(const QString& pdf_path, int page_count, const QString& keyword,
                                               int children, const std::function<void(int)>& progress,
                                               const std::function<bool()>& cancelled, const QString& program_given) {
  SearchChildReads out;
  out.pages.resize(static_cast<size_t>(std::max(0, page_count)));
  const QString program = program_given.isEmpty() ? search_text_child_program() : program_given;
  const std::vector<SearchPageBlock> blocks = search_text_child_blocks(page_count, children);
  if (blocks.empty()) return out;

  // The queue: every block written before the first child starts, so a child's read of one
  // record never waits and never meets half of one; the write end closed, so a child that
  // finds it empty sees its end.
  int queue[2] = {-1, -1};
  if (::pipe2(queue, O_CLOEXEC) != 0) {
    console_print(QStringLiteral("⚠️ 无法启动搜索文字读取进程: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    return out;
  }
  const QByteArray records = encode_search_page_blocks(blocks);
  if (::fcntl(queue[1], F_GETPIPE_SZ) < records.size()) ::fcntl(queue[1], F_SETPIPE_SZ, records.size());
  const bool queued = write_all(queue[1], records);
  ::close(queue[1]);
  if (!queued) {
    ::close(queue[0]);
    console_print(QStringLiteral("⚠️ 无法启动搜索文字读取进程: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    return out;
  }

  struct Child {
    ChildProcess proc;
    QByteArray pending;
    QElapsedTimer clock;      // since its start
    QElapsedTimer last_page;  // since its last record
    bool done = false;
    bool failed = false;
    bool let_go = false;  // ended by us once every page had come: not a fault
  };
  const qint64 run_bound_ms = SEARCH_TEXT_CHILD_BASE_WALL_MS + static_cast<qint64>(SEARCH_TEXT_CHILD_WALL_MS_PER_PAGE) *
                                                                   static_cast<qint64>(page_count);
  std::vector<std::unique_ptr<Child>> running;
  for (int i = 0; i < children; ++i) {
    auto child = std::make_unique<Child>();
    ChildProcessSpec spec;
    spec.program = program;
    spec.arguments = QStringList{QStringLiteral("--file"), pdf_path, QStringLiteral("--layer-chars"),
                                 QString::number(SEARCH_PAGE_LAYERS_MAX_CHARS), QStringLiteral("--address-space"),
                                 QString::number(SEARCH_TEXT_CHILD_ADDRESS_SPACE_BYTES)};
    // Not on the command line, which every user of the machine can read.
    spec.environment = QStringList{QString::fromLatin1(kKeywordVariable) + QLatin1Char('=') + keyword};
    spec.standard_input_fd = queue[0];
    spec.standard_output = ChildOutput::Capture;
    spec.standard_error = ChildOutput::Inherit;
    spec.end_with_starting_thread = true;
    QString error;
    ++out.children_started;
    if (!child->proc.start(spec, &error)) {
      console_print(QStringLiteral("⚠️ 无法启动搜索文字读取进程: %1").arg(error));
      ++out.children_failed;
      continue;
    }
    // A page's record with its boxes can be large: a roomy pipe spares the child waits.
    ::fcntl(child->proc.stdout_fd(), F_SETPIPE_SZ, 1 << 20);
    // Room for a pipe's worth, so reading never grows the buffer by remapping it.
    child->pending.reserve(2 << 20);
    child->clock.start();
    child->last_page.start();
    running.push_back(std::move(child));
  }
  // The children hold the queue now; what none of them takes is read by the search.
  ::close(queue[0]);

  int done_pages = 0;
  size_t layer_chars = 0;
  QElapsedTimer reported;
  reported.start();
  std::vector<SearchPageRead> reads;
  const auto take = [&](Child& c) {
    reads.clear();
    const bool good = decode_search_page_reads(&c.pending, &reads);
    if (!reads.empty()) c.last_page.restart();
    for (SearchPageRead& r : reads) {
      // Each page once, whichever child sends it.
      if (r.page >= page_count || out.pages[static_cast<size_t>(r.page)]) continue;
      if (r.layers_over_bound) out.layers_over_bound = true;
      if (r.layer) {
        layer_chars += static_cast<size_t>(r.layer->char_count());
        if (layer_chars > SEARCH_PAGE_LAYERS_MAX_CHARS) out.layers_over_bound = true;
      }
      // Past the bound no copy is kept: they are let go as they come.
      if (out.layers_over_bound) r.layer.reset();
      out.pages[static_cast<size_t>(r.page)] = std::move(r);
      ++done_pages;
    }
    if (!good) {
      c.failed = true;
      c.proc.kill();
    }
    // Every few pages: each report is an event the GUI thread takes.
    if (progress && !reads.empty() && (done_pages == page_count || reported.elapsed() >= 50)) {
      progress(done_pages);
      reported.restart();
    }
  };

  while (true) {
    std::vector<pollfd> fds;
    std::vector<Child*> owners;
    for (auto& c : running) {
      if (c->done) continue;
      // A child ended for a fault, or let go, is done once reaped: what it left running may
      // hold its stream open.
      if (c->failed || c->let_go) {
        if (c->proc.try_reap()) {
          c->done = true;
        } else {
          fds.push_back(pollfd{c->proc.exit_fd(), POLLIN, 0});
          owners.push_back(c.get());
        }
        continue;
      }
      if (c->proc.stdout_fd() >= 0) {
        fds.push_back(pollfd{c->proc.stdout_fd(), POLLIN, 0});
        owners.push_back(c.get());
      } else if (c->proc.try_reap()) {
        c->done = true;
      } else if (c->proc.exit_fd() >= 0) {
        fds.push_back(pollfd{c->proc.exit_fd(), POLLIN, 0});
        owners.push_back(c.get());
      }
    }
    if (fds.empty() && std::all_of(running.begin(), running.end(), [](const auto& c) { return c->done; })) break;
    ::poll(fds.data(), static_cast<nfds_t>(fds.size()), 20);
    for (size_t i = 0; i < fds.size(); ++i) {
      Child& c = *owners[i];
      if (!fds[i].revents) continue;
      if (fds[i].fd == c.proc.stdout_fd()) {
        c.proc.read_available(c.proc.stdout_fd(), &c.pending);
        take(c);
      }
    }
    if (cancelled && cancelled()) {
      for (auto& c : running) c->proc.kill();
      running.clear();  // each is reaped as it goes
      return out;
    }
    // Every page is in: a child still starting (or still reading a page another sent) is
    // not waited for.
    if (done_pages == page_count) {
      for (auto& c : running) {
        if (c->done || c->failed || c->let_go) continue;
        c->let_go = true;
        c->proc.kill();
      }
    }
    for (auto& c : running) {
      if (c->done || c->failed || c->let_go) continue;
      const bool silent = c->proc.stdout_fd() >= 0 && c->last_page.elapsed() > SEARCH_TEXT_CHILD_BASE_WALL_MS;
      if (silent || c->clock.elapsed() > run_bound_ms) {
        console_print(QStringLiteral("⚠️ 搜索文字读取进程超时 (%1 s)，其余页面由搜索自己读取")
                          .arg((silent ? c->last_page.elapsed() : c->clock.elapsed()) / 1000));
        c->failed = true;
        c->proc.kill();
      }
    }
  }
  for (auto& c : running) {
    c->proc.wait_for_end(1000);
    if (c->let_go) continue;
    if (c->failed || !c->proc.exited() || c->proc.exit_code() != 0) {
      ++out.children_failed;
      if (!c->failed) {
        console_print(QStringLiteral("⚠️ 搜索文字读取进程异常结束 (%1 %2)，其余页面由搜索自己读取")
                          .arg(c->proc.exited() ? QStringLiteral("exit") : QStringLiteral("signal"))
                          .arg(c->proc.exited() ? c->proc.exit_code() : c->proc.term_signal()));
      }
    }
  }
  const int missing = page_count - done_pages;
  if (missing > 0 && out.children_failed == 0) {
    console_print(QStringLiteral("⚠️ 搜索文字读取进程漏读 %1 页，由搜索自己读取").arg(missing));
  }
  return out;
}

namespace {

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  struct rlimit rl {};
  rl.rlim_cur = soft;
  rl.rlim_max = hard;
  return ::setrlimit(resource, &rl) == 0;
}

}  // namespace

int search_text_child_main(int argc, char** argv) {
  QString file, pages_argument;
  qint64 address_space = SEARCH_TEXT_CHILD_ADDRESS_SPACE_BYTES;
  qint64 layer_budget = static_cast<qint64>(SEARCH_PAGE_LAYERS_MAX_CHARS);
  for (int i = 1; i + 1 < argc; i += 2) {
    const QString key = QString::fromUtf8(argv[i]);
    const QString value = QFile::decodeName(argv[i + 1]);
    if (key == QLatin1String("--file")) file = value;
    else if (key == QLatin1String("--pages")) pages_argument = value;
    else if (key == QLatin1String("--address-space")) address_space = value.toLongLong();
    else if (key == QLatin1String("--layer-chars")) layer_budget = value.toLongLong();
  }
  const QString keyword = QString::fromUtf8(qgetenv(kKeywordVariable)).trimmed();
  const std::optional<std::vector<int>> pages =
      pages_argument.isEmpty() ? std::optional<std::vector<int>>(std::vector<int>{}) : parse_search_text_child_pages(pages_argument);
  if (file.isEmpty() || !pages) {
    console_error(QStringLiteral("usage: olven-search-text --file PDF [--pages A-B,C] [--layer-chars N] "
                                 "(without --pages: blocks from standard input)"));
    return 2;
  }
  // The records go to the stream the parent reads; anything a library prints goes to the
  // error stream, never between them.
  const int records = ::dup(STDOUT_FILENO);
  if (records < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 3;
  // No core files from a document that crashes PDFium.
  set_limit(RLIMIT_CORE, 0, 0);
#if !defined(OLVEN_SANITIZE_BUILD)
  // A sanitizer's shadow memory alone is larger than any such bound.
  if (address_space > 0) set_limit(RLIMIT_AS, static_cast<rlim_t>(address_space), static_cast<rlim_t>(address_space));
#endif

  QString error;
  const std::shared_ptr<PdfiumDocument> doc = PdfiumDocument::open(file, &error);
  if (!doc) {
    console_error(QStringLiteral("olven-search-text: %1").arg(error));
    return 4;
  }
  const int page_count = doc->page_count();
  const QString needle = keyword.toLower();
  qint64 layer_chars = 0;
  // The last pages stay loaded while the next ones are read: the fonts they share stay built.
  std::deque<PageText> recent;
  const auto read_page = [&](int p) {
    SearchPageRead read;
    PageText layer;
    const bool want_layer = layer_chars <= layer_budget;
    try {
      read = read_search_page(doc, p, keyword, needle, want_layer, &layer);
    } catch (const std::exception&) {
      read = SearchPageRead();
      read.page = p;
      read.load_failed = true;
    }
    if (read.layer) layer_chars += read.layer->char_count();
    if (!want_layer || layer_chars > layer_budget) {
      read.layer.reset();
      read.layers_over_bound = true;
    }
    if (!write_all(records, encode_search_page_read(read))) return false;
    if (layer.error() != PageTextError::PageLoadFailed) recent.push_back(std::move(layer));
    if (recent.size() > 2) recent.pop_front();
    return true;
  };
  if (!pages_argument.isEmpty()) {
    for (const int p : *pages) {
      if (p < page_count && !read_page(p)) return 5;
    }
  } else {
    // One record a read: the queue is shared with the other children.
    char record[SEARCH_PAGE_BLOCK_RECORD_BYTES];
    while (true) {
      ssize_t n;
      do {
        n = ::read(STDIN_FILENO, record, sizeof record);
      } while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(sizeof record)) break;
      const std::optional<SearchPageBlock> block = decode_search_page_block(record);
      if (!block) return 6;
      for (int p = block->first; p <= std::min(block->last, page_count - 1); ++p) {
        if (!read_page(p)) return 5;
      }
    }
  }
  recent.clear();
  ::close(records);
  return 0;
}
