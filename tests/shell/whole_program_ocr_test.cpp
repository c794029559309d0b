// The real program on an X server with a scanned Chinese document: OCR turns on by itself,
// the OCR settings change the resolution in the settings file, and a page recognised by the
// local engine lands in the OCR cache file.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <cstdlib>
#include <unistd.h>

#include "convert/convert_image.h"
#include "core/json_file.h"
#include "core/pdf_document.h"
#include "support/test_support.h"
#include "view/page_renderer.h"

namespace {

bool wait_for(const std::function<bool()>& cond, int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (cond()) return true;
    QThread::msleep(50);
  }
  return cond();
}

QString xvfb_display(QProcess& xvfb) {
  xvfb.start("/usr/bin/Xvfb", {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"});
  if (!xvfb.waitForStarted()) return QString();
  QByteArray number;
  wait_for(
      [&] {
        xvfb.waitForReadyRead(50);
        number += xvfb.readAllStandardOutput();
        return number.contains('\n');
      },
      10000);
  return number.contains('\n') ? QStringLiteral(":%1").arg(QString::fromLatin1(number).trimmed()) : QString();
}

// Pages of a real document rendered to pictures and put back as a PDF without a text layer.
QString make_scanned_pdf(const QString& source, const std::vector<int>& pages, const QString& target) {
  const PdfiumOpenResult opened = open_pdfium_document_safe(source, 1);
  if (!opened.doc) return QString();
  std::vector<QImage> images;
  for (int p : pages) {
    PageRenderRequest r;
    r.handle = opened.doc;
    r.first_page = p;
    r.zoom = 150.0 / 72;
    PageRenderResult out = render_pages(r);
    if (!out.ok()) return QString();
    images.push_back(out.image);
  }
  return write_images_as_pdf(images, target, 150) ? target : QString();
}

int run_xdotool(const QString& display, const QStringList& args, QString* out = nullptr) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  p.setProcessEnvironment(env);
  p.start("/usr/bin/xdotool", args);
  p.waitForFinished(5000);
  if (out) *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  return p.exitCode();
}

}  // namespace

TEST(WholeProgramOcr, ScannedChineseDocumentGetsOcrSettingsAndACachedPage) {
  const QString reference = real_document("debian-reference.zh-cn.pdf");
  if (reference.isEmpty()) GTEST_SKIP() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    GTEST_SKIP() << "Xvfb or xdotool is not installed";
  QProcess xvfb;
  const QString display = xvfb_display(xvfb);
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";

  const QString root = make_test_dir("whole_program_ocr");
  const QString home = root + "/home", tmp = root + "/tmp";
  QDir().mkpath(home);
  QDir().mkpath(tmp);
  const QString pdf = make_scanned_pdf(reference, {30, 31}, root + "/scan.pdf");
  ASSERT_FALSE(pdf.isEmpty());
  {
    PDFDocument check(pdf);
    ASSERT_TRUE(check.load_pdf());
    ASSERT_EQ(check.get_page_count(), 2);
  }

  const char* build = std::getenv("OLVEN_BUILD_DIR");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("TMPDIR", tmp);
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", display);
  env.insert("OLVEN_DEBUG", "0");
  env.insert("OLVEN_TEST_OCR_PAGE_AFTER_MS", "1500");
  env.insert("OLVEN_TEST_OCR_SETTINGS_AFTER_MS", "2500");
  env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "60000");
  env.remove("WAYLAND_DISPLAY");
  env.remove("OLVEN_AUTH_TOKEN");
  env.remove("OLVEN_VERSION_SERVICE_URL");
  QProcess olven;
  olven.setProcessEnvironment(env);
  olven.setProcessChannelMode(QProcess::MergedChannels);
  olven.start(QString::fromLocal8Bit(build ? build : ".") + "/olven", {pdf});
  ASSERT_TRUE(olven.waitForStarted());
  QString out;
  const auto drain = [&] {
    olven.waitForReadyRead(50);
    out += QString::fromUtf8(olven.readAllStandardOutput());
  };
  const auto finish = [&] {
    olven.terminate();
    if (!olven.waitForFinished(10000)) olven.kill();
    olven.waitForFinished(5000);
    xvfb.terminate();
    xvfb.waitForFinished(5000);
  };

  // No text layer: the default decision turns OCR on.
  const QString abs = QFileInfo(pdf).absoluteFilePath();
  EXPECT_TRUE(wait_for([&] { return drain(), out.contains(QString::fromUtf8("OCR默认开启: ") + abs); }, 30000))
      << out.toStdString();

  // The OCR button opens "OCR设置"; the resolution slider is moved to its end by keys.
  QString dialog;
  const bool shown = wait_for(
      [&] {
        drain();
        return run_xdotool(display, {"search", "--name", QString::fromUtf8("OCR设置")}, &dialog) == 0 &&
               !dialog.isEmpty();
      },
      30000);
  if (!shown) finish();
  ASSERT_TRUE(shown) << out.toStdString();
  const QString id = dialog.split('\n').first();
  run_xdotool(display, {"windowfocus", "--sync", id});
  run_xdotool(display, {"key", "--window", id, "Tab", "End"});
  const QString config_file = home + "/Documents/OLVEN/ocr_config.json";
  const bool saved = wait_for(
      [&] {
        drain();
        const auto json = read_json_file(config_file);
        return json && (*json)["ocr_dpi"] == 800;
      },
      10000);
  run_xdotool(display, {"key", "--window", id, "Escape"});
  EXPECT_TRUE(saved) << out.toStdString();
  const auto stored = read_json_file(config_file);
  ASSERT_TRUE(stored);
  std::vector<std::string> keys;
  for (auto it = stored->begin(); it != stored->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ocr_dpi", "column_detection", "preserve_text_format",
                                            "load_markdown_images", "tts_highlight_tracking",
                                            "export_txt_page_markers", "cache_dir", "tts_cache_dir"}));

  // The first page, recognised locally, is in the document's OCR cache file.
  const bool recognised = wait_for([&] { return drain(), out.contains(QString::fromUtf8("🧪 第1页OCR完成")); }, 90000);
  finish();
  out += QString::fromUtf8(olven.readAllStandardOutput());
  ASSERT_TRUE(recognised) << out.toStdString();
  const QString cache_file = tmp + "/olven-" + QString::number(::getuid()) + "/pdf_viewer_ocr_cache/ocr_cache_scan.json";
  const auto cache = read_json_file(cache_file);
  ASSERT_TRUE(cache) << out.toStdString();
  bool found = false;
  for (auto it = cache->begin(); it != cache->end(); ++it) {
    if (it.key().rfind("ocr_local_scan_p0_", 0) != 0) continue;
    const QString text = QString::fromStdString((*it)["text"].get<std::string>());
    int cjk = 0;
    for (QChar c : text) cjk += c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF;
    EXPECT_GT(cjk, 50) << text.toStdString();
    found = true;
  }
  EXPECT_TRUE(found) << cache->dump(2);
}
