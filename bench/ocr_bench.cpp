// Times local recognition of one page (image file or PDF page) and its scaling over threads.
#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QStringList>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capabilities.h"
#include "core/pdfium.h"
#include "ocr/windows_ocr.h"
#include "platform/local_ocr_engine.h"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User and system time of the whole process, summed over its threads. Four threads busy for one
// second add about 4 s here but 1 s of wall time, which shows how much really ran in parallel.
double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Linux gives this value in KiB, hence the division. It is a high-water mark that never falls, so
// the figure printed after the parallel run also covers everything before it.
long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

int usage() {
  std::fprintf(stderr,
               "usage: ocr_bench IMAGE_OR_PDF [--page N] [--dpi D] [--parallel T] [--save-image PNG] [--print]\n"
               "  --page N       1-based page of a PDF (default 1)\n"
               "  --dpi D        OCR resolution for a PDF page (default 264)\n"
               "  --parallel T   also recognise T copies of the page at once, one thread each\n"
               "  --save-image   write the image that is recognised (for the tesseract command line)\n"
               "  --print        print the recognised text\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments();
  args.removeFirst();
  QString input, save_path;
  int page_no = 1, parallel = 0;
  double dpi = 264;
  bool print = false;
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    // An option that needs a value but stands last fails this test, matches no other branch and
    // ends in the usage text. So does a second input name.
    if (a == QLatin1String("--page") && i + 1 < args.size()) {
      page_no = args[++i].toInt();
    } else if (a == QLatin1String("--dpi") && i + 1 < args.size()) {
      dpi = args[++i].toDouble();
    } else if (a == QLatin1String("--parallel") && i + 1 < args.size()) {
      parallel = args[++i].toInt();
    } else if (a == QLatin1String("--save-image") && i + 1 < args.size()) {
      save_path = args[++i];
    } else if (a == QLatin1String("--print")) {
      print = true;
    } else if (input.isEmpty() && !a.startsWith(QLatin1String("--"))) {
      input = a;
    } else {
      return usage();
    }
  }
  // A page value that isn't a number converts to 0 and is refused here too.
  if (input.isEmpty() || page_no < 1) return usage();

  QImage image;
  // The file name's ending alone picks the PDF path, in upper or lower case; anything else is
  // loaded as an image.
  if (QFileInfo(input).suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0) {
    QString error;
    auto doc = PdfiumDocument::open(input, &error);
    if (!doc) {
      std::fprintf(stderr, "%s\n", qPrintable(error));
      return 1;
    }
    std::unique_ptr<PdfiumPage> page = doc->load_page(page_no - 1, &error);
    if (!page) {
      std::fprintf(stderr, "%s\n", qPrintable(error));
      return 1;
    }
    // Held to the end of this block, over both the rendering and the resolution check. It is
    // declared after the page and so released before the page is destroyed.
    std::lock_guard<std::recursive_mutex> lock(_PDFIUM_GLOBAL_LOCK);
    PdfRenderOptions options;
    options.scale = pdfium_scale_for_page_ocr(*page, dpi, 0, true);
    image = render_pdf_page(*page, options, &error);
    if (image.isNull()) {
      std::fprintf(stderr, "render failed: %s\n", qPrintable(error));
      return 1;
    }
    const auto eff = compute_effective_ocr_dpi_from_page_render(*page, image, 0);
    // Prints 0.0 dpi when no effective resolution could be worked out.
    std::printf("page %d rendered at scale %.4f: %dx%d px, %.1f dpi\n", page_no, options.scale, image.width(),
                image.height(), eff.value_or(0));
  } else {
    image.load(input);
    if (image.isNull()) {
      std::fprintf(stderr, "cannot read %s\n", qPrintable(input));
      return 1;
    }
    std::printf("image %dx%d px\n", image.width(), image.height());
  }
  if (!save_path.isEmpty()) image.save(save_path);

  // Loading this thread's engine is timed apart: the command line loads its models too.
  double t0 = now_s(), c0 = cpu_s();
  std::unique_ptr<LocalOcrEngine> engine = local_ocr_try_create_from_user_profile_languages();
  const double load_s = now_s() - t0;
  if (!engine) {
    std::fprintf(stderr, "local OCR unavailable: %s\n", qPrintable(local_ocr_probe()));
    return 1;
  }
  // Set only once an engine was really created, and before the first recognition.
  WINDOWS_OCR_AVAILABLE = true;
  std::printf("languages %s, OpenMP teams switched off: %s\n", qPrintable(engine->languages()),
              local_ocr_uses_openmp() ? "yes" : "no");

  // A second start time, taken after the line above is printed, so the page time holds recognition
  // alone. The wall total still counts from before the engine load.
  const double t_page = now_s();
  WindowsOcrOutput out = run_windows_ocr(image);
  double t1 = now_s(), c1 = cpu_s();
  std::printf("engine load %.3f s + page %.3f s = %.3f s wall, %.3f s cpu, %d chars, %d boxes, peak RSS %ld MiB\n",
              load_s, t1 - t_page, t1 - t0, c1 - c0, int(out.text.size()), int(out.rects.size()), peak_rss_mib());
  if (print) std::printf("%s\n", out.text.toUtf8().constData());

  if (parallel > 0) {
    // Each thread loads its own engine first, so the timing covers recognition only.
    std::mutex m;
    std::condition_variable cv;
    // Both this counter and the flag below are read and written only under the mutex. Workers
    // count themselves in and wait; the main thread waits for all of them and then opens the gate.
    int ready = 0;
    bool go = false;
    std::atomic<int> chars{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i) {
      threads.emplace_back([&] {
        local_ocr_try_create_from_user_profile_languages();
        {
          std::unique_lock<std::mutex> lock(m);
          ++ready;
          cv.notify_all();
          // The condition is checked again after each wake-up, because the notifications of other
          // workers arriving wake this thread too.
          cv.wait(lock, [&] { return go; });
        }
        // Threads finish in any order and add at the same time, so the sum has to be atomic. They
        // all read the one image, which nothing changes meanwhile.
        chars += int(run_windows_ocr(image).text.size());
      });
    }
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return ready == parallel; });
      go = true;
      // The clocks are read while the lock is still held, so no worker can begin recognising
      // before the start time.
      t0 = now_s();
      c0 = cpu_s();
    }
    cv.notify_all();
    // Joining first makes the end time that of the slowest thread, and keeps alive the locals that
    // the threads use by reference.
    for (std::thread& t : threads) t.join();
    t1 = now_s();
    c1 = cpu_s();
    // The time a page is wall time over copies: 4 pages in 6 s give 1.5 s, to be set against the
    // single page time above.
    std::printf("%d pages in parallel: %.3f s wall (%.3f s a page), %.3f s cpu, peak RSS %ld MiB, %d chars\n",
                parallel, t1 - t0, (t1 - t0) / parallel, c1 - c0, peak_rss_mib(), chars.load());
  }
  return 0;
}
