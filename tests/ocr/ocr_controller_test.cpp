// The OCR controller without a main window: a fake context stands in for the tabs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>

#include <memory>
#include <optional>
#include <vector>

#include "core/pdf_document.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_window_fakes.h"
#include "platform/capabilities.h"
#include "support/fake_user_prompts.h"
#include "support/test_support.h"

namespace {

// The open documents of a window, in tab order; the first is the current one.
struct FakeOcrContext : OcrContext, FakeUserPrompts {
  UserPrompts& prompts() override { return *this; }
  std::vector<std::shared_ptr<PDFDocument>> docs;
  bool logged_in = false;

  PDFDocument* open(const QString& path) {
    auto doc = std::make_shared<PDFDocument>(QFileInfo(path).absoluteFilePath());
    EXPECT_TRUE(doc->load_pdf()) << path.toStdString();
    docs.push_back(doc);
    return doc.get();
  }
  PDFDocument* current_document() const override { return docs.empty() ? nullptr : docs.front().get(); }
  PDFDocument* document_for_path(const QString& filepath) const override {
    for (const auto& d : docs)
      if (d->filepath == filepath) return d.get();
    return nullptr;
  }
  QList<PDFDocument*> open_documents() const override {
    QList<PDFDocument*> out;
    for (const auto& d : docs) out << d.get();
    return out;
  }
  bool is_cloud_logged_in() const override { return logged_in; }
};

std::vector<TestPdfPage> pages(int n) { return std::vector<TestPdfPage>(static_cast<size_t>(n)); }

// Pages of a scan: a picture and no text layer.
std::vector<TestPdfPage> scanned_pages(int n) {
  TestPdfPage scan;
  scan.rects.push_back({50, 50, 300, 300, Qt::black});
  return std::vector<TestPdfPage>(static_cast<size_t>(n), scan);
}

}  // namespace

// Two documents of the same name share one cache file; the controller takes the open
// document's page count from the window, so the other one's pages are never served to it.
TEST(OcrController, CacheOfAnOpenDocumentIsLoadedWithItsFingerprint) {
  const QString dir = make_test_dir("ocr_controller");
  const QString a = QFileInfo(write_test_pdf(dir + "/one/controller_scan.pdf", pages(3))).absoluteFilePath();
  const QString b = QFileInfo(write_test_pdf(dir + "/two/controller_scan.pdf", pages(5))).absoluteFilePath();
  const QString key_b = build_ocr_cache_key(b, 0, "local", 264, false, false);
  const QString key_a = build_ocr_cache_key(a, 0, "local", 264, false, false);
  ASSERT_EQ(key_a, key_b);
  {
    OcrCacheState earlier;  // an earlier run recognised a page of the other document
    earlier.load_cache_file(b, QString(), ocr_cache_source_fingerprint(b, 5));
    earlier.store_record(b, key_b, build_ocr_cache_record(QString::fromUtf8("另一本书的文字")));
    ASSERT_TRUE(earlier.save_cache_file(b, QString()));
  }

  FakeOcrContext context;
  context.open(a);
  OcrController controller(context);
  EXPECT_FALSE(controller.ocr_enabled());
  EXPECT_FALSE(controller.is_cache_in_memory(a));
  controller.load_cache_file(a);
  EXPECT_TRUE(controller.is_cache_in_memory(a));
  EXPECT_EQ(controller.ocr_cache().fingerprint_for(a), ocr_cache_source_fingerprint(a, 3));
  EXPECT_FALSE(controller.ocr_cache().lookup_entry(a, key_a)) << "the other document's page";

  // A document the window does not show is loaded without a fingerprint; its record stays usable.
  EXPECT_EQ(context.document_for_path(b), nullptr);
  controller.load_cache_file(b);
  EXPECT_TRUE(controller.is_cache_in_memory(b));
  EXPECT_FALSE(controller.ocr_cache().fingerprint_for(b).has_value());
  ASSERT_TRUE(controller.ocr_cache().lookup_entry(b, key_b));
  EXPECT_EQ(controller.ocr_cache().lookup_entry(b, key_b)->text, QString::fromUtf8("另一本书的文字"));
  EXPECT_TRUE(context.messages.empty());
}


// Before, the window's client was never made and its console line came on every call.
TEST(OcrController, CloudClientIsMadeOnceOnFirstUse) {
  FakeOcrWindow window;
  OcrController controller(window);
  OCR_AVAILABLE = false;
  EXPECT_EQ(controller.client_ocr_service(), nullptr);
  OCR_AVAILABLE = true;
  int made = 0;
  controller.set_cloud_client_factory([&] {
    ++made;
    return std::make_unique<ClientOCRService>();
  });
  ClientOCRService* first = controller.client_ocr_service();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(controller.client_ocr_service(), first);
  EXPECT_EQ(made, 1);
}

// The window's cache operations take the current tab's document and, while the cloud
// session is active, the "cloud" source when none is given; before, only loading did.
TEST(OcrController, CacheOperationsDefaultToTheCurrentDocumentAndTheSession) {
  FakeOcrWindow window;
  OcrController controller(window);
  change_settings(controller, [&](OcrSettingsFile& v) { v.ocr.cache_dir = make_test_dir("ocr_controller_defaults_cache"); });
  const QString dir = make_test_dir("ocr_controller_defaults");
  PDFDocument* a = window.open(write_test_pdf(dir + "/a.pdf", pages(1)));
  window.open(write_test_pdf(dir + "/b.pdf", pages(2)));
  window.current = 0;
  EXPECT_EQ(controller.cache_key(0), build_ocr_cache_key(a->filepath, 0, "local", 264, false, false));
  window.logged_in = true;
  window.credentials.auth_token = "access";
  EXPECT_EQ(controller.cache_key(0), build_ocr_cache_key(a->filepath, 0, "cloud", 264, false, false));
  EXPECT_EQ(controller.cache_key(0, std::nullopt, QStringLiteral(" LOCAL ")),
            build_ocr_cache_key(a->filepath, 0, "local", 264, false, false));

  controller.load_cache_file();
  EXPECT_TRUE(controller.is_cache_in_memory(a->filepath));
  EXPECT_FALSE(controller.is_cache_in_memory(window.docs[1]->filepath));
  controller.ocr_cache().store_record(a->filepath, controller.cache_key(0), build_ocr_cache_record("t"));
  EXPECT_TRUE(controller.save_cache_file());
  EXPECT_TRUE(QFileInfo::exists(ocr_cache_file_path(a->filepath, controller.ocr_config().cache_dir)));
  window.docs.clear();
  EXPECT_FALSE(controller.save_cache_file()) << "nothing without a document";
  EXPECT_EQ(controller.cache_key(2), build_ocr_cache_key("unknown", 2, "cloud", 264, false, false));
}

// Opening decides the switch, remembers it per document and reads the cache file once.
TEST(OcrController, OpeningDecidesRemembersAndRestoresTheSwitch) {
  FakeOcrWindow window;
  OcrController controller(window);
  const QString dir = make_test_dir("ocr_controller_switch");
  PDFDocument* scanned = window.open(write_test_pdf(dir + "/scan.pdf", scanned_pages(2)));
  controller.document_opened(scanned, "pdf", scanned->filepath);
  EXPECT_TRUE(controller.ocr_enabled());
  std::vector<TestPdfPage> text(2);
  text[0].texts.push_back({72, 700, 20, "First page"});
  text[1].texts.push_back({72, 700, 20, "Second page, longer"});
  PDFDocument* book = window.open(write_test_pdf(dir + "/book.pdf", text));
  controller.document_opened(book, "pdf", book->filepath);
  EXPECT_FALSE(controller.ocr_enabled());
  controller.document_shown(scanned);
  EXPECT_TRUE(controller.ocr_enabled());
  EXPECT_TRUE(controller.ocr_config().enabled);
  PDFDocument unknown(dir + "/never.pdf");
  controller.document_shown(&unknown);
  EXPECT_TRUE(controller.ocr_enabled()) << "nothing remembered: the switch keeps its value";
  EXPECT_TRUE(controller.is_cache_in_memory(book->filepath));
}

// The opening road's decision comes from a job: the switch of the current document is set
// when it answers; a document that is not current only has its switch remembered; a switch
// set meanwhile stands; a document closed meanwhile gets nothing.
TEST(OcrController, DecisionInTheBackgroundAppliesWhenItAnswers) {
  FakeOcrWindow window;
  OcrController controller(window);
  const QString dir = make_test_dir("ocr_controller_background");
  const std::vector<TestPdfPage> scans = scanned_pages(3);
  struct Case {
    const char* name;
    bool current;
    bool user_switch_meanwhile;
    bool closed_meanwhile;
    std::optional<bool> remembered;
    bool switch_on;
  };
  const Case cases[] = {
      {"current document", true, false, false, true, true},
      {"another tab is current", false, false, false, true, false},
      {"the user set the switch meanwhile", true, true, false, false, false},
      {"closed meanwhile", true, false, true, std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.set_ocr_enabled(false);
    PDFDocument* doc = window.open(write_test_pdf(dir + QStringLiteral("/scan%1.pdf").arg(++n), scans));
    const std::shared_ptr<PDFDocument> shared = window.docs.back();
    if (!c.current) window.open(write_test_pdf(dir + QStringLiteral("/other%1.pdf").arg(n), scans));
    controller.decide_default_switch_in_background(shared, "pdf", doc->filepath);
    EXPECT_FALSE(controller.remembered_document_switch(doc->filepath).has_value()) << "decided on the GUI thread";
    if (c.user_switch_meanwhile) controller.remember_document_switch(doc->filepath, false);
    if (c.closed_meanwhile) doc->close();
    ASSERT_TRUE(pump_until([] { return JobRunner::instance().running_count() == 0; }, 30000));
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.remembered_document_switch(doc->filepath), c.remembered);
    EXPECT_EQ(controller.ocr_enabled(), c.switch_on);
  }
}

