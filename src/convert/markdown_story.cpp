// Markdown to PDF through the Story layout, with the olven_md_story_cache naming.
#include "convert/markdown_story.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QProgressDialog>
#include <QTextCodec>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "convert/markdown_html.h"
#include "convert/mupdf_context.h"
#include "core/capabilities.h"
#include "core/temp_dir.h"

namespace markdown_story_cache {

QString file_md5_hex(const QString& path, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = file.errorString();
    return QString();
  }
  QCryptographicHash hash(QCryptographicHash::Md5);
  constexpr qint64 kChunk = 8388608;  // 8 MiB keeps memory bounded for large sources
  QByteArray chunk;
  while (true) {
    chunk = file.read(kChunk);
    if (chunk.isEmpty()) break;
    hash.addData(chunk);
  }
  if (file.error() != QFileDevice::NoError) {
    if (error) *error = file.errorString();
    return QString();
  }
  return QString::fromLatin1(hash.result().toHex());
}

QString _markdown_sidecar_imgs_fingerprint(const QString& md_path) {
  try {
    const QString folder = QFileInfo(QFileInfo(md_path).absoluteFilePath()).absolutePath() + QStringLiteral("/imgs");
    const QByteArray folder_bytes = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(folder_bytes.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return QStringLiteral("noimg");
    DIR* dir = ::opendir(folder_bytes.constData());
    if (!dir) return QStringLiteral("err");
    // Raw name bytes: UTF-8 byte order is code-point order, and undecodable names pass unchanged.
    std::vector<QByteArray> names;
    while (dirent* entry = ::readdir(dir)) {
      const QByteArray name(entry->d_name);
      if (name.isEmpty() || name.startsWith('.')) continue;
      names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    QList<QByteArray> rows;
    for (const QByteArray& name : names) {
      struct stat est {};
      if (::stat((folder_bytes + '/' + name).constData(), &est) != 0) continue;
      if (!S_ISREG(est.st_mode)) continue;
      const long long ns = static_cast<long long>(est.st_mtim.tv_sec) * 1000000000LL + est.st_mtim.tv_nsec;
      rows.append(name + '\t' + QByteArray::number(static_cast<long long>(est.st_size)) + '\t' + QByteArray::number(ns));
    }
    if (rows.isEmpty()) return QStringLiteral("empty");
    const QByteArray digest = QCryptographicHash::hash(rows.join('\n'), QCryptographicHash::Md5).toHex();
    return QString::fromLatin1(digest.left(16));
  } catch (...) {
    return QStringLiteral("err");
  }
}

QString markdown_story_cache_path(const QString& md_path, QString* error) {
  const QString abs = QFileInfo(md_path).absoluteFilePath();
  struct stat st {};
  if (::stat(QFile::encodeName(abs).constData(), &st) != 0) {
    if (error) *error = QStringLiteral("无法读取文件时间: %1").arg(abs);
    return QString();
  }
  QString hash_error;
  const QString md5 = file_md5_hex(abs, &hash_error);
  if (md5.isEmpty()) {
    if (error) *error = hash_error;
    return QString();
  }
  const QString name = QStringLiteral("md_%1_%2_%3_%4.pdf")
                           .arg(QLatin1String(MARKDOWN_STORY_CACHE_VER), md5,
                                QString::number(static_cast<long long>(st.st_mtim.tv_sec)),
                                _markdown_sidecar_imgs_fingerprint(abs));
  return olven_temp_dir() + QLatin1Char('/') + QLatin1String(MARKDOWN_STORY_CACHE_DIR) + QLatin1Char('/') + name;
}

}  // namespace markdown_story_cache

namespace {

// Strict decoding with one codec: empty optional when any byte does not decode.
bool decode_strict(const char* codec_name, const QByteArray& raw, QString* out) {
  QTextCodec* codec = QTextCodec::codecForName(codec_name);
  if (!codec) return false;
  QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
  const QString text = codec->toUnicode(raw.constData(), raw.size(), &state);
  if (state.invalidChars > 0 || state.remainingChars > 0) return false;
  *out = text;
  return true;
}

// UTF-16 as Python decodes it: even length, surrogates paired.
bool decode_utf16(const QByteArray& raw, bool little_endian, QString* out) {
  if (raw.size() % 2 != 0) return false;
  QString text;
  text.resize(raw.size() / 2);
  const auto* b = reinterpret_cast<const unsigned char*>(raw.constData());
  for (int i = 0; i < text.size(); ++i) {
    const ushort u = little_endian ? static_cast<ushort>(b[2 * i] | (b[2 * i + 1] << 8))
                                   : static_cast<ushort>((b[2 * i] << 8) | b[2 * i + 1]);
    text[i] = QChar(u);
  }
  const QString& t = text;
  for (int i = 0; i < t.size(); ++i) {
    if (t.at(i).isHighSurrogate()) {
      if (i + 1 >= t.size() || !t.at(i + 1).isLowSurrogate()) return false;
      ++i;
    } else if (t.at(i).isLowSurrogate()) {
      return false;
    }
  }
  *out = text;
  return true;
}

}  // namespace

QPair<QString, QString> _md_decode_text_content(const QByteArray& raw) {
  QString text;
  if (decode_strict("UTF-8", raw, &text)) {
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return {text, QStringLiteral("utf-8-sig")};
  }
  const bool bom_le = raw.startsWith("\xFF\xFE");
  const bool bom_be = raw.startsWith("\xFE\xFF");
  if (bom_le || bom_be) {
    if (decode_utf16(raw.mid(2), bom_le, &text)) return {text, QStringLiteral("utf-16")};
  } else if (decode_utf16(raw, true, &text)) {
    return {text, QStringLiteral("utf-16")};
  }
  if (decode_utf16(raw, true, &text)) {
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return {text, QStringLiteral("utf-16-le")};
  }
  if (decode_utf16(raw, false, &text)) {
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return {text, QStringLiteral("utf-16-be")};
  }
  if (decode_strict("GB18030", raw, &text)) return {text, QStringLiteral("gb18030")};
  if (decode_strict("GBK", raw, &text)) return {text, QStringLiteral("gbk")};
  QTextCodec* gb = QTextCodec::codecForName("GB18030");
  text = gb ? gb->toUnicode(raw) : QString::fromLatin1(raw);
  text.remove(QChar(QChar::ReplacementCharacter));
  return {text, QStringLiteral("gb18030")};
}

QByteArray markdown_story_document(const QString& md_text, QString* error) {
  const MarkdownHtmlResult body = build_markdown_html_for_story(md_text);
  if (!body.ok) {
    if (error) *error = body.error;
    return QByteArray();
  }
  return QByteArrayLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>") + body.html.toUtf8() +
         QByteArrayLiteral("</body></html>");
}

MarkdownStoryResult convert_markdown_to_pdf_with_story(const QString& md_path, QProgressDialog* progress_dialog) {
  MarkdownStoryResult result;
  if (!EPUB_SUPPORT) {
    result.error = QStringLiteral("未安装 MuPDF，无法排版 Markdown 文件");
    return result;
  }
  const QString abs = QFileInfo(md_path).absoluteFilePath();
  QDir().mkpath(olven_temp_dir() + QLatin1Char('/') + QLatin1String(MARKDOWN_STORY_CACHE_DIR));
  QString error;
  const QString cache_path = markdown_story_cache::markdown_story_cache_path(abs, &error);
  if (cache_path.isEmpty()) {
    result.error = error;
    return result;
  }
  QFile file(abs);
  if (!file.open(QIODevice::ReadOnly)) {
    result.error = file.errorString();
    return result;
  }
  const QByteArray raw = file.readAll();
  file.close();
  const QString text = _md_decode_text_content(raw).first;

  const auto label = [&](const QString& s) {
    if (!progress_dialog) return;
    progress_dialog->setLabelText(s);
    QCoreApplication::processEvents();
  };
  label(QStringLiteral("正在将 Markdown 转为 pdf排版…"));

  const QByteArray html = markdown_story_document(text, &error);
  if (html.isEmpty()) {
    result.error = error;
    return result;
  }
  StoryPageLayout layout;
  layout.page_width = MARKDOWN_STORY_PAGE_WIDTH_PT;
  layout.page_height = MARKDOWN_STORY_PAGE_HEIGHT_PT;
  layout.margin_left = layout.margin_top = layout.margin_right = layout.margin_bottom = MARKDOWN_STORY_MARGIN_PT;
  layout.em = MARKDOWN_STORY_EM_PT;
  const auto page_label = [](int page) { return QStringLiteral("正在写入 PDF（第 %1 页）…").arg(page); };
  label(page_label(1));
  const StoryResult story = layout_html_story_to_pdf(
      html, QByteArray(OLVEN_MARKDOWN_STORY_CSS), layout, QFileInfo(abs).absolutePath(), cache_path, [&](int pages_done) {
        label(page_label(pages_done + 1));
        return true;  // a layout cannot be cancelled
      });
  if (!story.ok) {
    QFile::remove(cache_path);  // a stale empty file under the name is not left behind
    result.error = story.error;
    return result;
  }
  result.ok = true;
  result.pdf_path = cache_path;
  return result;
}
