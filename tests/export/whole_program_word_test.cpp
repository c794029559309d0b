// The real program under Xvfb saves pages as Word through the file menu: pages 1-5 of the real
// manual read back by pandoc and unzip, and a formula page of a Markdown document as Word math.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include "core/pdfium.h"
#include "export/export_session.h"
#include "export/pandoc_locator.h"
#include "ocr/ocr_cache_file.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_config.h"
#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

// The program on its own X server (the shared session), driven by xdotool and followed through
// its console.
class WordSession {
 public:
  explicit WordSession(const QString& name) : root(make_test_dir(name)), out(root + "/out"), _s(root), _d(_s) {
    QDir().mkpath(out);
    _s.env.insert("OLVEN_TEST_EXPORT_TRACE", "1");
    _s.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "180000");  // a safety net only
  }
  OlvenSession& session() { return _s; }
  bool start(const QString& document) {
    if (!_s.start({document})) return false;
    if (!_d.wait_window("OLVEN", 30000)) return false;
    return _d.wait_document_open();
  }
  QString xdotool(const QStringList& args) { return _d.xdotool(args); }
  QString console() { return _d.console(); }
  bool wait_console(const QString& text, int ms) { return _d.wait_console(text, ms); }
  bool wait_window(const QString& title, int ms = 15000) { return _d.wait_window(title, ms); }
  QString window_id(const QString& title) {
    return xdotool({"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"})
        .split('\n')
        .first();
  }
  // File menu > 另存为 > its first entry, Word. `scope_keys` answer the page-scope dialog
  // ("type:TEXT" types TEXT); then the target is typed into the save dialog.
  bool start_word_flow(const QStringList& scope_keys, const QString& path) {
    return _d.start_flow(0, "另存为 Word", scope_keys, "另存为 Word 文件", path);
  }

  QString root, out;

 private:
  OlvenSession _s;
  ExportSession _d;
};

struct ToolRun {
  int exit_code = -1;
  QString out;
};

ToolRun run_tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  ToolRun r;
  if (!p.waitForFinished(120000)) return r;
  r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  return r;
}

QString without_blanks(QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s+"))); }

// Runs of at least three Chinese characters in the text.
QStringList chinese_runs(const QString& text) {
  QStringList runs;
  auto it = QRegularExpression(QStringLiteral("[\\x{4E00}-\\x{9FFF}]{3,}")).globalMatch(text);
  while (it.hasNext()) runs << it.next().captured(0);
  return runs;
}

bool have_tools() {
  return QFileInfo("/usr/bin/Xvfb").isExecutable() && QFileInfo("/usr/bin/xdotool").isExecutable() &&
         QFileInfo("/usr/bin/unzip").isExecutable() && !find_pandoc_executable().isEmpty();
}

}  // namespace

TEST(WholeProgramWord, RealManualPagesOneToFiveBecomeAWordDocumentThatPandocReadsBack) {
  const QString manual = real_document(QStringLiteral("debian-reference.zh-cn.pdf"));
  if (manual.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  if (!have_tools()) SKIP_FOR_MISSING() << "Xvfb, xdotool, unzip or pandoc is not installed";
  WordSession s("whole_program_word");
  ASSERT_TRUE(s.start(manual)) << s.console().toStdString();

  // 页码范围 from 1 (the current page) to 5.
  const QString docx = s.out + "/manual.docx";
  ASSERT_TRUE(s.start_word_flow({"Down", "Down", "Tab", "Tab", "ctrl+a", "type:5"}, docx)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_console("🧪 另存为: 开始 " + docx + " 共 10", 1000)) << "two units a page";
  ASSERT_TRUE(s.wait_console("🧪 另存为: 完成 全部 " + docx, 120000)) << s.console().toStdString();
  EXPECT_TRUE(s.console().contains(QStringLiteral("🧪 另存为: 进度 10/10 正在生成 Word…")));
  QThread::msleep(500);
  s.xdotool({"key", "Return"});  // the success box
  EXPECT_TRUE(s.wait_console(QStringLiteral("Word 文件已保存: ") + docx, 5000));

  const ToolRun zip = run_tool("/usr/bin/unzip", {"-t", docx});
  EXPECT_EQ(zip.exit_code, 0) << zip.out.toStdString();
  const ToolRun plain = run_tool(find_pandoc_executable(), {"-f", "docx", "-t", "plain", docx});
  ASSERT_EQ(plain.exit_code, 0);
  const QString read_back = without_blanks(plain.out);
  auto source = PdfiumDocument::open(manual);
  ASSERT_TRUE(source);
  int checked = 0;
  for (int page = 0; page < 5; ++page) {
    const QStringList runs = chinese_runs(source->load_page(page)->text_page()->text());
    for (const QString& run : runs) {
      EXPECT_TRUE(read_back.contains(run)) << "page " << page + 1 << ": " << run.toStdString();
      ++checked;
    }
  }
  EXPECT_GT(checked, 20) << "the pages hold Chinese text to look for";
  const QString later = chinese_runs(source->load_page(40)->text_page()->text()).join("");
  EXPECT_FALSE(read_back.contains(later.left(12))) << "only the asked pages";
  EXPECT_EQ(QDir(s.out).entryList(QDir::Files | QDir::Hidden), QStringList{"manual.docx"})
      << "the hidden Markdown is gone";
}

TEST(WholeProgramWord, FormulaPageOfAMarkdownDocumentBecomesWordMath) {
  if (!have_tools()) SKIP_FOR_MISSING() << "Xvfb, xdotool, unzip or pandoc is not installed";
  // A Markdown document with LaTeX; its first page was recognised before (as the cloud's layout
  // recognition gives it, formulas in TeX) and sits in the document's OCR cache.
  const QString base = make_test_dir("whole_program_word_math_doc");
  const QString md = write_test_file(base + "/质能.md", QString::fromUtf8("# 质能方程\n\n"
                                                                            "爱因斯坦的质能方程 $E=mc^2$ 把质量与能量联系起来。\n\n"
                                                                            "$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$\n")
                                                               .toUtf8());
  const QString identity = _normalize_ocr_cache_filepath(md);
  const OcrConfig config;
  OcrCacheMap cache = OcrCacheMap::object();
  const QString recognised = QString::fromUtf8("# 质能方程\n\n爱因斯坦的质能方程 $E=mc^2$ 把质量与能量联系起来。\n\n"
                                               "$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$");
  // A cloud record: the local engine's text is plain text, and only the cloud gives formulas.
  cache[build_ocr_cache_key(identity, 0, "cloud", _ocr_cache_dpi_setting(config), config.column_detection,
                            config.preserve_text_format)
            .toStdString()] = build_ocr_cache_record(recognised);

  // The cache file lies in the program's private temporary folder, made before it starts.
  WordSession s("whole_program_word_math");
  s.session().env.insert("OLVEN_TEST_OCR_SETTINGS_AFTER_MS", "4000");
  // Exports then take the cloud's cached text; the page is cached, so nothing is sent, and the
  // address goes nowhere.
  s.session().env.insert("OLVEN_PADDLEOCR_TOKEN", "test-token");
  s.session().env.insert("PADDLEOCR_ASYNC_JOBS_URL", "http://127.0.0.1:9/jobs");
  const QString private_tmp = s.session().private_tmp();
  QDir().mkpath(private_tmp + "/pdf_viewer_ocr_cache");
  QFile::setPermissions(private_tmp, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ASSERT_TRUE(write_ocr_cache_file(private_tmp + "/pdf_viewer_ocr_cache/" + ocr_cache_json_filename(identity), cache));
  ASSERT_TRUE(s.start(md)) << s.console().toStdString();

  // The OCR button opened the settings; "开启OCR" (centred at the bottom, right of "关闭OCR")
  // turns OCR on for the document and loads its cache.
  ASSERT_TRUE(s.wait_window("OCR设置", 20000)) << s.console().toStdString();
  const QString dialog = s.window_id("OCR设置");
  s.xdotool({"windowfocus", "--sync", dialog});
  s.xdotool({"mousemove", "--window", dialog, "290", "676", "click", "1"});
  ASSERT_TRUE(s.wait_console(QStringLiteral("已加载OCR缓存"), 10000)) << s.console().toStdString();
  QThread::msleep(1000);

  const QString docx = s.out + "/formula.docx";
  ASSERT_TRUE(s.start_word_flow({}, docx)) << s.console().toStdString();  // the current page
  ASSERT_TRUE(s.wait_console("🧪 另存为: 完成 全部 " + docx, 120000)) << s.console().toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "Return"});

  const ToolRun document = run_tool("/usr/bin/unzip", {"-p", docx, "word/document.xml"});
  ASSERT_EQ(document.exit_code, 0);
  EXPECT_TRUE(document.out.contains("<m:oMath>")) << document.out.toStdString();
  EXPECT_TRUE(document.out.contains("<m:oMathPara>")) << "the display formula";
  EXPECT_TRUE(document.out.contains(QStringLiteral("把质量与能量联系起来")));
  const ToolRun plain = run_tool(find_pandoc_executable(), {"-f", "docx", "-t", "plain", docx});
  EXPECT_EQ(plain.exit_code, 0);
}
