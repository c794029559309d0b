// The real program under Xvfb reads real documents aloud, and what it says is the page's own
// text: an English manual's words as pdftotext separates them, a Big5 text as iconv reads it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "core/page_text.h"
#include "core/pdf_document.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

#include "readaloud_program.h"

namespace {

struct ToolOutput {
  int exit_code = -1;
  QByteArray out;
};

ToolOutput run_tool(const QString& program, const QStringList& args, const QByteArray& input = QByteArray()) {
  ToolOutput r;
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(10000)) return r;
  if (!input.isEmpty()) p.write(input);
  p.closeWriteChannel();
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished(5000);
    return r;
  }
  r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput();
  return r;
}

// Under CI a missing tool or document fails the check instead of skipping it.
#define SKIP_OR_FAIL(why)                                                           \
  do {                                                                              \
    if (qgetenv("CI") == "true") FAIL() << why;                                    \
    GTEST_SKIP() << why;                                                            \
  } while (0)

bool tools_present(const QStringList& tools) {
  for (const QString& t : tools)
    if (!QFileInfo(t).isExecutable()) return false;
  return true;
}

// Starts the program on `file`, presses play and answers the text of the first page it
// synthesised (empty when none came).
QString spoken_first_page(const QString& root, const QString& file, QString* console = nullptr) {
  ReadAloudProgram olven(root, 90000);
  if (olven.session.display().isEmpty() || !olven.session.start({file})) return QString();
  QString spoken;
  if (olven.wait_until_shown(40000)) {
    QThread::msleep(500);
    olven.drain();
    if (olven.click("play") && olven.wait_for_line("🧪 朗读文本: ", 30000)) {
      const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("🧪 朗读文本: ([^\\n]*)")).match(olven.out);
      spoken = m.captured(1);
    }
  }
  if (console) *console = olven.out;
  olven.session.finish();
  return spoken;
}

// Words as pdftotext separates them: runs between white space that hold a letter or a digit,
// in compatibility form (ligatures apart).
QStringList words_of(const QString& text) {
  QStringList words;
  for (const QString& w : text.normalized(QString::NormalizationForm_KC).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts))
    if (w.contains(QRegularExpression("[\\p{L}\\p{N}]"))) words << w;
  return words;
}

struct WordShare {
  int kept = 0;    // pdftotext's words that are words of the spoken text, in order
  int glued = 0;   // pdftotext's words said only joined to a neighbour
  int layer = 0;   // of those, joined already in the reader's text layer (no space there)
  QStringList glued_words;
  int present() const { return kept + glued; }
};

// Speech drops formulas and markup by its own rules: a word it dropped counts neither way. A
// word it said joined to the word before or after is what counts against it, unless the page's
// text layer (PDFium's, `layer`) already has it joined.
WordShare word_share(const QString& reference, const QString& spoken, const QString& layer_text) {
  const QString layer = layer_text.normalized(QString::NormalizationForm_KC);
  const QStringList ref = words_of(reference), said = words_of(spoken);
  const int n = ref.size(), m = said.size();
  // Longest common subsequence of the two word lists.
  std::vector<std::vector<int>> lcs(size_t(n + 1), std::vector<int>(size_t(m + 1), 0));
  for (int i = n - 1; i >= 0; --i)
    for (int j = m - 1; j >= 0; --j)
      lcs[size_t(i)][size_t(j)] = ref[i] == said[j] ? lcs[size_t(i + 1)][size_t(j + 1)] + 1
                                                    : std::max(lcs[size_t(i + 1)][size_t(j)], lcs[size_t(i)][size_t(j + 1)]);
  std::vector<bool> matched(size_t(n), false);
  for (int i = 0, j = 0; i < n && j < m;) {
    if (ref[i] == said[j]) {
      matched[size_t(i++)] = true;
      ++j;
    } else if (lcs[size_t(i + 1)][size_t(j)] >= lcs[size_t(i)][size_t(j + 1)]) {
      ++i;
    } else {
      ++j;
    }
  }
  WordShare share;
  for (int i = 0; i < n; ++i) {
    if (matched[size_t(i)]) {
      ++share.kept;
      continue;
    }
    for (const QString& t : said) {
      if (t == ref[i] || !t.contains(ref[i])) continue;
      const QString before = i > 0 ? ref[i - 1] + ref[i] : QString(), after = i + 1 < n ? ref[i] + ref[i + 1] : QString();
      if ((!before.isEmpty() && t.contains(before)) || (!after.isEmpty() && t.contains(after))) {
        ++share.glued;
        if ((!before.isEmpty() && layer.contains(before)) || (!after.isEmpty() && layer.contains(after))) ++share.layer;
        else share.glued_words << t;
        break;
      }
    }
  }
  return share;
}

QString cjk_only(const QString& text) {
  QString out;
  for (const QChar c : text)
    if (c.unicode() >= 0x3400 && c.unicode() <= 0x9FFF) out += c;
  return out;
}

}  // namespace

// Before, every space beside a punctuation mark went: "packages. The" was said as
// "packages.The", "(dpkg) was" as "(dpkg)was", and each glued word was lost to the listener.
TEST(WholeProgramSpokenText, EnglishManualPagesKeepPdftotextsWordsApart) {
  const QString manual = real_document(QStringLiteral("maint-guide.en.pdf"));
  if (manual.isEmpty()) SKIP_OR_FAIL("third_party/docs/maint-guide.en.pdf is missing (run set-up)");
  if (!tools_present({"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/pdftotext", "/usr/bin/pdfseparate"}))
    SKIP_OR_FAIL("Xvfb, xdotool and poppler-utils are needed");
  const QString root = make_test_dir("whole_program_spoken_english");
  // Prose with clauses and brackets, a bulleted list, and a page of commands and file names.
  for (const int page : {8, 12, 20}) {
    SCOPED_TRACE(page);
    const QString pdf = root + QStringLiteral("/page%1.pdf").arg(page);
    ASSERT_EQ(run_tool("/usr/bin/pdfseparate", {"-f", QString::number(page), "-l", QString::number(page), manual, pdf}).exit_code, 0);
    const ToolOutput reference = run_tool("/usr/bin/pdftotext", {pdf, "-"});
    ASSERT_EQ(reference.exit_code, 0);
    QString console;
    const QString spoken = spoken_first_page(root + QStringLiteral("/s%1").arg(page), pdf, &console);
    ASSERT_FALSE(spoken.isEmpty()) << console.toStdString();
    PDFDocument document(pdf);
    ASSERT_TRUE(document.load_pdf());
    const WordShare share = word_share(QString::fromUtf8(reference.out), spoken, page_text(document, 0).text());
    std::fprintf(stderr, "page %d: %d of %d words kept apart (%d joined in the text layer itself)\n", page,
                 share.kept, share.present(), share.layer);
    EXPECT_GT(share.kept, 150) << spoken.toStdString();
    EXPECT_EQ(share.glued - share.layer, 0) << "glued: " << share.glued_words.join(" ").toStdString()
                                            << "\nspoken: " << spoken.toStdString();
  }
}

// Before, a Big5 text opened as GB18030: every character another, without a word said.
TEST(WholeProgramSpokenText, Big5TextOpensAsIconvReadsIt) {
  const QString source = real_document(QStringLiteral("debian-reference.zh-tw.txt"));
  if (source.isEmpty()) SKIP_OR_FAIL("third_party/docs/debian-reference.zh-tw.txt is missing (run set-up)");
  if (!tools_present({"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/iconv", "/usr/bin/pdftotext"}))
    SKIP_OR_FAIL("Xvfb, xdotool, iconv and pdftotext are needed");
  const QString root = make_test_dir("whole_program_spoken_big5");
  QFile f(source);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString whole = QString::fromUtf8(f.readAll());
  // Some pages of the preface's prose, made Big5 by iconv (characters Big5 lacks left out).
  const int from = whole.indexOf(QLatin1Char('\n'), whole.size() / 5);
  const QByteArray utf8 = whole.mid(from + 1, 3000).toUtf8();
  const ToolOutput big5 = run_tool("/usr/bin/iconv", {"-c", "-f", "UTF-8", "-t", "BIG5"}, utf8);
  ASSERT_FALSE(big5.out.isEmpty());
  const QString file = write_test_file(root + QStringLiteral("/繁體.txt"), big5.out);
  const ToolOutput back = run_tool("/usr/bin/iconv", {"-f", "BIG5", "-t", "UTF-8", file});
  ASSERT_EQ(back.exit_code, 0);
  const QString expected = cjk_only(QString::fromUtf8(back.out));
  ASSERT_GT(expected.size(), 500);

  QString console;
  const QString spoken = spoken_first_page(root + "/s", file, &console);
  EXPECT_TRUE(console.contains(QStringLiteral("TXT 编码已自动处理: 繁體.txt (big5 -> UTF-8)"))) << console.toStdString();
  ASSERT_FALSE(spoken.isEmpty()) << console.toStdString();
  // The first page's characters, as the reader has them, are the text's first characters.
  const QString said = cjk_only(spoken);
  EXPECT_GT(said.size(), 400);
  int same = 0;
  while (same < said.size() && same < expected.size() && said[same] == expected[same]) ++same;
  EXPECT_EQ(same, said.size()) << "the same up to " << same << ": " << said.mid(same, 20).toStdString() << " | "
                               << expected.mid(same, 20).toStdString();
}
