// The speech text of a page: made once, and already in its final form.
#include <gtest/gtest.h>

#include "text/speech_text.h"
#include "core/pdfium.h"
#include "support/missing_tool.h"
#include "support/test_support.h"
#include "text/text_normalize.h"

// Holds the speech text of a page to the plain speech rules: speech_text_of() and
// SpeechText::joined() must give what normalize_text_for_edge_tts() gives for the same words, and
// nothing when there is nothing to say. The first two tests use short literals, the last one pages
// of real PDFs. Its point is stability: text that has passed the rules once must come through them
// again unchanged.
TEST(SpeechText, NothingToSayIsEmptyAndTextFollowsTheSpeechRules) {
  const struct {
    const char* page;
    const char* speech;
  } rows[] = {
      {"", ""},
      {"  \n ", ""},
      {"\x01\x02", ""},
      {"第1页的文字。", "第1页的文字。"},
  };
  for (const auto& row : rows) {
    const SpeechText s = speech_text_of(QString::fromUtf8(row.page));
    EXPECT_EQ(s.text(), QString::fromUtf8(row.speech)) << row.page;
    EXPECT_EQ(s.is_empty(), QString::fromUtf8(row.speech).isEmpty()) << row.page;
  }
  const QString messy = QStringLiteral("公式 $$x^2$$ 与 ![图](a.png) 和 &amp; 第2页");
  EXPECT_EQ(speech_text_of(messy).text(), normalize_text_for_edge_tts(messy));
  EXPECT_TRUE(SpeechText().is_empty());
}

TEST(SpeechText, TwoPagesJoinWithABlankLineAndAnEmptyPageAddsNothing) {
  const SpeechText a = speech_text_of(QStringLiteral("第1页。")), b = speech_text_of(QStringLiteral("第2页。"));
  EXPECT_EQ(SpeechText::joined(a, b).text(), normalize_text_for_edge_tts(QStringLiteral("第1页。\n\n第2页。")));
  EXPECT_EQ(SpeechText::joined(SpeechText(), b), b);
  EXPECT_EQ(SpeechText::joined(a, SpeechText()), a);
  EXPECT_TRUE(SpeechText::joined(SpeechText(), SpeechText()).is_empty());
}

TEST(SpeechText, RealPagesAreInFinalFormSoTheRulesRunOnceAndTheVoiceHearsTheSame) {
  // A page's text used to pass the speech rules three or four times on its way to the voice;
  // made once, it must say the same words and need no further pass.
  int pages_seen = 0;
  for (const char* name : {"maint-guide.zh-cn.pdf", "debian-reference.zh-cn.pdf"}) {
    const QString path = real_document(QString::fromLatin1(name));
    if (path.isEmpty()) SKIP_FOR_MISSING() << name << " is not there";
    QString error;
    const std::shared_ptr<PdfiumDocument> doc = PdfiumDocument::open(path, &error);
    ASSERT_TRUE(doc) << error.toStdString();
    // A document of more than 100 pages is sampled at every seventh page to keep the run short:
    // 701 pages would cost 101 loads (0, 7, ... 700).
    const int step = doc->page_count() > 100 ? 7 : 1;
    for (int p = 0; p < doc->page_count(); p += step) {
      std::unique_ptr<PdfiumPage> page = doc->load_page(p);
      ASSERT_TRUE(page) << name << " page " << p;
      std::unique_ptr<PdfiumTextPage> text = page->text_page();
      const QString raw = text ? text->text().trimmed() : QString();
      const SpeechText once = speech_text_of(raw);
      QString four_times = raw;
      for (int i = 0; i < 4; ++i) four_times = normalize_text_for_edge_tts(four_times);
      // A result of white space alone counts as nothing to say, hence the empty string on the
      // expected side; any other result is compared untrimmed.
      EXPECT_EQ(once.text(), four_times.trimmed().isEmpty() ? QString() : four_times) << name << " page " << p + 1;
      EXPECT_EQ(speech_text_of(once.text()), once) << name << " page " << p + 1;
      ++pages_seen;
    }
  }
  // Keeps the loop from passing on next to nothing; pages without text count too.
  EXPECT_GT(pages_seen, 90);
}
