// "提取文字" and "复制文字": text layer or OCR, the extracted file, the background jobs and
// their handlers, the OCR cache merge and the check-mark toast.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProgressDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "core/temp_dir.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/cloud_ocr_fakes.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_text_result_dialog.h"
#include "ocr/page_tools_fakes.h"
#include "ocr/region_ocr_rules.h"
#include "platform/capabilities.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"

namespace {

bool wait_until(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(5);
  }
  return true;
}

// The OCR wait dialog on screen, if any.
QWidget* shown_wait_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QProgressDialog*>(w) && w->isVisible()) return w;
  return nullptr;
}

QString read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

struct PageText {
  PageToolsWindow window;
  OcrController controller{window};
  RecordingDesktop desktop;
  std::atomic<int> local_runs{0};
  QString recognised = QString::fromUtf8("识别的文字");
  QString doc_path;
  explicit PageText(const QString& name, const QString& file_name = QStringLiteral("Report.final.pdf")) {
    OCR_AVAILABLE = true;
    WINDOWS_OCR_AVAILABLE = true;
    controller.set_config_file(make_test_dir(name) + "/ocr_config.json");
    change_settings(controller, [&](OcrSettingsFile& v) { v.ocr.cache_dir = make_test_dir(name + "_cache"); });
    controller.set_desktop(desktop.io());
    controller.set_local_ocr_engine([this](const QImage&, bool) {
      ++local_runs;
      WindowsOcrOutput out;
      out.text = recognised;
      return out;
    });
    TestPdfPage text_page;
    text_page.texts.push_back({72, 700, 24, QStringLiteral("Hello page")});
    doc_path = write_test_pdf(make_test_dir(name + "_doc") + "/" + file_name, {text_page, TestPdfPage{}});
    window.open(doc_path);
    window.page_view->resize(300, 200);
  }
  QString extracted(int page) const {
    return olven_temp_path(_extracted_page_text_file_name(window.current_document()->filepath, page));
  }
  QStringList texts() const {
    QStringList out;
    for (const auto& m : window.messages) out << m.title + "|" + m.text;
    return out;
  }
};

}  // namespace

TEST(PageText, NoDocumentAndAnInvalidPageIndexAreRefused) {
  PageText t("page_text_refused");
  t.controller.extract_text_to_file(5);
  t.controller.copy_page_text(-1);
  EXPECT_EQ(t.texts(), (QStringList{QString::fromUtf8("警告|页面索引无效: 6"), QString::fromUtf8("警告|页面索引无效: 0")}));
  t.window.docs.clear();
  t.controller.copy_page_text();
  EXPECT_EQ(t.texts().last(), QString::fromUtf8("警告|没有打开的PDF文件"));
  EXPECT_TRUE(t.desktop.clipboard_texts.isEmpty());
}

TEST(PageText, TextLayerGoesToTheNamedFileOrTheClipboardAndABlankPageSaysSo) {
  PageText t("page_text_layer");
  QFile::remove(t.extracted(0));
  t.controller.extract_text_to_file(0);
  EXPECT_EQ(QFileInfo(t.extracted(0)).fileName(), QString::fromUtf8("Report.final_第1页.txt"));
  EXPECT_EQ(read_all(t.extracted(0)), QStringLiteral("Hello page"));
  EXPECT_EQ(t.desktop.opened, QStringList{t.extracted(0)});
  // Again: the file is replaced.
  write_test_file(t.extracted(0), "old");
  t.controller.extract_text_to_file(0);
  EXPECT_EQ(read_all(t.extracted(0)), QStringLiteral("Hello page"));

  t.controller.copy_page_text(0);
  EXPECT_EQ(t.desktop.clipboard_texts, QStringList{QStringLiteral("Hello page")});
  ASSERT_TRUE(t.controller.copy_text_toast());
  EXPECT_EQ(t.controller.copy_text_toast()->parentWidget(), t.window.page_view.get());

  // The blank second page, OCR off.
  t.controller.extract_text_to_file(1);
  t.controller.copy_page_text(1);
  EXPECT_EQ(t.texts(), (QStringList{QString::fromUtf8("提示|第2页未检测到文字内容。\n请开启OCR功能进行文字识别。"),
                                    QString::fromUtf8("提示|第2页没有可复制的文本内容，请开启OCR")}));
  EXPECT_FALSE(QFile::exists(t.extracted(1)));
  EXPECT_EQ(t.local_runs, 0);
}

// Before, the extracted file was written through a link planted at its name.
TEST(PageText, ExtractedFileReplacesALinkPlantedAtItsNameInsteadOfWritingThroughIt) {
  PageText t("page_text_link");
  const QString victim = make_test_dir("page_text_victim") + "/victim.txt";
  write_test_file(victim, "keep");
  QFile::remove(t.extracted(0));
  ASSERT_TRUE(QFile::link(victim, t.extracted(0)));
  t.controller.extract_text_to_file(0);
  EXPECT_EQ(read_all(victim), QStringLiteral("keep"));
  EXPECT_FALSE(QFileInfo(t.extracted(0)).isSymLink());
  EXPECT_EQ(read_all(t.extracted(0)), QStringLiteral("Hello page"));
}

TEST(PageText, CopyWithLocalOcrRecognisesAtOnceAndFallsBackToTheTextLayer) {
  PageText t("page_text_local_copy");
  t.controller.set_ocr_enabled(true);
  t.controller.copy_page_text(1);
  EXPECT_EQ(t.desktop.clipboard_texts, QStringList{QString::fromUtf8("识别的文字")});
  EXPECT_EQ(t.local_runs, 1);
  // Nothing recognised: the page's text layer still gives the copy.
  t.recognised.clear();
  t.controller.copy_page_text(0);
  EXPECT_EQ(t.desktop.clipboard_texts.last(), QStringLiteral("Hello page"));
  EXPECT_TRUE(t.window.messages.empty());
}

// Before: the message followed the current tab's switch, so a copy from the page menu of a tab
// gone behind another (a document handed over while the menu was open) asked to turn on an OCR
// that was on and had run.
TEST(PageText, ACopyOfAnotherTabsPageThatRecognisedNothingSaysSoByThatDocumentsSwitch) {
  PageText t("page_text_other_tab");
  PDFDocument* menu_doc = t.window.current_document();
  t.controller.set_ocr_enabled(true);
  t.controller.remember_document_switch(menu_doc->filepath, true);
  t.window.open(write_test_pdf(make_test_dir("page_text_other_tab_front") + "/front.pdf", {TestPdfPage{}}));
  t.controller.set_ocr_enabled(false);
  t.recognised.clear();
  t.controller.copy_page_text(1, menu_doc, t.window.page_view.get());
  EXPECT_EQ(t.local_runs, 1) << "the menu's document was not recognised";
  EXPECT_EQ(t.texts(), QStringList{QString::fromUtf8("提示|第2页未识别到文字")});
}

TEST(PageText, ExtractionWithOcrRunsInTheBackgroundAndItsTextLandsInTheCache) {
  PageText t("page_text_bg_extract", QStringLiteral("scan.pdf"));
  t.controller.set_ocr_enabled(true);
  QFile::remove(t.extracted(1));
  t.controller.extract_text_to_file(1);
  ASSERT_TRUE(t.controller.extract_text_worker());
  ASSERT_TRUE(wait_until([&] { return QFile::exists(t.extracted(1)); }, 20000 * SANITIZER_SLOWDOWN)) << t.texts().join('\n').toStdString();
  EXPECT_FALSE(t.controller.extract_text_worker());
  EXPECT_EQ(read_all(t.extracted(1)).trimmed(), QString::fromUtf8("识别的文字"));
  const QString key = t.controller.cache_key(1, t.window.current_document()->filepath, QStringLiteral("local"));
  const auto entry = t.controller.ocr_cache().lookup_entry(t.window.current_document()->filepath, key);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->text.trimmed(), QString::fromUtf8("识别的文字"));
  EXPECT_TRUE(t.window.messages.empty());

  // Nothing recognised: the box of the OCR path.
  t.recognised.clear();
  t.controller.retire_page_text_jobs();
  t.controller.ocr_cache().drop_document_map(t.window.current_document()->filepath);
  change_settings(t.controller, [&](OcrSettingsFile& v) { v.ocr.ocr_dpi = 300; });  // a fresh key
  t.controller.extract_text_to_file(1);
  ASSERT_TRUE(wait_until([&] { return !t.controller.extract_text_worker(); }, 20000 * SANITIZER_SLOWDOWN));
  EXPECT_EQ(t.texts(), QStringList{QString::fromUtf8("提示|第2页未检测到文字内容。\n请检查OCR设置或尝试调整页面。")});
}

// Before, everything between "<" and ">" of recognised text was removed on its way into the
// OCR cache (and "<script>…</script>" with its content), and later exports reused that.
TEST(PageText, RecognisedTextThatLooksLikeMarkupIsCopiedAndCachedAsRecognised) {
  const QString cases[] = {
      QStringLiteral("<b>x</b>"),
      QStringLiteral("a < b > c"),
      QStringLiteral("#include <stdio.h>"),
      QStringLiteral("<script>alert(1)</script>"),
      QStringLiteral("<img src=x onerror=alert(2)>"),
      QStringLiteral("1 &lt; 2"),
  };
  PageText t("page_text_markup", QStringLiteral("markup.pdf"));
  t.controller.set_ocr_enabled(true);
  int dpi = 200;
  for (const QString& recognised : cases) {
    SCOPED_TRACE(recognised.toStdString());
    t.recognised = recognised;
    change_settings(t.controller, [&](OcrSettingsFile& v) { v.ocr.ocr_dpi = ++dpi; });  // a fresh key each time
    t.controller.copy_page_text(1);
    // The spacing rules of recognised text still apply; every other character stays, in order.
    const auto visible = [](QString text) { return text.remove(QRegularExpression("\\s")); };
    ASSERT_FALSE(t.desktop.clipboard_texts.isEmpty());
    EXPECT_EQ(visible(t.desktop.clipboard_texts.last()), visible(recognised));
    const QString key = t.controller.cache_key(1, t.window.current_document()->filepath, QStringLiteral("local"));
    const auto entry = t.controller.ocr_cache().lookup_entry(t.window.current_document()->filepath, key);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(visible(entry->text), visible(recognised));
  }
  EXPECT_TRUE(t.window.messages.empty()) << t.texts().join('\n').toStdString();
}

TEST(PageText, ACopyDropsARunningExtractionWhoseResultNeverMakesAFile) {
  PageText t("page_text_drop", QStringLiteral("drop.pdf"));
  t.controller.set_ocr_enabled(true);
  QFile::remove(t.extracted(1));
  t.controller.extract_text_to_file(1);
  OcrPlaybackExtractThread* extraction = t.controller.extract_text_worker();
  ASSERT_TRUE(extraction);
  QPointer<OcrPlaybackExtractThread> watch(extraction);
  // With the cloud session active the copy takes its own background job.
  FakeJobsService jobs;
  t.controller.set_cloud_client_factory([&jobs] {
    auto c = std::make_unique<ClientOCRService>();
    c->paddleocr_jobs_url = jobs.jobs_url();
    c->clock = std::make_shared<FakeCloudClock>();
    return c;
  });
  t.window.logged_in = true;
  t.window.credentials.auth_token = "access";
  t.window.credentials.paddleocr_token = "ptok";
  t.window.credentials.paddleocr_jobs_url = jobs.jobs_url();
  t.controller.copy_page_text(1);
  ASSERT_TRUE(t.controller.copy_text_worker());
  EXPECT_FALSE(t.controller.extract_text_worker());
  ASSERT_TRUE(wait_until([&] { return !t.desktop.clipboard_texts.isEmpty(); }, 20000 * SANITIZER_SLOWDOWN));
  EXPECT_EQ(t.desktop.clipboard_texts, QStringList{QString::fromUtf8("识别的文字")});
  ASSERT_TRUE(wait_until([&] { return watch.isNull(); }, 20000 * SANITIZER_SLOWDOWN)) << "the retired worker is deleted once it ended";
  QTest::qWait(50);
  EXPECT_FALSE(QFile::exists(t.extracted(1)));
  EXPECT_TRUE(t.window.messages.empty()) << t.texts().join('\n').toStdString();
}

TEST(PageText, HandlersIgnoreOtherWorkersAndRefuseAnUnexpectedResultKind) {
  PageText t("page_text_kinds", QStringLiteral("kinds.pdf"));
  t.controller.set_ocr_enabled(true);
  t.controller.extract_text_to_file(1);
  OcrPlaybackExtractThread* held = t.controller.extract_text_worker();
  ASSERT_TRUE(held);
  OcrJobResult odd;
  odd.job = QString::fromLatin1(OCR_JOB_SCAN_FIRST);
  emit held->extract_done(odd);
  EXPECT_EQ(t.texts(), QStringList{QString::fromUtf8("提示|OCR 返回异常，无法生成文本文件。")});
  EXPECT_FALSE(t.controller.extract_text_worker());
  // The same worker, no longer the held one, is not heard again.
  emit held->extract_done(odd);
  emit held->failed(QStringLiteral("x"));
  EXPECT_EQ(t.window.messages.size(), 1u) << "not the held worker";
  // Its real outcome, arriving later, goes nowhere.
  QTest::qWait(300);
  EXPECT_EQ(t.window.messages.size(), 1u);
}

TEST(PageText, ToastIsCentredAndTheFirstTimerRemovesWhicheverToastIsShown) {
  PageText t("page_text_toast");
  QWidget host;
  host.resize(400, 300);
  t.controller.show_copy_text_toast(&host);
  QPointer<QWidget> first = t.controller.copy_text_toast();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parentWidget(), &host);
  EXPECT_EQ(first->pos(), QPoint((400 - first->width()) / 2, (300 - first->height()) / 2));
  EXPECT_TRUE(first->testAttribute(Qt::WA_TransparentForMouseEvents));
  // Timers fire in the order they are due however late a busy machine runs them, so the
  // steps ride on timers of their own set beside the first toast's.
  QPointer<QWidget> second;
  QWidget* second_shown = nullptr;
  bool first_hidden_at_once = false;
  QWidget* shown_before_first_timer = nullptr;
  bool shown_after_first_timer = true;
  bool done = false;
  QTimer::singleShot(COPY_TEXT_TOAST_MS / 2 - 100, [&] {
    t.controller.show_copy_text_toast(&host);
    second = t.controller.copy_text_toast();
    second_shown = second.data();
    first_hidden_at_once = first.isNull() || first->isHidden();
  });
  QTimer::singleShot(COPY_TEXT_TOAST_MS - 350, [&] { shown_before_first_timer = t.controller.copy_text_toast(); });
  QTimer::singleShot(COPY_TEXT_TOAST_MS + 100, [&] {
    shown_after_first_timer = t.controller.copy_text_toast() != nullptr || (second && second->isVisible());
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return done; }, 60000));
  ASSERT_TRUE(second_shown);
  EXPECT_TRUE(first_hidden_at_once) << "the first toast is removed at once";
  EXPECT_TRUE(wait_until([&] { return first.isNull(); }, 5000));
  // Shortly before the first timer fires the second toast still shows; after it, it is gone.
  EXPECT_EQ(shown_before_first_timer, second_shown);
  EXPECT_FALSE(shown_after_first_timer) << "the second toast ends with the first timer";
  EXPECT_TRUE(wait_until([&] { return second.isNull(); }, 5000));
}

// Before, copying kept raw pointers to the page view and the document across the wait for
// recognition: closing the tab meanwhile crashed when recognition ended.
TEST(PageText, CopyingAScannedPageThenClosingItsTabNoLongerCrashesWhenRecognitionEnds) {
  PageText t("page_text_tab_closes", QStringLiteral("closing.pdf"));
  t.controller.set_ocr_enabled(true);
  t.controller.set_local_ocr_engine([&](const QImage&, bool) {
    QThread::msleep(400);
    WindowsOcrOutput out;
    out.text = QString::fromUtf8("识别的文字");
    return out;
  });
  bool closed = false;
  QTimer::singleShot(100, [&] {
    t.window.page_view.reset();
    t.window.docs.clear();
    closed = true;
  });
  t.controller.copy_page_text(1);
  EXPECT_TRUE(closed) << "the tab closed while recognition ran";
  EXPECT_EQ(t.desktop.clipboard_texts, QStringList{QString::fromUtf8("识别的文字")});
  EXPECT_TRUE(t.window.messages.empty()) << t.texts().join('\n').toStdString();
}

// Before, the window took input for the first seconds of the wait (its dialog came after
// about 4 s), and a second copy meanwhile answered that OCR was off.
TEST(PageText, TheWaitBlocksInputAtOnceShowsAfterItsDelayAndASecondRequestSaysOneIsRunning) {
  PageText t("page_text_wait_blocks", QStringLiteral("waiting.pdf"));
  t.controller.set_ocr_enabled(true);
  t.controller.set_local_ocr_engine([&](const QImage&, bool) {
    QThread::msleep(1200);
    WindowsOcrOutput out;
    out.text = QString::fromUtf8("识别的文字");
    return out;
  });
  QPushButton other(QStringLiteral("别处"));
  other.show();
  int clicks = 0;
  QObject::connect(&other, &QPushButton::clicked, [&] { ++clicks; });
  bool early_dialog = true, late_dialog = false;
  QTimer::singleShot(100, [&] {
    QTest::mouseClick(&other, Qt::LeftButton);
    QTest::keyClick(&other, Qt::Key_Space);
    early_dialog = shown_wait_dialog() != nullptr;
  });
  QTimer::singleShot(OCR_MODAL_WAIT_SHOW_AFTER_MS + 250, [&] {
    QWidget* dialog = shown_wait_dialog();
    late_dialog = dialog && dialog->isModal();
    QTest::mouseClick(&other, Qt::LeftButton);
    t.controller.copy_page_text(0);
  });
  t.controller.copy_page_text(1);
  EXPECT_EQ(clicks, 0) << "no input reached the window while it waited";
  EXPECT_FALSE(early_dialog);
  EXPECT_TRUE(late_dialog);
  EXPECT_EQ(t.texts(), QStringList{QString::fromUtf8("提示|") + QString::fromUtf8(OCR_BUSY_TEXT)});
  EXPECT_EQ(t.desktop.clipboard_texts, QStringList{QString::fromUtf8("识别的文字")});
  EXPECT_FALSE(shown_wait_dialog());
  QTest::mouseClick(&other, Qt::LeftButton);
  EXPECT_EQ(clicks, 1) << "input works again once the wait is over";
}

// Before, a cloud recognition that failed was told as a page without text.
TEST(PageText, AFailedCloudRecognitionIsToldAsAFailureWithItsKind) {
  PageText t("page_text_cloud_fails", QStringLiteral("cloudfail.pdf"));
  FakeJobsService jobs;
  jobs.submit = [](const FakeHttpRequest&) { return FakeHttpResponse::text(503, R"({"msg":"维护中"})"); };
  auto clock = std::make_shared<FakeCloudClock>();
  t.controller.set_cloud_client_factory([&jobs, clock] {
    auto c = std::make_unique<ClientOCRService>();
    c->paddleocr_jobs_url = jobs.jobs_url();
    c->clock = clock;
    return c;
  });
  t.window.logged_in = true;
  t.window.credentials.auth_token = "access";
  t.window.credentials.paddleocr_token = "ptok";
  t.window.credentials.paddleocr_jobs_url = jobs.jobs_url();
  t.controller.set_ocr_enabled(true);
  QFile::remove(t.extracted(1));

  t.controller.extract_text_to_file(1);
  ASSERT_TRUE(wait_until([&] { return !t.controller.extract_text_worker(); }, 20000 * SANITIZER_SLOWDOWN));
  ASSERT_EQ(t.window.messages.size(), 1u);
  EXPECT_EQ(t.window.messages[0].title, QString::fromUtf8("OCR 失败"));
  EXPECT_TRUE(t.window.messages[0].text.startsWith(QString::fromUtf8("第2页云端识别失败（服务返回错误）")))
      << t.window.messages[0].text.toStdString();
  EXPECT_FALSE(QFile::exists(t.extracted(1)));

  // Copying: a blank text layer leaves the failure to tell; a page with one is still copied.
  t.controller.copy_page_text(1);
  ASSERT_TRUE(wait_until([&] { return !t.controller.copy_text_worker(); }, 20000 * SANITIZER_SLOWDOWN));
  ASSERT_EQ(t.window.messages.size(), 2u);
  EXPECT_EQ(t.window.messages[1].title, QString::fromUtf8("OCR 失败"));
  EXPECT_TRUE(t.window.messages[1].text.startsWith(QString::fromUtf8("第2页云端识别失败"))) << t.texts().join('\n').toStdString();
  t.controller.copy_page_text(0);
  ASSERT_TRUE(wait_until([&] { return !t.controller.copy_text_worker(); }, 20000 * SANITIZER_SLOWDOWN));
  EXPECT_EQ(t.desktop.clipboard_texts, QStringList{QStringLiteral("Hello page")});
  EXPECT_EQ(t.window.messages.size(), 2u);
}

// Before, without a program to open the written file (no xdg-open) the text reached nobody.
TEST(PageText, WithoutAProgramToOpenTheFileTheTextIsShownInOurOwnWindowWithCopyButtons) {
  PageText t("page_text_no_opener");
  DesktopIo desktop = t.desktop.io();
  desktop.open_file = [](const QString&) { return false; };
  t.controller.set_desktop(desktop);
  t.controller.extract_text_to_file(0);
  QPointer<OcrTextResultDialog> shown = t.controller.text_result_dialog();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->isVisible());
  EXPECT_EQ(shown->text_view->toPlainText(), QStringLiteral("Hello page"));
  EXPECT_TRUE(shown->path_label->text().contains(t.extracted(0)));
  shown->copy_text_btn->click();
  shown->copy_path_btn->click();
  EXPECT_EQ(t.desktop.clipboard_texts, (QStringList{QStringLiteral("Hello page"), t.extracted(0)}));
  // Region recognition's result takes the same way.
  t.controller.process_ocr_image(QImage(40, 20, QImage::Format_RGB32), QStringLiteral("测试"));
  ASSERT_TRUE(t.controller.text_result_dialog());
  EXPECT_NE(t.controller.text_result_dialog(), shown.data());
  EXPECT_EQ(t.controller.text_result_dialog()->text_view->toPlainText(), QString::fromUtf8("识别的文字"));
  EXPECT_TRUE(t.window.messages.empty()) << t.texts().join('\n').toStdString();
}

// Before, a second copy of a page whose record was cached (local records carry no boxes)
// rendered and recognised the page again behind the wait window: seconds to minutes on a busy
// machine, with the GUI thread in that wait.
TEST(PageText, CopyingACachedPageNeitherRendersNorRecognisesIt) {
  PageText t("page_text_cached_copy", QStringLiteral("scan.pdf"));
  t.controller.set_page_renderer(t.window.page_renderer());
  t.controller.set_ocr_enabled(true);
  t.controller.copy_page_text(1);
  ASSERT_EQ(t.desktop.clipboard_texts, QStringList{QString::fromUtf8("识别的文字")});
  const int renders = *t.window.renders;
  EXPECT_EQ(t.local_runs, 1);
  t.controller.copy_page_text(1);
  EXPECT_EQ(t.desktop.clipboard_texts, (QStringList{QString::fromUtf8("识别的文字"), QString::fromUtf8("识别的文字")}));
  EXPECT_EQ(t.local_runs, 1) << "the cached text serves the copy";
  EXPECT_EQ(*t.window.renders, renders) << "no picture of a page the cache knows";
}

// Before, a page recognised with the switch on and nothing found asked to turn OCR on; and a
// page copied first was cached as one line, so a later export reusing it lost its lines.
TEST(PageText, CopyWithOcrOnSaysNothingWasRecognisedAndTheCacheKeepsTheLines) {
  PageText t("page_text_nothing_recognised", QStringLiteral("photo.pdf"));
  t.controller.set_ocr_enabled(true);
  t.recognised.clear();
  t.controller.copy_page_text(1);
  EXPECT_EQ(t.texts(), QStringList{QString::fromUtf8("提示|第2页未识别到文字")});
  EXPECT_TRUE(t.desktop.clipboard_texts.isEmpty());

  change_settings(t.controller, [&](OcrSettingsFile& v) { v.ocr.ocr_dpi = 222; });  // a fresh key
  t.recognised = QString::fromUtf8("停车场通知\n本周六上午八点\nParking closed");
  t.controller.copy_page_text(1);
  ASSERT_EQ(t.desktop.clipboard_texts.size(), 1);
  EXPECT_FALSE(t.desktop.clipboard_texts[0].contains(QLatin1Char('\n'))) << "the copy's own form is one line";
  const QString path = t.window.current_document()->filepath;
  const auto entry = t.controller.ocr_cache().lookup_entry(path, t.controller.cache_key(1, path, QStringLiteral("local")));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->text.split(QLatin1Char('\n')).size(), 3) << qPrintable(entry->text);
  // Copied again from the cache: the same one-line form.
  t.controller.copy_page_text(1);
  ASSERT_EQ(t.desktop.clipboard_texts.size(), 2);
  EXPECT_EQ(t.desktop.clipboard_texts[1], t.desktop.clipboard_texts[0]);
}

// Before, a background cloud copy whose tab had closed still put its text on the clipboard.
TEST(PageText, ABackgroundCopyGoesWithItsTab) {
  PageText t("page_text_copy_tab_closed", QStringLiteral("cloudcopy.pdf"));
  FakeJobsService jobs;
  t.controller.set_cloud_client_factory([&jobs] {
    auto c = std::make_unique<ClientOCRService>();
    c->paddleocr_jobs_url = jobs.jobs_url();
    c->clock = std::make_shared<FakeCloudClock>();
    return c;
  });
  t.window.logged_in = true;
  t.window.credentials.auth_token = "access";
  t.window.credentials.paddleocr_token = "ptok";
  t.window.credentials.paddleocr_jobs_url = jobs.jobs_url();
  t.controller.set_ocr_enabled(true);
  t.controller.copy_page_text(1);
  QPointer<OcrPlaybackExtractThread> worker(t.controller.copy_text_worker());
  ASSERT_TRUE(worker);
  t.controller.document_closed(t.window.current_document()->filepath);
  EXPECT_FALSE(t.controller.copy_text_worker());
  ASSERT_TRUE(wait_until([&] { return worker.isNull(); }, 20000 * SANITIZER_SLOWDOWN)) << "the dropped worker ends";
  QTest::qWait(100);
  EXPECT_TRUE(t.desktop.clipboard_texts.isEmpty());
  EXPECT_TRUE(t.window.messages.empty()) << t.texts().join('\n').toStdString();
  // Another document's tab closing leaves a copy alone.
  t.controller.copy_page_text(1);
  t.controller.document_closed(QStringLiteral("/elsewhere/other.pdf"));
  ASSERT_TRUE(wait_until([&] { return !t.desktop.clipboard_texts.isEmpty(); }, 20000 * SANITIZER_SLOWDOWN));
}
