// The exported text layouts, the HTML document writer and the figure crops.
#include "export/save_as_layouts.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QIODevice>
#include <QRegularExpression>
#include <QStringList>
#include <QSet>

#include <algorithm>
#include <cstdlib>

#include "convert/markdown_html.h"
#include "core/console.h"
#include "export/export_file_write.h"
#include "export/export_html_allow_list.h"
#include "ocr/cloud_ocr_client.h"
#include "platform/capabilities.h"
#include "text/text_normalize.h"

// A page missing from `texts` yields an empty string and so gets a placeholder like an empty one.
// In a partial export the placeholder says the run was cancelled, because an empty text may then
// just mean the page was not reached.
QString save_as_page_body(const SaveAsLayoutInput& in, int page) {
  // Math glyphs of a text layer come as C0 bytes, which make a text file "data".
  const QString text = _remove_tts_control_characters(in.texts.value(page));
  if (!text.isEmpty()) return text;
  return in.partial ? SAVE_AS_CANCEL_PLACEHOLDER : SAVE_AS_EMPTY_PAGE_PLACEHOLDER;
}

namespace {

// Only the end is stripped; the indentation of the first line survives.
QString _rstrip(const QString& s) {
  int end = s.size();
  while (end > 0 && s.at(end - 1).isSpace()) --end;
  return s.left(end);
}

}  // namespace

QStringList save_as_page_parts(const SaveAsLayoutInput& in, SaveAsTextFormat format) {
  QStringList parts;
  const QString rule(SAVE_AS_MARKER_RULE_CHARS, QLatin1Char('='));
  // The Word stage never gets page headings, even when show_markers is set.
  const bool markers = in.show_markers && format != SaveAsTextFormat::WordStage;
  for (int p : in.pages) {
    const QString body = save_as_page_body(in, p);
    const int n = p + 1;
    if (format == SaveAsTextFormat::Txt) {
      if (markers) {
        // The body goes in last: arg() fills the lowest placeholder left, so a "%1" or "%2" in the
        // page text would be overwritten if the body came earlier. The page heading below keeps
        // the same order.
        parts << QStringLiteral("\n%1\n第 %2 页\n%1\n\n%3\n").arg(rule).arg(n).arg(body);
      } else {
        // save_as_page_body replaces only an empty text. A body of nothing but spaces or newlines
        // becomes empty here, so the placeholder has to be chosen a second time.
        const QString stripped = _rstrip(body);
        parts << (stripped.isEmpty() ? (in.partial ? SAVE_AS_CANCEL_PLACEHOLDER : SAVE_AS_EMPTY_PAGE_PLACEHOLDER) : stripped);
      }
    } else if (markers) {
      parts << QStringLiteral("## 第 %1 页\n\n%2\n").arg(n).arg(body);
    } else {
      parts << body + QLatin1Char('\n');
    }
  }
  return parts;
}

QString save_as_txt_layout(const SaveAsLayoutInput& in) {
  const QStringList parts = save_as_page_parts(in, SaveAsTextFormat::Txt);
  QString out = in.partial ? SAVE_AS_PARTIAL_NOTE : QString();
  if (in.show_markers) {
    // Marked parts begin and end with a newline of their own, so one more gives two blank lines
    // between pages. Unmarked parts were stripped, so the other branch supplies the blank line and
    // the file's last newline itself.
    out += parts.join(QLatin1Char('\n'));
  } else {
    out += parts.join(QStringLiteral("\n\n")) + QLatin1Char('\n');
  }
  return out;
}

QString save_as_markdown_layout(const SaveAsLayoutInput& in, bool for_word_export) {
  const QStringList parts =
      save_as_page_parts(in, for_word_export ? SaveAsTextFormat::WordStage : SaveAsTextFormat::Markdown);
  QString out = in.partial ? SAVE_AS_PARTIAL_NOTE : QString();
  // The blank line before "---" matters: directly under a line of text Markdown would read it as a
  // heading underline and not as a rule. Word export gets no rule between pages.
  out += parts.join(for_word_export ? QStringLiteral("\n\n") : QStringLiteral("\n\n---\n\n"));
  return out;
}

namespace {

// The ideographic space (U+3000) and the no-break space (U+00A0) count as blanks. Newlines do not,
// since the caller has already split the text into lines.
bool _blank(QChar c) {
  return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c.unicode() == 0x3000 || c.unicode() == 0xA0 ||
         c == QLatin1Char('\f') || c == QLatin1Char('\v');
}

// The code point ending just before `i` / starting at `i`.
char32_t _code_before(const QString& s, int i) {
  // 0 stands for "no character" at the start of the string. Characters beyond U+FFFF take two
  // units and need both to be recognised; a lone surrogate is returned as it is.
  if (i <= 0) return 0;
  if (s[i - 1].isLowSurrogate() && i >= 2 && s[i - 2].isHighSurrogate())
    return QChar::surrogateToUcs4(s[i - 2], s[i - 1]);
  return s[i - 1].unicode();
}

char32_t _code_at(const QString& s, int i) {
  if (i >= s.size()) return 0;
  if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
    return QChar::surrogateToUcs4(s[i], s[i + 1]);
  return s[i].unicode();
}

// Drops blanks at both ends of a line and between two CJK characters, and turns any other run into
// one space. "  中 文  a b " becomes "中文 a b".
QString _line_spacing(const QString& line) {
  QString out;
  out.reserve(line.size());
  const int n = line.size();
  for (int i = 0; i < n;) {
    if (!_blank(line[i])) {
      out += line[i++];
      continue;
    }
    int j = i;
    while (j < n && _blank(line[j])) ++j;
    // Nothing written yet means the run is leading; j at the end means it is trailing. Both cases
    // are excluded first, so the CJK test below always has a neighbour on each side.
    const bool edge = out.isEmpty() || j >= n;
    // The left neighbour is read from the output, where it is the last thing written, and the
    // right one from the input just after the run.
    const bool between_cjk = !edge && _is_cjk_char(_code_before(out, out.size())) && _is_cjk_char(_code_at(line, j));
    if (!edge && !between_cjk) out += QLatin1Char(' ');
    i = j;
  }
  return out;
}

}  // namespace

// Cleans each line with _line_spacing and reduces every run of blank lines to one, with none at
// the start or end: "a\r\n\r\n\r\nb\n" becomes "a\n\nb".
QString save_as_text_layer_text(const QString& layer) {
  QString text = layer;
  // The pair must go first; replacing single "\r" before it would turn every Windows line end into
  // two newlines and so into a blank line.
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  const QStringList lines = text.split(QLatin1Char('\n'));
  QStringList out;
  bool gap = false;
  for (const QString& raw : lines) {
    const QString line = _line_spacing(raw);
    if (line.isEmpty()) {
      // The gap is only remembered here and written when another line of text follows, which is
      // how trailing blank lines vanish. Before the first line it stays false.
      gap = !out.isEmpty();
      continue;
    }
    if (gap) out << QString();
    gap = false;
    out << line;
  }
  return out.join(QLatin1Char('\n'));
}

namespace {

// nullptr means that the character has no reference here and takes the backslash path of the
// caller.
const char* _pandoc_text_reference(QChar c) {
  switch (c.unicode()) {
    case '\\': return "&#92;";
    case '[': return "&#91;";
    case ']': return "&#93;";
    case '$': return "&#36;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '|': return "&#124;";
    default: return nullptr;
  }
}

}  // namespace

// Makes plain text survive Markdown unchanged, line by line. Leading spaces and tabs are dropped,
// and at most one position per line is escaped as a block start; the rest is decided character by
// character. For pandoc some signs become character references, and quotes, dashes and dots are
// guarded as well.
QString save_as_markdown_escape_text(const QString& text, bool for_pandoc) {
  // Inline markup of CommonMark, GitHub's tables and strike-through, pandoc's formulas,
  // super- and subscripts, and HTML with its character references.
  static const QString inline_marks = QStringLiteral("\\`*_[]<>|$~^&");
  QString out;
  out.reserve(text.size() + text.size() / 8);
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (int li = 0; li < lines.size(); ++li) {
    const QString& line = lines[li];
    if (li > 0) out += QLatin1Char('\n');
    int lead = 0;
    while (lead < line.size() && (line[lead] == QLatin1Char(' ') || line[lead] == QLatin1Char('\t'))) ++lead;
    // Indentation would make a code block.
    const QString body = line.mid(lead);
    // Block starts: headings, list items, quotes, rules, setext underlines, pandoc's title
    // block and definition lists.
    int digits = 0;
    while (digits < body.size() && body[digits].isDigit() && body[digits].unicode() < 0x80) ++digits;
    int escape_at = -1;
    // For a numbered line the mark after the digits is escaped, because a backslash before a digit
    // is no escape in Markdown: "12. x" has two digits, so index 2 is marked and the result is
    // "12\. x". "# a" becomes "\# a". A "*" bullet needs no case here, being among the inline
    // marks.
    if (!body.isEmpty() && QStringLiteral("#+-=%:").contains(body[0])) escape_at = 0;
    else if (digits > 0 && digits < body.size() && (body[digits] == QLatin1Char('.') || body[digits] == QLatin1Char(')')))
      escape_at = digits;
    // Pandoc's Markdown turns straight quotes, "--" and "..." into typographic signs. Only
    // characters that can take part are marked: a single hyphen or two dots stay plain, while
    // "a--b" becomes "a\-\-b" and each of three dots gets its backslash.
    auto typographic = [&](int i) {
      const QChar c = body[i];
      if (c == QLatin1Char('"') || c == QLatin1Char('\'')) return true;
      // Positions outside the line count as different, so the neighbour tests need no bounds of
      // their own.
      auto same_at = [&](int k) { return k >= 0 && k < body.size() && body[k] == c; };
      if (c == QLatin1Char('-')) return same_at(i - 1) || same_at(i + 1);
      if (c == QLatin1Char('.')) return (same_at(i - 1) && same_at(i - 2)) || (same_at(i - 1) && same_at(i + 1)) ||
                                        (same_at(i + 1) && same_at(i + 2));
      return false;
    };
    for (int i = 0; i < body.size(); ++i) {
      const QChar c = body[i];
      // For pandoc the signs the Word preparation reads (formulas, HTML, tables) go as character
      // references: a backslash escape there would read as "\[ ... \]" display math.
      if (for_pandoc) {
        // The reference replaces the character altogether; falling through would also put a
        // backslash before it or write the sign itself.
        if (const char* reference = _pandoc_text_reference(c)) {
          out += QLatin1String(reference);
          continue;
        }
      }
      // The conditions are joined, so a character that meets several of them still gets one
      // backslash. A second would escape the first and bring the mark back to life.
      if (i == escape_at || inline_marks.contains(c) || (for_pandoc && typographic(i))) out += QLatin1Char('\\');
      out += c;
    }
  }
  return out;
}

// Wraps plain text as HTML that neither Markdown nor MathJax should reinterpret; tex2jax_ignore is
// the class MathJax uses for content it must not search. "a<b\nc" gives one paragraph with
// "a&lt;b", a line break and "c".
QString save_as_html_text_block(const QString& text) {
  // The tail of the pattern also swallows further blank lines and the next paragraph's
  // indentation, so "a\n \n\n  b" splits into "a" and "b". Empty parts are skipped, so breaks at
  // either end make no empty paragraph.
  static const QRegularExpression paragraph_break(QStringLiteral("\n[ \t]*\n\\s*"));
  QString out = QStringLiteral("<div class=\"tex2jax_ignore\">\n");
  for (const QString& paragraph : text.split(paragraph_break, Qt::SkipEmptyParts)) {
    QStringList lines;
    for (const QString& line : paragraph.split(QLatin1Char('\n'))) {
      QString e;
      e.reserve(line.size());
      for (QChar c : line) {
        switch (c.unicode()) {
          case '&': e += QStringLiteral("&amp;"); break;
          case '<': e += QStringLiteral("&lt;"); break;
          case '>': e += QStringLiteral("&gt;"); break;
          case '"': e += QStringLiteral("&quot;"); break;
          // Written as references, so that no formula pass takes them for delimiters.
          case '$': e += QStringLiteral("&#36;"); break;
          case '\\': e += QStringLiteral("&#92;"); break;
          // Two lines holding it would read as a table inside the paragraph.
          case '|': e += QStringLiteral("&#124;"); break;
          default: e += c;
        }
      }
      lines << e;
    }
    // One block without blank lines: Markdown passes it through as it is.
    out += QStringLiteral("<p>") + lines.join(QStringLiteral("<br />\n")) + QStringLiteral("</p>\n");
  }
  out += QStringLiteral("</div>");
  return out;
}

QString mathjax_html_cdn() {
  // Read once, on the first call; a later change of the variable has no effect in this run.
  static const QString address = QString::fromUtf8(qgetenv("MATHJAX_HTML_CDN")).trimmed();
  return address;
}

QString _html_escape_title(const QString& title) {
  // toHtmlEscaped leaves the apostrophe alone. It is replaced afterwards, since the "&" of its
  // reference would otherwise be escaped again. The result serves as element text and as an
  // attribute value.
  return title.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#x27;"));
}

QString _markdown_html_mathjax_config(const QString& address) {
  // Backslashes are halved twice, by C++ and then by JavaScript: four in this source are two in
  // the page and one in the delimiter MathJax looks for.
  QStringList lines = {
      QStringLiteral("<script>"),
      QStringLiteral("window.MathJax = {"),
      QStringLiteral("  tex: {"),
      QStringLiteral("    inlineMath: [['\\\\(', '\\\\)'], ['$', '$']],"),
      QStringLiteral("    displayMath: [['\\\\[', '\\\\]'], ['$$', '$$']],"),
      QStringLiteral("    processEscapes: true,"),
      QStringLiteral("    packages: {'[+]': ['ams']}"),
      QStringLiteral("  },"),
      QStringLiteral("  options: {"),
      QStringLiteral("    skipHtmlTags: ['script', 'noscript', 'style', 'textarea', 'pre', 'code']"),
      QStringLiteral("  }"),
      QStringLiteral("};"),
      QStringLiteral("</script>"),
  };
  // No address is built in: without one the page shows formulas as their TeX source.
  if (!address.isEmpty()) {
    // The loader comes after the settings because MathJax reads window.MathJax when it starts;
    // defer holds it back until the page has been parsed.
    lines << QStringLiteral("<script defer src=\"%1\" id=\"MathJax-script\"></script>").arg(_html_escape_title(address));
  }
  return lines.join(QLatin1Char('\n'));
}

QString markdown_html_document_head(const QString& title, const QString& mathjax_address) {
  QString t = title.trimmed();
  if (t.isEmpty()) t = QStringLiteral("导出");
  QString head;
  head += QStringLiteral("<!DOCTYPE html>\n");
  head += QStringLiteral("<html lang=\"zh-CN\">\n");
  head += QStringLiteral("<head>\n");
  head += QStringLiteral("<meta charset=\"utf-8\"/>\n");
  head += QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n");
  // Only this line goes through arg(); the stylesheet is appended as it is, so a "%" followed by a
  // digit in it cannot be taken for a placeholder.
  head += QStringLiteral("<title>%1</title>\n").arg(_html_escape_title(t));
  head += QStringLiteral("<style>\n");
  head += QString::fromUtf8(OLVEN_MARKDOWN_STORY_CSS) + QLatin1Char('\n');
  head += QStringLiteral("body { max-width: 52rem; margin: 1.5rem auto; padding: 0 1rem; }\n");
  head += QStringLiteral("</style>\n");
  head += _markdown_html_mathjax_config(mathjax_address) + QLatin1Char('\n');
  head += QStringLiteral("</head>\n");
  head += QStringLiteral("<body>\n");
  return head;
}

QString markdown_html_document_tail() { return QStringLiteral("</body>\n</html>"); }

// Streams head, optional prefix, parts and tail into one sink. Any failed conversion or write
// makes the callback return false and the outcome not ok. A cancel is no failure: the loop stops,
// the tail is still written, and the file is a well-formed page holding the parts done so far.
HtmlWriteOutcome write_markdown_html_document_by_pages(const QString& file_path, const QStringList& parts,
                                                       const QString& title, const QString& prefix_md,
                                                       const std::function<bool()>& cancel_check,
                                                       const std::function<void(int, int)>& on_page_done,
                                                       const QString& mathjax_address) {
  HtmlWriteOutcome outcome;
  QString failure;
  WriteError write_error;
  // Stays false when something throws, so an exception ends in the same failure branch as a
  // refused write.
  bool ok = false;
  try {
    ok = export_write_with(
      file_path,
      [&](ExportFileSink& sink) {
        if (!sink.write(markdown_html_document_head(title, mathjax_address))) return false;
        bool wrote_any = false;
        auto write_fragment = [&](const QString& md) {
          // Converted before the separator is written, so a part that fails leaves no rule behind
          // it.
          const MarkdownHtmlResult html = build_markdown_html_for_browser(md);
          if (!html.ok) {
            failure = html.error;
            return false;
          }
          if (wrote_any && !sink.write(QStringLiteral("<hr />\n"))) return false;
          // Recognition results are the service's or the page's markup: only the allow-list passes.
          if (!sink.write(sanitize_export_html(html.html))) return false;
          wrote_any = true;
          // Counts the prefix as well and leaves out blank parts, so it need not equal the number
          // of pages.
          ++outcome.parts_written;
          return true;
        };
        if (!prefix_md.trimmed().isEmpty() && !write_fragment(prefix_md.trimmed())) return false;
        const int m = parts.size();
        for (int i = 0; i < m; ++i) {
          // Asked before each part, so a part once begun is finished.
          if (cancel_check && cancel_check()) {
            outcome.stopped_by_cancel = true;
            break;
          }
          // Called before part i is converted, and for blank parts too: with three parts the calls
          // are (0, 3), (1, 3) and (2, 3).
          if (on_page_done) on_page_done(i, m);
          if (parts[i].trimmed().isEmpty()) continue;
          if (!write_fragment(parts[i])) return false;
        }
        return sink.write(markdown_html_document_tail());
      },
      &write_error);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  outcome.ok = ok;
  if (!ok) {
    outcome.write_error = write_error;
    // A conversion error or exception is described only in `failure`, so it takes precedence; the
    // write error speaks when that is empty.
    outcome.error = !failure.isEmpty() ? failure : write_error_message(write_error);
  }
  return outcome;
}

bool save_as_write_text_file(const QString& file_path, const QString& text, QString* error) {
  WriteError e;
  if (atomic_write_file(file_path, text.toUtf8(), &e)) return true;
  if (error) *error = write_error_message(e);
  return false;
}

// A quick test that spares preparing the page image for text without figures. It may say yes to
// text that has no proper link; the pattern in _materialize_layout_box_images decides.
bool _layout_markdown_has_sidecar_images(const QString& text) {
  return text.contains(QLatin1String("img_in_image_box_")) || text.contains(QLatin1String("img_in_chart_box_"));
}

// Keeps letters and digits of any script and the hyphen: "my report.v2.md" becomes
// "my_report_v2_md". The extension stays part of the prefix, so exports to report.md and
// report.html do not overwrite each other's crops.
QString save_as_sidecar_prefix(const QString& target_file_path) {
  QString name = QFileInfo(target_file_path).fileName();
  for (QChar& c : name) {
    if (!c.isLetterOrNumber() && c != QLatin1Char('-')) c = QLatin1Char('_');
  }
  return name.isEmpty() ? QStringLiteral("export") : name;
}

QString markdown_sidecar_image_name(const QString& prefix, int page, const QString& kind, const QString& l,
                                    const QString& t, const QString& r, const QString& b, const QString& ext) {
  // Prefix "book_md", page index 4 and box 10, 20, 110, 220 give
  // "book_md_p005_img_in_image_box_10_20_110_220.jpg". The coordinates are the link's own digits,
  // not the clamped ones, so two links whose boxes clamp to the same area keep separate files.
  return QStringLiteral("%1_p%2_%3_%4_%5_%6_%7.%8")
      .arg(prefix)
      .arg(page + 1, 3, 10, QLatin1Char('0'))
      .arg(kind, l, t, r, b, ext.toLower());
}

// Cuts every figure the text links to out of the page image, saves it in imgs_dir and returns the
// text with those links renamed. Trouble with one figure is printed and leaves its link as it was;
// trouble with the whole page returns the text unchanged.
QString _materialize_layout_box_images(int page, const QString& text, const QImage& page_image,
                                       const QString& imgs_dir, const QString& name_prefix) {
  if (text.isEmpty() || imgs_dir.isEmpty() || page_image.isNull() || !_layout_markdown_has_sidecar_images(text) ||
      !OCR_AVAILABLE) {
    return text;
  }
  QImage prepared;
  try {
    // The boxes are clamped and cut in the pixels of this prepared image, whose size may differ
    // from that of page_image.
    prepared = ClientOCRService::preprocess_image_for_cloud_upload(page_image);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("Markdown 插图：预处理第 %1 页失败: %2").arg(page + 1).arg(QString::fromUtf8(e.what())));
    return text;
  }
  // Must be caught before the clamps: a width of 0 would give them an upper bound of -1, below the
  // lower one, which std::clamp does not allow.
  if (prepared.isNull()) {
    console_print(QStringLiteral("Markdown 插图：预处理第 %1 页失败: %2").arg(page + 1).arg(QStringLiteral("空图像")));
    return text;
  }
  const int w = prepared.width();
  const int h = prepared.height();
  // Group 1 is the kind, 2 to 5 are left, top, right and bottom, and 6 is the extension. Either
  // slash is accepted.
  static const QRegularExpression link_re(
      QStringLiteral("imgs[/\\\\](img_in_image_box|img_in_chart_box)_(\\d+)_(\\d+)_(\\d+)_(\\d+)\\.(jpg|jpeg|png)\\b"),
      QRegularExpression::CaseInsensitiveOption);
  QString out = text;
  QSet<QString> seen;
  // The matches run over the untouched `text` while the changes go to `out`, so a replacement
  // cannot shift the positions still to come.
  auto it = link_re.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    const QString link = m.captured(0);
    // The replacement below changes all occurrences of a link at once, so a repeat has nothing
    // left to do. A link that failed is not tried again either.
    if (seen.contains(link)) continue;
    seen.insert(link);
    const QString kind = m.captured(1);
    const QString ext = m.captured(6).toLower();
    // Digits of any length: clamp in 64 bits before narrowing.
    auto num = [&](int i) { return std::strtoll(m.captured(i).toLatin1().constData(), nullptr, 10); };
    // Left and top are held inside the image so that at least one pixel remains to their right and
    // below: at width 1000 a left edge of 5000 becomes 999.
    const long long L = std::clamp<long long>(num(2), 0, w - 1);
    const long long T = std::clamp<long long>(num(3), 0, h - 1);
    // Right and bottom are exclusive and end at least one pixel after left and top. At width 1000,
    // a box from 990 to 1200 is cut to 990..1000, 10 pixels wide; a reversed one from 500 to 300
    // becomes 500..501.
    const long long R = std::max<long long>(std::min<long long>(num(4), w), L + 1);
    const long long B = std::max<long long>(std::min<long long>(num(5), h), T + 1);
    const QImage crop = prepared.copy(QRect(int(L), int(T), int(R - L), int(B - T)));
    if (crop.isNull()) continue;
    const QString name = markdown_sidecar_image_name(name_prefix, page, kind, m.captured(2), m.captured(3),
                                                     m.captured(4), m.captured(5), ext);
    const QString path = QDir(imgs_dir).filePath(name);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    // "jpg" and "jpeg" use the same encoder; the file keeps the extension that the link had.
    QImageWriter writer(&buffer, ext == QLatin1String("png") ? "png" : "jpeg");
    if (ext != QLatin1String("png")) {
      writer.setQuality(SAVE_AS_SIDECAR_JPEG_QUALITY);
      writer.setOptimizedWrite(true);
    }
    if (!writer.write(crop)) {
      console_print(QStringLiteral("Markdown 插图保存失败 %1: %2").arg(path, writer.errorString()));
      continue;
    }
    WriteError write_error;
    if (!atomic_write_file(path, encoded, &write_error)) {
      console_print(QStringLiteral("Markdown 插图保存失败 %1: %2").arg(path, write_error_message(write_error)));
      continue;
    }
    // Done only once the file is on disk, so the text never names a crop that was not saved. The
    // new link is relative with a forward slash, which needs imgs_dir to be the folder "imgs"
    // beside the document.
    out.replace(link, QStringLiteral("imgs/") + name);
  }
  return out;
}
