// Shared scanning tools of the text normaliser: code-point classes, cursors and rewriting.
#pragma once

#include <QChar>

#include <algorithm>
#include <cstddef>
#include <string>

namespace textnorm {

using U32 = std::u32string;
constexpr std::size_t NPOS = U32::npos;

// ---------------------------------------------------------------- classes

// Unicode white space: the space separators, line and paragraph separators, and the ASCII and
// Latin-1 control spaces (the same set as QChar::isSpace, without the table look-up).
inline bool _ws(char32_t c)
{
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    if (c < 0x1680)
        return c == 0x85 || c == 0xA0;
    return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

inline bool _digit(char32_t c)
{
    if (c < 0x80)
        return c >= '0' && c <= '9';
    return c <= 0x10FFFF && QChar::isDigit(uint(c));
}

inline int _digit_value(char32_t c)
{
    if (c < 0x80)
        return int(c - '0');
    return QChar::digitValue(uint(c));
}

inline bool _ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

inline bool _latin(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline bool _word(char32_t c)
{
    if (c < 0x80)
        return _latin(c) || _ascii_digit(c) || c == '_';
    return c <= 0x10FFFF && QChar::isLetterOrNumber(uint(c));
}

inline bool _cjk(char32_t c)
{
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

inline bool _cjk_unified(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

inline bool _punct_or_symbol(char32_t c)
{
    if (c < 0x80)
        return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    if (c > 0x10FFFF || _cjk(c))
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

inline char32_t _lower_ascii(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

inline bool _contains(const U32& s, char32_t c) { return s.find(c) != NPOS; }

inline bool _contains_cjk(const U32& s)
{
    for (char32_t c : s)
        if (_cjk(c))
            return true;
    return false;
}

// ---------------------------------------------------------------- scanning helpers

struct Text {
    const U32& s;
    std::size_t n;
    explicit Text(const U32& text) : s(text), n(text.size()) {}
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

inline auto _char_finder(const U32& s, char32_t c)
{
    return _finder(s, [&s, c](std::size_t k) { return s[k] == c; });
}

inline auto _brace_finder(const U32& s)
{
    return _finder(s, [&s](std::size_t k) { return s[k] == '{' || s[k] == '}'; });
}

// Builds a pass's output: copies untouched stretches and appends replacements; commit()
// puts the result in place of the source, which is left alone when nothing matched.
class Rewriter {
public:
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
    bool commit()
    {
        if (!changed_)
            return false;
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
inline void _replace_literal(U32& s, const char32_t* from, const char32_t* to)
{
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
inline void _collapse_runs(U32& s, char32_t c)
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

// Stages defined in text_normalize_entities.cpp and text_normalize_latex.cpp.
void _unescape(U32& s);
U32 _cn_small(long long n);
void _replace_degrees(U32& s);
void _unwrap_text_commands(U32& s);
void _replace_negative_powers(U32& s);
void _unit_superscripts(U32& s);
void _strip_formulas(U32& s);

}  // namespace textnorm
