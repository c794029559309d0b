// The main window offscreen: construction, start page, thin line, title, tabs and shutdown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTranslator>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include "export/export_controller.h"
#include "core/job_runner.h"
#include "core/pdf_document.h"
#include "ocr/ocr_controller.h"
#include "platform/capabilities.h"
#include "readaloud/readaloud_controller.h"
#include "shell/app_entry.h"
#include "shell/custom_tab_widget.h"
#include "aipanel/ai_panel_controller.h"
#include "shell/pdf_viewer.h"
#include "shell/private_file.h"
#include "shell/single_instance.h"
#include "shell/start_page.h"
#include "shell/toolbar_widgets.h"
#include "shell/update_check.h"
#include "shell/window_title.h"
#include "support/test_support.h"
#include "support/viewer_support.h"
#include "view/pdf_page_widget.h"

namespace {

QLabel* start_page_title(QWidget* page) {
  return page ? page->findChild<QLabel*>(QStringLiteral("startPageTitle")) : nullptr;
}

}  // namespace

TEST(MainWindow, ConstructedWindow) {
  // Defaults are what a first start sees: no positions file left by an earlier window.
  QFile::remove(QDir::home().filePath(QStringLiteral("OLVEN_reading_positions.json")));
  PDFViewer w;
  EXPECT_EQ(w.windowTitle(), "OLVEN");
  EXPECT_EQ(w.minimumSize(), QSize(700, 700));
  EXPECT_EQ(w.geometry().size(), QSize(1480, 700));
  ASSERT_NE(w.tabs(), nullptr);
  EXPECT_TRUE(w.tabs()->tabsClosable());
  EXPECT_TRUE(w.tabs()->isMovable());
  EXPECT_TRUE(w.tabs()->documentMode());
  EXPECT_EQ(w.tabs()->count(), 1);
  EXPECT_EQ(w.tabs()->tabText(0), "");
  EXPECT_EQ(w.get_current_pdf_widget(), nullptr);
  QLabel* title = start_page_title(w.tabs()->widget(0));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "OLVEN使用指南");

  // Defaults other features rely on.
  const ReadAloudController& readaloud = w.readaloud_controller();
  EXPECT_EQ(readaloud.current_voice(), QString::fromLatin1(DEFAULT_TTS_VOICE));
  EXPECT_EQ(readaloud.current_rate(), "+0%");
  EXPECT_EQ(readaloud.current_volume(), "+0%");
  EXPECT_FALSE(readaloud.last_voice().has_value());
  EXPECT_FALSE(readaloud.is_playing());
  EXPECT_FALSE(readaloud.playing_is_dual_page());
  const AIPanelController& ai = w.ai_panel_controller();
  EXPECT_EQ(ai.ai_panel_width(), DEFAULT_AI_PANEL_WIDTH);
  EXPECT_EQ(ai.ai_panel_side(), "right");
  EXPECT_FALSE(ai.ai_panel_visible());
  EXPECT_TRUE(ai.ai_float_container() && ai.ai_float_container()->isHidden());
  EXPECT_EQ(w.current_version(), QString::fromLatin1(CURRENT_VERSION));
  EXPECT_TRUE(w.update_check_timer()->isActive());
  EXPECT_EQ(w.update_check_timer()->interval(), UPDATE_CHECK_INTERVAL_MS);
  EXPECT_TRUE(ai.ai_config_file().endsWith(QStringLiteral("/") + AI_CONFIG_FILE_NAME));
  EXPECT_TRUE(w.reading_positions_path().endsWith(QStringLiteral("/") + READING_POSITIONS_FILE_NAME));
  ASSERT_NE(readaloud.progress_timer(), nullptr);
  EXPECT_EQ(readaloud.progress_timer()->interval(), TTS_PROGRESS_TICK_MS);
  EXPECT_FALSE(readaloud.progress_timer()->isActive());
  EXPECT_EQ(w.export_controller().active_worker(), nullptr);
  EXPECT_FALSE(w.export_controller().is_busy());
  EXPECT_FALSE(w.ocr_controller().ocr_enabled());
  EXPECT_FALSE(w.is_update_check_running());

  w.show();
  QApplication::processEvents();
  EXPECT_TRUE(w.tabs()->tabBar()->isHidden());
  QProgressBar* line = w.tabs()->findChild<QProgressBar*>("cloudOcrThinLineProgress");
  ASSERT_EQ(line, w.tabs()->cloud_ocr_line_progress);
  EXPECT_TRUE(line->isHidden());
  EXPECT_FALSE(line->isTextVisible());
  EXPECT_EQ(line->height(), CLOUD_OCR_LINE_HEIGHT);
  EXPECT_EQ(line->minimum(), 0);
  EXPECT_EQ(line->maximum(), 100);
  EXPECT_TRUE(line->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(line->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(line->property("olven_save_as_dock").toBool());
  // Along the top edge while the tab bar is hidden, full width.
  EXPECT_EQ(line->geometry(), QRect(0, 0, w.tabs()->width(), CLOUD_OCR_LINE_HEIGHT));
  w.close();
}

// The toolbar's looks come from one sheet on its strip and reach each kind of control.
TEST(MainWindow, ToolbarLooksReachEachControl) {
  PDFViewer w;
  const PDFViewer::ToolbarControls tb = w.toolbar();
  // With no document the controls but the open button are disabled: their text is then grey.
  const struct {
    QWidget* control;
    const char* colour;
    const char* disabled_colour;
  } controls[] = {
      {tb.open_btn, "#333333", nullptr},         {tb.play_btn, "#333333", "#999999"},
      {tb.ocr_btn, "#333333", "#999999"},        {tb.page_spinbox, "#333333", "#999999"},
      {tb.zoom_combo, "#333333", "#999999"},     {tb.voice_combo, "#333333", "#999999"},
      {tb.rate_label, "#666666", nullptr},       {tb.progress_time_label, "#666666", nullptr},
  };
  for (const auto& c : controls) {
    ASSERT_NE(c.control, nullptr);
    SCOPED_TRACE(c.control->metaObject()->className());
    c.control->ensurePolished();
    EXPECT_EQ(c.control->font().pixelSize(), 12);
    const QPalette palette = c.control->palette();
    EXPECT_EQ(palette.color(QPalette::Active, c.control->foregroundRole()), QColor(QString::fromLatin1(c.colour)));
    if (c.disabled_colour) {
      EXPECT_FALSE(c.control->isEnabled());
      EXPECT_EQ(palette.color(QPalette::Disabled, c.control->foregroundRole()),
                QColor(QString::fromLatin1(c.disabled_colour)));
    }
  }
  // Labels without a look of their own keep the default.
  tb.total_pages_label->ensurePolished();
  EXPECT_NE(tb.total_pages_label->palette().color(QPalette::Active, QPalette::WindowText), QColor(QStringLiteral("#666666")));
}

TEST(MainWindow, ThinLineGeometryRule) {
  struct Case {
    int width;
    bool bar_visible;
    int bar_height;
    QRect expected;
  } cases[] = {
      {800, true, 28, QRect(0, 28, 800, CLOUD_OCR_LINE_HEIGHT)},
      {800, false, 28, QRect(0, 0, 800, CLOUD_OCR_LINE_HEIGHT)},
      {-5, true, 20, QRect(0, 20, 0, CLOUD_OCR_LINE_HEIGHT)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cloud_ocr_line_geometry(c.width, c.bar_visible, c.bar_height), c.expected) << c.width;

  // And on the widget: under the tab bar once it shows, full width after a resize.
  const QString pdf = write_test_pdf(make_test_dir("thin_line") + "/a.pdf", {TestPdfPage{}});
  PDFViewer w;
  w.show();
  add_document_tab(w, pdf);
  w.resize(1000, 760);
  QApplication::processEvents();
  QProgressBar* line = w.tabs()->cloud_ocr_line_progress;
  line->show();
  w.tabs()->layout_cloud_ocr_line();
  EXPECT_EQ(line->geometry(),
            QRect(0, w.tabs()->tabBar()->height(), w.tabs()->width(), CLOUD_OCR_LINE_HEIGHT));
  w.tabs()->tabBar()->hide();
  QApplication::processEvents();
  EXPECT_EQ(line->geometry().top(), 0);
  w.close();
}

// OCR's progress reaches the thin line through the window's status sink, which leaves the
// line alone while a docked export owns it; the switch shows on the OCR button.
TEST(MainWindow, OcrProgressShowsOnTheThinLineUnlessAnExportIsDockedThere) {
  PDFViewer w;
  w.show();
  QApplication::processEvents();
  QProgressBar* line = w.tabs()->cloud_ocr_line_progress;
  struct Case {
    int value, maximum;
    QString message;
    int shown_min, shown_max, shown_value;
    QString tooltip;
  } cases[] = {
      {3, 10, QStringLiteral("  识别第1页 "), 0, 10, 3, QStringLiteral("识别第1页")},
      {12, 10, QStringLiteral("过头"), 0, 10, 10, QStringLiteral("过头")},
      {0, 0, QStringLiteral("正在识别第2页文字…"), 0, 0, -1, QStringLiteral("正在识别第2页文字…")},
  };
  for (const Case& c : cases) {
    w.ocr_controller().show_progress_line(c.value, c.maximum, c.message);
    EXPECT_TRUE(line->isVisible()) << c.message.toStdString();
    EXPECT_EQ(line->minimum(), c.shown_min) << c.message.toStdString();
    EXPECT_EQ(line->maximum(), c.shown_max) << c.message.toStdString();
    if (c.shown_value >= 0) {
      EXPECT_EQ(line->value(), c.shown_value) << c.message.toStdString();
    }
    EXPECT_EQ(line->toolTip(), c.tooltip);
  }
  w.ocr_controller().hide_progress_line();
  EXPECT_TRUE(line->isHidden());
  EXPECT_EQ(line->maximum(), 100);
  EXPECT_TRUE(line->toolTip().isEmpty());

  // A docked export's line: neither shown nor hidden by OCR.
  line->setProperty("olven_save_as_dock", true);
  line->setToolTip(QStringLiteral("另存为进行中…"));
  w.ocr_controller().show_progress_line(1, 2, QStringLiteral("识别"));
  EXPECT_TRUE(line->isHidden());
  line->show();
  w.ocr_controller().hide_progress_line();
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->toolTip(), QStringLiteral("另存为进行中…"));

  w.ocr_status()->show_ocr_switch(true);
  EXPECT_EQ(w.toolbar().ocr_btn->styleSheet(), ocr_button_style(true));
  w.ocr_status()->show_ocr_switch(false);
  EXPECT_EQ(w.toolbar().ocr_btn->styleSheet(), ocr_button_style(false));
  w.close();
}

// A docked export holds the thin line through the window's sink: its progress and tooltip,
// the pointer's clicks (a left release reaches the export, a right one does not), and OCR's
// progress leaves the line alone until the export gives it back.
TEST(MainWindow, ADockedExportHoldsTheThinLineAndHearsItsLeftClicks) {
  PDFViewer w;
  w.show();
  QApplication::processEvents();
  QProgressBar* line = w.tabs()->cloud_ocr_line_progress;
  ExportLineSink* sink = w.export_line();
  ASSERT_TRUE(sink);
  int clicks = 0;
  sink->set_export_line_click([&] { ++clicks; });
  sink->show_export_progress(3, 4, QStringLiteral("正在提取文本…\n\n点击细线恢复进度窗口"));
  EXPECT_TRUE(line->property("olven_save_as_dock").toBool());
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->minimum(), 0);
  EXPECT_EQ(line->maximum(), 4);
  EXPECT_EQ(line->value(), 3);
  EXPECT_EQ(line->toolTip(), QStringLiteral("正在提取文本…\n\n点击细线恢复进度窗口"));
  EXPECT_FALSE(line->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(line->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(sink->export_line_screen_rect(), QRect(line->mapToGlobal(QPoint(0, 0)), line->size()));
  w.ocr_controller().show_progress_line(1, 2, QStringLiteral("识别"));
  EXPECT_EQ(line->toolTip(), QStringLiteral("正在提取文本…\n\n点击细线恢复进度窗口"));

  QMouseEvent right(QEvent::MouseButtonRelease, QPointF(1, 1), Qt::RightButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(line, &right);
  EXPECT_EQ(clicks, 0);
  QMouseEvent left(QEvent::MouseButtonRelease, QPointF(1, 1), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(line, &left);
  EXPECT_EQ(clicks, 1);

  sink->show_export_progress(0, 0, QStringLiteral("另存为进行中…"));
  EXPECT_EQ(line->maximum(), 0);

  sink->set_export_line_click(nullptr);
  sink->clear_export_progress();
  EXPECT_FALSE(line->property("olven_save_as_dock").toBool());
  EXPECT_TRUE(line->isHidden());
  EXPECT_EQ(line->maximum(), 100);
  EXPECT_EQ(line->value(), 0);
  EXPECT_TRUE(line->toolTip().isEmpty());
  EXPECT_TRUE(line->testAttribute(Qt::WA_TransparentForMouseEvents));
  QMouseEvent again(QEvent::MouseButtonRelease, QPointF(1, 1), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(line, &again);
  EXPECT_EQ(clicks, 1) << "a line given back hears no clicks";
  w.ocr_controller().show_progress_line(1, 2, QStringLiteral("识别"));
  EXPECT_TRUE(line->isVisible()) << "OCR has the line again";
  w.close();
}

TEST(MainWindow, WindowTitleTable) {
  const std::optional<QString> path = QString("/d/a.pdf");
  const std::optional<QString> name = QString("a.pdf");
  struct Case {
    bool playing;
    std::optional<QString> filepath;
    std::optional<int> page;
    bool dual;
    std::optional<QString> filename;
    int page_count;
    const char* title;
  } cases[] = {
      {true, path, 4, true, name, 10, "OLVEN - a.pdf - 正在播放第5-6页"},
      {true, path, 9, true, name, 10, "OLVEN - a.pdf - 正在播放第10页"},
      {true, path, 4, false, name, 10, "OLVEN - a.pdf - 正在播放第5页"},
      {true, path, 4, true, std::nullopt, 10, "OLVEN - 正在播放"},
      {true, std::nullopt, 4, false, name, 10, "OLVEN - 正在播放"},
      {true, path, std::nullopt, false, name, 10, "OLVEN - 正在播放"},
      {false, path, 4, false, name, 10, "OLVEN"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compose_window_title(c.playing, c.filepath, c.page, c.dual, c.filename, c.page_count), c.title);

  // Through the window: a request names the page being read before the engine answers, the
  // tab that shows the document names it, and a stop takes the page away again.
  const bool saved_tts = TTS_AVAILABLE, saved_media = MULTIMEDIA_AVAILABLE;
  TTS_AVAILABLE = true;
  MULTIMEDIA_AVAILABLE = false;
  const QString pdf = write_test_pdf(make_test_dir("title") + "/a.pdf", std::vector<TestPdfPage>(3));
  {
    PDFViewer w;
    PDFPageWidget* page = add_document_tab(w, pdf);
    ReadAloudController& readaloud = w.readaloud_controller();
    readaloud.start_reading(speech_text_of(QStringLiteral("第二页的文字。")), QStringLiteral("第2页"),
                                  TTSFileInfo{page->document()->filename, page->document()->filepath, 1});
    EXPECT_EQ(w.windowTitle(), "OLVEN - a.pdf - 正在播放第2页");
    readaloud.start_reading(speech_text_of(QStringLiteral("别处的文字。")), QStringLiteral("第2页"),
                                  TTSFileInfo{QStringLiteral("b.pdf"), QStringLiteral("/elsewhere/b.pdf"), 1});
    EXPECT_EQ(w.windowTitle(), "OLVEN - 正在播放");
    readaloud.stop_tts_playback();
    EXPECT_EQ(w.windowTitle(), "OLVEN");
    EXPECT_EQ(w.find_pdf_widget_by_filepath(page->document()->filepath), page);
    EXPECT_EQ(w.find_pdf_widget_by_filepath("/none.pdf"), nullptr);
  }
  TTS_AVAILABLE = saved_tts;
  MULTIMEDIA_AVAILABLE = saved_media;
}

TEST(MainWindow, ClosingTheLastTabBringsBackTheStartPage) {
  const QString pdf = write_test_pdf(make_test_dir("close_tab") + "/a.pdf", {TestPdfPage{}});
  PDFViewer w;
  w.show();
  w.tabs()->removeTab(0);
  PDFPageWidget* page = add_document_tab(w, pdf);
  std::shared_ptr<PDFDocument> doc = page->document();
  EXPECT_EQ(w.get_current_pdf_widget(), page);
  EXPECT_TRUE(w.has_open_file(doc->filepath));

  w.tabs()->close_tab(5);  // out of range: nothing
  EXPECT_EQ(w.tabs()->count(), 1);
  w.tabs()->close_tab(0);
  EXPECT_EQ(w.tabs()->count(), 1);
  EXPECT_NE(start_page_title(w.tabs()->widget(0)), nullptr);
  EXPECT_TRUE(w.tabs()->tabBar()->isHidden());
  EXPECT_EQ(w.get_current_pdf_widget(), nullptr);
  EXPECT_FALSE(w.has_open_file(doc->filepath));
  EXPECT_EQ(doc->handle(), nullptr);  // the document was closed
  w.close();
}

TEST(MainWindow, UpdateDialogButtons) {
  PDFViewer w;
  for (bool forced : {false, true}) {
    QDialog* d = w.build_update_dialog("1.0.28", QString(), "https://d.example/x", forced);
    EXPECT_EQ(d->windowTitle(), "发现新版本");
    EXPECT_EQ(d->size(), QSize(500, 400));
    EXPECT_EQ(d->findChild<QLabel*>("updateTitle")->text(), "🎉 发现新版本 1.0.28！");
    EXPECT_EQ(d->findChild<QPlainTextEdit*>("updateNotes")->toPlainText(), "暂无更新说明");
    QStringList texts;
    for (QPushButton* b : d->findChildren<QPushButton*>()) texts << b->text();
    EXPECT_EQ(texts, forced ? QStringList{"立即更新"} : (QStringList{"稍后提醒", "立即更新"}));
    delete d;
  }
}

TEST(MainWindow, CloseRemovesTheLockAndStopsTheHeartbeat) {
  const QString lock = instance_lock_path();
  ASSERT_TRUE(write_private_file(lock, QByteArray::number(static_cast<qint64>(QCoreApplication::applicationPid()))));
  PDFViewer w;
  w.show();
  EXPECT_TRUE(w.is_ui_ticking());
  EXPECT_TRUE(w.is_watchdog_running());
  w.close();
  // Removed on a job, off the GUI thread.
  EXPECT_TRUE(pump_until([&] { return !QFileInfo::exists(lock); }, 5000));
  EXPECT_FALSE(w.is_ui_ticking());
  EXPECT_FALSE(w.has_tts_system());  // closing never makes a speech engine
}

TEST(MainWindow, UnsetVersionServiceStartsNoCheck) {
  PDFViewer w;
  const int jobs_before = JobRunner::instance().running_count();
  w.set_version_service_url(QString());
  w.check_for_updates();
  EXPECT_FALSE(w.is_update_check_running());
  w.set_version_service_url("file:///etc");
  w.check_for_updates();
  EXPECT_FALSE(w.is_update_check_running());
  EXPECT_EQ(JobRunner::instance().running_count(), jobs_before);
}

TEST(MainWindow, IconHelperPrefersLogo) {
  const QString dir = make_test_dir("icons");
  EXPECT_EQ(program_icon_path(dir), "");
  write_test_file(dir + "/images/favicon.ico", "x");
  EXPECT_EQ(program_icon_path(dir), dir + "/images/favicon.ico");
  write_test_file(dir + "/images/logo.ico", "x");
  EXPECT_EQ(program_icon_path(dir), dir + "/images/logo.ico");
}

TEST(MainWindow, QtStandardButtonsSpeakChineseOnceTheTranslationIsLoaded) {
  // Before, Qt's own dialogs and buttons ("OK", the open dialog) stayed in English.
  const QList<QTranslator*> translators = install_qt_chinese_translation();
  ASSERT_FALSE(translators.isEmpty()) << "qttranslations5-l10n is not installed";
  EXPECT_NE(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("OK"));
  QMessageBox box;
  box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(box.button(QMessageBox::Ok)->text().remove(QLatin1Char('&')).toStdString(), "确定");
  EXPECT_EQ(box.button(QMessageBox::Cancel)->text().remove(QLatin1Char('&')).toStdString(), "取消");
  // The other tests of this program see Qt's own texts.
  for (QTranslator* t : translators) {
    QCoreApplication::removeTranslator(t);
    delete t;
  }
}

// Before: every keystroke in the page box went to a page, and in facing view the rounding to
// the pair's left page rewrote the box while the user typed: 251 showed pages 151-152.
TEST(MainWindow, PageNumberTypedInFacingViewWentToEachPrefixOfIt) {
  const QString pdf = write_test_pdf(make_test_dir("page_box_typing") + "/many.pdf", std::vector<TestPdfPage>(300));
  PDFViewer w;
  w.show();
  // Opened through the window's road, so the toolbar follows the page view.
  w.open_pdf_file(pdf);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.is_opening() && w.get_current_pdf_widget(); }, 60000));
  PDFPageWidget* page = w.get_current_pdf_widget();
  page->set_dual_page_mode();
  QApplication::processEvents();
  PageNavSpinBox* box = w.toolbar().page_spinbox;
  const struct {
    const char* typed;
    int left_page;  // 0-based page on the left of the pair shown
    int box_after;
  } cases[] = {
      {"251", 250, 251},
      {"100", 98, 99},  // the right page of a pair shows its pair
      {"300", 298, 299},
      {"7", 6, 7},
  };
  for (const auto& c : cases) {
    const int before = page->view().current_page;
    box->selectAll();
    QTest::keyClicks(box, QString::fromLatin1(c.typed));
    QApplication::processEvents();
    EXPECT_EQ(page->view().current_page, before) << c.typed << ": nothing applies while typing";
    EXPECT_EQ(box->text(), QString::fromLatin1(c.typed));
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(page->view().current_page, c.left_page) << c.typed;
    // The box follows the page once the view has drawn it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return box->value() == c.box_after; }, 5000)) << c.typed << " " << box->value();
  }
  // The arrows step at once (up is the previous page); single view moves by one page.
  page->set_single_page_mode();
  QApplication::processEvents();
  QTest::keyClick(box, Qt::Key_Up);
  EXPECT_TRUE(QTest::qWaitFor([&] { return page->view().current_page == 5 && box->value() == 6; }, 5000))
      << page->view().current_page << " " << box->value();
  w.close();
}

// Before: at a 1221 px window the zoom box was drawn over "+", the voice box over the OCR
// button and the time label read "00:00 / 00"; the page box showed "3(" for 30 once its arrows
// were drawn. No two controls overlap at any width, and each shows its whole text.
TEST(MainWindow, ToolbarControlsNeverOverlapAndEachShowsItsWholeText) {
  const QString pdf = write_test_pdf(make_test_dir("toolbar_room") + "/long.pdf", std::vector<TestPdfPage>(1500));
  PDFViewer w;
  w.resize(1400, 800);
  w.show();
  w.open_pdf_file(pdf);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.is_opening() && w.get_current_pdf_widget(); }, 60000));
  const PDFViewer::ToolbarControls t = w.toolbar();
  for (const int width : {1900, 1400, 1300, 1221, 1220, 1100}) {
    SCOPED_TRACE(width);
    w.resize(width, 800);
    QApplication::processEvents();
    ASSERT_EQ(w.width(), width);
    QList<QWidget*> shown;
    for (QWidget* c : t.container->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (c->isVisible()) shown << c;
    for (int i = 0; i < shown.size(); ++i) {
      EXPECT_TRUE(t.container->rect().contains(shown[i]->geometry())) << shown[i]->metaObject()->className();
      for (int j = i + 1; j < shown.size(); ++j)
        EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
            << shown[i]->metaObject()->className() << " " << shown[i]->objectName().toStdString() << " over "
            << shown[j]->metaObject()->className() << " " << shown[j]->objectName().toStdString();
    }
    for (QWidget* c : shown)
      if (auto* label = qobject_cast<QLabel*>(c))
        EXPECT_GE(label->contentsRect().width(), label->fontMetrics().horizontalAdvance(label->text()))
            << label->text().toStdString();
  }
  // Every page number up to the count shows whole in the page box.
  for (const int page : {9, 30, 123, 1500}) {
    t.page_spinbox->setValue(page);
    QApplication::processEvents();
    QLineEdit* edit = t.page_spinbox->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    // The field draws its text inside 2 px on either side.
    EXPECT_GE(edit->width() - 4, edit->fontMetrics().horizontalAdvance(edit->text())) << edit->text().toStdString();
    // Left of the step arrows.
    QStyleOptionSpinBox option;
    option.initFrom(t.page_spinbox);
    option.subControls = QStyle::SC_All;
    option.frame = t.page_spinbox->hasFrame();
    const QRect up = t.page_spinbox->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp,
                                                            t.page_spinbox);
    EXPECT_LT(edit->geometry().right(), up.left()) << edit->geometry().right() << " " << up.left();
  }
  w.close();
}

// Before: the styled page box drew its step arrows as a broken glyph. Each half of the box's
// right end holds a triangle: widening downwards in the upper (previous page) button and
// narrowing in the lower one.
TEST(MainWindow, PageBoxStepArrowsWereABrokenGlyph) {
  const QString pdf = write_test_pdf(make_test_dir("page_box_arrows") + "/three.pdf", std::vector<TestPdfPage>(3));
  PDFViewer w;
  w.show();
  w.open_pdf_file(pdf);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.is_opening() && w.get_current_pdf_widget(); }, 60000));
  PageNavSpinBox* box = w.toolbar().page_spinbox;
  box->setValue(2);  // both steps offered
  QApplication::processEvents();
  const QImage img = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(img.isNull());
  const int dpr = static_cast<int>(img.devicePixelRatio());
  const int x0 = img.width() - 14 * dpr, mid = img.height() / 2;
  // Per row of one half, the width of its dark pixels.
  const auto widths = [&](int from, int to) {
    std::vector<int> out;
    for (int y = from; y < to; ++y) {
      int n = 0;
      for (int x = x0; x < img.width(); ++x) n += qGray(img.pixel(x, y)) < 140;
      if (n > 0) out.push_back(n);
    }
    return out;
  };
  const std::vector<int> up = widths(0, mid), down = widths(mid, img.height());
  ASSERT_GE(up.size(), 3u) << "no arrow in the upper button";
  ASSERT_GE(down.size(), 3u) << "no arrow in the lower button";
  EXPECT_LT(up.front(), up.back()) << "the upper arrow points up";
  EXPECT_GT(down.front(), down.back()) << "the lower arrow points down";
  EXPECT_LE(*std::max_element(up.begin(), up.end()), 10 * dpr) << "a small triangle, not a bar";
  w.close();
}
