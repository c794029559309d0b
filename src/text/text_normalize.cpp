// Speech text and OCR text spacing normalisation, written as single passes over code points.
//
// Every rule is a hand-written scanner instead of a regular expression: the inputs come from
// PDFs and OCR services, and each scanner is linear in the text (searches for a closing
// character go through a forward-only cache, so unclosed openers cannot make a pass quadratic).
// Lone surrogates are carried through unchanged.
#include "text/text_normalize.h"

#include "text/text_normalize_scan.h"

#include <QChar>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

using namespace textnorm;

namespace {

// ---------------------------------------------------------------- conversion

U32 _to_u32(const QString& text)
{
    const int n = text.size();
    U32 out(std::size_t(n), U'\0');
    const char16_t* data = reinterpret_cast<const char16_t*>(text.utf16());
    std::size_t k = 0;
    for (int i = 0; i < n; ++i) {
        const char16_t u = data[i];
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(data[i + 1])) {
            out[k++] = QChar::surrogateToUcs4(u, data[i + 1]);
            ++i;
        } else {
            out[k++] = u;
        }
    }
    out.resize(k);
    return out;
}

QString _from_u32(const U32& text)
{
    std::size_t units = text.size();
    for (char32_t c : text)
        units += c >= 0x10000;
    QString out(int(units), Qt::Uninitialized);
    QChar* data = out.data();
    for (char32_t c : text) {
        if (c >= 0x10000) {
            *data++ = QChar(QChar::highSurrogate(c));
            *data++ = QChar(QChar::lowSurrogate(c));
        } else {
            *data++ = QChar(char16_t(c));
        }
    }
    return out;
}

// ---------------------------------------------------------------- control characters

bool _is_tts_control(char32_t c)
{
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

void _remove_controls(U32& s)
{
    if (std::none_of(s.begin(), s.end(), _is_tts_control))
        return;
    s.erase(std::remove_if(s.begin(), s.end(), _is_tts_control), s.end());
}

// ---------------------------------------------------------------- line breaks and HTML

// A break before "Name:" becomes "；" (OCR of label lines).
void _label_breaks(U32& s)
{
    if (!_contains(s, '\n') && !_contains(s, '\r'))
        return;
    Text t(s);
    Rewriter rw(s);
    auto capital = [](char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0xFF21 && c <= 0xFF3A); };
    for (std::size_t i = 0; i < t.n;) {
        const char32_t x = s[i];
        if (_ws(x) || x == U'，' || x == U'。' || x == U'；' || x == U'、') {
            ++i;
            continue;
        }
        const std::size_t w0 = i + 1;
        const std::size_t w1 = t.skip_ws(w0);
        if (w1 == w0) {
            ++i;
            continue;
        }
        bool has_break = false;
        for (std::size_t k = w0; k < w1 && !has_break; ++k)
            has_break = s[k] == '\n' || s[k] == '\r';
        if (has_break && capital(t.at(w1))) {
            const char32_t colon = t.at(t.skip_ws(w1 + 1));
            if (colon == ':' || colon == U'：')
                rw.replace(w0, w1, U"；");
        }
        i = w1;
    }
    rw.commit();
}

// "<" + optional white space + optional "/" + white space + name, case-insensitive; after it.
std::size_t _tag_name(const Text& t, std::size_t i, bool closing, const char32_t* name)
{
    if (t.at(i) != '<')
        return NPOS;
    std::size_t j = t.skip_ws(i + 1);
    if (closing) {
        if (t.at(j) != '/')
            return NPOS;
        j = t.skip_ws(j + 1);
    }
    return t.lit_ci(j, name);
}

// A closing tag "</name>" at i; position after it or NPOS.
std::size_t _closing_tag(const Text& t, std::size_t i, const char32_t* name)
{
    std::size_t j = _tag_name(t, i, true, name);
    if (j == NPOS)
        return NPOS;
    j = t.skip_ws(j);
    return t.at(j) == '>' ? j + 1 : NPOS;
}

// An opening tag "<name ...>" with any attributes at i; position after it or NPOS.
template <typename Finder>
std::size_t _opening_tag(const Text& t, std::size_t i, const char32_t* name, Finder& gt)
{
    const std::size_t j = _tag_name(t, i, false, name);
    if (j == NPOS || !t.boundary(j))
        return NPOS;
    const std::size_t k = gt(j);
    return k < t.n ? k + 1 : NPOS;
}

void _html_structure(U32& s)
{
    if (!_contains(s, '<'))
        return;
    {
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n; ++i) {
            std::size_t j = _tag_name(t, i, false, U"br");
            if (j == NPOS)
                continue;
            j = t.skip_ws(j);
            if (t.at(j) == '/')
                j = t.skip_ws(j + 1);
            if (t.at(j) != '>')
                continue;
            rw.replace(i, j + 1, U"；");
            i = j;
        }
        rw.commit();
    }
    {
        static const char32_t* const BLOCKS[] = {U"p", U"div", U"section", U"article", U"h1", U"h2",
                                                 U"h3", U"h4", U"h5", U"h6", U"li"};
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n; ++i) {
            if (s[i] != '<')
                continue;
            for (const char32_t* name : BLOCKS) {
                const std::size_t j = _closing_tag(t, i, name);
                if (j != NPOS) {
                    rw.replace(i, j, U"。");
                    i = j - 1;
                    break;
                }
            }
        }
        rw.commit();
    }
    // Cell and row boundaries.
    for (const auto& [name, with] : {std::pair<const char32_t*, const char32_t*>{U"td", U"，"}, {U"tr", U"。"}}) {
        Text t(s);
        Rewriter rw(s);
        auto gt = _char_finder(s, '>');
        for (std::size_t i = 0; i < t.n; ++i) {
            if (s[i] != '<')
                continue;
            std::size_t j = _closing_tag(t, i, name);
            if (j == NPOS)
                continue;
            j = _opening_tag(t, t.skip_ws(j), name, gt);
            if (j == NPOS)
                continue;
            rw.replace(i, j, with);
            i = j - 1;
        }
        rw.commit();
    }
    {
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n; ++i) {
            if (s[i] != '<')
                continue;
            std::size_t j = _closing_tag(t, i, U"table");
            if (j == NPOS)
                j = _closing_tag(t, i, U"tr");
            if (j == NPOS)
                continue;
            rw.replace(i, j, U"。");
            i = j - 1;
        }
        rw.commit();
    }
}

// Script and style elements with their content, the shortest span.
void _remove_element(U32& s, const char32_t* name)
{
    Text t(s);
    Rewriter rw(s);
    auto gt = _char_finder(s, '>');
    auto close = _finder(s, [&t, name](std::size_t k) { return _closing_tag(t, k, name) != NPOS; });
    for (std::size_t i = 0; i < t.n; ++i) {
        if (s[i] != '<')
            continue;
        const std::size_t body = _opening_tag(t, i, name, gt);
        if (body == NPOS)
            continue;
        const std::size_t c = close(body);
        if (c >= t.n)
            continue;
        const std::size_t end = _closing_tag(t, c, name);
        rw.remove(i, end);
        i = end - 1;
    }
    rw.commit();
}

// A tag opens as HTML's tokenizer opens one: "<" then a letter, "</" then a letter, or "<!".
// Anything else is text: a "<" in "0.5<0.10" or "a < b > c" is a comparison, and taking it
// for a tag would drop all the text up to the next ">". A tag ends on its own line.
bool _opens_tag(const Text& t, std::size_t i)
{
    const auto letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const char32_t next = t.at(i + 1);
    return letter(next) || next == '!' || (next == '/' && letter(t.at(i + 2)));
}

void _remove_tags(U32& s)
{
    Text t(s);
    Rewriter rw(s);
    auto end = _finder(s, [&s](std::size_t k) { return s[k] == '>' || s[k] == '<' || s[k] == '\n' || s[k] == '\r'; });
    for (std::size_t i = 0; i < t.n; ++i) {
        if (s[i] != '<' || !_opens_tag(t, i))
            continue;
        const std::size_t k = end(i + 1);
        if (k >= t.n || s[k] != '>')
            continue;
        rw.remove(i, k + 1);
        i = k;
    }
    rw.commit();
}

void _remove_markdown_images(U32& s)
{
    if (s.find(U"![") == NPOS)
        return;
    Text t(s);
    Rewriter rw(s);
    auto bracket = _char_finder(s, ']');
    auto paren = _char_finder(s, ')');
    for (std::size_t i = 0; i + 1 < t.n; ++i) {
        if (s[i] != '!' || s[i + 1] != '[')
            continue;
        const std::size_t r = bracket(i + 2);
        if (r >= t.n || t.at(r + 1) != '(')
            continue;
        const std::size_t c = paren(r + 2);
        if (c >= t.n)
            continue;
        rw.remove(i, c + 1);
        i = c;
    }
    rw.commit();
}

void _heading_marks(U32& s)
{
    if (!_contains(s, '#'))
        return;
    Text t(s);
    Rewriter rw(s);
    for (std::size_t i = 0; i < t.n;) {
        if (s[i] != '#') {
            ++i;
            continue;
        }
        std::size_t q = i;
        while (q < t.n && s[q] == '#')
            ++q;
        if (q - i >= 2) {
            const std::size_t end = t.skip_ws(q);
            rw.replace(i, end, U"。");
            i = end;
        } else {
            i = q;
        }
    }
    rw.commit();
}

void _editor_captions(U32& s)
{
    if (!_contains(s, U'编'))
        return;
    for (const char32_t* name : {U"马克思", U"恩格斯", U"列宁", U"斯大林", U"毛泽东"})
        _replace_literal(s, (U32(U"编") + name + U"辑").c_str(), U"编辑");
}

void _tidy_punctuation(U32& s)
{
    {
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n; ++i) {
            if (s[i] != U'，' && s[i] != U'；' && s[i] != U'、')
                continue;
            const std::size_t j = t.skip_ws(i + 1);
            if (t.at(j) == U'。') {
                rw.replace(i, j + 1, U"。");
                i = j;
            }
        }
        rw.commit();
    }
    _collapse_runs(s, U'。');
    _collapse_runs(s, U'；');
    _collapse_runs(s, U'，');
}

// With `keep_markup` the text's angle brackets, entities and elements are its own characters
// (recognised from a page), not markup: nothing of them is decoded, turned or removed.
void _sanitize(U32& s, bool strip_markdown_images, bool strip_html_tags, bool strip_latex_formulas,
               bool keep_markup = false)
{
    if (s.empty())
        return;
    if (!keep_markup)
        _unescape(s);
    _replace_degrees(s);
    _unwrap_text_commands(s);
    _replace_negative_powers(s);
    _unit_superscripts(s);
    if (strip_latex_formulas) {
        // Formula stripping drops brackets, which would leave an image link behind as text.
        if (strip_markdown_images)
            _remove_markdown_images(s);
        _strip_formulas(s);
        s.erase(std::remove(s.begin(), s.end(), U'$'), s.end());
    }
    std::replace(s.begin(), s.end(), U'☑', U'，');
    _label_breaks(s);
    if (!keep_markup)
        _html_structure(s);
    if (!keep_markup && _contains(s, '<')) {
        _remove_element(s, U"script");
        _remove_element(s, U"style");
        if (strip_html_tags)
            _remove_tags(s);
    }
    if (strip_markdown_images)
        _remove_markdown_images(s);
    _heading_marks(s);
    _editor_captions(s);
    _tidy_punctuation(s);
}

// ---------------------------------------------------------------- list and contents breaks

bool _leader_char(char32_t c) { return c == '.' || c == U'…' || c == U'．' || c == U'。'; }

// Leader of two or more dots at i, white space, 1 to 4 digits; the end of the digits or NPOS.
// On NPOS, skip is where the next attempt may start.
std::size_t _leader_number(const Text& t, std::size_t i, std::size_t& skip)
{
    std::size_t q = i;
    while (q < t.n && _leader_char(t.s[q]))
        ++q;
    skip = q;
    if (q - i < 2)
        return NPOS;
    const std::size_t d0 = t.skip_ws(q);
    const std::size_t d1 = t.skip_digits(d0);
    if (d1 == d0 || d1 - d0 > 4)
        return NPOS;
    return d1;
}

void _line_feed_breaks(U32& s);
void _leaders_before_cjk(U32& s);

void _list_and_toc_breaks(U32& s)
{
    if (s.empty())
        return;
    if (_contains(s, '\r')) {
        U32 input;
        input.swap(s);
        s.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\r') {
            s.push_back('\n');
            if (i + 1 < input.size() && input[i + 1] == '\n')
                ++i;
        } else {
            s.push_back(input[i]);
        }
    }
    }
    if (_contains(s, '\n'))
        _line_feed_breaks(s);
    _leaders_before_cjk(s);
}

// Blank lines, contents lines, "目录", numbered items and soft wraps (text without CR).
void _line_feed_breaks(U32& s)
{
    {
        // Blank lines end a sentence.
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n;) {
            if (s[i] != '\n') {
                ++i;
                continue;
            }
            std::size_t q = i;
            while (q < t.n && s[q] == '\n')
                ++q;
            if (q - i >= 2) {
                // A paragraph that already ends its sentence gets no second full stop.
                std::size_t k = i;
                while (k > 0 && (s[k - 1] == ' ' || s[k - 1] == '\t'))
                    --k;
                const bool ended = k > 0 && (s[k - 1] == U'。' || s[k - 1] == U'！' || s[k - 1] == U'？');
                rw.replace(i, q, ended ? U"" : U"。");
            }
            i = q;
        }
        rw.commit();
    }
    {
        // Contents lines: "Title ...... 12" ends with a full stop.
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n;) {
            if (!_leader_char(s[i])) {
                ++i;
                continue;
            }
            std::size_t skip;
            const std::size_t d1 = _leader_number(t, i, skip);
            if (d1 != NPOS) {
                const std::size_t w = t.skip_ws(d1);
                std::size_t last_lf = NPOS;
                for (std::size_t k = d1; k < w; ++k)
                    if (s[k] == '\n')
                        last_lf = k;
                if (last_lf != NPOS) {
                    rw.replace(d1, last_lf + 1, U"。");
                    i = last_lf + 1;
                    continue;
                }
            }
            i = skip;
        }
        rw.commit();
    }
    if (s.find(U"目录") != NPOS) {
        // "目录" on a line of its own.
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n;) {
            if (s[i] != '\n') {
                ++i;
                continue;
            }
            const std::size_t j = t.skip_ws(i + 1);
            const std::size_t k = t.lit(j, U"目录");
            if (k != NPOS) {
                const std::size_t w = t.skip_ws(k);
                std::size_t end = NPOS;
                if (w == t.n) {
                    end = w;
                } else {
                    for (std::size_t p = w; p > k; --p)
                        if (s[p - 1] == '\n') {
                            end = p - 1;
                            break;
                        }
                }
                if (end != NPOS) {
                    rw.replace(i, end, U"。目录");
                    i = end;
                    continue;
                }
            }
            i = j > i + 1 ? j : i + 1;
        }
        rw.commit();
    }
    {
        // A break after closing punctuation goes (compacted in place; p is the input before).
        std::size_t w = 0;
        char32_t p = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char32_t c = s[i];
            const bool drop = c == '\n' && (p == U'。' || p == U'！' || p == U'？' || p == U'；' || p == U'：' || p == U'、');
            p = c;
            if (!drop)
                s[w++] = c;
        }
        s.resize(w);
    }
    {
        // A break before a numbered item "(1)" ends a sentence.
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n;) {
            if (s[i] != '\n') {
                ++i;
                continue;
            }
            const std::size_t j = t.skip_ws(i + 1);
            const char32_t open = t.at(j);
            if (open == '(' || open == U'（') {
                const std::size_t d1 = t.skip_digits(j + 1);
                const char32_t close = t.at(d1);
                if (d1 > j + 1 && (close == ')' || close == U'）')) {
                    rw.replace(i, j, U"。");
                    i = d1 + 1;
                    continue;
                }
            }
            i = j;
        }
        rw.commit();
    }
    {
        // Soft wraps: one space, which the spacing rules drop between Chinese characters.
        std::size_t w = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\n') {
                while (i + 1 < s.size() && s[i + 1] == '\n')
                    ++i;
                s[w++] = ' ';
            } else {
                s[w++] = s[i];
            }
        }
        s.resize(w);
    }
}

// "Title......12第二章": a full stop after the page number.
void _leaders_before_cjk(U32& s)
{
    {
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n;) {
            if (!_leader_char(s[i])) {
                ++i;
                continue;
            }
            std::size_t skip;
            const std::size_t d1 = _leader_number(t, i, skip);
            if (d1 != NPOS && _cjk(t.at(d1))) {
                rw.replace(d1, d1, U"。");
                i = d1;
                continue;
            }
            i = skip;
        }
        rw.commit();
    }
}

// ---------------------------------------------------------------- spacing

// Scripts set without spaces between words and their punctuation (CJK, kana, full-width forms).
bool _east_asian(char32_t c)
{
    return _cjk(c) || (c >= 0x2E80 && c <= 0x2FFF) || (c >= 0x3000 && c <= 0x31FF) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// A letter or digit of a script that separates its words by spaces.
bool _spaced_word(char32_t c) { return c < 0x0530 && _word(c) && c != '_'; }

// A closing bracket closes; a stop or a quote closes only before white space or more marks
// (one before a word begins it: ".deb", "\u201dquoted\u201d"), so white space after an ASCII quote
// never belongs to an opening mark.
bool _closes(char32_t c, char32_t after)
{
    switch (c) {
    case ')': case ']': case '}':
        return true;
    case '.': case ',': case ';': case ':': case '!': case '?': case '"': case '\'':
    case U'\u2019': case U'\u201D': case U'\u00BB': case U'\u2026':
        return after == 0 || _ws(after) || _punct_or_symbol(after);
    default:
        return false;
    }
}

bool _opens(char32_t c)
{
    return c == '(' || c == '[' || c == '{' || c == U'\u2018' || c == U'\u201C' || c == U'\u00AB';
}

// The white space between p and n, next to punctuation or a symbol. It goes between East Asian
// text and punctuation, before a closing mark ("word ,") and after an opening one ("( x"); it
// stays where it parts words of a spaced script ("one. Two", "word (x)", "a - b", "ls -l").
bool _keep_space_at_mark(char32_t p, char32_t n, char32_t after_n)
{
    if (_east_asian(p) || _east_asian(n))
        return false;
    if (_closes(n, after_n) || _opens(p))
        return false;
    return (_spaced_word(p) || _punct_or_symbol(p)) && (_spaced_word(n) || _punct_or_symbol(n));
}

void _strip_around_punctuation(U32& s)
{
    Text t(s);
    if (t.skip_ws(0) == t.n)
        return;
    bool any = false;
    for (char32_t c : s)
        if (_ws(c)) {
            any = true;
            break;
        }
    if (!any)
        return;
    // Compacted in place: the write position never passes the read position.
    std::size_t out = 0;
    char32_t prev = 0;  // nearest character before that is not white space
    bool has_prev = false;
    for (std::size_t i = 0; i < t.n;) {
        if (!_ws(s[i])) {
            prev = s[i];
            has_prev = true;
            s[out++] = s[i++];
            continue;
        }
        const std::size_t w = t.skip_ws(i);
        const bool next_ps = w < t.n && _punct_or_symbol(s[w]);
        const bool prev_ps = has_prev && _punct_or_symbol(prev);
        bool keep = !next_ps && !prev_ps;
        if (!keep && has_prev && w < t.n)
            keep = _keep_space_at_mark(prev, s[w], t.at(w + 1));
        if (keep)
            for (std::size_t k = i; k < w; ++k)
                s[out++] = s[k];
        i = w;
    }
    s.resize(out);
}

void _trim(U32& s)
{
    Text t(s);
    const std::size_t b = t.skip_ws(0);
    std::size_t e = t.n;
    while (e > b && _ws(s[e - 1]))
        --e;
    s.erase(e);
    s.erase(0, b);
}

void _spacing_latin(U32& s)
{
    // Ideographic and no-break spaces and line ends become spaces; runs of spaces and tabs one.
    std::size_t out = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c == 0x3000 || c == 0xA0 || c == '\n' || c == '\r')
            c = ' ';
        if (c == ' ' || c == '\t') {
            if (out > 0 && s[out - 1] == ' ')
                continue;
            c = ' ';
        }
        s[out++] = c;
    }
    s.resize(out);
    _trim(s);
    _strip_around_punctuation(s);
}

void _spacing_chinese(U32& s) { s.erase(std::remove_if(s.begin(), s.end(), _ws), s.end()); }

void _spacing_mixed(U32& s)
{
    Text t(s);
    std::size_t out = 0;
    char32_t prev = 0;
    bool has_prev = false;
    for (std::size_t i = 0; i < t.n;) {
        if (!_ws(s[i])) {
            prev = s[i];
            has_prev = true;
            s[out++] = s[i++];
            continue;
        }
        // Every white-space character of a run has the same neighbours.
        const std::size_t w = t.skip_ws(i);
        const bool between_cjk = has_prev && _cjk(prev) && w < t.n && _cjk(s[w]);
        if (!between_cjk && (out == 0 || s[out - 1] != ' '))
            s[out++] = ' ';
        i = w;
    }
    s.resize(out);
    _trim(s);
    _strip_around_punctuation(s);

    // "12 Name:" -> "12；Name:" (a label after a number or a bracket).
    Text r(s);
    Rewriter rw(s);
    auto capital = [](char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0xFF21 && c <= 0xFF3A); };
    for (std::size_t i = 1; i < r.n;) {
        if (!_ws(s[i])) {
            ++i;
            continue;
        }
        const std::size_t w = r.skip_ws(i);
        const char32_t before = s[i - 1];
        if ((_ascii_digit(before) || before == ')' || before == U'）' || before == '>') && capital(r.at(w))) {
            const char32_t colon = r.at(r.skip_ws(w + 1));
            if (colon == ':' || colon == U'：')
                rw.replace(i, w, U"；");
        }
        i = w;
    }
    rw.commit();
}

void _normalize_spacing(U32& s, std::optional<bool> has_chinese, bool strip_markdown_images, bool strip_html_tags,
                        bool strip_latex_formulas, bool keep_markup = false)
{
    if (s.empty())
        return;
    _sanitize(s, strip_markdown_images, strip_html_tags, strip_latex_formulas, keep_markup);
    _list_and_toc_breaks(s);
    const bool chinese = has_chinese.has_value() ? *has_chinese : _contains_cjk(s);
    const bool latin = std::any_of(s.begin(), s.end(), _latin);
    if (!chinese)
        _spacing_latin(s);
    else if (!latin)
        _spacing_chinese(s);
    else
        _spacing_mixed(s);
}

void _normalize_for_tts(U32& s)
{
    if (s.empty())
        return;
    _remove_controls(s);
    _normalize_spacing(s, _contains_cjk(s), true, true, true);
}

}  // namespace

// ---------------------------------------------------------------- public functions

bool _is_cjk_char(char32_t c) { return _cjk(c); }

bool _is_punctuation_or_symbol(char32_t c) { return _punct_or_symbol(c); }

bool _is_punctuation_or_symbol(const QString& ch)
{
    const U32 s = _to_u32(ch);
    return s.size() == 1 && _punct_or_symbol(s[0]);
}

namespace {

// Runs an in-place stage on a QString. The stages do not throw; running out of memory on a
// huge text must still not take the caller (often a worker thread) down, so the text is then
// passed on unchanged.
template <typename Stage>
QString _apply(const QString& text, Stage stage)
{
    try {
        U32 s = _to_u32(text);
        stage(s);
        return _from_u32(s);
    } catch (...) {
        return text;
    }
}

}  // namespace

QString normalize_text_spacing(const QString& text, std::optional<bool> has_chinese, bool strip_markdown_images,
                               bool strip_html_tags, bool strip_latex_formulas)
{
    if (text.isEmpty())
        return QString("");
    return _apply(text, [&](U32& s) {
        _normalize_spacing(s, has_chinese, strip_markdown_images, strip_html_tags, strip_latex_formulas);
    });
}

QString normalize_recognised_text_spacing(const QString& text)
{
    if (text.isEmpty())
        return QString("");
    return _apply(text, [&](U32& s) { _normalize_spacing(s, std::nullopt, true, false, false, true); });
}

QString normalize_text_for_edge_tts(const QString& text)
{
    if (text.isEmpty())
        return QString("");
    return _apply(text, _normalize_for_tts);
}

bool is_empty_for_edge_tts(const QString& text)
{
    if (text.isEmpty())
        return true;
    try {
        U32 s = _to_u32(text);
        _normalize_for_tts(s);
        return std::all_of(s.begin(), s.end(), _ws);
    } catch (...) {
        return text.trimmed().isEmpty();
    }
}

QString sanitize_text_for_edge_tts(const QString& text, bool strip_markdown_images, bool strip_html_tags,
                                   bool strip_latex_formulas)
{
    if (text.isEmpty())
        return QString("");
    return _apply(text, [&](U32& s) { _sanitize(s, strip_markdown_images, strip_html_tags, strip_latex_formulas); });
}

QString _strip_latex_formulas_for_tts(const QString& text)
{
    if (text.isEmpty())
        return QString("");
    return _apply(text, _strip_formulas);
}

QString strip_spaces_around_punctuation(const QString& text) { return _apply(text, _strip_around_punctuation); }

QString _preserve_cjk_list_and_toc_breaks(const QString& text) { return _apply(text, _list_and_toc_breaks); }

QString _replace_latex_unit_superscripts(const QString& text) { return _apply(text, _unit_superscripts); }

QString _mandarin_cn_for_small_positive_int(long long n) { return _from_u32(_cn_small(n)); }

QString _unescape_html(const QString& text) { return _apply(text, _unescape); }

QString _remove_tts_control_characters(const QString& text) { return _apply(text, _remove_controls); }
