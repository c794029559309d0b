// LaTeX in page and OCR text: degrees, units and powers spoken in Chinese, formulas dropped.
#include "text/text_normalize.h"
#include "text/text_normalize_scan.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace textnorm {

// ---------------------------------------------------------------- numbers in Chinese

// Value of a digit run; saturates well above anything spoken in characters.
unsigned long long _digits_value(const U32& s, std::size_t begin, std::size_t end)
{
    // The cap keeps the 64-bit arithmetic from wrapping: v is at most 10^12 before a step, so v *
    // 10 + 9 stays close to 10^13.
    constexpr unsigned long long CAP = 1000000000000ULL;
    unsigned long long v = 0;
    for (std::size_t i = begin; i < end; ++i) {
        v = v * 10 + unsigned(_digit_value(s[i]));
        // A longer run ends here as CAP + 1, which matches neither exponent 2 nor 3 and is not
        // below 100, so the callers treat it as a large number and print its digits.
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
        // Zeros are skipped just while nothing has been written: "007" gives "7", but "100" keeps
        // both of its zeros.
        if (out.empty() && d == 0)
            continue;
        out.push_back(char32_t('0' + d));
    }
    // A run made up of zeros alone would otherwise come out empty and leave a gap in the spoken
    // sentence.
    if (out.empty())
        out = U"0";
    return out;
}

// Reads 0 to 99 by composing tens and units, and falls back to plain decimal digits outside that
// range, a minus sign included. 7 gives 七, 10 gives 十, 15 gives 十五, 20 gives 二十 and 25 gives 二十五.
U32 _cn_small(long long n)
{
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
    // From 11 to 19 the leading 一 is not spoken, so 12 is 十二 and not 一十二; from 20 on the tens
    // digit is written out.
    if (n < 20)
        return U32(U"十") + DIGITS[n % 10];
    U32 out(1, DIGITS[n / 10]);
    out += U'十';
    // A zero unit is silent: 30 is 三十, without a closing 零.
    if (n % 10)
        out += DIGITS[n % 10];
    return out;
}

// A digit run in Chinese, without ever building a huge integer.
U32 _cn_digits(const U32& s, std::size_t begin, std::size_t end)
{
    // The value just picks the form. At 100 and above the text is rebuilt from the run itself,
    // because a saturated value no longer holds the real digits. "08" gives 八 and "0150" gives
    // 150.
    const unsigned long long v = _digits_value(s, begin, end);
    if (v < 100)
        return _cn_small((long long)v);
    return _digits_ascii(s, begin, end);
}

// ---------------------------------------------------------------- degrees

constexpr const char32_t* BRACED_CIRC = U"{\\circ}";

// "^{\circ}" with optional white space around the caret, from i; position after it or NPOS.
std::size_t _caret_circ(const Text& t, std::size_t i)
{
    i = t.skip_ws(i);
    if (t.at(i) != '^')
        return NPOS;
    i = t.skip_ws(i + 1);
    // The braced part is matched as one literal, so white space is accepted around the caret but
    // not inside the braces.
    return t.lit(i, BRACED_CIRC);
}

// Trailing "C" or "c" ending a word; position after it or NPOS.
std::size_t _celsius(const Text& t, std::size_t i)
{
    if (t.at(i) != 'C' && t.at(i) != 'c')
        return NPOS;
    // The boundary test keeps the first letter of a longer word from being taken for the unit.
    return t.boundary(i + 1) ? i + 1 : NPOS;
}

// $25^{\circ}$C and $25^{\circ}$.
void _degrees_in_dollars(U32& s, bool with_c)
{
    Text t(s);
    Rewriter rw(s);
    // Positions refer to the text as it was before the edits: matches are queued in rw while s is
    // still being read, and s changes at commit. The other scans here work the same way, so
    // nothing may modify s between the two.
    for (std::size_t i = 0; i < t.n; ++i) {
        if (s[i] != '$')
            continue;
        const std::size_t d0 = t.skip_ws(i + 1);
        // Digits must fill the space between the dollar and the caret; a formula such as
        // $x^{\circ}$ is left for the later steps of _replace_degrees.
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
            // The letter stands outside the closing dollar, and white space before it is
            // swallowed: "$25^{\circ}$ C" becomes "25℃".
            j = _celsius(t, t.skip_ws(j));
            if (j == NPOS)
                continue;
        }
        rw.replace(i, j, s.substr(d0, d1 - d0) + (with_c ? U"℃" : U"°"));
        // The loop's ++i then lands on j, the first character after the match, so replaced ranges
        // cannot overlap.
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
        const std::size_t q = t.skip_digits(i);
        std::size_t j = _caret_circ(t, q);
        if (j != NPOS) {
            if (with_c)
                j = _celsius(t, t.skip_ws(j));
            else if (!(j < t.n && _word(s[j])))
                j = NPOS;
        }
        if (j == NPOS) {
            // The whole digit run is skipped on failure, so a match cannot begin in the middle of
            // a number.
            i = q;
            continue;
        }
        rw.replace(i, j, s.substr(i, q - i) + (with_c ? U"℃" : U"°"));
        i = j;
    }
    rw.commit();
}

// Works from the most specific form to the least, each step reading the text the previous one
// committed. After the four numbered forms, a final sweep turns a remaining \circ into a degree
// sign.
void _replace_degrees(U32& s)
{
    if (s.find(U"\\circ") == NPOS)
        return;
    // Celsius has to come before the plain form: run the other way round, "$25^{\circ}$C" would
    // become "25°C" and the C would no longer be found as part of the pattern.
    _degrees_in_dollars(s, true);
    _degrees_in_dollars(s, false);
    _degrees_bare(s, true);
    _degrees_bare(s, false);
    Text t(s);
    Rewriter rw(s);
    for (std::size_t i = s.find(U"\\circ"); i != NPOS; i = s.find(U"\\circ", i + 1)) {
        // The command is five characters long, and the boundary after it keeps longer names such
        // as \circle intact.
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
    // Both forms handled here need a dollar, so text without one is left untouched.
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
            // The content runs to the first closing brace. With nested braces the characters after
            // it do not fit the pattern and the formula stays as it is; empty content is refused
            // too.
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
    Rewriter rw(r);
    // Stopping at a dollar as well as a brace keeps the search inside one formula: when the dollar
    // comes first, the group was not closed and the match is dropped.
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
        const std::size_t e = stop(b);
        if (e >= t.n || r[e] != '}' || e == b)
            continue;
        std::size_t f = t.skip_ws(b);
        std::size_t l = e;
        if (f >= e) {
            f = e - 1;  // only white space: the shortest capture is its last character
        } else {
            // This cannot run past the start, since f < e means there is a character at f that is
            // not white space. "$^{ 2 }$" gives "2".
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
    // Reads a digit run raised to a braced negative power as Chinese: "10^{-3}" becomes 十的负三次方 and
    // "150^{-2}" becomes 150的负二次方. Positive powers are not touched.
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
        // No white space is accepted between these parts, and the sign may be the ASCII hyphen or
        // the Unicode minus sign U+2212.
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
    U32 unit;
    // Table units are in lower case, so the letters are folded first and "KM" finds the "km" row.
    // The fallbacks below also speak the folded letters.
    for (std::size_t i = u0; i < u1; ++i)
        unit.push_back(_lower_ascii(s[i]));
    const unsigned long long exponent = _digits_value(s, e0, e1);
    for (const LatexUnitSuperscript& row : _LATEX_UNIT_SUP_CN) {
        // Equal lengths are checked before the letters are compared, which keeps row.unit[k]
        // inside its string and stops "m" from matching "mm".
        if (std::size_t(row.exponent) != exponent || unit.size() != std::strlen(row.unit))
            continue;
        bool same = true;
        for (std::size_t k = 0; k < unit.size(); ++k)
            same = same && unit[k] == char32_t(row.unit[k]);
        if (same)
            return row.spoken;
    }
    // Units missing from the table keep their letters: "ft" with 2 gives 平方ft, "s" with 3 gives
    // 立方s and "s" with 4 gives s的四次方.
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
    // The point joins the number just when a digit follows, so in "5." the point remains sentence
    // punctuation.
    if (t.at(q) == '.' && _digit(t.at(q + 1)))
        q = t.skip_digits(q + 1);
    return q;
}

// Letters of a unit: a run of 1 to 6 Latin letters from i; end or NPOS.
std::size_t _unit_end(const Text& t, std::size_t i)
{
    const std::size_t q = t.skip_latin(i);
    // A run of seven letters or more is refused as a whole rather than cut to six, which keeps
    // longer words from being read as units.
    return (q > i && q - i <= 6) ? q : NPOS;
}

// Positions in the scanned text: the exponent digits are [begin, end), and match_end is one past
// everything the match consumes. match_end is set when a parser succeeds, so read it after a true
// result; begin and end may be filled in even on failure.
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
    // The opening brace is optional and not remembered. The callers accept a closing one on their
    // own, so "^2" and "^{2}" take the same path.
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
    // The cases run from the longest match to the shortest. "m^2 ," takes the white space before
    // the comma as well, while "m^2x" fails at the end because one digit leaves nothing to give
    // back.
    const std::size_t w = t.skip_ws(ex.end);
    if (t.at(w) == '}' && !_latin(t.at(w + 1))) {
        ex.match_end = w + 1;
        return true;
    }
    if (!_latin(t.at(w))) {
        ex.match_end = w;
        return true;
    }
    // One white space character is left to separate the spoken unit from the next word: in "m^2 x"
    // the match ends right after the 2.
    if (w > ex.end) {
        ex.match_end = w - 1;  // the last white space stays, and is no letter
        return true;
    }
    // "m^23x" is therefore read as m^2 followed by "3x". Shortening end matters as much as
    // match_end, since _spoken_unit reads the exponent from it.
    if (ex.end - ex.begin >= 2) {
        --ex.end;  // the last digit stays, and is no letter
        ex.match_end = ex.end;
        return true;
    }
    return false;
}

// Replaces a dollar formula holding an optional number, a unit and an exponent, dollars included:
// "$5\mathrm{cm}^{2}$" becomes "5平方厘米". White space between number and unit is dropped.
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
        // The wrapper is optional and its name may be in either case. If no brace follows it, j
        // stays on the backslash, no unit letters are found there and the formula is passed over.
        if (t.at(j) == '\\') {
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
        Exponent ex;
        // A closing brace directly after the letters belongs to the wrapper and is stepped over
        // before the caret is looked for.
        if (!_exponent_in_dollars(t, t.at(u1) == '}' ? u1 + 1 : u1, ex))
            continue;
        U32 with = n0 == NPOS ? U32() : s.substr(n0, n1 - n0);
        with += _spoken_unit(s, j, u1, ex.begin, ex.end);
        rw.replace(i, ex.match_end, with);
        i = ex.match_end - 1;
    }
    rw.commit();
}

// Joins a number to the unit behind it and drops the white space between: "2.5 km^2" becomes
// "2.5平方千米". The number itself is copied unchanged.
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
        std::size_t p = i;
        // After a letter or a dollar the first digit is left out: "a12m^2" becomes "a12平方米" with
        // the match starting at the 2, whereas "a5m^2" has no second digit and is skipped.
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

// Handles units with no number attached: "km^2" becomes 平方千米. As _spoken_unit has a fallback, a
// short letter run outside the table is converted too, so "x^2" becomes 平方x.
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
        // A letter, a dollar or an ASCII digit directly before the run rules it out as a bare
        // unit.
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
    // The order matters. Dollar forms go first, or "$5 m^2$" would keep its dollars and
    // _strip_formulas would delete it with the number. Numbers precede bare units so that the
    // white space in "5 m^2" is absorbed.
    _units_in_dollars(s);
    _units_after_number(s);
    _units_bare(s);
}

// ---------------------------------------------------------------- formulas

bool _formula_pass(U32& s);

// Deletes dollar spans, peels LaTeX commands round by round, erases the leftover markup characters
// and then repairs the Chinese phrases that lost their formula.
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
                // An empty pair is not a formula here, and a dollar without a partner stays until
                // the character erase below removes it.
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
                // With no closing pair from this point on, a later opening cannot have one either.
                if (j >= t.n)
                    break;
                rw.remove(i, j + 2);
                i = j + 1;
            }
            rw.commit();
        }
    }
    // A round takes groups without inner braces, so nesting is undone from the inside: "x_{a_{b}}"
    // becomes "x_{a}" and then "x". The loop ends at the first round that changes nothing, and
    // after 16 rounds at the latest.
    for (int pass = 0; pass < 16; ++pass)
        if (!_formula_pass(s))
            break;
    // Just the characters go and what they enclosed stays. This is how the arguments of \frac
    // survive: "{a}{b}" becomes "ab". Square brackets in ordinary text are removed as well.
    s.erase(std::remove_if(s.begin(), s.end(),
                           [](char32_t c) {
                               return c == '{' || c == '}' || c == '\\' || c == '$' || c == '[' || c == ']';
                           }),
            s.end());

    // What formulas leave behind.
    auto is_op = [](char32_t c) { return c == '-' || c == '=' || c == '+' || c == '*' || c == '/' || _ws(c); };
    // White space counts as an operator here, so both "即 = 5" and "即 5" become "即，5".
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
    auto is_pm = [](char32_t c) { return c == '-' || c == '=' || c == '+'; };
    if (std::any_of(s.begin(), s.end(), is_pm)) {
        Text t(s);
        Rewriter rw(s);
        // Starts at 1 because the character before the run is inspected. Signs go when they hang
        // between Chinese text and more of it, or one of the four listed marks: "值=，" becomes
        // "值，", while "值=5" and "3-5" keep theirs.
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
        pair_rule(s, U"即", U'。', U"即，");
        pair_rule(s, U"即", U'、', U"即，");
        // Needed after the step above, which turns "即=。" into "即，。"; this rule then removes the
        // full stop.
        pair_rule(s, U"即，", U'。', U"即，");
    }
    // Brackets whose content was a formula are now empty: "（$x$）" has become "（）". One call
    // removes the innermost pair of a nest.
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
                    // The closing bracket is part of the match in the bracketed forms, hence two
                    // characters from 等 instead of one.
                    const std::size_t end = j + (paren ? 2 : 1);
                    rw.replace(i, end, with);
                    i = end;
                } else {
                    i += head.size();
                }
            }
            rw.commit();
        };
        // The bracketed forms go first; otherwise the last rule would turn "（如、等）" into "（等）" and
        // leave the brackets behind.
        such_as(s, true, true, U"等");
        such_as(s, true, false, U"");
        such_as(s, false, true, U"等");
    }
}

// One round of command removal; true when the text changed.
bool _formula_pass(U32& s)
{
    // Without one of these three characters no step below can match, and the false result ends the
    // caller's loop.
    const bool has_backslash = _contains(s, '\\');
    if (!has_backslash && !_contains(s, '_') && !_contains(s, '^'))
        return false;
    bool changed = false;

    // Position after "{...}" without braces inside, the group opening at open; else NPOS.
    auto group_end = [](const Text& t, std::size_t open, auto& brace) -> std::size_t {
        if (t.at(open) != '{')
            return NPOS;
        // The finder stops at the next brace of either kind, so an opening one here means a nested
        // group, which has to wait for a later round.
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
                // The brace must follow the name directly. For "\textbf{x}" the name "text"
                // matches but a "b" comes next, so the command falls through to the general rule
                // at the end.
                if (k != NPOS && (end = group_end(t, k, brace)) != NPOS)
                    break;
            }
            if (end == NPOS)
                continue;
            // The subscript is looked for before the superscript; in the reverse order the
            // subscript stays behind and is taken by the script step below.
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
    // This has to run before the general rule, which would delete the argument together with the
    // command: "\sqrt{x}" becomes "{x}" here and loses its braces in _strip_formulas.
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
            const std::size_t q = t.skip_latin(i + 1);
            if (q == i + 1 || (q < t.n && _word(s[q])))
                continue;
            // The full letter run is compared, so a longer command that merely starts with one of
            // the names is not cut short.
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
            // The test is on the prefix, and skip_latin then takes the rest of the name:
            // "a\rightarrow b" becomes "ab".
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
            // Braces are required: "x_{1}" becomes "x", but "x_1" and "x^2" are left alone.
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
                std::size_t end = t.skip_latin(i + 1);
                // A backslash before something other than a letter is no command here;
                // _strip_formulas later erases the backslash alone, so "\%" ends as "%".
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

}  // namespace textnorm
