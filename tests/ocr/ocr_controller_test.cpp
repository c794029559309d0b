// The OCR controller without a main window: a fake context stands in for the tabs.
#include <gtest/gtest.h>

#include <QFileInfo>

#include <memory>
#include <vector>

#include "core/pdf_document.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_controller.h"
#include "support/test_support.h"

namespace {

// The open documents of a window, in tab order; the first is the current one.
struct FakeOcrContext : OcrContext {
  std::vector<std::shared_ptr<PDFDocument>> docs;
  struct Message {
    MessageKind kind;
    QString title, text;
  };
  std::vector<Message> messages;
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
  void show_message(MessageKind kind, const QString& title, const QString& text) override {
    messages.push_back({kind, title, text});
  }
  bool is_cloud_logged_in() const override { return logged_in; }
};

std::vector<TestPdfPage> pages(int n) { return std::vector<TestPdfPage>(static_cast<size_t>(n)); }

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
    earlier._load_ocr_cache_from_file(b, QString(), ocr_cache_source_fingerprint(b, 5));
    earlier.store_record(b, key_b, build_ocr_cache_record(QString::fromUtf8("另一本书的文字")));
    ASSERT_TRUE(earlier._save_ocr_cache_to_file(b, QString()));
  }

  FakeOcrContext context;
  context.open(a);
  OcrController controller(context);
  EXPECT_FALSE(controller.ocr_enabled());
  EXPECT_FALSE(controller._is_ocr_cache_in_memory(a));
  controller._load_ocr_cache_from_file(a);
  EXPECT_TRUE(controller._is_ocr_cache_in_memory(a));
  EXPECT_EQ(controller.ocr_cache().fingerprint_for(a), ocr_cache_source_fingerprint(a, 3));
  EXPECT_FALSE(controller.ocr_cache().lookup_entry(a, key_a)) << "the other document's page";

  // A document the window does not show is loaded without a fingerprint; its record stays usable.
  EXPECT_EQ(context.document_for_path(b), nullptr);
  controller._load_ocr_cache_from_file(b);
  EXPECT_TRUE(controller._is_ocr_cache_in_memory(b));
  EXPECT_FALSE(controller.ocr_cache().fingerprint_for(b).has_value());
  ASSERT_TRUE(controller.ocr_cache().lookup_entry(b, key_b));
  EXPECT_EQ(controller.ocr_cache().lookup_entry(b, key_b)->text, QString::fromUtf8("另一本书的文字"));
  EXPECT_TRUE(context.messages.empty());
}
