// Tests of speech text and spacing normalisation: rule tables, mixed scripts, hostile input.
#include "text/text_normalize.h"

#include <gtest/gtest.h>

#include <QString>

#include <functional>
#include <random>
#include <vector>

#include "support/sanitizer_build.h"
#include "support/test_support.h"

namespace {

// Pins the text rules with tables of input and expected output, first rule by rule and then
// through the full speech and spacing passes, where the order of the rules shows. Each table goes
// through expect_table(), which takes the function under test as a parameter, so one set of rows
// can be aimed at a single rule or at a whole pass. The closing tests ask for properties instead
// of exact text: a second pass changes nothing, and large or random input neither throws, nor
// grows beyond a bound, nor takes quadratic time.
struct Case {
    const char* input;
    const char* expected;
};

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// Uses EXPECT, so one failing row does not hide the rows after it. Both sides are compared as
// UTF-8 std::string, which lets a failure print the Chinese text readably.
void expect_table(const std::vector<Case>& cases, const std::function<QString(const QString&)>& fn)
{
    for (const Case& c : cases)
        EXPECT_EQ(fn(u(c.input)).toStdString(), std::string(c.expected)) << "input: " << c.input;
}

QString tts(const QString& s) { return normalize_text_for_edge_tts(s); }
// Default arguments are lost when a function is passed on as a std::function, so spacing() and
// sanitize() fix the one-argument call. Tests that need the further flags call the real functions
// directly.
QString spacing(const QString& s) { return normalize_text_spacing(s); }
QString sanitize(const QString& s) { return sanitize_text_for_edge_tts(s); }

}  // namespace

TEST(TextNormalize, EmptyInput)
{
    EXPECT_EQ(normalize_text_spacing(QString()), "");
    EXPECT_EQ(normalize_text_spacing(""), "");
    EXPECT_EQ(normalize_text_for_edge_tts(QString()), "");
    EXPECT_EQ(sanitize_text_for_edge_tts(QString()), "");
    EXPECT_EQ(_strip_latex_formulas_for_tts(QString()), "");
    EXPECT_TRUE(is_empty_for_edge_tts(QString()));
    EXPECT_TRUE(is_empty_for_edge_tts(""));
    // The second row is U+3000 and U+00A0 in UTF-8: the ideographic and the no-break space count
    // as white space, so a page of them has nothing to say.
    expect_table({{" \t\r\n ", ""}, {"\xe3\x80\x80\xc2\xa0", ""}}, tts);
    // Only white space: answered unchanged.
    EXPECT_EQ(strip_spaces_around_punctuation(" \t "), " \t ");
}

TEST(TextNormalize, PowersAndDegreesAreSpoken)
{
    // Base and exponent of a negative power are each spoken through the small-number rule, which
    // stops at 99: 2^{-3} becomes 二的负三次方, while the 100 in 100^{-2} stays in digits. The degree
    // rows show that a C after the degree sign merges into ℃ in either case, with or without
    // spaces and dollar signs.
    expect_table({
                     {"10^{-8}", "十的负八次方"},
                     {"2^{-3}", "二的负三次方"},
                     {"100^{-2}", "100的负二次方"},
                     {"10^{\xe2\x88\x92" "12}", "十的负十二次方"},  // U+2212 minus
                     {"\xef\xbc\x91\xef\xbc\x90^{-2}", "十的负二次方"},  // full-width digits
                     {"10^{8}", "10"},                         // positive power: braces go, 10 stays
                     {"$25^{\\circ}$C", "25℃"},
                     {"$ 25 ^ {\\circ} $ c", "25℃"},
                     {"$25^{\\circ}$", "25°"},
                     {"30^{\\circ}C", "30℃"},
                     {"30^{\\circ}Cx", "30°Cx"},               // C must end a word
                     {"温度是25^{\\circ}。", "温度是25。"},
                 },
                 tts);
    // Sanitizing alone turns \circ into the degree sign and leaves the caret group around it. In
    // the full speech pass above the same sentence ends as 温度是25。, because formula stripping takes
    // superscript groups away, just as it makes xy of x_{1}y^{2}.
    expect_table({
                     {"温度是25^{\\circ}。", "温度是25^{°}。"},  // caret and braces stay
                     {"45^{\\circ}F", "45°F"},
                     {"\\circ x", "° x"},
                     {"\\circle", "\\circle"},
                 },
                 sanitize);
}

TEST(TextNormalize, UnitsWithExponents)
{
    // Exponents 2 and 3 become 平方 and 立方 in front of the unit, others become N次方 behind it; 123 is
    // past the small-number range and stays in digits. Known units are translated whatever their
    // case, unknown ones such as ft keep their letters. The letter run is taken whole, so xm^2 is
    // not read as an x followed by square metres. In m^23x the exponent may not touch the x, so
    // the match gives back the 3 and keeps m^2; m^2x has no shorter exponent to fall back on and
    // stays.
    expect_table({
                     {"$m^2$", "平方米"},
                     {"$500\\mathrm{m}^{2}$", "500平方米"},
                     {"$2.5 \\text{km}^3$", "2.5立方千米"},
                     {"500 m^2", "500平方米"},
                     {"m^2", "平方米"},
                     {"M^2", "平方米"},
                     {"hm^2", "公顷"},
                     {"CM^{3}", "立方厘米"},
                     {"ab^{123}", "ab的123次方"},
                     {"ab^7", "ab的七次方"},
                     {"ft^2", "平方ft"},
                     {"in^3", "立方in"},
                     {"abcdefg^2", "abcdefg^2"},  // more than six letters is no unit
                     {"xm^2", "平方xm"},
                     {"m^2x", "m^2x"},            // exponent glued to a word
                     {"m^23x", "平方米3x"},       // shorter exponent, as the pattern backtracks
                     {"x1m^2", "x1m^2"},
                     {"x12m^2", "x12平方米"},     // the run's second digit may start the number
                 },
                 _replace_latex_unit_superscripts);
    // Unit replacement has to come before formula stripping, or the whole $...$ would be gone and
    // nothing spoken. A single letter is a letter run too, so x is read like a unit.
    EXPECT_EQ(normalize_text_for_edge_tts("$x^2$"), u("平方x"));
    // Once the unit is Chinese no Latin letter is left, and the space before 500 goes as it does
    // in Chinese-only text.
    EXPECT_EQ(normalize_text_for_edge_tts(u("面积为 500 m^2")), u("面积为500平方米"));
}

TEST(TextNormalize, MandarinNumbersAndPunctuationClass)
{
    // The samples sit on the edges of the range: 100 and negative numbers come back as digits, 0
    // has its own character, 10 to 19 start with 十 and not 一十, and 20 has no trailing zero word.
    const std::vector<std::pair<long long, const char*>> numbers = {
        {-5, "-5"},   {0, "零"},      {7, "七"},         {10, "十"},   {11, "十一"},
        {19, "十九"}, {20, "二十"}, {21, "二十一"}, {99, "九十九"}, {100, "100"},
    };
    for (const auto& [n, expected] : numbers)
        EXPECT_EQ(_mandarin_cn_for_small_positive_int(n), u(expected)) << n;

    EXPECT_TRUE(_is_punctuation_or_symbol(","));
    EXPECT_TRUE(_is_punctuation_or_symbol("+"));
    EXPECT_TRUE(_is_punctuation_or_symbol(u("。")));
    EXPECT_TRUE(_is_punctuation_or_symbol(u("😀")));  // one character as a surrogate pair
    EXPECT_FALSE(_is_punctuation_or_symbol("a"));
    // The question is about exactly one character, so the empty string and a run of two marks both
    // answer false.
    EXPECT_FALSE(_is_punctuation_or_symbol(""));
    EXPECT_FALSE(_is_punctuation_or_symbol(",,"));
    // The first three values are inside the accepted ranges, two of them at the very end of a
    // block. The refused ones are the ideographic full stop, which is punctuation and not a
    // character to be spoken, the first code point of the symbols lying between two ideograph
    // blocks, and the first one past 0xFAFF.
    EXPECT_TRUE(_is_cjk_char(0x3400) && _is_cjk_char(0x9FFF) && _is_cjk_char(0xFAFF));
    EXPECT_FALSE(_is_cjk_char(0x3002) || _is_cjk_char(0x4DC0) || _is_cjk_char(0xFB00));
}

TEST(TextNormalize, HtmlCharacterReferences)
{
    // The hexadecimal and the decimal form name the same character (0x4e2d is 20013), and the
    // second works without its semicolon. In &notit; the longest known name is not, so ¬ is put in
    // and "it;" stays as text. Zero, values above U+10FFFF and surrogates become U+FFFD; the
    // twenty-digit number does not fit 64 bits and must end there too instead of wrapping round to
    // some valid character.
    expect_table({
                     {"&amp;&lt;&gt;&quot;&#39;", "&<>\"'"},
                     {"&#x4e2d;&#20013", "中中"},
                     {"&copy 2020", "© 2020"},   // legacy name without semicolon
                     {"&ampx;", "&x;"},          // longest known name at the start
                     {"&notin;&notit;", "∉¬it;"},
                     {"&unknown;", "&unknown;"},
                     {"&#0;&#x110000;&#xD800;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
                     {"&#128;&#x92;", "€’"},     // Windows-1252 mapping
                     {"a&#1;b&#xFFFF;c", "abc"}, // non-characters vanish
                     {"&#99999999999999999999;", "\xef\xbf\xbd"},
                     {"& &# &#x; &;", "& &# &#x; &;"},
                 },
                 _unescape_html);
}

TEST(TextNormalize, SanitizeRules)
{
    // Tags that end a block turn into punctuation so that the voice pauses: cells give a comma,
    // rows, paragraphs and headings a full stop, and white space between two tags does not double
    // it. A < opens a tag only when what follows looks like one on the same line, so 0.5<0.10 and
    // the img tag broken across lines stay as text. Script and style go together with their
    // content. In a run of marks repeats collapse and a comma yields to the full stop after it:
    // 好，。 becomes 好。 while 。。。；；，， becomes 。；，.
    expect_table({
                     {"$\\underline{\\text{书}}$", "书"},
                     {"$ \\text { 单词 } $", " 单词 "},
                     {"$^{\xe2\x91\xa0}$", "①"},      // circled number as superscript
                     {"$^{ 12 }$", "12"},
                     {"☑同意", "，同意"},
                     {"问题\nA: 答案", "问题；A: 答案"},
                     {"问题。\nA: 答案", "问题。\nA: 答案"},  // already ends a sentence
                     {"a<br>b<BR />c< br/>d", "a；b；c；d"},
                     {"一</p>二</DIV>三</h3>四</li>", "一。二。三。四。"},
                     {"<td>1</td> <td class=\"x\">2</td>", "1，2"},
                     {"</tr>\n<tr>x</table>", "。x。"},
                     {"a<script type=\"t\">var x = 1;</script>b<style>p{}</style>c", "abc"},
                     {"a<b>c</b>d", "acd"},
                     {"a <> b", "a <> b"},
                     // Comparisons and shell redirections are text, not tags.
                     {"0.0<0.5<0.10<1.0~rc1 为真，而 2.0>1.9", "0.0<0.5<0.10<1.0~rc1 为真，而 2.0>1.9"},
                     {"a < b 且 c > d", "a < b 且 c > d"},
                     {"$ cat >>~/.bashrc <<EOF\nexport X\nEOF", "$ cat >>~/.bashrc <<EOF\nexport X\nEOF"},
                     {"x<1\n<y> z", "x<1\n z"},
                     {"a<!-- 注释 -->b</span >c<img\nsrc=x>d", "abc<img\nsrc=x>d"},
                     {"看![图](imgs/a.png)这里", "看这里"},
                     {"## 标题", "。标题"},
                     {"编马克思辑部", "编辑部"},
                     {"好，。再、 。", "好。再。"},
                     {"。。。；；，，", "。；，"},
                 },
                 sanitize);
    // Callers that keep images and tags.
    EXPECT_EQ(sanitize_text_for_edge_tts("![a](b.png)<img src=x>", false, false), "![a](b.png)<img src=x>");
    // The second argument says whether the text is Chinese, and std::nullopt leaves that to the
    // function; the false after it keeps the image link.
    EXPECT_EQ(normalize_text_spacing(u("图![a](b.png)"), std::nullopt, false), u("图![a](b.png)"));
}

TEST(TextNormalize, FormulaStripping)
{
    // A closed $...$ pair goes with its content, a lone $ goes by itself, so the 5 of 价格$5
    // survives. \mathrm and \operatorname take their argument with them, while \frac and \sqrt are
    // treated differently: \frac{a}{b} leaves ab. The last rows look like sentences whose formulas
    // are already gone: 如$a$、$b$等 without its formulas is 如、等, an example list with no examples,
    // and shrinks to 等. Brackets left empty go as well.
    expect_table({
                     {"面积$S=\\frac{1}{2}ab$即", "面积即"},
                     {"a$$x+y$$b", "ab"},
                     {"$$", ""},
                     {"价格$5", "价格5"},
                     {"\\mathrm{d}x", "x"},
                     {"\\operatorname{sin}_{i}^{2}x", "x"},
                     {"\\frac{a}{b}", "ab"},
                     {"\\sqrt{x}+\\alpha", "x+"},
                     {"\\leftarrow a", "a"},
                     {"x_{1}y^{2}", "xy"},
                     {"\\hat{x}\\foo", ""},
                     {"[a]", "a"},
                     {"即 = ", "即，"},
                     {"中-=文", "中文"},
                     {"中--，", "中，"},
                     {"即。", "即，"},
                     {"即，。", "即，"},
                     {"（ ）()", ""},
                     {"（如、等）", "等"},
                     {"（如 等）", ""},
                     {"如、等", "等"},
                 },
                 _strip_latex_formulas_for_tts);
}

TEST(TextNormalize, ListAndContentsBreaks)
{
    // A break becomes a full stop only where a new entry begins: after a blank line, after dot
    // leaders with a page number, before 目录 and before a numbered item. Other breaks become a
    // space. Five digits after the leaders are no page number, so 12345 is followed by a space. A
    // line that already ends in 。 gets no second one.
    expect_table({
                     {"a\r\nb\rc", "a b c"},
                     {"段一\n\n段二", "段一。段二"},
                     {"第一章......12\n第二章", "第一章......12。第二章"},
                     {"第一章……  3 \n", "第一章……  3。"},
                     {"第一章......12345\n", "第一章......12345 "},
                     {"前言\n目录\n第一章", "前言。目录 第一章"},
                     {"前言\n 目录 ", "前言。目录"},
                     {"结束。\n下一句", "结束。下一句"},
                     {"第一项\n(1)内容\n （2）更多", "第一项。(1)内容。（2）更多"},
                     {"第一章......12第二章", "第一章......12。第二章"},
                 },
                 _preserve_cjk_list_and_toc_breaks);
    EXPECT_EQ(_preserve_cjk_list_and_toc_breaks(""), "");
    // The same breaks seen through the whole spacing pass: the space that stood for a plain break
    // is dropped again between Chinese characters, giving 目录第一章, but stays between English words,
    // giving Hello world.
    expect_table({
                     {"第一项\n(1)内容", "第一项。(1)内容"},
                     {"前言\n目录\n第一章", "前言。目录第一章"},
                     {"这是一个\n段落", "这是一个段落"},
                     {"Hello\nworld", "Hello world"},
                     {"Para one.\n\nPara two.", "Para one.。Para two."},
                     // A paragraph that ends its sentence gets no second full stop.
                     {"第一段文字。\n\n第二段", "第一段文字。第二段"},
                     {"真的吗？ \n\n是的！\n\n\n好", "真的吗？是的！好"},
                 },
                 spacing);
}

TEST(TextNormalize, SpacingByScript)
{
    // The kind of text decides the rule, and wide or no-break spaces count like ordinary ones: in
    // the last row the space after x stays as a plain space and the one between 中 and 文 goes. A
    // space before an answer label such as "A:" turns into ；, as a line break does in sanitizing.
    expect_table({
                     // Chinese only: every white space goes.
                     {"你好 世界\t！\xe3\x80\x80再见", "你好世界！再见"},
                     // No Chinese: single spaces, none before a closing mark or inside brackets.
                     {"  hello   world \t", "hello world"},
                     {"a , b", "a, b"},
                     {"( x ) y", "(x) y"},
                     {"one\xc2\xa0two", "one two"},
                     // Mixed: none between Chinese characters, one elsewhere.
                     {"中 文 English  words 中文", "中文 English words 中文"},
                     {"使用 Python 编程", "使用 Python 编程"},
                     {"中文 , English", "中文, English"},
                     {"版本 12 A: 说明", "版本 12；A:说明"},
                     {"x\xe3\x80\x80中\xe3\x80\x80文", "x 中文"},
                 },
                 spacing);
    EXPECT_EQ(normalize_text_spacing("a b", true), "a b");   // told Chinese, mixed rules
    // The flag overrides what the text contains: told that it is not Chinese, the function keeps
    // the single space that it would otherwise drop.
    EXPECT_EQ(normalize_text_spacing(u("中 文"), false), u("中 文"));
    // This helper moves only spaces next to punctuation, so the outer spaces of " x " stay;
    // trimming is left to the full spacing pass.
    expect_table({{"a , b", "a, b"}, {"hello world", "hello world"}, {" x ", " x "}, {"x ( y", "x (y"}},
                 strip_spaces_around_punctuation);
}

// Spaces that part English words at punctuation were dropped, so "packages. The" became
// "packages.The" and speech read the full stop out as a word.
TEST(TextNormalize, EnglishWordsStayApartAtPunctuation)
{
    // Whether a mark leans on a neighbour depends on the spaces around it, not on the mark alone.
    // The full stop in "next . end" has a space on both sides and moves to the word before, while
    // the one in ".deb" touches the word after and keeps its distance. In the same way a ”
    // directly before a word is left as an opening quote. Dashes and operators do not lean, or "ls
    // -l" and "1 + 2" would change.
    expect_table({
                     {"The packages. The project was at this point, and the package manager (dpkg) was used.",
                      "The packages. The project was at this point, and the package manager (dpkg) was used."},
                     {"Wait! Really? Yes; no: maybe.", "Wait! Really? Yes; no: maybe."},
                     {"see [1] and \"quoted\" text", "see [1] and \"quoted\" text"},
                     {"it said \u201cyes\u201d and \u2018no\u2019 then", "it said \u201cyes\u201d and \u2018no\u2019 then"},
                     {"(a) (b) [c] {d}", "(a) (b) [c] {d}"},
                     {"Done. (See below.) Next", "Done. (See below.) Next"},
                     {"run ls -l or dpkg -i foo.deb", "run ls -l or dpkg -i foo.deb"},
                     {"a - b -- c \u2014 d", "a - b -- c \u2014 d"},
                     {"x = 1 + 2 and A & B, 50 % off", "x = 1 + 2 and A & B, 50 % off"},
                     {"\u2022 First item \u2022 Second", "\u2022 First item \u2022 Second"},
                     {"$ apt-get install foo # as root", "$ apt-get install foo # as root"},
                     {"Section 3. 5 packages", "Section 3. 5 packages"},
                     // Closing marks lean on the word before, opening marks on the word after.
                     {"word , next . end", "word, next. end"},
                     {"call ( x ) now", "call (x) now"},
                     {"a \" b", "a\" b"},
                     {"so ... then", "so... then"},
                     {"in .deb format (or .udeb)", "in .deb format (or .udeb)"},
                     {"the Free Software, \u201ddo-ocracy\u201d model", "the Free Software, \u201ddo-ocracy\u201d model"},
                     {"see 5.6.1 \u201dSource\u201d (http://x.org/a#s-f-Source) , 5.6.7", "see 5.6.1 \u201dSource\u201d (http://x.org/a#s-f-Source), 5.6.7"},
                     // No space where the text had none.
                     {"pi is 3.14, v1.2.3 at https://example.org/a.b?c=d e.g.this", "pi is 3.14, v1.2.3 at https://example.org/a.b?c=d e.g.this"},
                     {"f(x)+g[y]", "f(x)+g[y]"},
                     // Greek and Cyrillic words are spaced too.
                     {"\u03b1. \u0411\u0435\u0442\u0430, \u0433\u0430\u043c\u043c\u0430", "\u03b1. \u0411\u0435\u0442\u0430, \u0433\u0430\u043c\u043c\u0430"},
                 },
                 spacing);
    // Full-width marks lose the spaces on both sides, even before an English word (项目。The), while
    // ASCII marks keep the space after them unless a Chinese character follows, as in (包管理器)安装.
    expect_table({
                     // Mixed text: the CJK rule holds, English clauses keep their spaces.
                     {"项目。 The end, finally.", "项目。The end, finally."},
                     {"中文 , English", "中文, English"},
                     {"使用 dpkg ( 包管理器 ) 安装", "使用 dpkg (包管理器)安装"},
                     {"第一章 ， 概述 。 Chapter one. Overview", "第一章，概述。Chapter one. Overview"},
                     {"见图 1 。 Note: see (a) below", "见图 1。Note: see (a) below"},
                     {"全角（ 括号 ）和“引号”", "全角（括号）和“引号”"},
                 },
                 spacing);
    // Speech gets the same text.
    EXPECT_EQ(tts("The end. The start, again."), u("The end. The start, again."));
}

TEST(TextNormalize, SpeechTextAndEmptiness)
{
    // Control characters, U+0085 among them, vanish without a gap, but tab and line break separate
    // words and become a space.
    expect_table({
                     {"第\x01一\x7f页\xc2\x85", "第一页"},
                     {"A\tB\nC", "A B C"},
                     {"&#20013;&#25991; text", "中文 text"},
                     {"段落</p>", "段落。"},
                 },
                 tts);
    // Emptiness depends on what would be spoken, not on the raw page: a page with nothing but an
    // image or a formula is empty, because both are gone from its speech text. A lone punctuation
    // mark is enough to make a page count as not empty.
    const std::vector<std::pair<const char*, bool>> pages = {
        {"![img](a.png)", true},
        {"<img src='a.png'>", true},
        {"\x01\x02 \t\n\x1f", true},
        {"$a+b=c$", true},
        {"$$\\int_0^1 x dx$$", true},
        {"$x^2$", false},   // a letter run with an exponent is read as a unit
        {"</p>", false},     // becomes a full stop
        {"正文", false},
    };
    for (const auto& [page, empty] : pages)
        EXPECT_EQ(is_empty_for_edge_tts(u(page)), empty) << page;
    EXPECT_EQ(normalize_text_for_edge_tts("</p>"), u("。"));
}

// Formula stripping removes brackets; an image link must be gone before it does.
TEST(TextNormalize, ImageLinkIsNotLeftBehindWhenFormulasAreStripped)
{
    // Stripping first would turn [图] into 图; the link would then no longer look like an image, and
    // its path would be read aloud.
    EXPECT_EQ(normalize_text_for_edge_tts(u("看![图](imgs/a.png)这里")), u("看这里"));
    // The fourth argument adds formula stripping to sanitizing, so both steps are seen in one
    // call.
    EXPECT_EQ(sanitize_text_for_edge_tts(u("![](a.png)$x$"), true, true, true), "");
    EXPECT_TRUE(is_empty_for_edge_tts("![](a.png)"));
}

TEST(TextNormalize, SpeechTextHasNoBreaksAndIsStable)
{
    // The pages mix what can upset a second pass: paragraph breaks, contents lines with leaders,
    // spaced English marks, table tags and units in formulas.
    const char* pages[] = {
        "第一章 总则\n\n第一条 为了规范管理，制定本办法。\n第二条 本办法适用于 ABC 公司。",
        "目录\n第一章......1\n第二章......15\n",
        "The quick brown fox\njumps over the lazy dog.\n\nNew paragraph , here .",
        "<p>表格</p><table><tr><td>甲</td><td>乙</td></tr><tr><td>1</td><td>2</td></tr></table>",
        "面积为 $500\\,\\mathrm{m}^2$ ，温度 $25^{\\circ}$C 。",
    };
    for (const char* page : pages) {
        const QString once = normalize_text_for_edge_tts(u(page));
        EXPECT_FALSE(once.contains('\n') || once.contains('\r')) << page;
        // The output must contain nothing that a rule still reacts to; a full stop made from a
        // break, for instance, must not attract another one.
        EXPECT_EQ(normalize_text_for_edge_tts(once), once) << page;
    }
}

TEST(TextNormalize, HostileInputStaysBoundedAndFast)
{
    // Most of these repeat an opening that is never closed, or a long run that a pattern could
    // rescan from each position. At two million characters a quadratic pass would need about 4 *
    // 10^12 steps, so it cannot hide below the time limit.
    std::vector<QString> inputs;
    inputs.push_back(QString(2 * 1024 * 1024, QChar('x')));                 // 2 MB without a space
    inputs.push_back(u("中").repeated(700000));
    inputs.push_back(QString(100000, QChar(',')) + u("。").repeated(100000));  // punctuation runs
    inputs.push_back(QString("$ ").repeated(100000));
    inputs.push_back(QString("$") + QString(300000, QChar(' ')));
    inputs.push_back(QString("\\frac{").repeated(50000));
    inputs.push_back(QString("\\mathrm{a").repeated(50000));
    inputs.push_back(QString("<td").repeated(100000));
    inputs.push_back(QString("</td><td").repeated(50000));
    inputs.push_back(QString("<script>").repeated(50000));
    inputs.push_back(QString("![a](").repeated(50000));
    inputs.push_back(QString("$\\underline{\\text{").repeated(30000));
    inputs.push_back(QString("$^{ ").repeated(50000));
    inputs.push_back(QString("&amp").repeated(100000));
    inputs.push_back(QString("&#").repeated(100000) + QString(100000, QChar('9')));
    inputs.push_back(QString("\n \n").repeated(100000));
    inputs.push_back(QString("\n").repeated(100000) + u("目录x"));
    inputs.push_back(QString(".").repeated(300000) + "12");
    // Numbers of 300000 digits fit no integer type, so the power and unit rules must cope with a
    // conversion that fails.
    inputs.push_back(QString(300000, QChar('1')) + "^{-" + QString(300000, QChar('2')) + "}");
    inputs.push_back(QString(300000, QChar('1')) + "m^" + QString(300000, QChar('2')));
    inputs.push_back(QString("m^").repeated(100000));
    inputs.push_back(QString("1a").repeated(100000));
    inputs.push_back(QString("{").repeated(100000) + QString("\\x").repeated(50000));
    // A valid surrogate pair followed by a high and a low half on their own: the rules must get
    // past text that is not valid UTF-16.
    inputs.push_back(QString::fromUtf16(u"\U0001F600\xD800 \xDC00\x01").repeated(50000));

    // Random strings over the characters the rules react to.
    const std::vector<QString> alphabet = {
        "$", "{", "}", "\\", "^", "_", "<", ">", "/", "&", "#", ";", "\n", "\r", " ", "\t", ".",
        u("。"), u("…"), "(", u("（"), ")", u("）"), "!", "[", "]", u("目录"), u("中"), "a", "Z", "1",
        u("０"), "C", "\\circ", "\\text", "mathrm", "br", "td", "tr", "p", "script", "-", "=", ":",
        u("："), u("即"), u("如"), u("等"), u("、"), u("，"), u("☑"), u("编"), u("\u3000"), u("\u00a0"),
        QString(QChar(0xD800)), QString(QChar(0xDC00)), u("😀"), QString(QChar(0x01)), QString(QChar(0x85)),
    };
    // The fixed seed makes a failing string come back on the next run.
    std::mt19937 rng(7);
    // Both bounds of the distribution are inclusive, hence the - 1.
    std::uniform_int_distribution<int> pick(0, int(alphabet.size()) - 1);
    std::uniform_int_distribution<int> length(0, 400);
    for (int n = 0; n < 2000; ++n) {
        QString s;
        const int len = length(rng);
        for (int k = 0; k < len; ++k)
            s += alphabet[std::size_t(pick(rng))];
        inputs.push_back(s);
    }

    // The lambdas bring functions with different parameters to one signature. The emptiness test
    // answers with a string for the same reason; its single "1" fits the size bound even for empty
    // input.
    const std::vector<std::function<QString(const QString&)>> functions = {
        [](const QString& s) { return normalize_text_for_edge_tts(s); },
        [](const QString& s) { return normalize_text_spacing(s); },
        [](const QString& s) { return normalize_text_spacing(s, true, false, false, true); },
        [](const QString& s) { return normalize_text_spacing(s, false); },
        [](const QString& s) { return sanitize_text_for_edge_tts(s, true, true, true); },
        [](const QString& s) { return _strip_latex_formulas_for_tts(s); },
        [](const QString& s) { return strip_spaces_around_punctuation(s); },
        [](const QString& s) { return _preserve_cjk_list_and_toc_breaks(s); },
        [](const QString& s) { return _replace_latex_unit_superscripts(s); },
        [](const QString& s) { return _unescape_html(s); },
        [](const QString& s) { return QString(is_empty_for_edge_tts(s) ? "1" : ""); },
    };
    for (const QString& input : inputs) {
        for (const auto& fn : functions) {
            // CPU time of this thread: a loaded machine must not fail the test, a quadratic pass does.
            const double start = thread_cpu_ms();
            QString out;
            EXPECT_NO_THROW(out = fn(input));
            // Replacements may lengthen text, as ab^7 grows from 4 to 6 units in ab的七次方, but by no
            // more than a factor; the 16 gives very short input some room.
            EXPECT_LE(out.size(), 2 * input.size() + 16);
            // The limit is for one call on one input, and it is widened in sanitizer builds, which
            // run slower.
            EXPECT_LT(thread_cpu_ms() - start, 1500 * SANITIZER_SLOWDOWN) << "input of " << input.size() << ": " << input.left(40).toStdString();
        }
    }
}
