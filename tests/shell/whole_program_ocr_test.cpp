// The real program on an X server with a scanned Chinese document: OCR turns on by itself,
// the OCR settings change the resolution in the settings file, and a page recognised by the
// local engine lands in the OCR cache file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "convert/convert_image.h"
#include "core/json_file.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "ocr/ocr_cache_keys.h"
#include "support/missing_tool.h"
#include "support/scanned_pdf.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

}  // namespace

TEST(WholeProgramOcr, ScannedChineseDocumentGetsOcrSettingsAndACachedPage) {
  const QString reference = real_document("debian-reference.zh-cn.pdf");
  if (reference.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
  const QString root = make_test_dir("whole_program_ocr");
  OlvenSession session(root);
  ASSERT_FALSE(session.display().isEmpty()) << "Xvfb did not start";
  const QString pdf = make_scanned_pdf(reference, {30, 31}, root + "/scan.pdf");
  ASSERT_FALSE(pdf.isEmpty());
  {
    PDFDocument check(pdf);
    ASSERT_TRUE(check.load_pdf());
    ASSERT_EQ(check.get_page_count(), 2);
  }
  session.env.insert("OLVEN_TEST_OCR_PAGE_AFTER_MS", "1500");
  session.env.insert("OLVEN_TEST_OCR_SETTINGS_AFTER_MS", "2500");
  ASSERT_TRUE(session.start({pdf}));
  const auto out = [&] { return session.output().toStdString(); };

  // No text layer: the default decision turns OCR on.
  const QString abs = QFileInfo(pdf).absoluteFilePath();
  EXPECT_TRUE(session.saw(QString::fromUtf8("OCR默认开启: ") + abs, 30000)) << out();

  // The OCR button opens "OCR设置"; the resolution slider is moved to its end by keys.
  XdotoolRun dialog;
  ASSERT_TRUE(session.wait(
      [&] {
        dialog = session.xdotool({"search", "--name", QString::fromUtf8("OCR设置")});
        return dialog.exit_code == 0 && !dialog.out.trimmed().isEmpty();
      },
      30000))
      << out();
  const QString id = dialog.out.trimmed().split('\n').first();
  // The slider is the next stop after the first check box. A busy machine may map the dialog
  // before it takes keys, so a lost Tab is sent again: each try moves the focus one stop on and
  // presses End there (harmless on the other stops), until the slider has it.
  const QString config_file = session.home() + "/Documents/OLVEN/ocr_config.json";
  const auto at_800 = [&] {
    const auto json = read_json_file(config_file);
    return json && (*json)["ocr_dpi"] == 800;
  };
  bool saved = false;
  for (int tries = 0; tries < 24 && !saved; ++tries) {
    session.xdotool({"windowfocus", "--sync", id});
    session.xdotool({"key", "--window", id, "Tab", "End"});
    saved = session.wait(at_800, tries == 0 ? 5000 : 1500);
  }
  session.xdotool({"key", "--window", id, "Escape"});
  EXPECT_TRUE(saved) << out();
  const auto stored = read_json_file(config_file);
  ASSERT_TRUE(stored);
  std::vector<std::string> keys;
  for (auto it = stored->begin(); it != stored->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ocr_dpi", "column_detection", "preserve_text_format",
                                            "load_markdown_images", "tts_highlight_tracking",
                                            "export_txt_page_markers", "cache_dir", "tts_cache_dir"}));

  // The first page, recognised locally, is in the document's OCR cache file.
  // A page costs the recognition about 12 s of CPU time on a quiet machine; under load the
  // same work takes minutes of wall time, so the wait is counted in the program's CPU time.
  const bool recognised = session.saw_while_working(QString::fromUtf8("🧪 第1页OCR完成"), 60000, 450000);
  session.finish();
  ASSERT_TRUE(recognised) << out();
  const QString cache_file = session.private_tmp() + "/pdf_viewer_ocr_cache/" + ocr_cache_json_filename(pdf);
  const auto cache = read_json_file(cache_file);
  ASSERT_TRUE(cache) << out();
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
