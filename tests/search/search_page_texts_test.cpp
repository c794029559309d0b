// The page texts kept between searches: the bound and its order, a changed file, a closed
// tab, a second keyword that finds what a fresh search finds, and the kept copies of text
// layers that place its hits as PDFium does without loading a page.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <utime.h>

#include "core/job_runner.h"
#include "core/page_text.h"
#include "core/pdfium.h"
#include "platform/capabilities.h"
#include "search/document_search_worker.h"
#include "search/search_fakes.h"
#include "search/search_page_texts.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

namespace {

// Runs document searches twice, once with page texts and text layers held in the shared
// SearchPageTextCache and once with that cache emptied, and demands equal results. Small caches
// built inside a test check eviction with bounds a reader can add up by hand, and the layer tests
// set a kept copy against PDFium's own search on the live page. The shared cache outlives a test,
// so the tests that use it clear it before their first search. Within a round the order counts:
// search from the kept copies, clear, then search afresh.
std::shared_ptr<const SearchPageTexts> texts_of(std::initializer_list<const char*> pages) {
  auto t = std::make_shared<SearchPageTexts>();
  for (const char* p : pages) t->push_back(QString::fromLatin1(p));
  return t;
}

// The size is fixed at 10, so keys made here differ only by path and time. A test that needs
// another size builds the SearchPageTextKey itself.
SearchPageTextKey key(const char* path, qint64 mtime = 1) { return SearchPageTextKey{QString::fromLatin1(path), mtime, 10}; }

// Runs the worker on the calling thread, so the result and whatever the run stored in the shared
// cache are there on return. Progress reports go to an empty callback.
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
  // Sums against the bound of 20: 8 + 8 = 16 fits, 6 more make 22, and dropping the 8 of /b leaves
  // 14.
  SearchPageTextCache cache(20);
  cache.store(key("/a"), texts_of({"aaaa", "aaaa"}));   // 8
  cache.store(key("/b"), texts_of({"bbbbbbbb"}));       // 16
  // The lookup itself counts as a use. Without it /a would be the oldest entry and would go in
  // place of /b.
  ASSERT_TRUE(cache.find(key("/a")));                    // /a is now the most recent
  cache.store(key("/c"), texts_of({"cccccc"}));         // 22: /b goes
  EXPECT_TRUE(cache.find(key("/a")));
  EXPECT_FALSE(cache.find(key("/b")));
  EXPECT_TRUE(cache.find(key("/c")));
  EXPECT_EQ(cache.held_chars(), 14u);
  // Another version of a file replaces the old one; a changed time or size misses.
  cache.store(key("/a", 2), texts_of({"a"}));
  EXPECT_FALSE(cache.find(key("/a", 1)));
  // The new /a has 1 character in place of 8: 14 - 8 + 1 = 7.
  EXPECT_EQ(cache.held_chars(), 7u);
  // Path and time are those stored for /c; only the size differs, 11 against 10, and that alone
  // must miss.
  EXPECT_FALSE(cache.find(SearchPageTextKey{"/c", 1, 11}));
  // Larger than the whole bound: not kept, and nothing else is pushed out for it.
  cache.store(key("/huge"), texts_of({"xxxxxxxxxxxxxxxxxxxxxxxxx"}));
  EXPECT_FALSE(cache.find(key("/huge")));
  EXPECT_EQ(cache.documents(), 2u);
  // The return value is the number of entries dropped, so a second call for the same path gives 0.
  // The path alone is enough here; the stored /a has time 2.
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
  // Page numbers start at 0, and a page is listed once even with two hits, as page 2 shows.
  EXPECT_EQ(first.matches, std::vector<int>({0, 2}));
  ASSERT_EQ(SearchPageTextCache::instance().documents(), 1u);
  const auto kept = SearchPageTextCache::instance().find(search_page_text_key(pdf));
  ASSERT_TRUE(kept);
  // Texts are kept in lower case, one entry a page. The blank page keeps an empty string, so that
  // an index in the list stays the page number.
  EXPECT_EQ(*kept, SearchPageTexts({"alpha beta", "gamma delta", "beta again beta", ""}));

  // The first round reads what the search for "beta" left behind; each later round reads what the
  // fresh search of the round before stored. "missing" is on no page, so both ways must also agree
  // on finding nothing.
  for (const char* keyword : {"delta", "BETA", "again", "missing"}) {
    const DocumentSearchResult from_kept = search(pdf, keyword);
    // Must stand between the two searches: otherwise the second would be answered from the same
    // kept texts and the comparison would prove nothing.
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
  // QFile::copy does not overwrite an existing file, so the old one has to go first.
  ASSERT_TRUE(QFile::remove(pdf));
  ASSERT_TRUE(QFile::copy(other, pdf));
  // A fixed time far from that of the first write makes the modification time differ even where
  // both writes fall within one tick of the file system's clock.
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
  // Called by hand, as the fake has no tabs to close. The widget still owns its document here and
  // is deleted only when the viewer goes out of scope.
  v.search.document_closed(w->document().get());
  EXPECT_FALSE(SearchPageTextCache::instance().find(search_page_text_key(a)));
  // Both files hold the same word, so this shows that entries are dropped by file and not by
  // content.
  EXPECT_TRUE(SearchPageTextCache::instance().find(search_page_text_key(b)));
}

namespace {

// Lines of text where PDFium's search has rules of its own: hits across a line end, blanks
// that must match blanks, characters of scripts without blanks (each a word of its own),
// letters whose lower case is not ASCII's, and punctuation inside words.
std::vector<TestPdfPage> tricky_pages() {
  // Puts each string in a text object of its own, 22 units below the one before, so that the end
  // of one string and the start of the next form a line end in PDFium's text.
  auto page = [](std::initializer_list<const char*> lines) {
    TestPdfPage p;
    double y = 740;
    for (const char* line : lines) {
      p.texts.push_back(TestPdfText{60, y, 14, QString::fromUtf8(line)});
      y -= 22;
    }
    return p;
  };
  return {
      page({"Alpha beta-gamma, BETA beta Beta", "it's a test: foo.bar foobar foo bar foo", "bar systemd-journald SYSTEMD"}),
      page({"Straße STRASSE ÄÖÜ äöü", "Ελληνικά ΣΊΣΥΦΟΣ σίσυφος", "Дом ДОМ дом İstanbul Kelvin \u212A k"}),
      page({"内核 内 核 内核模块", "系统内 核心系统内核", "核心 kernel 内核，内核。", "ＡＢＣ ａｂｃ full width"}),
  };
}

// Each needle is tried on each page, so most pairs test that both searches agree on no hit.
// "journald systemd" needs the blank between words, while "o b" begins inside one word and ends
// inside the next.
const char* const TRICKY_NEEDLES[] = {
    "beta", "BETA", "Beta-Gamma", "gamma, beta", "foo bar", "foo.bar", "it's", "o b", "a", "bar foo",
    "systemd", "SystemD-Journald", "journald systemd", "straße", "STRASSE", "äö", "ÄÖÜ ä", "σίσυφος",
    "ΣΊΣΥΦΟΣ", "дом", "ДОМ ДОМ", "istanbul", "İstanbul", "k", "内核", "内 核", "核内", "系统内核", "系统内 核",
    "内核模块", "，内核", "kernel 内核", "ａｂｃ", "ＡＢＣ ａ", "abc", "width 内",
};

}  // namespace

TEST(SearchPageLayers, KeptCopyFindsWhatPdfiumFindsForEveryCaseForm) {
  const QString pdf = write_test_pdf(make_test_dir("page_layers_find") + "/doc.pdf", tricky_pages());
  auto doc = PdfiumDocument::open(pdf);
  ASSERT_TRUE(doc);
  int compared = 0;
  for (int p = 0; p < doc->page_count(); ++p) {
    const PageText page = page_text(doc, p);
    ASSERT_TRUE(page.ok());
    const std::optional<SearchPageLayer> layer = search_page_layer_of(page, page.raw_text());
    ASSERT_TRUE(layer) << "page " << p;
    // A hit is a start index and a count, and its boxes are looked up by the same index. One
    // character more or less in the copy would shift the rectangles after it.
    ASSERT_EQ(layer->char_count(), page.char_count());
    for (int i = 0; i < page.char_count(); ++i) ASSERT_EQ(layer->char_box(i), page.char_box(i)) << p << ":" << i;
    for (const char* needle : TRICKY_NEEDLES) {
      const QString keyword = QString::fromUtf8(needle);
      // The forms are compared one by one, before any merging of hits, so a difference in a single
      // form cannot be hidden by another form that finds the same place.
      for (const QString& form : _search_case_forms(keyword)) {
        const QVector<PdfiumTextPage::Match> want = page.find_all(form);
        const QVector<PdfiumTextPage::Match> got = _text_layer_find_all(layer->folded, form);
        ASSERT_EQ(got.size(), want.size()) << "page " << p << " form " << form.toStdString();
        for (int k = 0; k < want.size(); ++k) {
          EXPECT_EQ(got[k].start, want[k].start) << "page " << p << " form " << form.toStdString();
          EXPECT_EQ(got[k].count, want[k].count) << "page " << p << " form " << form.toStdString();
        }
        compared += want.size();
      }
      // The same keyword again through the whole path from forms to rectangles. The layer must
      // give an answer even where the list of rectangles is empty.
      const std::optional<QVector<PdfRect>> rects = search_rects_on_layer(*layer, keyword);
      ASSERT_TRUE(rects);
      EXPECT_EQ(*rects, _extract_search_rects(page, keyword)) << "page " << p << " " << needle;
    }
  }
  EXPECT_GT(compared, 60);  // the table really finds things
}

TEST(SearchPageLayers, NeedleWordsSplitAtBlanksAndAroundCharactersOfTheirOwn) {
  const struct {
    const char* needle;
    std::vector<QString> words;
  } cases[] = {
      {"systemd", {"systemd"}},
      {"foo  bar", {"foo", "bar"}},            // a run of blanks is one separator
      {"a b ", {"a", "b", ""}},                // a trailing blank asks for a blank after the hit
      {" a", {"", "a"}},                       // a leading one for a blank before it
      {"内核", {"内", "核"}},                   // each such character a word of its own
      {"apt内核x", {"apt", "内", "核", "x"}},
      {"дом-it's", {"дом-it's"}},               // Cyrillic, Latin and punctuation stay in the word
      {"   ", {"   "}},
  };
  // The order of the words counts as well as their text. A needle of blanks alone is not split: it
  // comes back unchanged as its single word, without the empty words that blanks at the ends
  // otherwise leave.
  for (const auto& c : cases) EXPECT_EQ(_text_layer_find_words(QString::fromUtf8(c.needle)), c.words) << c.needle;
}

TEST(SearchPageLayers, SecondKeywordLoadsNoPageAndPlacesTheSameRectangles) {
  OCR_AVAILABLE = false;
  const QString pdf = write_test_pdf(make_test_dir("page_layers_second") + "/doc.pdf", tricky_pages());
  SearchPageTextCache::instance().clear();
  {
    // This run fills the shared cache with both texts and layers; the searches below are measured
    // against what it left.
    DocumentSearchWorker first(pdf, "beta", OcrConfig{});
    JobContext ctx(1, JobKind::Search, first.cancel_token(), [](const JobProgress&) {});
    EXPECT_EQ(first.run(ctx).matches, std::vector<int>({0}));
  }
  ASSERT_TRUE(SearchPageTextCache::instance().find_layers(search_page_text_key(pdf)));
  for (const char* needle : TRICKY_NEEDLES) {
    const QString keyword = QString::fromUtf8(needle);
    DocumentSearchWorker second(pdf, keyword, OcrConfig{});
    JobContext ctx(1, JobKind::Search, second.cancel_token(), [](const JobProgress&) {});
    const DocumentSearchResult from_kept = second.run(ctx);
    // A count of 0 shows that the rectangles came from the kept layers, since taking them from
    // PDFium would need the page loaded.
    EXPECT_EQ(second.pages_loaded(), 0) << needle;
    // Holding these shared pointers keeps the copies alive through the clear below, so they can be
    // stored again after the fresh search.
    const auto kept_texts = SearchPageTextCache::instance().find(search_page_text_key(pdf));
    const auto kept_layers = SearchPageTextCache::instance().find_layers(search_page_text_key(pdf));
    SearchPageTextCache::instance().clear();
    const DocumentSearchResult fresh = search(pdf, keyword);
    EXPECT_EQ(from_kept.matches, fresh.matches) << needle;
    EXPECT_EQ(from_kept.match_rects, fresh.match_rects) << needle;
    // Puts back the copies of the first search over those the fresh one has just stored, so each
    // needle is tested on the same data.
    SearchPageTextCache::instance().store(search_page_text_key(pdf), kept_texts, kept_layers);
  }
}

TEST(SearchPageLayers, RealManualSecondKeywordsMatchFreshSearches) {
  const QString pdf = real_document("debian-reference.zh-cn.pdf");
  if (pdf.isEmpty()) SKIP_FOR_MISSING() << "the manual is not installed";
  OCR_AVAILABLE = false;
  SearchPageTextCache::instance().clear();
  search(pdf, "systemd");
  const auto kept_texts = SearchPageTextCache::instance().find(search_page_text_key(pdf));
  const auto kept_layers = SearchPageTextCache::instance().find_layers(search_page_text_key(pdf));
  ASSERT_TRUE(kept_texts);
  ASSERT_TRUE(kept_layers);
  for (const char* needle : {"内核", "Debian 系统", "apt-get install", "GNU/Linux"}) {
    const QString keyword = QString::fromUtf8(needle);
    // Stored at the start of each round, because the round before ended with a fresh search that
    // left copies of its own.
    SearchPageTextCache::instance().store(search_page_text_key(pdf), kept_texts, kept_layers);
    DocumentSearchWorker second(pdf, keyword, OcrConfig{});
    JobContext ctx(1, JobKind::Search, second.cancel_token(), [](const JobProgress&) {});
    const DocumentSearchResult from_kept = second.run(ctx);
    EXPECT_EQ(second.pages_loaded(), 0) << needle;
    // Without this the comparison below could pass with both results empty.
    EXPECT_FALSE(from_kept.matches.empty()) << needle;
    SearchPageTextCache::instance().clear();
    const DocumentSearchResult fresh = search(pdf, keyword);
    EXPECT_EQ(from_kept.matches, fresh.matches) << needle;
    EXPECT_EQ(from_kept.match_rects, fresh.match_rects) << needle;
  }
}

TEST(SearchPageLayers, LayersHaveTheirOwnBoundAndLeaveTheLeastRecentlyUsedFirst) {
  // Two bounds: 100 characters of text, never reached here, and 10 of layers. Only the second can
  // push anything out.
  SearchPageTextCache cache(100, 10);
  // Builds one layer for each size given; a size of 0 stands for a page without a layer. The boxes
  // take four floats a character, so their number has to follow the length of the folded text.
  auto layers_of = [](std::initializer_list<int> sizes) {
    auto l = std::make_shared<SearchPageLayers>();
    for (int n : sizes) {
      if (n == 0) {
        l->push_back(std::nullopt);
        continue;
      }
      SearchPageLayer layer;
      layer.folded = QString(n, QLatin1Char('x'));
      layer.boxes.assign(4 * static_cast<size_t>(n), 1.0f);
      l->push_back(std::move(layer));
    }
    return std::shared_ptr<const SearchPageLayers>(l);
  };
  cache.store(key("/a"), texts_of({"aaaa", ""}), layers_of({4, 0}));
  cache.store(key("/b"), texts_of({"bbbb"}), layers_of({4}));
  EXPECT_EQ(cache.held_layer_chars(), 8u);
  // Looking up the texts also renews the age of the layers. The next store makes 8 + 3 = 11, over
  // the bound of 10, and the 4 of /b go, which leaves 7.
  ASSERT_TRUE(cache.find(key("/a")));  // /a is now the most recent
  cache.store(key("/c"), texts_of({"ccc"}), layers_of({3}));
  // /b's copies go; its texts stay.
  EXPECT_TRUE(cache.find_layers(key("/a")));
  EXPECT_FALSE(cache.find_layers(key("/b")));
  EXPECT_TRUE(cache.find(key("/b")));
  EXPECT_TRUE(cache.find_layers(key("/c")));
  EXPECT_EQ(cache.held_layer_chars(), 7u);
  // Copies larger than their whole bound are not kept, the texts are.
  cache.store(key("/d"), texts_of({"d"}), layers_of({11}));
  EXPECT_TRUE(cache.find(key("/d")));
  EXPECT_FALSE(cache.find_layers(key("/d")));
  // A changed file and a closed tab take the copies with the texts.
  cache.store(key("/a", 2), texts_of({"a"}));
  EXPECT_FALSE(cache.find_layers(key("/a", 1)));
  EXPECT_EQ(cache.forget("/c"), 1);
  // The 4 of the old /a went when its new version came without layers, and the 3 of /c with the
  // forget.
  EXPECT_EQ(cache.held_layer_chars(), 0u);
}
