// The Word font patch: the XML text patches and the package rewrite through libzip.
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "docx_fixture.h"
#include "export/word_font_patch.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

namespace {

// The two package tests call _harmonize_word_export_fonts without naming a font and still look for
// this one, so it has to equal the font that call picks by default.
const QString kFont = QStringLiteral("Cambria Math");
// Results are compared as text, not as parsed XML, so attribute order and spacing in this element
// must match the patch output character for character.
const QString kFontElement =
    QStringLiteral("<w:rFonts w:ascii=\"Cambria Math\" w:eastAsia=\"Cambria Math\" w:hAnsi=\"Cambria Math\" w:cs=\"Cambria Math\"/>");
// Properties added to a math run that had none carry their own declaration of the w prefix. A
// w:rPr that a math run already has keeps its plain tag, as the third case of the math test shows.
const QString kMathProps = QStringLiteral("<w:rPr xmlns:w=\"") + OLVEN_WORD_OOXML_W_NS + "\">" + kFontElement + "</w:rPr>";

struct Case {
  QString input;
  QString expected;
};

// There is no m:mathPr here, so the patch has to insert the whole block. The root declares the m
// prefix, so the inserted block needs no declaration of its own.
const char* kSettings =
    "<w:settings xmlns:w=\"w\" xmlns:m=\"m\"><w:zoom w:percent=\"100\"/></w:settings>";
// The theme attributes must give way to named fonts, while the w:sz of 24 must survive. The space
// before the slash matters, because the styles test replaces exactly this text to build its
// expected value.
const char* kStyles =
    "<w:styles xmlns:w=\"w\"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:asciiTheme=\"minorHAnsi\" "
    "w:eastAsiaTheme=\"minorEastAsia\" /><w:sz w:val=\"24\"/></w:rPr></w:rPrDefault></w:docDefaults></w:styles>";
// One body run and one math run, so the package test fails if either kind is skipped. The Chinese
// text shows that UTF-8 survives the rewrite.
const char* kDocument =
    "<w:document xmlns:w=\"w\" xmlns:m=\"m\"><w:body><w:p><w:r><w:t>正文</w:t></w:r>"
    "<m:oMath><m:r><m:rPr><m:sty m:val=\"p\" /></m:rPr><m:t>+</m:t></m:r></m:oMath></w:p></w:body></w:document>";

// Mixes the three entries the patch edits with three it must leave alone, and deflated entries
// with a stored one, so that a changed compression method shows. The image data gets an explicit
// length of 15 and is followed by 100 zero bytes.
std::vector<DocxFixtureEntry> fixture_entries() {
  return {
      {"[Content_Types].xml", "<Types>" + QByteArray(200, 'x') + "</Types>", ZIP_CM_DEFLATE},
      {"word/document.xml", kDocument, ZIP_CM_DEFLATE},
      {"word/media/image1.png", QByteArray("\x89PNG not really", 15) + QByteArray(100, '\0'), ZIP_CM_STORE},
      {"word/styles.xml", kStyles, ZIP_CM_DEFLATE},
      {"word/settings.xml", kSettings, ZIP_CM_DEFLATE},
      {"docProps/app.xml", "<Properties>" + QByteArray(300, 'y') + "</Properties>", ZIP_CM_DEFLATE},
  };
}

qint64 mtime_ns(const QString& path) {
  struct stat st;
  ::stat(QFile::encodeName(path).constData(), &st);
  // Nanoseconds are kept so that a rewrite within the same second still shows. The cast comes
  // before the multiplication, which therefore runs in 64 bits: 2 s and 5 ns give 2000000005.
  return static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

TEST(WordFontPatch, SettingsGainTheMathBlockOrHaveOnlyTheFontValueChanged) {
  // Without an existing math block, the full default block goes in directly before the closing
  // root tag, after the content that was there.
  const QString inserted = _patch_word_settings_math_font(kSettings, kFont);
  EXPECT_TRUE(inserted.endsWith(
      "<w:zoom w:percent=\"100\"/>  <m:mathPr>\n    <m:mathFont m:val=\"Cambria Math\" />\n"
      "    <m:brkBin m:val=\"before\" />\n    <m:brkBinSub m:val=\"--\" />\n    <m:smallFrac m:val=\"0\" />\n"
      "    <m:dispDef />\n    <m:lMargin m:val=\"0\" />\n    <m:rMargin m:val=\"0\" />\n"
      "    <m:defJc m:val=\"centerGroup\" />\n    <m:wrapIndent m:val=\"1440\" />\n"
      "    <m:intLim m:val=\"subSup\" />\n    <m:naryLim m:val=\"undOvr\" />\n  </m:mathPr>\n</w:settings>"))
      << inserted.toStdString();
  // The double space after m:mathFont and the neighbouring m:x must come back untouched: an
  // existing block has just its font value replaced, and none of the defaults from the inserted
  // block are added.
  EXPECT_EQ(_patch_word_settings_math_font("<w:settings><m:mathPr><m:mathFont  m:val=\"Arial\"/><m:x/></m:mathPr></w:settings>", kFont),
            "<w:settings><m:mathPr><m:mathFont  m:val=\"Cambria Math\"/><m:x/></m:mathPr></w:settings>");
  // This root declares the w prefix alone, so the inserted block has to declare m itself.
  // Otherwise the prefix would be unbound and the settings would no longer be valid XML.
  EXPECT_TRUE(_patch_word_settings_math_font("<w:settings xmlns:w=\"w\"></w:settings>", kFont)
                  .contains(QStringLiteral("<m:mathPr xmlns:m=\"") + OLVEN_WORD_OOXML_M_NS + "\">"));
}

TEST(WordFontPatch, StylesDefaultsGetTheBodyFont) {
  // w:sz counts half-points, hence 22 for 11 pt. The last two cases stay as they are: defaults
  // without w:rPrDefault offer no place for the fonts, and fonts in a named style lie outside the
  // document defaults.
  const Case cases[] = {
      // theme fonts replaced by the whole font element, no size added
      {kStyles, QString(kStyles).replace("<w:rFonts w:asciiTheme=\"minorHAnsi\" w:eastAsiaTheme=\"minorEastAsia\" />", kFontElement)},
      // no run format: fonts and the 11 pt size inserted
      {"<w:docDefaults><w:rPrDefault></w:rPrDefault></w:docDefaults>",
       "<w:docDefaults><w:rPrDefault><w:rPr>" + kFontElement + "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/></w:rPr></w:rPrDefault></w:docDefaults>"},
      // a run format without fonts gets them first, beside its own size
      {"<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"20\"/></w:rPr></w:rPrDefault></w:docDefaults>",
       "<w:docDefaults><w:rPrDefault><w:rPr>" + kFontElement + "<w:sz w:val=\"20\"/></w:rPr></w:rPrDefault></w:docDefaults>"},
      {"<w:docDefaults><w:pPrDefault/></w:docDefaults>", "<w:docDefaults><w:pPrDefault/></w:docDefaults>"},
      {"<w:style><w:rPr><w:rFonts w:ascii=\"X\"/></w:rPr></w:style>", "<w:style><w:rPr><w:rFonts w:ascii=\"X\"/></w:rPr></w:style>"},
  };
  for (const Case& c : cases) EXPECT_EQ(_patch_word_styles_body_font(c.input, kFont), c.expected) << c.input.toStdString();
}

TEST(WordFontPatch, MathRunPropertiesStandBesideMathPropertiesNotInsideThem) {
  // An m:r may hold both kinds of properties, first m:rPr and then w:rPr, followed by the text.
  // New properties therefore go after m:rPr if there is one, and directly after the opening tag if
  // not.
  const Case cases[] = {
      {"<m:r><m:t>x</m:t></m:r>", "<m:r>" + kMathProps + "<m:t>x</m:t></m:r>"},
      {"<m:r><m:rPr><m:sty m:val=\"p\" /></m:rPr><m:t>+</m:t></m:r>",
       "<m:r><m:rPr><m:sty m:val=\"p\" /></m:rPr>" + kMathProps + "<m:t>+</m:t></m:r>"},
      {"<m:r><w:rPr><w:rFonts w:asciiTheme=\"a\" /></w:rPr><m:t>y</m:t></m:r>",
       "<m:r><w:rPr>" + kFontElement + "</w:rPr><m:t>y</m:t></m:r>"},
      // m:rad is not a run
      {"<m:rad><m:e/></m:rad>", "<m:rad><m:e/></m:rad>"},
  };
  for (const Case& c : cases) {
    const QString out = _patch_word_document_math_run_fonts(c.input, kFont);
    EXPECT_EQ(out, c.expected) << c.input.toStdString();
    // Looks for the wrong nesting by itself, so that a failure names this mistake even when the
    // expected strings are edited later.
    EXPECT_FALSE(out.contains("<m:rPr><w:rPr")) << out.toStdString();
  }
}

TEST(WordFontPatch, BodyRunsGetTheFontAndThemeFontsAreReplaced) {
  // The fonts go to the front of existing run properties, with w:rStyle as the one element seen
  // here that stays ahead of them. Fonts already present are replaced where they stand, so no run
  // ends up with two font elements.
  const Case cases[] = {
      {"<w:r><w:t>a</w:t></w:r>", "<w:r><w:rPr>" + kFontElement + "</w:rPr><w:t>a</w:t></w:r>"},
      {"<w:r><w:rPr><w:b/></w:rPr><w:t>a</w:t></w:r>", "<w:r><w:rPr>" + kFontElement + "<w:b/></w:rPr><w:t>a</w:t></w:r>"},
      // the run style stays first, as the schema orders it
      {"<w:r><w:rPr><w:rStyle w:val=\"Code\" /></w:rPr><w:t>a</w:t></w:r>",
       "<w:r><w:rPr><w:rStyle w:val=\"Code\" />" + kFontElement + "</w:rPr><w:t>a</w:t></w:r>"},
      {"<w:r><w:rPr><w:rFonts w:asciiTheme=\"minorHAnsi\" w:hAnsiTheme=\"minorHAnsi\"/></w:rPr></w:r>",
       "<w:r><w:rPr>" + kFontElement + "</w:rPr></w:r>"},
      // attributes and no run properties: left alone; a self-closing run is no run
      {"<w:r w:rsidR=\"1\"><w:t>a</w:t></w:r>", "<w:r w:rsidR=\"1\"><w:t>a</w:t></w:r>"},
      {"<w:r/><w:tcPr/>", "<w:r/><w:tcPr/>"},
  };
  for (const Case& c : cases) {
    const QString once = _patch_word_document_body_run_fonts(c.input, kFont);
    EXPECT_EQ(once, c.expected) << c.input.toStdString();
    // The patch must recognise its own output. If it inserted fonts without looking for existing
    // ones, this second pass would add another element to each patched run.
    EXPECT_EQ(_patch_word_document_body_run_fonts(once, kFont), once) << c.input.toStdString();
  }
}

TEST(WordFontPatch, PackagePatchKeepsOtherEntriesAndASecondPatchChangesNothing) {
  const QString path = make_test_dir("font_patch") + "/a.docx";
  ASSERT_TRUE(write_docx_fixture(path, fixture_entries()));
  // Taken before the patch, because the package is rewritten under the same path and the old
  // entries cannot be read afterwards.
  const std::vector<DocxEntryInfo> before = read_docx_entries(path);

  const WordFontPatchResult first = _harmonize_word_export_fonts(path);
  ASSERT_TRUE(first.ok()) << first.error.toStdString();
  EXPECT_TRUE(first.changed);
  // The rewrite goes through a temporary file beside the package, and a successful patch must not
  // leave it behind.
  EXPECT_FALSE(QFileInfo::exists(path + OLVEN_WORD_FONT_PATCH_TMP_SUFFIX));

  const std::vector<DocxEntryInfo> after = read_docx_entries(path);
  // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
  // Comparing by index also pins the order of the entries.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].method, before[i].method) << before[i].name.constData();
    EXPECT_EQ(after[i].mtime, before[i].mtime) << before[i].name.constData();
    // The prefix covers both styles.xml and settings.xml. These two and the document change their
    // content, so for them the checks end with name, method and time, while the other entries must
    // also match in crc and raw data.
    if (before[i].name.startsWith("word/s") || before[i].name == "word/document.xml") continue;
    EXPECT_EQ(after[i].crc, before[i].crc) << before[i].name.constData();
    EXPECT_EQ(after[i].raw, before[i].raw) << before[i].name.constData();
  }
  const QString settings = QString::fromUtf8(docx_entry_content(path, "word/settings.xml"));
  EXPECT_TRUE(settings.contains("<m:mathFont m:val=\"Cambria Math\" />"));
  const QString document = QString::fromUtf8(docx_entry_content(path, "word/document.xml"));
  // The fixture run had no properties, so the new ones must stand between its opening tag and its
  // text.
  EXPECT_TRUE(document.contains(QString::fromUtf8("<w:r><w:rPr>") + kFontElement + QString::fromUtf8("</w:rPr><w:t>正文")));
  EXPECT_TRUE(document.contains("</m:rPr>" + kMathProps + "<m:t>+</m:t>"));
  EXPECT_TRUE(QString::fromUtf8(docx_entry_content(path, "word/styles.xml")).contains(kFontElement));

  // A rewrite with identical content would still move the file time. An equal stamp after the
  // second call therefore shows that the package was not written again, which the changed flag
  // alone could not prove.
  const qint64 stamp = mtime_ns(path);
  const WordFontPatchResult second = _harmonize_word_export_fonts(path);
  EXPECT_TRUE(second.ok());
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(mtime_ns(path), stamp);
}

TEST(WordFontPatch, UnreadablePackagesFailAndStayAsTheyWere) {
  const QString dir = make_test_dir("font_patch_bad");
  const QString not_zip = write_test_file(dir + "/x.docx", "not a zip");
  EXPECT_EQ(_harmonize_word_export_fonts(not_zip).kind, WordFontPatchErrorKind::ReadFailed);

  const QString bad_utf8 = dir + "/y.docx";
  // The bytes 0xFF and 0xFE never occur in valid UTF-8. The package itself is a proper zip, so the
  // failure comes from decoding the entry and not from opening the file.
  ASSERT_TRUE(write_docx_fixture(bad_utf8, {{"word/document.xml", "<w:r>\xff\xfe</w:r>", ZIP_CM_DEFLATE}}));
  const std::vector<DocxEntryInfo> before = read_docx_entries(bad_utf8);
  const WordFontPatchResult r = _harmonize_word_export_fonts(bad_utf8);
  EXPECT_EQ(r.kind, WordFontPatchErrorKind::InvalidUtf8);
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_EQ(read_docx_entries(bad_utf8)[0].raw, before[0].raw);
}

TEST(WordFontPatch, RealPandocDocumentStaysReadableAfterThePatch) {
  if (QStandardPaths::findExecutable("pandoc").isEmpty()) SKIP_FOR_MISSING() << "pandoc is not installed";
  const QString dir = make_test_dir("font_patch_real");
  const QString md = write_test_file(dir + "/a.md", "Body text $x^2+1$\n");
  const QString docx = dir + "/a.docx";
  ASSERT_EQ(QProcess::execute("pandoc", {md, "-o", docx, "--mathml"}), 0);
  ASSERT_TRUE(_harmonize_word_export_fonts(docx).ok());
  const QString document = QString::fromUtf8(docx_entry_content(docx, "word/document.xml"));
  // Matches only if the new properties follow the opening m:r at once, which is the form for a
  // math run that has no m:rPr.
  EXPECT_TRUE(document.contains("<m:r>" + kMathProps + "<m:t>x</m:t>")) << document.toStdString();
  QProcess plain;
  // Pandoc reads the patched package back, so a broken zip or malformed XML shows up as a failing
  // exit code or as lost text.
  plain.start("pandoc", {"-f", "docx", "-t", "plain", docx});
  ASSERT_TRUE(plain.waitForFinished(60000));
  EXPECT_EQ(plain.exitCode(), 0);
  EXPECT_TRUE(plain.readAllStandardOutput().contains("Body text"));
}

// The body is patched in one pass over its bytes: runs of both kinds side by side, across
// paragraphs and with text between them, come out as each does alone.
TEST(WordFontPatch, OnePassOverTheDocumentPatchesEachRunAsAlone) {
  // The unclosed run comes last on purpose: no later closing tag exists that could be taken for
  // its own. The piece with w:rFontsX checks that an element whose name merely begins with
  // w:rFonts is not mistaken for it.
  const QStringList pieces = {
      "<w:r><w:t>a</w:t></w:r>",
      "<m:oMath><m:r><m:rPr><m:sty m:val=\"p\" /></m:rPr><m:t>+</m:t></m:r></m:oMath>",
      "<w:r><w:rPr><w:rStyle w:val=\"Code\" /></w:rPr><w:t>中文 &lt;x&gt;</w:t></w:r>",
      "<m:r><m:rPr/><m:t>y</m:t></m:r>",
      "<w:r w:rsidR=\"1\"><w:t>a</w:t></w:r>",
      "<w:r/><w:rPr><w:b/></w:rPr>",
      "<m:r><w:rPr><w:rFonts w:asciiTheme=\"a\" /><w:rFontsX/></w:rPr><m:t>y</m:t></m:r>",
      "<w:r><w:rPr><w:rFonts w:ascii=\"X\"></w:rFonts></w:rPr></w:r>",
      "<w:r>unclosed",
  };
  QString document = "<w:body>";
  QString expected = "<w:body>";
  for (const QString& piece : pieces) {
    document += "<w:p>" + piece + "</w:p>";
    // Each piece goes alone through the two separate patches, math first and then body, so a
    // difference from the combined pass means that neighbouring pieces influenced each other.
    expected += "<w:p>" + _patch_word_document_body_run_fonts(_patch_word_document_math_run_fonts(piece, kFont), kFont) + "</w:p>";
  }
  const QByteArray once = _patch_word_document_run_fonts_utf8(document.toUtf8(), kFont, kFont);
  EXPECT_EQ(QString::fromUtf8(once), expected);
  EXPECT_EQ(_patch_word_document_run_fonts_utf8(once, kFont, kFont), once) << "patching twice changes nothing more";
  // The expected text above comes from the code under test, so a mistake shared by both ways would
  // go unseen. This fixed count and the two literal checks below do not depend on it. Among the
  // nine pieces, the run with an attribute, the self-closing one and the unclosed one get no font.
  EXPECT_EQ(QString::fromUtf8(once).count(kFontElement), 5) << once.toStdString();
  EXPECT_TRUE(once.contains("<w:r/><w:rPr><w:b/></w:rPr>"));
  EXPECT_TRUE(once.contains("<w:r>unclosed"));
}
