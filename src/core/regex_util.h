// Regular-expression helpers of the text rules: patterns compiled once per thread, and a
// replace whose replacement is computed from each match.
#pragma once

#include <QRegularExpression>
#include <QString>

#include <type_traits>

// QRegularExpression objects are reentrant; one set per thread keeps the rules thread-safe.
#define OLVEN_RE(name, pattern, options) static thread_local const QRegularExpression name(QStringLiteral(pattern), options)

// True when every surrogate of `text` is paired. Qt checks the whole subject on each match()
// call unless told not to, which makes repeated anchored matches on one long text quadratic;
// a text checked once here may skip that check (an unpaired surrogate would be unsafe to skip).
inline bool utf16_is_well_formed(const QString& text) {
  const int n = text.size();
  for (int i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate()) {
      if (i + 1 >= n || !text.at(i + 1).isLowSurrogate()) return false;
      ++i;
    } else if (c.isLowSurrogate()) {
      return false;
    }
  }
  return true;
}

// `text` with every match of `re` replaced by make(match) — or make(matched text), when
// `make` takes a QString. The text itself when nothing matches.
template <typename F>
QString replace_each_match(const QString& text, const QRegularExpression& re, F&& make) {
  QString out;
  int last = 0;
  bool any = false;
  auto it = re.globalMatch(text);
  while (it.hasNext()) {
    any = true;
    const QRegularExpressionMatch m = it.next();
    out += text.midRef(last, m.capturedStart() - last);
    if constexpr (std::is_invocable_v<F, const QRegularExpressionMatch&>) {
      out += make(m);
    } else {
      out += make(m.captured(0));
    }
    last = m.capturedEnd();
  }
  if (!any) return text;
  out += text.midRef(last);
  return out;
}
