// Throughput of speech text and spacing normalisation: text_bench FILE (UTF-8 text).
#include "text/text_normalize.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Best of a few runs, in seconds.
double best_seconds(const std::function<void()>& run, int repeats)
{
    // The starting value lies far above any real duration, so the first run replaces it. Both
    // callers pass 3 repeats; with none, 1e300 itself would come back.
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        // Keeping the minimum discards runs that other work on the machine slowed down.
        best = std::min(best, double(timer.nsecsElapsed()) / 1e9);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: text_bench FILE\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QByteArray bytes = file.readAll();
    const QString text = QString::fromUtf8(bytes);
    const double mb = double(bytes.size()) / (1024.0 * 1024.0);

    // Pages of about 1500 characters, cut at line ends, as a reader would pass them.
    QStringList pages;
    // Each page takes 1500 characters and goes on to the next newline, which it includes, or to
    // the end of the text if none follows. With the first newline at or after 1500 at index 1520,
    // the page is 0 to 1520 and the next starts at 1521.
    for (int start = 0; start < text.size();) {
        int end = std::min(text.size(), start + 1500);
        const int nl = text.indexOf('\n', end);
        end = nl < 0 ? text.size() : nl + 1;
        pages.append(text.mid(start, end - start));
        start = end;
    }

    // Adding up the result lengths and letting the exit status depend on the sum keeps the
    // compiler from dropping the measured calls.
    std::size_t sink = 0;
    const struct {
        const char* name;
        std::function<QString(const QString&)> fn;
    } functions[] = {
        {"normalize_text_for_edge_tts", [](const QString& s) { return normalize_text_for_edge_tts(s); }},
        {"normalize_text_spacing", [](const QString& s) { return normalize_text_spacing(s); }},
    };
    std::printf("input: %.2f MB, %d characters, %d pages\n", mb, int(text.size()), int(pages.size()));
    for (const auto& f : functions) {
        const double whole = best_seconds([&] { sink += std::size_t(f.fn(text).size()); }, 3);
        const double paged = best_seconds([&] {
            for (const QString& page : pages)
                sink += std::size_t(f.fn(page).size());
        }, 3);
        // Both rates use the UTF-8 size of the file. An empty file has no pages, hence the divisor
        // of at least 1.
        std::printf("%-28s whole text %8.1f MB/s   by page %8.1f MB/s, %.1f us per page\n", f.name, mb / whole,
                    mb / paged, paged * 1e6 / double(std::max(1, int(pages.size()))));
    }
    return sink == 0 ? 1 : 0;
}
