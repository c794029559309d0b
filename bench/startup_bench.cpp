// Start-up benchmark: launch to the window on screen and launch to the first page drawn, over
// five runs of the real program (or of another reader, watched on the screen), medians.
//
//   startup_bench FILE [--runs N] [--program PATH] [--peer "COMMAND" [--peer-only]] [--screen] [--lines]
//
// With --peer, OLVEN and the peer run in turn (one run each per round) and both medians are
// printed with the page ratio; --peer-only times the peer alone. The last line holds the
// first series' medians (OLVEN's, unless --peer-only).
//
// A peer is watched through screen grabs: the window is shown when a large part of the screen
// changed, the page is drawn when a large white area with dark text appears. Beside a peer
// OLVEN is watched the same way, so the grabs' own latency weighs on both sides; alone (or
// with --lines) it is timed by the milestone lines it prints (OLVEN_STARTUP_REPORT), which
// also give the CPU it spent until its first page (printed in every mode: watched on the screen,
// OLVEN still writes them). --screen watches OLVEN alone on the screen.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

struct RunTimes {
  double window_ms = -1;
  double page_ms = -1;
  double cpu_ms = -1;  // the program's own CPU to its first page, when it says
};

// Fraction of sampled pixels that differ from the reference grab.
double changed_fraction(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 1.0;
  int changed = 0, total = 0;
  for (int y = 0; y < a.height(); y += 4) {
    const QRgb* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const QRgb* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); x += 4, ++total)
      if ((ra[x] & 0xffffff) != (rb[x] & 0xffffff)) ++changed;
  }
  return total ? double(changed) / total : 0;
}

// A page on screen: a white area of at least 8 % of the screen holding dark (text) pixels.
bool shows_a_page(const QImage& img) {
  int min_x = img.width(), min_y = img.height(), max_x = -1, max_y = -1, white = 0, total = 0;
  for (int y = 0; y < img.height(); y += 2) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); x += 2, ++total) {
      const QRgb p = row[x];
      if (qRed(p) >= 250 && qGreen(p) >= 250 && qBlue(p) >= 250) {
        ++white;
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
      }
    }
  }
  if (total == 0 || white < total * 0.08) return false;
  int dark = 0;
  for (int y = min_y; y <= max_y; y += 2) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = min_x; x <= max_x; x += 2)
      if (qGray(row[x]) < 110) ++dark;
  }
  return dark >= 400;
}

QImage grab_screen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return QImage();
  return screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

void stop(QProcess& p) {
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished(5000);
  }
}

// The CPU OLVEN says it spent until its first page, from its milestone lines.
double cpu_from_milestones(const QByteArray& out) {
  for (const QByteArray& line : out.split('\n')) {
    if (!line.startsWith("OLVEN_STARTUP first_page")) continue;
    const int at = line.indexOf("cpu_ms=");
    if (at >= 0) return line.mid(at + 7).trimmed().toDouble();
  }
  return -1;
}

// One run of OLVEN, timed by its own milestone lines.
std::optional<RunTimes> run_olven_by_lines(const QString& program, const QString& file, const QString& home,
                                           const QString& tmp) {
  QFile::remove(home + QStringLiteral("/OLVEN_reading_positions.json"));
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("OLVEN_STARTUP_REPORT"), QStringLiteral("1"));
  env.insert(QStringLiteral("OLVEN_DEBUG"), QStringLiteral("0"));
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("TMPDIR"), tmp);
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  QElapsedTimer t;
  t.start();
  p.start(program, {file});
  RunTimes r;
  QByteArray pending;
  while (t.elapsed() < 30000 && (r.window_ms < 0 || r.page_ms < 0)) {
    if (!p.waitForReadyRead(50)) {
      if (p.state() == QProcess::NotRunning) break;
      continue;
    }
    pending += p.readAllStandardOutput();
    int nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const QByteArray line = pending.left(nl);
      pending.remove(0, nl + 1);
      const double now = t.nsecsElapsed() / 1e6;
      if (line.startsWith("OLVEN_STARTUP window_shown") && r.window_ms < 0) r.window_ms = now;
      if (line.startsWith("OLVEN_STARTUP first_page") && r.page_ms < 0) {
        r.page_ms = now;
        r.cpu_ms = cpu_from_milestones(line);
      }
    }
  }
  stop(p);
  if (r.window_ms < 0 || r.page_ms < 0) return std::nullopt;
  return r;
}

// One run of any reader, timed through screen grabs. OLVEN also prints its milestones (to a
// file, read once it has ended), which give its CPU to the first page beside the grabs' times.
std::optional<RunTimes> run_by_screen(const QString& command, const QStringList& args, const QString& home,
                                      const QString& tmp, bool olven = false) {
  const QImage before = grab_screen();
  if (before.isNull()) {
    std::fprintf(stderr, "no screen to watch\n");
    return std::nullopt;
  }
  QFile::remove(home + QStringLiteral("/OLVEN_reading_positions.json"));
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("TMPDIR"), tmp);
  env.insert(QStringLiteral("OLVEN_DEBUG"), QStringLiteral("0"));
  const QString milestones = tmp + QStringLiteral("/startup_milestones.txt");
  QFile::remove(milestones);
  if (olven) env.insert(QStringLiteral("OLVEN_STARTUP_REPORT"), QStringLiteral("1"));
  p.setProcessEnvironment(env);
  p.setStandardOutputFile(olven ? milestones : QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  QElapsedTimer t;
  t.start();
  p.start(command, args);
  RunTimes r;
  while (t.elapsed() < 30000 && r.page_ms < 0) {
    const QImage now_img = grab_screen();
    const double now = t.nsecsElapsed() / 1e6;
    if (r.window_ms < 0 && changed_fraction(before, now_img) > 0.10) r.window_ms = now;
    if (r.window_ms >= 0 && shows_a_page(now_img)) r.page_ms = now;
    if (p.state() == QProcess::NotRunning) break;
  }
  stop(p);
  if (olven) {
    QFile f(milestones);
    if (f.open(QIODevice::ReadOnly)) r.cpu_ms = cpu_from_milestones(f.readAll());
  }
  // Let the screen clear before the next run.
  for (int i = 0; i < 100 && changed_fraction(before, grab_screen()) > 0.01; ++i) QThread::msleep(20);
  if (r.window_ms < 0 || r.page_ms < 0) return std::nullopt;
  return r;
}

// The 1-, 5- and 15-minute load averages.
QString load_average() {
  QFile f(QStringLiteral("/proc/loadavg"));
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return -1;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  QString file, peer, program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("olven"));
  int runs = 5;
  bool screen = false;
  bool lines = false;
  bool with_olven = true;
  for (int i = 0; i < args.size(); ++i) {
    const QString a = args[i];
    if (a == QLatin1String("--runs") && i + 1 < args.size()) {
      runs = std::max(1, args[++i].toInt());
    } else if (a == QLatin1String("--program") && i + 1 < args.size()) {
      program = args[++i];
    } else if (a == QLatin1String("--peer") && i + 1 < args.size()) {
      peer = args[++i];
    } else if (a == QLatin1String("--screen")) {
      screen = true;
    } else if (a == QLatin1String("--lines")) {
      lines = true;
    } else if (a == QLatin1String("--peer-only")) {
      with_olven = false;
    } else {
      file = QFileInfo(a).absoluteFilePath();
    }
  }
  if (file.isEmpty() || !QFileInfo::exists(file)) {
    std::fprintf(stderr, "usage: startup_bench FILE [--runs N] [--program PATH] [--peer COMMAND [--peer-only]] [--screen] [--lines]\n");
    return 2;
  }
  QTemporaryDir scratch;
  const QString home = scratch.filePath(QStringLiteral("home"));
  const QString tmp = scratch.filePath(QStringLiteral("tmp"));
  QDir().mkpath(home);
  QDir().mkpath(tmp);

  // Beside a peer, both sides are watched alike unless --lines asks for OLVEN's own milestones.
  if (!peer.isEmpty() && !lines) screen = true;
  std::printf("olven watched by %s; peer by screen grabs\n", screen ? "screen grabs" : "its milestone lines");
  auto olven_run = [&]() -> std::optional<RunTimes> {
    if (screen) return run_by_screen(program, {file}, home, tmp, true);
    return run_olven_by_lines(program, file, home, tmp);
  };
  auto peer_run = [&]() -> std::optional<RunTimes> {
    QStringList parts = QProcess::splitCommand(peer);
    const QString cmd = parts.takeFirst();
    return run_by_screen(cmd, parts << file, home, tmp);
  };
  // With a peer both programs run in turn, one run each per round, so a machine whose load
  // changes meanwhile weighs on both alike.
  struct Series {
    const char* name;
    std::function<std::optional<RunTimes>()> run;
    std::vector<double> windows, pages, cpus;
  };
  std::vector<Series> series;
  if (peer.isEmpty() || with_olven) series.push_back({"olven", olven_run, {}, {}, {}});
  if (!peer.isEmpty()) series.push_back({"peer", peer_run, {}, {}, {}});
  // A first run of each warms the file system cache and the font cache; it is not counted.
  for (Series& s : series) (void)s.run();
  for (int i = 0; i < runs; ++i) {
    for (Series& s : series) {
      const std::optional<RunTimes> r = s.run();
      if (!r) {
        std::fprintf(stderr, "%s run %d: no window or no page within 30 s\n", s.name, i + 1);
        continue;
      }
      const QString cpu = r->cpu_ms >= 0 ? QStringLiteral(", cpu %1 ms").arg(r->cpu_ms, 0, 'f', 0) : QString();
      std::printf("%s run %d: window %.0f ms, page %.0f ms%s (load %s)\n", s.name, i + 1, r->window_ms, r->page_ms,
                  qPrintable(cpu), qPrintable(load_average()));
      std::fflush(stdout);
      s.windows.push_back(r->window_ms);
      s.pages.push_back(r->page_ms);
      if (r->cpu_ms >= 0) s.cpus.push_back(r->cpu_ms);
    }
  }
  bool all = true;
  for (const Series& s : series) all = all && !s.windows.empty();
  if (!all) return 1;
  if (series.size() == 2) {
    const double ratio = median(series[0].pages) / std::max(1.0, median(series[1].pages));
    std::printf("olven window_ms=%.0f page_ms=%.0f; peer window_ms=%.0f page_ms=%.0f; page ratio %.2fx\n",
                median(series[0].windows), median(series[0].pages), median(series[1].windows), median(series[1].pages),
                ratio);
  }
  const Series& last = series.front();
  if (!last.cpus.empty()) std::printf("cpu_to_first_page_ms=%.0f\n", median(last.cpus));
  std::printf("window_ms=%.0f page_ms=%.0f\n", median(last.windows), median(last.pages));
  return 0;
}
