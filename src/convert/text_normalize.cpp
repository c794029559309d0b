// Speech text and OCR text spacing normalisation, written as single passes over code points.
//
// Every rule is a hand-written scanner instead of a regular expression: the inputs come from
// PDFs and OCR services, and each scanner is linear in the text (searches for a closing
// character go through a forward-only cache, so unclosed openers cannot make a pass quadratic).
// Lone surrogates are carried through unchanged.
#include "convert/text_normalize.h"

#include "convert/text_normalize_entities.h"

#include <QChar>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace {

using U32 = std::u32string;
constexpr std::size_t NPOS = U32::npos;

// ---------------------------------------------------------------- conversion

U32 _to_u32(const QString& text)
{
    U32 out;
    const int n = text.size();
    out.reserve(std::size_t(n));
    const QChar* data = text.constData();
    for (int i = 0; i < n; ++i) {
        const char16_t u = data[i].unicode();
        // A high surrogate is joined only with a low one right after it. Otherwise its code unit
        // is stored as a code point of its own, which _from_u32 writes back as the same unit.
        if (QChar::isHighSurrogate(u) && i + 1 < n && data[i + 1].isLowSurrogate()) {
            out.push_back(QChar::surrogateToUcs4(u, data[i + 1].unicode()));
            ++i;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

QString _from_u32(const U32& text)
{
    QString out;
    out.reserve(int(text.size()));
    for (char32_t c : text) {
        // The split undoes the pairing in _to_u32: U+1F600 goes out as D83D DE00. Lone surrogates
        // lie below 0x10000 and take the other branch unchanged.
        if (c >= 0x10000) {
            out.append(QChar(QChar::highSurrogate(c)));
            out.append(QChar(QChar::lowSurrogate(c)));
        } else {
            out.append(QChar(char16_t(c)));
        }
    }
    return out;
}

// ---------------------------------------------------------------- classes

bool _ws(char32_t c)
{
    // In ASCII this takes the space and the range from tab to carriage return. Beyond it Qt
    // decides, so U+00A0 and U+3000 count too; the range check is there because Unicode ends at
    // 0x10FFFF.
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return c <= 0x10FFFF && QChar::isSpace(uint(c));
}

bool _digit(char32_t c)
{
    if (c < 0x80)
        return c >= '0' && c <= '9';
    // Digits of other scripts count as well, full-width ones for example, so code that turns such
    // a run into a number goes through _digit_value and does not subtract '0' itself.
    return c <= 0x10FFFF && QChar::isDigit(uint(c));
}

int _digit_value(char32_t c)
{
    if (c < 0x80)
        return int(c - '0');
    return QChar::digitValue(uint(c));
}

bool _ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool _latin(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool _word(char32_t c)
{
    // Chinese characters are letters to Qt, so they are word characters here, and boundary() sees
    // no edge between a Latin letter and a Chinese one next to it.
    if (c < 0x80)
        return _latin(c) || _ascii_digit(c) || c == '_';
    return c <= 0x10FFFF && QChar::isLetterOrNumber(uint(c));
}

bool _cjk(char32_t c)
{
    // Extension A, the unified block and the compatibility ideographs. Kana, Hangul and the
    // ideographs beyond U+FFFF are outside, so they count as neither Chinese nor Latin when the
    // spacing rules are chosen.
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool _cjk_unified(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool _punct_or_symbol(char32_t c)
{
    if (c > 0x10FFFF)
        return false;
    switch (QChar::category(uint(c))) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        return true;
    default:
        return false;
    }
}

char32_t _lower_ascii(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool _contains(const U32& s, char32_t c) { return s.find(c) != NPOS; }

bool _contains_cjk(const U32& s)
{
    for (char32_t c : s)
        if (_cjk(c))
            return true;
    return false;
}

// ---------------------------------------------------------------- scanning helpers

struct Text {
    // Held by reference, with the length taken at construction, so a Text is valid until the
    // string changes. The passes build a Text, a Rewriter and their finders together and stop
    // using them after commit().
    const U32& s;
    std::size_t n;
    explicit Text(const U32& text) : s(text), n(text.size()) {}
    // Past the end this gives 0, which the white space, digit, Latin, word and CJK classes reject,
    // so scanners can look ahead without testing the length first.
    char32_t at(std::size_t i) const { return i < n ? s[i] : 0; }
    std::size_t skip_ws(std::size_t i) const
    {
        while (i < n && _ws(s[i]))
            ++i;
        return i;
    }
    std::size_t skip_digits(std::size_t i) const
    {
        while (i < n && _digit(s[i]))
            ++i;
        return i;
    }
    std::size_t skip_latin(std::size_t i) const
    {
        while (i < n && _latin(s[i]))
            ++i;
        return i;
    }
    // Position after lit when it stands at i, else NPOS.
    std::size_t lit(std::size_t i, const char32_t* lit) const
    {
        for (; *lit; ++lit, ++i)
            if (i >= n || s[i] != *lit)
                return NPOS;
        return i;
    }
    // The same with ASCII letters compared case-insensitively.
    std::size_t lit_ci(std::size_t i, const char32_t* lit) const
    {
        for (; *lit; ++lit, ++i)
            if (i >= n || _lower_ascii(s[i]) != _lower_ascii(*lit))
                return NPOS;
        return i;
    }
    bool boundary(std::size_t i) const
    {
        // True where exactly one side is a word character, like \b in a regular expression; the
        // ends of the text count as non-word. In "\circle" there is no boundary after "\circ", so
        // that command is not taken for a degree sign.
        const bool left = i > 0 && i <= n && _word(s[i - 1]);
        const bool right = i < n && _word(s[i]);
        return left != right;
    }
};

// First position >= from where pred holds (n when none). Queries that move forward reuse the
// last answer, so a pass with many unclosed openers stays linear.
template <typename Pred>
class ForwardFind {
public:
    ForwardFind(const U32& s, Pred pred) : s_(s), pred_(pred) {}
    std::size_t operator()(std::size_t from)
    {
        // The last search proved that nothing in [from_, found_) satisfies pred, so its answer
        // holds for a query in that range or at found_ itself. A query before from_ scans again,
        // which is right but not cheap.
        if (valid_ && from >= from_ && from <= found_)
            return found_;
        std::size_t k = from;
        while (k < s_.size() && !pred_(k))
            ++k;
        valid_ = true;
        from_ = from;
        found_ = k;
        return k;
    }

private:
    const U32& s_;
    Pred pred_;
    bool valid_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = 0;
};

template <typename Pred>
ForwardFind<Pred> _finder(const U32& s, Pred pred)
{
    return ForwardFind<Pred>(s, pred);
}

// The string must outlive the finder and stay unchanged while it is used, because both the functor
// and its predicate refer to it.
auto _char_finder(const U32& s, char32_t c)
{
    return _finder(s, [&s, c](std::size_t k) { return s[k] == c; });
}

auto _brace_finder(const U32& s)
{
    return _finder(s, [&s](std::size_t k) { return s[k] == '{' || s[k] == '}'; });
}

// Builds a pass's output: copies untouched stretches and appends replacements; commit()
// puts the result in place of the source, which is left alone when nothing matched.
class Rewriter {
public:
    // Replacements must come in rising order without overlap: begin - copied_ would wrap around if
    // begin lay before the end of the last one. Positions refer to the source, which stays
    // unchanged until commit().
    explicit Rewriter(U32& s) : s_(s) {}
    void replace(std::size_t begin, std::size_t end, const U32& with)
    {
        start();
        out_.append(s_, copied_, begin - copied_);
        out_ += with;
        copied_ = end;
    }
    void replace(std::size_t begin, std::size_t end, const char32_t* with)
    {
        start();
        out_.append(s_, copied_, begin - copied_);
        out_ += with;
        copied_ = end;
    }
    void remove(std::size_t begin, std::size_t end) { replace(begin, end, U""); }
    // Returns whether a replacement was made, not whether the text differs; _formula_pass uses
    // this to decide about another round.
    bool commit()
    {
        if (!changed_)
            return false;
        // Copies the tail after the last replacement. The swap changes the source, so a Text or
        // finder made for it before is out of date from here on.
        out_.append(s_, copied_, NPOS);
        s_.swap(out_);
        return true;
    }

private:
    void start()
    {
        if (!changed_) {
            out_.reserve(s_.size() + 16);
            changed_ = true;
        }
    }
    U32& s_;
    U32 out_;
    std::size_t copied_ = 0;
    bool changed_ = false;
};

// Replaces every occurrence of a literal.
void _replace_literal(U32& s, const char32_t* from, const char32_t* to)
{
    // The search runs in s while rw collects the output, which works because s changes at
    // commit(). It goes on after the replaced span in the source, so inserted text is not matched
    // again.
    const U32 needle(from);
    std::size_t pos = s.find(needle);
    if (pos == NPOS)
        return;
    Rewriter rw(s);
    while (pos != NPOS) {
        rw.replace(pos, pos + needle.size(), to);
        pos = s.find(needle, pos + needle.size());
    }
    rw.commit();
}

// Each run of two or more c becomes one c.
void _collapse_runs(U32& s, char32_t c)
{
    Text t(s);
    Rewriter rw(s);
    for (std::size_t i = 0; i < t.n;) {
        if (s[i] != c) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < t.n && s[j] == c)
            ++j;
        if (j - i >= 2)
            rw.replace(i, j, U32(1, c));
        i = j;
    }
    rw.commit();
}

// ---------------------------------------------------------------- numbers in Chinese

// Value of a digit run; saturates well above anything spoken in characters.
unsigned long long _digits_value(const U32& s, std::size_t begin, std::size_t end)
{
    // The cap is tested after each digit, so v is at most ten times the cap plus nine and cannot
    // overflow, however long the run. An over-large value comes back as CAP + 1, which is above
    // the 100 that _cn_digits compares with and matches neither 2 nor 3 in _spoken_unit.
    constexpr unsigned long long CAP = 1000000000000ULL;
    unsigned long long v = 0;
    for (std::size_t i = begin; i < end; ++i) {
        v = v * 10 + unsigned(_digit_value(s[i]));
        if (v > CAP)
            return CAP + 1;
    }
    return v;
}

// The decimal digits of a digit run's value (leading zeros dropped, any script to ASCII).
U32 _digits_ascii(const U32& s, std::size_t begin, std::size_t end)
{
    U32 out;
    for (std::size_t i = begin; i < end; ++i) {
        const int d = _digit_value(s[i]);
        // Zeros are skipped until another digit has been written, so "007" gives "7". A run of
        // zeros ends empty and becomes "0" below.
        if (out.empty() && d == 0)
            continue;
        out.push_back(char32_t('0' + d));
    }
    if (out.empty())
        out = U"0";
    return out;
}

U32 _cn_small(long long n)
{
    // Values from 0 to 99 are put together from tens and ones: 7 gives 七, 14 gives 十四, 20 gives 二十
    // and 35 gives 三十五. Outside that range the plain decimal digits come back, with a minus sign
    // for a negative number.
    static const char32_t DIGITS[] = U"零一二三四五六七八九";
    if (n < 0 || n >= 100) {
        U32 out;
        for (char c : std::to_string(n))
            out.push_back(char32_t(c));
        return out;
    }
    if (n < 10)
        return U32(1, DIGITS[n]);
    if (n == 10)
        return U"十";
    if (n < 20)
        return U32(U"十") + DIGITS[n % 10];
    U32 out(1, DIGITS[n / 10]);
    out += U'十';
    if (n % 10)
        out += DIGITS[n % 10];
    return out;
}

// A digit run in Chinese, without ever building a huge integer.
U32 _cn_digits(const U32& s, std::size_t begin, std::size_t end)
{
    // The value decides, not the length of the run: "0012" is 12 and gives 十二, while "120" keeps
    // its digits. A saturated value takes that second path too, where the digits are copied one at
    // a time from the text.
    const unsigned long long v = _digits_value(s, begin, end);
    if (v < 100)
        return _cn_small((long long)v);
    return _digits_ascii(s, begin, end);
}

// ---------------------------------------------------------------- control characters

bool _is_tts_control(char32_t c)
{
    // Tab, line feed and carriage return are kept, as the line break and spacing stages work with
    // them; the other C0 controls, DEL and the C1 range go.
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

void _remove_controls(U32& s)
{
    U32 out;
    out.reserve(s.size());
    for (char32_t c : s)
        if (!_is_tts_control(c))
            out.push_back(c);
    s.swap(out);
}

// ---------------------------------------------------------------- HTML character references

bool _html_noncharacter(unsigned long long v)
{
    // Code points whose reference yields no text: controls, U+FDD0 to U+FDEF, and the last two of
    // each plane, since 0x1FFFE & 0xFFFE is again 0xFFFE.
    if ((v >= 0x1 && v <= 0x8) || v == 0xB || (v >= 0xE && v <= 0x1F) || (v >= 0x7F && v <= 0x9F))
        return true;
    if (v >= 0xFDD0 && v <= 0xFDEF)
        return true;
    return (v & 0xFFFE) == 0xFFFE;
}

// Numeric references that HTML5 maps through Windows-1252 (and the two odd ones).
char32_t _html_numeric_override(unsigned long long v)
{
    static const char32_t C1[32] = {
        0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x8D, 0x017D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178};
    // Zero doubles as the answer for no override, which is unambiguous because a reference to 0
    // itself maps to U+FFFD. In the C1 range the number 128 gives C1[0], U+20AC, and slots without
    // a mapping hold their own number.
    if (v == 0)
        return 0xFFFD;
    if (v == 0x0D)
        return 0x0D;
    if (v >= 0x80 && v <= 0x9F)
        return C1[v - 0x80];
    return 0;
}

bool _html_name_char(char32_t c)
{
    return !(c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';');
}

const HtmlEntity* _lookup_entity(const U32& s, std::size_t begin, std::size_t end)
{
    // The name is passed on with its length and has no terminating zero. _unescape takes at most
    // 32 characters and a semicolon, which fits in the buffer.
    char name[40];
    if (end - begin >= sizeof(name))
        return nullptr;
    for (std::size_t i = begin; i < end; ++i) {
        if (s[i] >= 0x80)
            return nullptr;
        name[i - begin] = char(s[i]);
    }
    return _find_html_entity(name, end - begin);
}

void _append_entity(U32& out, const HtmlEntity* e)
{
    out.push_back(e->first);
    if (e->second)
        out.push_back(e->second);
}

void _unescape(U32& s)
{
    if (!_contains(s, '&'))
        return;
    Text t(s);
    Rewriter rw(s);
    for (std::size_t i = 0; i < t.n; ++i) {
        if (s[i] != '&')
            continue;
        if (t.at(i + 1) == '#') {
            const bool hex = t.at(i + 2) == 'x' || t.at(i + 2) == 'X';
            const std::size_t d0 = i + (hex ? 3 : 2);
            std::size_t d1 = d0;
            unsigned long long v = 0;
            constexpr unsigned long long BIG = 0x110000;
            while (d1 < t.n) {
                const char32_t c = s[d1];
                int d;
                if (_ascii_digit(c))
                    d = int(c - '0');
                else if (hex && c >= 'a' && c <= 'f')
                    d = int(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F')
                    d = int(c - 'A' + 10);
                else
                    break;
                v = v * (hex ? 16 : 10) + unsigned(d);
                // Clamping keeps v from overflowing on long digit runs. The clamped 0x110000 lies
                // above the last code point, so it ends as U+FFFD below.
                if (v > BIG)
                    v = BIG;
                ++d1;
            }
            if (d1 == d0)
                continue;
            const std::size_t end = t.at(d1) == ';' ? d1 + 1 : d1;
            U32 with;
            // The override is asked first, because _html_noncharacter would drop the range 0x80 to
            // 0x9F that it maps. Surrogates and values beyond the last code point become U+FFFD;
            // for a noncharacter with stays empty, so the reference disappears.
            if (const char32_t o = _html_numeric_override(v))
                with.push_back(o);
            else if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF)
                with.push_back(0xFFFD);
            else if (!_html_noncharacter(v))
                with.push_back(char32_t(v));
            rw.replace(i, end, with);
            i = end - 1;
            continue;
        }
        std::size_t r = i + 1;
        while (r < t.n && r - (i + 1) < 32 && _html_name_char(s[r]))
            ++r;
        if (r == i + 1)
            continue;
        // The semicolon is part of the looked-up name when it is present, so "amp;" and "amp" are
        // separate lookups.
        const std::size_t end = t.at(r) == ';' ? r + 1 : r;
        if (const HtmlEntity* e = _lookup_entity(s, i + 1, end)) {
            U32 with;
            _append_entity(with, e);
            rw.replace(i, end, with);
        } else {
            // The longest known name at the start (legacy names need no semicolon).
            const std::size_t len = end - (i + 1);
            // Shorter prefixes are tried down to two characters. For "&ampx;" the name "ampx;"
            // loses characters from its end until "amp" matches, and the rest, "x;", is put back
            // after the decoded character.
            for (std::size_t x = len - 1; x >= 2 && x < len; --x) {
                if (const HtmlEntity* p = _lookup_entity(s, i + 1, i + 1 + x)) {
                    U32 with;
                    _append_entity(with, p);
                    with.append(s, i + 1 + x, len - x);
                    rw.replace(i, end, with);
                    break;
                }
            }
        }
        // Goes past the name whether it was known or not; another '&' cannot be inside, because it
        // ends a name.
        i = end - 1;
    }
    rw.commit();
}

// ---------------------------------------------------------------- degrees

constexpr const char32_t* BRACED_CIRC = U"{\\circ}";

// "^{\circ}" with optional white space around the caret, from i; position after it or NPOS.
std::size_t _caret_circ(const Text& t, std::size_t i)
{
    // White space may surround the caret but not stand inside the braces, since BRACED_CIRC is
    // compared as a whole.
    i = t.skip_ws(i);
    if (t.at(i) != '^')
        return NPOS;
    i = t.skip_ws(i + 1);
    return t.lit(i, BRACED_CIRC);
}

// Trailing "C" or "c" ending a word; position after it or NPOS.
std::size_t _celsius(const Text& t, std::size_t i)
{
    if (t.at(i) != 'C' && t.at(i) != 'c')
        return NPOS;
    // The letter must end its word, so a C before a full stop passes and the C of "Cat" does not.
    return t.boundary(i + 1) ? i + 1 : NPOS;
}

// $25^{\circ}$C and $25^{\circ}$.
void _degrees_in_dollars(U32& s, bool with_c)
{
    // For "$25^{\circ}$C" d0 and d1 enclose "25", j passes the closing dollar and then the C, and
    // the whole match becomes 25℃. Without the C this fails when with_c is set, and the second
    // call in _replace_degrees makes it 25°.
    Text t(s);
    Rewriter rw(s);
    for (std::size_t i = 0; i < t.n; ++i) {
        if (s[i] != '$')
            continue;
        const std::size_t d0 = t.skip_ws(i + 1);
        const std::size_t d1 = t.skip_digits(d0);
        if (d1 == d0)
            continue;
        std::size_t j = _caret_circ(t, d1);
        if (j == NPOS)
            continue;
        j = t.skip_ws(j);
        if (t.at(j) != '$')
            continue;
        ++j;
        if (with_c) {
            j = _celsius(t, t.skip_ws(j));
            if (j == NPOS)
                continue;
        }
        rw.replace(i, j, s.substr(d0, d1 - d0) + (with_c ? U"℃" : U"°"));
        i = j - 1;
    }
    rw.commit();
}

// 25^{\circ}C and 25^{\circ}F (the second only when a word follows).
void _degrees_bare(U32& s, bool with_c)
{
    Text t(s);
    Rewriter rw(s);
    for (std::size_t i = 0; i < t.n;) {
        if (!_digit(s[i])) {
            ++i;
            continue;
        }
        // The whole digit run is taken at once and skipped on failure, so a long number is not
        // tried again from its later digits.
        const std::size_t q = t.skip_digits(i);
        std::size_t j = _caret_circ(t, q);
        // With with_c the C must end a word; without it a word character must follow. So
        // "25^{\circ}F" becomes "25°F", and "25^{\circ}C中", whose C does not end a word, becomes
        // "25°C中".
        if (j != NPOS) {
            if (with_c)
                j = _celsius(t, t.skip_ws(j));
            else if (!(j < t.n && _word(s[j])))
                j = NPOS;
        }
        if (j == NPOS) {
            i = q;
            continue;
        }
        rw.replace(i, j, s.substr(i, q - i) + (with_c ? U"℃" : U"°"));
        i = j;
    }
    rw.commit();
}

void _replace_degrees(U32& s)
{
    if (s.find(U"\\circ") == NPOS)
        return;
    // The form with C goes first: the plain one would also match "$25^{\circ}$" before a C and
    // leave "25°C" in place of 25℃.
    _degrees_in_dollars(s, true);
    _degrees_in_dollars(s, false);
    _degrees_bare(s, true);
    _degrees_bare(s, false);
    Text t(s);
    Rewriter rw(s);
    // A \circ left over from the patterns above becomes the sign by itself, while "\circle" fails
    // the boundary test. The command is five characters long, and the search resumes after it.
    for (std::size_t i = s.find(U"\\circ"); i != NPOS; i = s.find(U"\\circ", i + 1)) {
        if (t.boundary(i + 5)) {
            rw.replace(i, i + 5, U"°");
            i += 4;
        }
    }
    rw.commit();
}

// ---------------------------------------------------------------- text commands in dollars

void _unwrap_text_commands(U32& s)
{
    if (!_contains(s, '$'))
        return;
    U32& r = s;
    // $\underline{\text{...}}$, then $\text{...}$.
    for (const bool underline : {true, false}) {
        Text t(r);
        Rewriter rw(r);
        auto close = _char_finder(r, '}');
        for (std::size_t i = 0; i < t.n; ++i) {
            if (r[i] != '$')
                continue;
            std::size_t j = t.skip_ws(i + 1);
            if (underline) {
                j = t.lit(j, U"\\underline");
                if (j == NPOS)
                    continue;
                j = t.skip_ws(j);
                if (t.at(j) != '{')
                    continue;
                j = t.skip_ws(j + 1);
            }
            j = t.lit(j, U"\\text");
            if (j == NPOS)
                continue;
            j = t.skip_ws(j);
            if (t.at(j) != '{')
                continue;
            const std::size_t c0 = j + 1;
            // The first '}' closes the argument, so in "$\text{a{b}c}$" the test for the dollar
            // finds the c and the formula is left alone.
            const std::size_t c1 = close(c0);
            if (c1 >= t.n || c1 == c0)
                continue;
            j = t.skip_ws(c1 + 1);
            if (underline) {
                if (t.at(j) != '}')
                    continue;
                j = t.skip_ws(j + 1);
            }
            if (t.at(j) != '$')
                continue;
            rw.replace(i, j + 1, r.substr(c0, c1 - c0));
            i = j;
        }
        rw.commit();
    }
    // $^{...}$: a bare superscript is read as its content.
    Text t(r);
    // Without this pass a mark such as "$^{[1]}$" would be removed with its dollars in
    // _strip_formulas; here its content is kept as plain text.
    Rewriter rw(r);
    auto stop = _finder(r, [&r](std::size_t k) { return r[k] == '}' || r[k] == '$'; });
    for (std::size_t i = 0; i < t.n; ++i) {
        if (r[i] != '$')
            continue;
        std::size_t j = t.skip_ws(i + 1);
        if (t.at(j) != '^')
            continue;
        j = t.skip_ws(j + 1);
        if (t.at(j) != '{')
            continue;
        const std::size_t b = j + 1;
        // Stops at a dollar as well, so an unclosed brace does not pair with one in a later
        // formula.
        const std::size_t e = stop(b);
        if (e >= t.n || r[e] != '}' || e == b)
            continue;
        std::size_t f = t.skip_ws(b);
        std::size_t l = e;
        if (f >= e) {
            f = e - 1;  // only white space: the shortest capture is its last character
        } else {
            while (_ws(r[l - 1]))
                --l;
        }
        j = t.skip_ws(e + 1);
        if (t.at(j) != '$')
            continue;
        rw.replace(i, j + 1, r.substr(f, l - f));
        i = j;
    }
    rw.commit();
}

// ---------------------------------------------------------------- negative powers

void _replace_negative_powers(U32& s)
{
    // "10^{-3}" becomes 十的负三次方 and "120^{-3}" becomes 120的负三次方. This must run before
    // _strip_formulas, which deletes a braced group after a caret together with its content. White
    // space inside the pattern is not accepted.
    if (!_contains(s, '^'))
        return;
    Text t(s);
    Rewriter rw(s);
    for (std::size_t i = 0; i < t.n;) {
        if (!_digit(s[i])) {
            ++i;
            continue;
        }
        const std::size_t q = t.skip_digits(i);
        if (t.at(q) == '^' && t.at(q + 1) == '{' && (t.at(q + 2) == '-' || t.at(q + 2) == 0x2212)) {
            const std::size_t e0 = q + 3;
            const std::size_t e1 = t.skip_digits(e0);
            if (e1 > e0 && t.at(e1) == '}') {
                const U32 base = s.substr(i, q - i);
                U32 with = base == U"10" ? U32(U"十") : _cn_digits(s, i, q);
                with += U"的负";
                with += _cn_digits(s, e0, e1);
                with += U"次方";
                rw.replace(i, e1 + 1, with);
                i = e1 + 1;
                continue;
            }
        }
        i = q;
    }
    rw.commit();
}

// ---------------------------------------------------------------- units with exponents

U32 _spoken_unit(const U32& s, std::size_t u0, std::size_t u1, std::size_t e0, std::size_t e1)
{
    // The unit is lowercased before the table is searched, so "CM" and "cm" are read alike. A
    // matching row wins; without one, 2 and 3 go in front of the unit as 平方 and 立方, and other
    // exponents follow it, in the manner of "kg的四次方".
    U32 unit;
    for (std::size_t i = u0; i < u1; ++i)
        unit.push_back(_lower_ascii(s[i]));
    const unsigned long long exponent = _digits_value(s, e0, e1);
    for (const LatexUnitSuperscript& row : _LATEX_UNIT_SUP_CN) {
        if (std::size_t(row.exponent) != exponent || unit.size() != std::strlen(row.unit))
            continue;
        bool same = true;
        for (std::size_t k = 0; k < unit.size(); ++k)
            same = same && unit[k] == char32_t(row.unit[k]);
        if (same)
            return row.spoken;
    }
    if (exponent == 2)
        return U"平方" + unit;
    if (exponent == 3)
        return U"立方" + unit;
    return unit + U"的" + _cn_digits(s, e0, e1) + U"次方";
}

// Number: digits, optionally a point and more digits; end of it (from i, a digit).
std::size_t _number_end(const Text& t, std::size_t i)
{
    std::size_t q = t.skip_digits(i);
    // The point belongs to the number just when a digit follows, so a "5." at the end of a
    // sentence ends before the point.
    if (t.at(q) == '.' && _digit(t.at(q + 1)))
        q = t.skip_digits(q + 1);
    return q;
}

// Letters of a unit: a run of 1 to 6 Latin letters from i; end or NPOS.
std::size_t _unit_end(const Text& t, std::size_t i)
{
    const std::size_t q = t.skip_latin(i);
    // A longer run is refused as a whole and not cut to six letters, so a long word before a caret
    // is not taken for a unit.
    return (q > i && q - i <= 6) ? q : NPOS;
}

// begin and end enclose the digits; match_end is where the replaced text stops. _caret_exponent
// sets the first two and its callers set match_end when they accept, so it may be read after they
// return true.
struct Exponent {
    std::size_t begin = NPOS;
    std::size_t end = NPOS;
    std::size_t match_end = NPOS;
};

// "^", optional "{", the exponent digits, from j (white space allowed between); the digits.
bool _caret_exponent(const Text& t, std::size_t j, Exponent& ex)
{
    j = t.skip_ws(j);
    if (t.at(j) != '^')
        return false;
    j = t.skip_ws(j + 1);
    if (t.at(j) == '{')
        j = t.skip_ws(j + 1);
    ex.begin = j;
    ex.end = t.skip_digits(j);
    return ex.end > ex.begin;
}

// Exponent closed by an optional "}" and a dollar.
bool _exponent_in_dollars(const Text& t, std::size_t j, Exponent& ex)
{
    if (!_caret_exponent(t, j, ex))
        return false;
    j = t.skip_ws(ex.end);
    if (t.at(j) == '}')
        j = t.skip_ws(j + 1);
    if (t.at(j) != '$')
        return false;
    ex.match_end = j + 1;
    return true;
}

// Exponent with an optional "}" not followed by a Latin letter, backtracking as a regular
// expression would (a shorter exponent, less white space, no brace).
bool _exponent_free(const Text& t, std::size_t j, Exponent& ex)
{
    if (!_caret_exponent(t, j, ex))
        return false;
    // In "m^{2}" the brace is taken. In "m^2 n" the last space before the letter is given back. In
    // "m^23n" the exponent shrinks to 2 and "3n" stays. In "m^2n" nothing can be given up, so
    // there is no match.
    const std::size_t w = t.skip_ws(ex.end);
    if (t.at(w) == '}' && !_latin(t.at(w + 1))) {
        ex.match_end = w + 1;
        return true;
    }
    if (!_latin(t.at(w))) {
        ex.match_end = w;
        return true;
    }
    if (w > ex.end) {
        ex.match_end = w - 1;  // the last white space stays, and is no letter
        return true;
    }
    if (ex.end - ex.begin >= 2) {
        --ex.end;  // the last digit stays, and is no letter
        ex.match_end = ex.end;
        return true;
    }
    return false;
}

void _units_in_dollars(U32& s)
{
    Text t(s);
    Rewriter rw(s);
    for (std::size_t i = 0; i < t.n; ++i) {
        if (s[i] != '$')
            continue;
        std::size_t j = t.skip_ws(i + 1);
        std::size_t n0 = NPOS, n1 = NPOS;
        if (_digit(t.at(j))) {
            n0 = j;
            n1 = _number_end(t, j);
            j = t.skip_ws(n1);
        }
        if (t.at(j) == '\\') {
            // The unit may be wrapped in \mathrm or \text. If no brace follows the command, j
            // still points at the backslash, _unit_end finds no letter and the formula is left.
            std::size_t k = t.lit_ci(j + 1, U"mathrm");
            if (k == NPOS)
                k = t.lit_ci(j + 1, U"text");
            if (k != NPOS) {
                k = t.skip_ws(k);
                if (t.at(k) == '{')
                    j = k + 1;
            }
        }
        const std::size_t u1 = _unit_end(t, j);
        if (u1 == NPOS)
            continue;
        // In "$5\mathrm{cm}^{2}$" the number is "5" and the unit "cm"; the brace after the unit is
        // stepped over, and the exponent "2" is followed by its brace and the dollar.
        Exponent ex;
        if (!_exponent_in_dollars(t, t.at(u1) == '}' ? u1 + 1 : u1, ex))
            continue;
        U32 with = n0 == NPOS ? U32() : s.substr(n0, n1 - n0);
        with += _spoken_unit(s, j, u1, ex.begin, ex.end);
        rw.replace(i, ex.match_end, with);
        i = ex.match_end - 1;
    }
    rw.commit();
}

void _units_after_number(U32& s)
{
    Text t(s);
    Rewriter rw(s);
    for (std::size_t i = 0; i < t.n;) {
        if (!_digit(s[i])) {
            ++i;
            continue;
        }
        const std::size_t q = t.skip_digits(i);
        // In "a12cm^2" p moves to the 2, so "a1" stays as it is. In "a1cm^2" p reaches q and
        // nothing is tried.
        std::size_t p = i;
        if (i > 0 && (_latin(s[i - 1]) || s[i - 1] == '$'))
            ++p;  // the run's first digit may not start a number; its second may
        if (p < q) {
            const std::size_t n1 = _number_end(t, p);
            const std::size_t u0 = t.skip_ws(n1);
            const std::size_t u1 = _unit_end(t, u0);
            Exponent ex;
            if (u1 != NPOS && _exponent_free(t, u1, ex)) {
                rw.replace(p, ex.match_end, s.substr(p, n1 - p) + _spoken_unit(s, u0, u1, ex.begin, ex.end));
                i = ex.match_end;
                continue;
            }
        }
        i = q;
    }
    rw.commit();
}

void _units_bare(U32& s)
{
    Text t(s);
    Rewriter rw(s);
    for (std::size_t i = 0; i < t.n;) {
        if (!_latin(s[i])) {
            ++i;
            continue;
        }
        const std::size_t q = t.skip_latin(i);
        // A digit right before the letters means _units_after_number has already refused the
        // match, and a dollar marks a formula that _units_in_dollars did not take; both are left.
        const bool free_before = i == 0 || !(_latin(s[i - 1]) || s[i - 1] == '$' || _ascii_digit(s[i - 1]));
        const std::size_t u1 = _unit_end(t, i);
        Exponent ex;
        if (free_before && u1 != NPOS && _exponent_free(t, u1, ex)) {
            rw.replace(i, ex.match_end, _spoken_unit(s, i, u1, ex.begin, ex.end));
            i = ex.match_end;
            continue;
        }
        i = q;
    }
    rw.commit();
}

void _unit_superscripts(U32& s)
{
    if (!_contains(s, '^'))
        return;
    // From the most context to the least: a formula in dollars, a number with its unit, a unit
    // alone. Run earlier, _units_bare would take the unit of "5 m^2" by itself and keep the space
    // that _units_after_number drops.
    _units_in_dollars(s);
    _units_after_number(s);
    _units_bare(s);
}

// ---------------------------------------------------------------- formulas

bool _formula_pass(U32& s);

void _strip_formulas(U32& s)
{
    if (s.empty())
        return;
    if (_contains(s, '$')) {
        // $...$: the next dollar closes, and something must stand between.
        {
            Text t(s);
            Rewriter rw(s);
            auto dollar = _char_finder(s, '$');
            for (std::size_t i = 0; i < t.n; ++i) {
                if (s[i] != '$')
                    continue;
                const std::size_t j = dollar(i + 1);
                if (j < t.n && j > i + 1) {
                    rw.remove(i, j + 1);
                    i = j;
                }
            }
            rw.commit();
        }
        // $$...$$, the shortest span.
        {
            Text t(s);
            Rewriter rw(s);
            auto pair = _finder(s, [&s](std::size_t k) { return s[k] == '$' && k + 1 < s.size() && s[k + 1] == '$'; });
            for (std::size_t i = 0; i + 1 < t.n; ++i) {
                if (s[i] != '$' || s[i + 1] != '$')
                    continue;
                const std::size_t j = pair(i + 2);
                if (j >= t.n)
                    break;
                rw.remove(i, j + 2);
                i = j + 1;
            }
            rw.commit();
        }
    }
    // A round removes innermost groups, which can bring outer ones within reach of the next:
    // "a_{b_{c}}" becomes "a_{b}" and then "a". The limit of 16 bounds the work on deeply nested
    // input; what is left then loses its braces and backslashes below.
    for (int pass = 0; pass < 16; ++pass)
        if (!_formula_pass(s))
            break;
    // The marks of the notation go and the text between them stays, so the arguments that \frac
    // leaves as "{a}{b}" end as "ab".
    U32 out;
    out.reserve(s.size());
    for (char32_t c : s)
        if (c != '{' && c != '}' && c != '\\' && c != '$' && c != '[' && c != ']')
            out.push_back(c);
    s = std::move(out);

    // What formulas leave behind.
    auto is_op = [](char32_t c) { return c == '-' || c == '=' || c == '+' || c == '*' || c == '/' || _ws(c); };
    // A removed formula can leave 即 followed by bare operators or spaces; "即 = 5" becomes "即，5".
    if (_contains(s, U'即')) {
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n; ++i) {
            if (s[i] != U'即')
                continue;
            std::size_t j = i + 1;
            while (j < t.n && is_op(s[j]))
                ++j;
            if (j > i + 1) {
                rw.replace(i, j, U"即，");
                i = j - 1;
            }
        }
        rw.commit();
    }
    {
        Text t(s);
        Rewriter rw(s);
        auto is_pm = [](char32_t c) { return c == '-' || c == '=' || c == '+'; };
        // Operators between a Chinese character and another, or one of ，。；：, have no operands
        // left, so "甲+=乙" becomes "甲乙", while "甲-5" keeps its sign. The scan starts at 1 because
        // it reads the character before.
        for (std::size_t i = 1; i < t.n;) {
            if (!is_pm(s[i]) || !_cjk_unified(s[i - 1])) {
                ++i;
                continue;
            }
            std::size_t q = i;
            while (q < t.n && is_pm(s[q]))
                ++q;
            const char32_t next = t.at(q);
            if (q < t.n && (_cjk_unified(next) || next == U'，' || next == U'。' || next == U'；' || next == U'：'))
                rw.remove(i, q);
            i = q;
        }
        rw.commit();
    }
    // "X" + optional white space + "Y" -> with, for the small tidy rules.
    auto pair_rule = [](U32& text, const char32_t* x, char32_t y, const char32_t* with) {
        const U32 needle(x);
        Text t(text);
        Rewriter rw(text);
        for (std::size_t i = text.find(needle); i != NPOS; i = text.find(needle, i)) {
            const std::size_t j = t.skip_ws(i + needle.size());
            if (t.at(j) == y) {
                rw.replace(i, j + 1, with);
                i = j + 1;
            } else {
                i += needle.size();
            }
        }
        rw.commit();
    };
    if (_contains(s, U'即')) {
        // The order lets one rule feed the next: "即、。" becomes "即，。" in the second call and "即，"
        // in the third.
        pair_rule(s, U"即", U'。', U"即，");
        pair_rule(s, U"即", U'、', U"即，");
        pair_rule(s, U"即，", U'。', U"即，");
    }
    // Brackets emptied by a removed formula go, along with white space between them.
    pair_rule(s, U"（", U'）', U"");
    pair_rule(s, U"(", U')', U"");
    if (s.find(U"如") != NPOS) {
        // "（如、等）" -> "等", "（如等）" -> "", "如、等" -> "等".
        auto such_as = [](U32& text, bool paren, bool comma, const char32_t* with) {
            Text t(text);
            Rewriter rw(text);
            const U32 head = paren ? U"（如" : U"如";
            for (std::size_t i = text.find(head); i != NPOS; i = text.find(head, i)) {
                std::size_t j = t.skip_ws(i + head.size());
                bool ok = true;
                if (comma) {
                    ok = t.at(j) == U'、';
                    j = t.skip_ws(j + 1);
                }
                ok = ok && t.at(j) == U'等' && (!paren || t.at(j + 1) == U'）');
                if (ok) {
                    const std::size_t end = j + (paren ? 2 : 1);
                    rw.replace(i, end, with);
                    i = end;
                } else {
                    i += head.size();
                }
            }
            rw.commit();
        };
        // The bracketed forms go first; the bare rule would otherwise turn "（如、等）" into "（等）".
        such_as(s, true, true, U"等");
        such_as(s, true, false, U"");
        such_as(s, false, true, U"等");
    }
}

// One round of command removal; true when the text changed.
bool _formula_pass(U32& s)
{
    const bool has_backslash = _contains(s, '\\');
    if (!has_backslash && !_contains(s, '_') && !_contains(s, '^'))
        return false;
    bool changed = false;

    // Position after "{...}" without braces inside, the group opening at open; else NPOS.
    auto group_end = [](const Text& t, std::size_t open, auto& brace) -> std::size_t {
        if (t.at(open) != '{')
            return NPOS;
        // The finder stops at a brace of either kind. Meeting '{' first means a nested group,
        // which is left to a later round, when the inner one may have gone.
        const std::size_t k = brace(open + 1);
        return (k < t.n && t.s[k] == '}') ? k + 1 : NPOS;
    };

    if (has_backslash) {
        // \mathrm{..} and friends, with an optional _{..} and ^{..}.
        Text t(s);
        Rewriter rw(s);
        auto brace = _brace_finder(s);
        static const char32_t* const NAMES[] = {U"mathrm", U"text", U"mathbf", U"mathit", U"operatorname"};
        for (std::size_t i = 0; i < t.n; ++i) {
            if (s[i] != '\\')
                continue;
            std::size_t end = NPOS;
            for (const char32_t* name : NAMES) {
                const std::size_t k = t.lit(i + 1, name);
                // The brace must follow the name at once, so "\textbf{" fails here although it
                // starts with "text".
                if (k != NPOS && (end = group_end(t, k, brace)) != NPOS)
                    break;
            }
            if (end == NPOS)
                continue;
            // Subscript and superscript go with the command, in this order. If one has nested
            // braces, end stays before it and the command goes without it.
            if (t.at(end) == '_') {
                const std::size_t sub = group_end(t, end + 1, brace);
                if (sub != NPOS)
                    end = sub;
            }
            if (t.at(end) == '^') {
                const std::size_t sup = group_end(t, end + 1, brace);
                if (sup != NPOS)
                    end = sup;
            }
            rw.remove(i, end);
            i = end - 1;
        }
        changed |= rw.commit();
    }
    if (has_backslash) {
        // Operators and Greek letters: the command goes, its arguments stay.
        static const char32_t* const NAMES[] = {U"left", U"right", U"lg", U"ln", U"log", U"frac",
                                                U"sqrt", U"pm", U"times", U"cdot", U"sum", U"int",
                                                U"alpha", U"beta", U"gamma", U"delta", U"sigma", U"pi"};
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n; ++i) {
            if (s[i] != '\\')
                continue;
            // The letter run must be the whole command, so "\leftarrow" is no match for "left".
            // One followed by a word character, as in "\log10", is left to the last step, which
            // removes the command and keeps "10".
            const std::size_t q = t.skip_latin(i + 1);
            if (q == i + 1 || (q < t.n && _word(s[q])))
                continue;
            const U32 run = s.substr(i + 1, q - i - 1);
            for (const char32_t* name : NAMES) {
                if (run == name) {
                    rw.remove(i, q);
                    i = q - 1;
                    break;
                }
            }
        }
        changed |= rw.commit();
    }
    if (has_backslash) {
        // \leftarrow, \rightarrow and the like, with the white space after them.
        Text t(s);
        Rewriter rw(s);
        for (std::size_t i = 0; i < t.n; ++i) {
            if (s[i] != '\\')
                continue;
            // A plain "\left(" was handled in the step before. Here the remaining letters of the
            // command are skipped too, so "\rightarrow x" leaves "x".
            std::size_t k = t.lit(i + 1, U"left");
            if (k == NPOS)
                k = t.lit(i + 1, U"right");
            if (k == NPOS)
                continue;
            k = t.skip_ws(t.skip_latin(k));
            rw.remove(i, k);
            i = k - 1;
        }
        changed |= rw.commit();
    }
    {
        // Sub- and superscripts with a brace-free group.
        Text t(s);
        Rewriter rw(s);
        auto brace = _brace_finder(s);
        for (std::size_t i = 0; i < t.n; ++i) {
            if (s[i] != '_' && s[i] != '^')
                continue;
            // The content goes with the marker: "x^{2}" becomes "x". Forms that are to be spoken
            // must therefore be rewritten before, as _sanitize does. An exponent without braces is
            // not touched.
            const std::size_t end = group_end(t, i + 1, brace);
            if (end == NPOS)
                continue;
            rw.remove(i, end);
            i = end - 1;
        }
        changed |= rw.commit();
    }
    if (has_backslash) {
        // Any other command with one brace-free argument, then any command at all.
        for (const bool with_argument : {true, false}) {
            Text t(s);
            Rewriter rw(s);
            auto brace = _brace_finder(s);
            for (std::size_t i = 0; i < t.n; ++i) {
                if (s[i] != '\\')
                    continue;
                // The first pass takes a command with its argument, "\foo{a}" as a whole. In the
                // other order the name would go first and "{a}" would be left to be read.
                std::size_t end = t.skip_latin(i + 1);
                if (end == i + 1)
                    continue;
                if (with_argument && (end = group_end(t, end, brace)) == NPOS)
                    continue;
                rw.remove(i, end);
                i = end - 1;
            }
            changed |= rw.commit();
        }
    }
    return changed;
}

// ---------------------------------------------------------------- line breaks and HTML

// A break before "Name:" becomes "；" (OCR of label lines).
void _label_breaks(U32& s)
{
    Text t(s);
    Rewriter rw(s);
    auto capital = [](char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0xFF21 && c <= 0xFF3A); };
    for (std::size_t i = 0; i < t.n;) {
        const char32_t x = s[i];
        // After white space or one of these marks no separator is put in, so the run behind it is
        // passed over.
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
        // The name is one capital letter, ASCII or full-width, with white space allowed before the
        // colon: "好", a line feed and "A: x" become "好；A: x". Runs without a line break are kept
        // as they are.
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
    // The name is matched as a prefix; the callers check what follows it, by a closing angle
    // bracket or a word boundary.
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
    // The boundary keeps a "track" tag from being taken for a "tr" tag.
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
                // The closing tag ends the sentence, while the opening one stays for _remove_tags.
                // As the angle bracket must follow the name, "pre" is not taken for "p".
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
            // A boundary is a closing tag followed, after optional white space, by an opening tag
            // of the same name, and both together become one mark. The closing tag of the last
            // cell has no partner and stays a tag.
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
            // Runs after the row boundaries: a row end followed by another row is already gone, so
            // this finds the last row and the end of the table. Full stops side by side are merged
            // by _tidy_punctuation.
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

void _remove_tags(U32& s)
{
    Text t(s);
    Rewriter rw(s);
    auto gt = _char_finder(s, '>');
    for (std::size_t i = 0; i < t.n; ++i) {
        if (s[i] != '<')
            continue;
        // An empty pair of angle brackets, and an opening one with no closing one after it, are
        // kept as text.
        const std::size_t k = gt(i + 1);
        if (k >= t.n || k == i + 1)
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
        // "![alt](url)" goes as a whole. The '(' must follow the square bracket at once, and
        // without a ')' the text stays.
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
        // Two or more marks become a full stop together with the white space after them: "##
        // Title" gives "。Title". A single one stays, so "C#" is kept.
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
            // A weaker mark before a full stop gives way to it, white space between them included:
            // "甲， 。" becomes "甲。".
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

// The order matters. References are decoded first, so that the later stages see escaped markup and
// dollars. Degrees, text commands, powers and units are rewritten before _strip_formulas deletes
// what still stands in dollars or in braces after a caret. Tags become punctuation in
// _html_structure before _remove_tags deletes them, and punctuation is tidied once the other
// stages have added theirs.
void _sanitize(U32& s, bool strip_markdown_images, bool strip_html_tags, bool strip_latex_formulas)
{
    if (s.empty())
        return;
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
    _html_structure(s);
    if (_contains(s, '<')) {
        // Whole elements go before the tags, because _remove_tags alone would leave their content
        // as text. This happens even when strip_html_tags is off.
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
    // In "Title...... 12" q is after the dots, d0 at the 1 and d1 after the 2. A run of five
    // digits or more is refused as a whole, not cut to four.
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
    // Carriage returns go first because the scanners below look for line feeds; a CR LF pair and a
    // lone CR both become one line feed.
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
            // A single line feed stays for the steps below. Only adjacent line feeds count as a
            // blank line here; a line with spaces in it does not.
            if (q - i >= 2)
                rw.replace(i, q, U"。");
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
                // The white space after the number may hold several breaks. Everything up to the
                // last becomes the full stop, and the indent of the next line stays.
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
                    // Looks back from the end of the white space for the last line feed, which is
                    // left in the text so that it can begin the next match. Without one, 目录 is
                    // followed by more text on its line and is not a heading.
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
        // A break after closing punctuation goes.
        U32 out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\n' && i > 0) {
                // These marks already make the pause, so the break would add nothing. The comma is
                // not among them, and a break after it becomes a space.
                const char32_t p = s[i - 1];
                if (p == U'。' || p == U'！' || p == U'？' || p == U'；' || p == U'：' || p == U'、')
                    continue;
            }
            out.push_back(s[i]);
        }
        s = std::move(out);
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
                    // The replaced span ends at the bracket, which stays: "甲", a line feed and "
                    // (1)" become "甲。(1)". ASCII and full-width brackets may be mixed.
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
        U32 out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\n') {
                while (i + 1 < s.size() && s[i + 1] == '\n')
                    ++i;
                out.push_back(' ');
            } else {
                out.push_back(s[i]);
            }
        }
        s = std::move(out);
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
                // An empty span, so this inserts and removes nothing. d1 lies beyond the dots,
                // which keeps the scan moving forward.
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
    U32 out;
    out.reserve(s.size());
    char32_t prev = 0;  // nearest character before that is not white space
    bool has_prev = false;
    for (std::size_t i = 0; i < t.n;) {
        if (!_ws(s[i])) {
            prev = s[i];
            has_prev = true;
            out.push_back(s[i]);
            ++i;
            continue;
        }
        // A run goes as a whole when the character on either side is punctuation or a symbol: "a ,
        // b" becomes "a,b". White space between two words is copied at its full length.
        const std::size_t w = t.skip_ws(i);
        const bool next_ps = w < t.n && _punct_or_symbol(s[w]);
        const bool prev_ps = has_prev && _punct_or_symbol(prev);
        if (!next_ps && !prev_ps)
            out.append(s, i, w - i);
        i = w;
    }
    s.swap(out);
}

void _trim(U32& s)
{
    Text t(s);
    const std::size_t b = t.skip_ws(0);
    std::size_t e = t.n;
    while (e > b && _ws(s[e - 1]))
        --e;
    if (b > 0 || e < t.n)
        s = s.substr(b, e - b);
}

void _spacing_latin(U32& s)
{
    // Ideographic and no-break spaces and line ends become spaces; runs of spaces and tabs one.
    U32 out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // The mapping comes before the run test, so a mix of U+3000, tab and line feed ends as one
        // space. Looking at out.back() is enough to see a run, since what is written is already
        // mapped.
        if (c == 0x3000 || c == 0xA0 || c == '\n' || c == '\r')
            c = ' ';
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() == ' ')
                continue;
            c = ' ';
        }
        out.push_back(c);
    }
    s.swap(out);
    _trim(s);
    _strip_around_punctuation(s);
}

// Used for text without Latin letters. Digits lose the spaces between them as well, so "1 2"
// becomes "12".
void _spacing_chinese(U32& s) { s.erase(std::remove_if(s.begin(), s.end(), _ws), s.end()); }

void _spacing_mixed(U32& s)
{
    Text t(s);
    U32 out;
    out.reserve(s.size());
    char32_t prev = 0;
    bool has_prev = false;
    for (std::size_t i = 0; i < t.n;) {
        if (!_ws(s[i])) {
            prev = s[i];
            has_prev = true;
            out.push_back(s[i]);
            ++i;
            continue;
        }
        // Every white-space character of a run has the same neighbours.
        const std::size_t w = t.skip_ws(i);
        // Chinese characters are joined, "中 文" giving "中文", while a run between Chinese and Latin
        // text shrinks to one space.
        const bool between_cjk = has_prev && _cjk(prev) && w < t.n && _cjk(s[w]);
        if (!between_cjk && (out.empty() || out.back() != ' '))
            out.push_back(' ');
        i = w;
    }
    s.swap(out);
    _trim(s);
    _strip_around_punctuation(s);

    // "12 Name:" -> "12；Name:" (a label after a number or a bracket).
    Text r(s);
    // Runs after the stripping: "12 A: x" has become "12 A:x" by then, and this rule makes it
    // "12；A:x". The name is one capital letter, as in _label_breaks.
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
                        bool strip_latex_formulas)
{
    if (s.empty())
        return;
    _sanitize(s, strip_markdown_images, strip_html_tags, strip_latex_formulas);
    _list_and_toc_breaks(s);
    // Decided after the cleaning when the caller gives no answer, so characters in removed tags or
    // formulas do not count. Latin letters are looked for in the cleaned text in both cases; if
    // none are left in Chinese text, white space is dropped altogether.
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
    // Controls go first, so that they cannot split a pattern the later stages look for. Whether
    // the text is Chinese is settled here before the cleaning, unlike in _normalize_spacing when
    // it is given no answer.
    _remove_controls(s);
    _normalize_spacing(s, _contains_cjk(s), true, true, true);
}

}  // namespace

// ---------------------------------------------------------------- public functions

bool _is_cjk_char(char32_t c) { return _cjk(c); }

bool _is_punctuation_or_symbol(char32_t c) { return _punct_or_symbol(c); }

bool _is_punctuation_or_symbol(const QString& ch)
{
    // One code point is meant, not one QChar: a surrogate pair counts as one, and an empty or
    // longer string gives false.
    const U32 s = _to_u32(ch);
    return s.size() == 1 && _punct_or_symbol(s[0]);
}

QString normalize_text_spacing(const QString& text, std::optional<bool> has_chinese, bool strip_markdown_images,
                               bool strip_html_tags, bool strip_latex_formulas)
{
    if (text.isEmpty())
        return QString("");
    U32 s = _to_u32(text);
    _normalize_spacing(s, has_chinese, strip_markdown_images, strip_html_tags, strip_latex_formulas);
    return _from_u32(s);
}

QString normalize_text_for_edge_tts(const QString& text)
{
    if (text.isEmpty())
        return QString("");
    U32 s = _to_u32(text);
    _normalize_for_tts(s);
    return _from_u32(s);
}

bool is_empty_for_edge_tts(const QString& text)
{
    if (text.isEmpty())
        return true;
    U32 s = _to_u32(text);
    // Runs the full normalisation, so text made up of removable tags or formulas counts as empty
    // too. all_of is true for an empty string.
    _normalize_for_tts(s);
    return std::all_of(s.begin(), s.end(), _ws);
}

QString sanitize_text_for_edge_tts(const QString& text, bool strip_markdown_images, bool strip_html_tags,
                                   bool strip_latex_formulas)
{
    if (text.isEmpty())
        return QString("");
    // Runs the cleaning stages without control removal, list and contents breaks or spacing, so
    // white space they do not touch stays in the result.
    U32 s = _to_u32(text);
    _sanitize(s, strip_markdown_images, strip_html_tags, strip_latex_formulas);
    return _from_u32(s);
}

QString _strip_latex_formulas_for_tts(const QString& text)
{
    if (text.isEmpty())
        return QString("");
    // Runs the formula stage alone: powers, units and degrees are not put into words first, and
    // braced exponents are deleted.
    U32 s = _to_u32(text);
    _strip_formulas(s);
    return _from_u32(s);
}

namespace {

// Runs one in-place stage on a QString.
template <typename Stage>
QString _apply(const QString& text, Stage stage)
{
    U32 s = _to_u32(text);
    stage(s);
    return _from_u32(s);
}

}  // namespace

QString strip_spaces_around_punctuation(const QString& text) { return _apply(text, _strip_around_punctuation); }

QString _preserve_cjk_list_and_toc_breaks(const QString& text) { return _apply(text, _list_and_toc_breaks); }

QString _replace_latex_unit_superscripts(const QString& text) { return _apply(text, _unit_superscripts); }

QString _mandarin_cn_for_small_positive_int(long long n) { return _from_u32(_cn_small(n)); }

QString _unescape_html(const QString& text) { return _apply(text, _unescape); }

QString _remove_tts_control_characters(const QString& text) { return _apply(text, _remove_controls); }
