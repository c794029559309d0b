// Uniform fonts in a Word document, patched in the package's XML text through libzip.
#include "export/word_font_patch.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextCodec>

#include <cctype>
#include <cstdio>
#include <functional>
#include <vector>
#include <zip.h>

#include "core/regex_util.h"

namespace {

constexpr auto kDotAll = QRegularExpression::DotMatchesEverythingOption;
constexpr auto kNone = QRegularExpression::NoPatternOption;

// Only these three parts are patched. Any other entry, such as a header or footnote part, is
// copied as it is and keeps its fonts.
const char* const kSettingsPart = "word/settings.xml";
const char* const kStylesPart = "word/styles.xml";
const char* const kDocumentPart = "word/document.xml";

QString _xml_attr_escape(const QString& s) {
  QString out = s;
  // The ampersand must go first: "A<B" becomes "A&lt;B", whereas a later ampersand step would turn
  // that into "A&amp;lt;B".
  out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
  out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
  out.replace(QLatin1Char('"'), QLatin1String("&quot;"));
  return out;
}

QString _font_element(const QString& font) {
  return QStringLiteral("<w:rFonts ") + _word_export_font_rfonts_attrs(font) + QStringLiteral("/>");
}

// Discards an archive that is still open when the scope ends, without writing anything, so each
// early return in the patching drops its pending changes. After a successful zip_close the handle
// is already freed and must be set to null here first.
struct ZipCloser {
  zip_t* archive = nullptr;
  ~ZipCloser() {
    if (archive) zip_discard(archive);
  }
};

QString _zip_error_text(zip_t* archive) {
  return archive ? QString::fromLocal8Bit(zip_strerror(archive)) : QStringLiteral("unknown error");
}

QString _zip_open_error_text(int code) {
  // A failed zip_open gives only a code and no archive to ask, so the text comes from a temporary
  // error object. It is copied into a QString before zip_error_fini releases that object.
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  const QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
  zip_error_fini(&error);
  return text;
}

bool _read_entry(zip_t* archive, zip_uint64_t index, zip_uint64_t size, QByteArray* out) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return false;
  out->resize(static_cast<int>(size));
  zip_int64_t done = 0;
  // zip_fread may deliver less than asked, so reading goes on until the size is reached. Zero and
  // negative results both stop the loop, and the final comparison turns a short entry into a
  // failure.
  while (done < static_cast<zip_int64_t>(size)) {
    const zip_int64_t n = zip_fread(file, out->data() + done, size - done);
    if (n <= 0) break;
    done += n;
  }
  zip_fclose(file);
  return done == static_cast<zip_int64_t>(size);
}

bool _decode_utf8(const QByteArray& data, QString* out) {
  QTextCodec* codec = QTextCodec::codecForName("UTF-8");
  QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
  *out = codec->toUnicode(data.constData(), data.size(), &state);
  // remainingChars catches a multi-byte sequence cut off at the end of the data, which does not
  // count as an invalid character.
  return state.invalidChars == 0 && state.remainingChars == 0;
}

}  // namespace

QString _word_export_font_rfonts_attrs(const QString& font) {
  const QString f = _xml_attr_escape(font);
  // The four attributes cover the font slots for ASCII, East Asian, other Latin and complex script
  // characters, so mixed text gets one font throughout. A single arg() call fills all four "%1".
  return QStringLiteral("w:ascii=\"%1\" w:eastAsia=\"%1\" w:hAnsi=\"%1\" w:cs=\"%1\"").arg(f);
}

QString _patch_word_settings_math_font(const QString& settings_xml, const QString& math_font) {
  OLVEN_RE(math_font_re, "(<m:mathFont\\s+m:val=\")[^\"]*(\")", kNone);
  const QString font = _xml_attr_escape(math_font);
  if (settings_xml.contains(QLatin1String("m:mathFont"))) {
    const QRegularExpressionMatch m = math_font_re.match(settings_xml);
    // The element is there but not in the expected form, for example with another attribute before
    // m:val. The part stays unchanged, since adding a block would declare the math font twice.
    if (!m.hasMatch()) return settings_xml;
    QString s = settings_xml;
    // Replaced by position, between the opening quote and the closing one, so characters in the
    // font name have no special meaning as they might in a regex replacement.
    s.replace(m.capturedEnd(1), m.capturedStart(2) - m.capturedEnd(1), font);
    return s;
  }
  const int at = settings_xml.indexOf(QLatin1String("</w:settings>"));
  // Without a closing root tag, as in a self-closing one, there is nowhere to insert.
  if (at < 0) return settings_xml;
  // A settings part that never declared the math prefix gets it on the block itself.
  const QString open = settings_xml.contains(QLatin1String("xmlns:m="))
                           ? QStringLiteral("  <m:mathPr>\n")
                           : QStringLiteral("  <m:mathPr xmlns:m=\"%1\">\n").arg(QString::fromLatin1(OLVEN_WORD_OOXML_M_NS));
  const QString block = open + QStringLiteral("    <m:mathFont m:val=\"") + font + QStringLiteral("\" />\n") +
                        QStringLiteral(
                            "    <m:brkBin m:val=\"before\" />\n"
                            "    <m:brkBinSub m:val=\"--\" />\n"
                            "    <m:smallFrac m:val=\"0\" />\n"
                            "    <m:dispDef />\n"
                            "    <m:lMargin m:val=\"0\" />\n"
                            "    <m:rMargin m:val=\"0\" />\n"
                            "    <m:defJc m:val=\"centerGroup\" />\n"
                            "    <m:wrapIndent m:val=\"1440\" />\n"
                            "    <m:intLim m:val=\"subSup\" />\n"
                            "    <m:naryLim m:val=\"undOvr\" />\n"
                            "  </m:mathPr>\n");
  QString s = settings_xml;
  s.insert(at, block);
  return s;
}

// Changes only the document defaults. Fonts that a named style sets for itself lie outside the
// docDefaults block and stay. A block that has neither an rFonts element nor an opening rPrDefault
// tag is returned as it was.
QString _patch_word_styles_body_font(const QString& styles_xml, const QString& body_font) {
  // The lazy match ends at the first closing tag, and the dot option lets the block span several
  // lines.
  OLVEN_RE(defaults_re, "<w:docDefaults>.*?</w:docDefaults>", kDotAll);
  OLVEN_RE(rfonts_re, "<w:rFonts\\b[^/>]*/>", kNone);
  OLVEN_RE(rpr_default_re, "<w:rPrDefault>(\\s*<w:rPr>)?", kNone);
  return replace_each_match(styles_xml, defaults_re, [&](const QString& block) {
    QString b = block;
    if (b.contains(QLatin1String("<w:rFonts"))) {
      const QRegularExpressionMatch m = rfonts_re.match(b);
      if (m.hasMatch()) b.replace(m.capturedStart(), m.capturedLength(), _font_element(body_font));
      return b;
    }
    const QRegularExpressionMatch m = rpr_default_re.match(b);
    if (!m.hasMatch()) return b;
    // The optional group reports position -1 when no opening <w:rPr> follows the rPrDefault tag.
    // In that case a whole new <w:rPr> is built below, with the font and the default sizes.
    if (m.capturedStart(1) >= 0) {
      // The default run format exists but names no font: the font goes first into it.
      b.insert(m.capturedEnd(1), _font_element(body_font));
      return b;
    }
    const QString size = QString::fromLatin1(OLVEN_WORD_EXPORT_FONT_SIZE_HALF_PT);
    b.insert(m.capturedEnd(), QStringLiteral("<w:rPr>") + _font_element(body_font) + QStringLiteral("<w:sz w:val=\"") +
                                  size + QStringLiteral("\"/><w:szCs w:val=\"") + size + QStringLiteral("\"/></w:rPr>"));
    return b;
  });
}

namespace {

// The cast is needed because UTF-8 bytes from 0x80 up may be negative as char, and isalnum is
// undefined for those.
bool _name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every self-closing rFonts element of `run` replaced by `element`.
QByteArray _replace_rfonts_bytes(const QByteArray& run, const QByteArray& element) {
  // `from` marks the first byte not yet copied. In <w:r><w:rPr><w:rFonts w:ascii="A"/></w:rPr> the
  // tag is found at 12, its name ends at 21, the slash is at 33, and copying resumes at 35, after
  // the new element has been written.
  static const QByteArray tag("<w:rFonts");
  QByteArray out;
  int from = 0;
  for (;;) {
    const int at = run.indexOf(tag, from);
    if (at < 0) break;
    const int after = at + tag.size();
    int k = after;
    if (k < run.size() && _name_char(run[k])) {  // a longer name
      out.append(run.constData() + from, after - from);
      from = after;
      continue;
    }
    while (k < run.size() && run[k] != '/' && run[k] != '>') ++k;
    // The scan stops at the first slash or ">", so an element with a separate closing tag, or with
    // a slash inside an attribute value, is not taken as self-closing and is copied unchanged.
    if (k + 1 < run.size() && run[k] == '/' && run[k + 1] == '>') {
      out.append(run.constData() + from, at - from);
      out.append(element);
      from = k + 2;
    } else {
      out.append(run.constData() + from, after - from);
      from = after;
    }
  }
  // Copies the rest after the last match, or the whole run when there was none.
  out.append(run.constData() + from, run.size() - from);
  return out;
}

// Where the font goes into existing run properties: after "<w:rPr>" and a run style there.
int _run_properties_insert_at(const QByteArray& run) {
  static const QByteArray rpr("<w:rPr>");
  static const QByteArray style("<w:rStyle");
  const int at = run.indexOf(rpr);
  // Only the plain tag "<w:rPr>" counts as existing properties; -1 sends the caller on to its own
  // way of adding them.
  if (at < 0) return -1;
  const int after = at + rpr.size();
  int k = after;
  while (k < run.size() && std::isspace(static_cast<unsigned char>(run[k]))) ++k;
  // The schema wants a run style to be the first child, so the font must not go before it. In
  // <w:r><w:rPr><w:rStyle w:val="X"/><w:b/> the properties start at 12, the style ends at 32, and
  // the result is 33.
  if (run.mid(k, style.size()) != style) return after;
  const int name_end = k + style.size();
  if (name_end < run.size() && _name_char(run[name_end])) return after;
  const int close = run.indexOf('>', name_end);
  // A style element that is not self-closing is not followed to its end; the font then goes
  // directly after "<w:rPr>".
  if (close < 0 || run[close - 1] != '/') return after;
  return close + 1;
}

QByteArray _patch_math_run(const QByteArray& run, const QByteArray& element) {
  // Existing font elements are replaced in place, so a run does not end up with a second one.
  if (run.contains("<w:rFonts")) return _replace_rfonts_bytes(run, element);
  QByteArray s = run;
  int at = _run_properties_insert_at(run);
  if (at >= 0) return s.insert(at, element);
  // The schema's order inside a math run: math properties, run properties, then the text.
  const QByteArray props = QByteArray("<w:rPr xmlns:w=\"") + OLVEN_WORD_OOXML_W_NS + "\">" + element + "</w:rPr>";
  int end_props = run.indexOf("</m:rPr>");
  // 8 is the length of "</m:rPr>", which moves the position from the start of the tag to just
  // after it.
  if (end_props >= 0) end_props += 8;
  // Looks for a self-closing form ahead of any closing tag found above. In
  // <m:r><m:rPr/><m:t>x</m:t></m:r> k is 5, the slash is at 11, and the insertion point becomes
  // 13.
  for (int k = run.indexOf("<m:rPr"); k >= 0 && (end_props < 0 || k < end_props); k = run.indexOf("<m:rPr", k + 1)) {
    int j = k + 6;
    while (j < run.size() && std::isspace(static_cast<unsigned char>(run[j]))) ++j;
    if (j + 1 < run.size() && run[j] == '/' && run[j + 1] == '>') {
      end_props = j + 2;
      break;
    }
  }
  // Without math properties the new element goes right after the run's opening tag.
  at = end_props >= 0 ? end_props : run.indexOf('>') + 1;
  return s.insert(at, props);
}

QByteArray _patch_body_run(const QByteArray& run, const QByteArray& element) {
  if (run.contains("<w:rFonts")) return _replace_rfonts_bytes(run, element);
  const int at = _run_properties_insert_at(run);
  QByteArray s = run;
  if (at >= 0) return s.insert(at, element);
  // New properties are added only after the bare tag. A run whose opening tag has attributes and
  // which has no "<w:rPr>" comes back unchanged.
  if (!run.startsWith("<w:r>")) return run;
  // mid(5) drops the original "<w:r>", which the new beginning already contains.
  return QByteArray("<w:r><w:rPr>") + element + "</w:rPr>" + run.mid(5);
}

// One pass over the document: each run "<P:r …>…</P:r>" (P the prefix; not self-closing, its
// end the first closing tag after it) goes through `patch`, the rest is copied as it is.
QByteArray _patch_runs(const QByteArray& xml, const char* prefix, const std::function<QByteArray(const QByteArray&)>& patch) {
  const QByteArray open = QByteArray("<") + prefix + ":r";
  const QByteArray close = QByteArray("</") + prefix + ":r>";
  QByteArray out;
  out.reserve(xml.size() + xml.size() / 4);
  // Two positions are kept: `from` is the first byte not yet copied, `search` is where the next
  // lookup starts. A rejected hit moves only `search`, so its bytes are still copied later along
  // with what surrounds them.
  int from = 0;
  int search = 0;
  for (;;) {
    const int at = xml.indexOf(open, search);
    if (at < 0) break;
    const int name_end = at + open.size();
    search = name_end;
    if (name_end >= xml.size()) break;
    const char next = xml[name_end];
    // The opening pattern "<w:r" also begins <w:rPr> and <w:rFonts>; only ">" or white space after
    // it ends the name of a run.
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) continue;
    const int tag_end = xml.indexOf('>', name_end);
    if (tag_end < 0) break;
    if (xml[tag_end - 1] == '/') continue;  // self-closing: no run
    const int end = xml.indexOf(close, tag_end + 1);
    if (end < 0) continue;
    const int run_end = end + close.size();
    out.append(xml.constData() + from, at - from);
    out.append(patch(xml.mid(at, run_end - at)));
    // Both positions move past the run, so neither its contents nor the text just inserted is
    // searched again.
    from = search = run_end;
  }
  out.append(xml.constData() + from, xml.size() - from);
  return out;
}

QByteArray _font_element_bytes(const QString& font) { return _font_element(font).toUtf8(); }

}  // namespace

// A null font switches its pass off, while an empty but non-null string would still be written.
// The passes look for different prefixes, so the <w:rPr> added to a math run is not mistaken for a
// body run by the second pass.
QByteArray _patch_word_document_run_fonts_utf8(const QByteArray& document_xml, const QString& body_font,
                                               const QString& math_font) {
  QByteArray s = document_xml;
  if (!math_font.isNull() && s.contains("<m:r")) {
    const QByteArray element = _font_element_bytes(math_font);
    s = _patch_runs(s, "m", [&](const QByteArray& run) { return _patch_math_run(run, element); });
  }
  if (!body_font.isNull()) {
    const QByteArray element = _font_element_bytes(body_font);
    s = _patch_runs(s, "w", [&](const QByteArray& run) { return _patch_body_run(run, element); });
  }
  return s;
}

QString _patch_word_document_math_run_fonts(const QString& document_xml, const QString& math_font) {
  return QString::fromUtf8(_patch_word_document_run_fonts_utf8(document_xml.toUtf8(), QString(), math_font));
}

QString _patch_word_document_body_run_fonts(const QString& document_xml, const QString& body_font) {
  return QString::fromUtf8(_patch_word_document_run_fonts_utf8(document_xml.toUtf8(), body_font, QString()));
}

// Works in two phases: first the three parts are read and patched in memory, then a complete new
// package is written beside the document and renamed over it. A failure before the rename leaves
// the document untouched. The source archive and the patched buffers must stay alive until
// zip_close, because libzip reads from them only then; `dst` is declared last so that it is also
// discarded first.
WordFontPatchResult _harmonize_word_export_fonts(const QString& docx_path, const QString& body_font,
                                                 const QString& math_font) {
  WordFontPatchResult result;
  auto fail = [&](WordFontPatchErrorKind kind, const QString& error) {
    result.kind = kind;
    result.error = error;
    result.changed = false;
    return result;
  };
  int open_error = 0;
  ZipCloser src;
  src.archive = zip_open(QFile::encodeName(docx_path).constData(), ZIP_RDONLY, &open_error);
  if (!src.archive) return fail(WordFontPatchErrorKind::ReadFailed, _zip_open_error_text(open_error));

  const zip_int64_t count = zip_get_num_entries(src.archive, 0);
  std::vector<QByteArray> patched(count > 0 ? static_cast<size_t>(count) : 0);
  std::vector<bool> is_patched(patched.size(), false);
  bool any_change = false;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(src.archive, i, 0, &st) != 0) return fail(WordFontPatchErrorKind::ReadFailed, _zip_error_text(src.archive));
    const QByteArray name = st.name;
    if (name != kSettingsPart && name != kStylesPart && name != kDocumentPart) continue;
    // An entry that is empty or of unknown size is not patched and goes through the plain copy
    // below.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size == 0) continue;
    QByteArray data;
    if (!_read_entry(src.archive, i, st.size, &data))
      return fail(WordFontPatchErrorKind::ReadFailed, QString::fromUtf8(name) + QStringLiteral(": ") + _zip_error_text(src.archive));
    QString text;
    // Checked for the document part too, although that one is patched as bytes: a broken encoding
    // stops the whole patch.
    if (!_decode_utf8(data, &text))
      return fail(WordFontPatchErrorKind::InvalidUtf8, QString::fromUtf8(name) + QStringLiteral(" is not valid UTF-8"));
    QByteArray out;
    if (name == kSettingsPart) {
      out = _patch_word_settings_math_font(text, math_font).toUtf8();
    } else if (name == kStylesPart) {
      out = _patch_word_styles_body_font(text, body_font).toUtf8();
    } else {
      // The body is the large part: patched in one pass over its bytes.
      text.clear();
      out = _patch_word_document_run_fonts_utf8(data, body_font, math_font);
    }
    // Comparing with the original bytes means that a document which already carries these fonts is
    // not rewritten.
    if (out != data) {
      patched[static_cast<size_t>(i)] = std::move(out);
      is_patched[static_cast<size_t>(i)] = true;
      any_change = true;
    }
  }
  if (!any_change) return result;

  const QString tmp_path = docx_path + QString::fromLatin1(OLVEN_WORD_FONT_PATCH_TMP_SUFFIX);
  // Clears what an earlier interrupted run may have left under this name.
  QFile::remove(tmp_path);
  ZipCloser dst;
  dst.archive = zip_open(QFile::encodeName(tmp_path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  if (!dst.archive) return fail(WordFontPatchErrorKind::WriteFailed, _zip_open_error_text(open_error));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_index(src.archive, i, 0, &st);
    const char* raw_name = zip_get_name(src.archive, i, ZIP_FL_ENC_RAW);
    zip_source_t* source = nullptr;
    if (is_patched[static_cast<size_t>(i)]) {
      const QByteArray& data = patched[static_cast<size_t>(i)];
      // The final 0 leaves ownership of the bytes with `patched`; libzip neither copies nor frees
      // them, so the vector must not change from here on.
      source = zip_source_buffer(dst.archive, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
    } else {
      // Whole entry from offset 0 with length -1: libzip copies the compressed bytes as they are.
      source = zip_source_zip(dst.archive, src.archive, i, 0, 0, -1);
    }
    if (!source || !raw_name) return fail(WordFontPatchErrorKind::WriteFailed, _zip_error_text(dst.archive));
    // Entries are added in source order, so the new package keeps the order of the old one.
    const zip_int64_t index = zip_file_add(dst.archive, raw_name, source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it must be
      // freed here.
      zip_source_free(source);
      return fail(WordFontPatchErrorKind::WriteFailed, _zip_error_text(dst.archive));
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Carries over compression method, modification time and external attributes. A value the
    // source does not provide is skipped, but one that cannot be set fails the patch.
    const bool ok =
        ((st.valid & ZIP_STAT_COMP_METHOD) == 0 || zip_set_file_compression(dst.archive, index, st.comp_method, 0) == 0) &&
        ((st.valid & ZIP_STAT_MTIME) == 0 || zip_file_set_mtime(dst.archive, index, st.mtime, 0) == 0) &&
        (zip_file_get_external_attributes(src.archive, i, 0, &opsys, &attributes) != 0 ||
         zip_file_set_external_attributes(dst.archive, index, 0, opsys, attributes) == 0);
    if (!ok) return fail(WordFontPatchErrorKind::WriteFailed, _zip_error_text(dst.archive));
  }
  // The new file is actually written here, so errors in reading the sources or a full disk show up
  // now. On failure the archive stays open and `dst` discards it.
  if (zip_close(dst.archive) != 0) {
    const QString error = _zip_error_text(dst.archive);
    return fail(WordFontPatchErrorKind::WriteFailed, error);
  }
  dst.archive = nullptr;
  // Done before the rename, so the document does not appear under its own name with the default
  // permissions of a new file.
  QFile::setPermissions(tmp_path, QFile::permissions(docx_path));
  if (std::rename(QFile::encodeName(tmp_path).constData(), QFile::encodeName(docx_path).constData()) != 0)
    return fail(WordFontPatchErrorKind::WriteFailed, QStringLiteral("cannot replace %1").arg(docx_path));
  result.changed = true;
  return result;
}
