// The page texts kept between searches: the bound and its order, a changed file, a closed
// tab, and a second keyword that finds what a fresh search finds.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <utime.h>

#include "core/job_runner.h"
#include "platform/capabilities.h"
#include "search/document_search_worker.h"
#include "search/search_fakes.h"
#include "search/search_page_texts.h"
#include "support/test_support.h"

namespace {

std::shared_ptr<const SearchPageTexts> texts_of(std::initializer_list<const char*> pages) {
  auto t = std::make_shared<SearchPageTexts>();
  for (const char* p : pages) t->push_back(QString::fromLatin1(p));
  return t;
}

SearchPageTextKey key(const char* path, qint64 mtime = 1) { return SearchPageTextKey{QString::fromLatin1(path), mtime, 10}; }

DocumentSearchResult search(const QString& pdf, const QString& keyword) {
  DocumentSearchWorker worker(pdf, keyword, OcrConfig{});
  JobContext ctx(1, JobKind::Search, worker.cancel_token(), [](const JobProgress&) {});
  return worker.run(ctx);
}

TestPdfPage text_page(const QString& text) {
  TestPdfPage p;
  p.texts.push_back(TestPdfText{72, 700, 24, text});
  return p;
}

}  // namespace

TEST(SearchPageTexts, BoundedByCharactersLeastRecentlyUsedFirst) {
  SearchPageTextCache cache(20);
  cache.store(key("/a"), texts_of({"aaaa", "aaaa"}));   // 8
  cache.store(key("/b"), texts_of({"bbbbbbbb"}));       // 16
  ASSERT_TRUE(cache.find(key("/a")));                    // /a is now the most recent
  cache.store(key("/c"), texts_of({"cccccc"}));         // 22: /b goes
  EXPECT_TRUE(cache.find(key("/a")));
  EXPECT_FALSE(cache.find(key("/b")));
  EXPECT_TRUE(cache.find(key("/c")));
  EXPECT_EQ(cache.held_chars(), 14u);
  // Another version of a file replaces the old one; a changed time or size misses.
  cache.store(key("/a", 2), texts_of({"a"}));
  EXPECT_FALSE(cache.find(key("/a", 1)));
  EXPECT_EQ(cache.held_chars(), 7u);
  EXPECT_FALSE(cache.find(SearchPageTextKey{"/c", 1, 11}));
  // Larger than the whole bound: not kept, and nothing else is pushed out for it.
  cache.store(key("/huge"), texts_of({"xxxxxxxxxxxxxxxxxxxxxxxxx"}));
  EXPECT_FALSE(cache.find(key("/huge")));
  EXPECT_EQ(cache.documents(), 2u);
  EXPECT_EQ(cache.forget("/a"), 1);
  EXPECT_EQ(cache.forget("/a"), 0);
  EXPECT_EQ(cache.documents(), 1u);
  EXPECT_FALSE(cache.find(SearchPageTextKey{}));
}

TEST(SearchPageTexts, SecondKeywordFindsWhatAFreshSearchFinds) {
  OCR_AVAILABLE = false;
  SearchPageTextCache::instance().clear();
  const QString pdf = write_test_pdf(make_test_dir("page_texts_second") + "/doc.pdf",
                                     {text_page("Alpha beta"), text_page("gamma DELTA"), text_page("beta again beta"),
                                      TestPdfPage{}});
  const DocumentSearchResult first = search(pdf, "beta");
  EXPECT_EQ(first.matches, std::vector<int>({0, 2}));
  ASSERT_EQ(SearchPageTextCache::instance().documents(), 1u);
  const auto kept = SearchPageTextCache::instance().find(search_page_text_key(pdf));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, SearchPageTexts({"alpha beta", "gamma delta", "beta again beta", ""}));

  for (const char* keyword : {"delta", "BETA", "again", "missing"}) {
    const DocumentSearchResult from_kept = search(pdf, keyword);
    SearchPageTextCache::instance().clear();
    const DocumentSearchResult fresh = search(pdf, keyword);
    EXPECT_EQ(from_kept.matches, fresh.matches) << keyword;
    ASSERT_EQ(from_kept.match_rects.size(), fresh.match_rects.size()) << keyword;
    for (const auto& [page, rects] : fresh.match_rects) {
      ASSERT_TRUE(from_kept.match_rects.count(page)) << keyword;
      EXPECT_EQ(from_kept.match_rects.at(page).size(), rects.size()) << keyword;
    }
  }
}

TEST(SearchPageTexts, ChangedFileIsReadAgain) {
  OCR_AVAILABLE = false;
  SearchPageTextCache::instance().clear();
  const QString dir = make_test_dir("page_texts_changed");
  const QString pdf = write_test_pdf(dir + "/doc.pdf", {text_page("old words")});
  EXPECT_EQ(search(pdf, "old").matches, std::vector<int>({0}));
  // The file is written anew (another size and time): its new text is searched.
  const QString other = write_test_pdf(dir + "/other.pdf", {text_page("new text entirely"), text_page("new")});
  ASSERT_TRUE(QFile::remove(pdf));
  ASSERT_TRUE(QFile::copy(other, pdf));
  struct utimbuf later{2000000000, 2000000000};
  ::utime(QFile::encodeName(pdf).constData(), &later);
  EXPECT_TRUE(search(pdf, "old").matches.empty());
  EXPECT_EQ(search(pdf, "new").matches, std::vector<int>({0, 1}));
}

TEST(SearchPageTexts, ClosedTabDropsItsDocumentsTexts) {
  OCR_AVAILABLE = false;
  SearchPageTextCache::instance().clear();
  const QString dir = make_test_dir("page_texts_closed");
  const QString a = write_test_pdf(dir + "/a.pdf", {text_page("word")});
  const QString b = write_test_pdf(dir + "/b.pdf", {text_page("word")});
  search(a, "word");
  search(b, "word");
  ASSERT_EQ(SearchPageTextCache::instance().documents(), 2u);
  FakeViewer v;
  PDFPageWidget* w = v.open(a);
  ASSERT_TRUE(w);
  v.search.document_closed(w->document().get());
  EXPECT_FALSE(SearchPageTextCache::instance().find(search_page_text_key(a)));
  EXPECT_TRUE(SearchPageTextCache::instance().find(search_page_text_key(b)));
}
