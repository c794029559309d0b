// Helpers shared by the tests: scratch folders and small generated PDF fixtures.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

#include <functional>
#include <vector>

// The per-process scratch root (its home/ and tmp/ are HOME and TMPDIR).
void test_support_set_root(const QString& root);
QString test_root();
// A fresh empty folder under the scratch root.
QString make_test_dir(const QString& name);

struct TestPdfText {
  double x = 72;
  double y = 720;  // baseline, points from the bottom
  double size = 24;
  QString text;    // all-ASCII text uses Helvetica; other text a CID font with ToUnicode
};

struct TestPdfRect {
  double x = 0, y = 0, w = 0, h = 0;  // points from the bottom-left corner
  QColor fill = Qt::red;
};

struct TestPdfPage {
  double width = 612;
  double height = 792;
  std::vector<TestPdfText> texts;
  std::vector<TestPdfRect> rects;
};

// A valid PDF with the given pages.
QByteArray make_test_pdf(const std::vector<TestPdfPage>& pages);
// Writes make_test_pdf to a file; returns the path.
QString write_test_pdf(const QString& path, const std::vector<TestPdfPage>& pages);
// An image-only PDF of the pictures as grey Flate images (no loss), `dpi` pixels per inch:
// what a lossless scanner writes. Returns the path.
QString write_image_only_pdf(const QString& path, const std::vector<QImage>& pages, double dpi);
// Writes raw bytes to a file; returns the path.
QString write_test_file(const QString& path, const QByteArray& bytes);
// The permission bits of a file (as 0600), not following a link; -1 when it cannot be read.
int file_mode_bits(const QString& path);

// A real Chinese document that set-up extracts from Debian's documentation packages into
// third_party/docs/ ("debian-reference.zh-cn.pdf", 251 pages; "maint-guide.zh-cn.pdf",
// 63 pages); an empty string when it is not there (the test should then GTEST_SKIP).
QString real_document(const QString& name);

// Runs the event loop until `pred` holds or `timeout_ms` pass; whether it holds.
bool pump_until(const std::function<bool()>& pred, int timeout_ms = 10000);

// CPU time the calling thread has used so far, in ms. Bounds on work that must stay small are
// taken in it: a busy machine stretches the wall time of that work, not its CPU time.
double thread_cpu_ms();
// The same for the whole process (every thread).
double this_process_cpu_ms();
// Runs the event loop until `pred` holds, this process has spent `cpu_ms` of CPU time from now
// on it, or `wall_cap_ms` pass; whether it holds. For waits on work (a recognition) that a busy
// machine stretches in wall time.
bool pump_while_working(const std::function<bool()>& pred, int cpu_ms, int wall_cap_ms);
