// Clearing one document's caches: the rules and the main window's operation.
#include "search/cache_clearing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <exception>

#include "convert/conversion_cache.h"
#include "core/cache_names.h"
#include "core/console.h"
#include "core/pdf_document.h"
#include "core/temp_dir.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_config.h"
#include "ocr/ocr_controller.h"
#include "search/document_search_worker.h"
#include "search/search_controller.h"
#include "search/search_ocr_cache.h"
#include "search/search_page_texts.h"
#include "search/search_context.h"

// Clears what one document has left in the caches, on disk and in memory, and reports the outcome.
// The document's paths are first turned into exact variants and normalised keys, which the memory
// purges and the playback check share, while files are found by names built from its identities.
// After the user agrees, playback, searches and speech synthesis for the document are stopped
// before its files are deleted, because a running job could write them back. File failures collect
// in a CacheClearingReport, so one bad file does not stop the others, and the report becomes the
// closing message.
QString _norm_cache_path_key(const QString& p) { return search_ocr_key_path(p); }

QStringList cache_clearing_path_variants(const QString& filepath, const QString& loaded_path) {
  QStringList out;
  out << filepath.trimmed();
  if (!loaded_path.trimmed().isEmpty()) out << loaded_path.trimmed();
  const QString search_path = loaded_path.isEmpty() ? filepath : loaded_path;
  // This adds an entry only when the search path has surrounding spaces. purge_ocr_memory_caches
  // compares variants exactly, so an identity stored untrimmed is found too.
  if (!out.contains(search_path)) out << search_path;
  return out;
}

QSet<QString> cache_clearing_path_keys(const QStringList& variants) {
  QSet<QString> keys;
  for (const QString& v : variants) {
    const QString key = _norm_cache_path_key(v);
    // An empty key would stand for no document, yet match other entries without a path. Variants
    // that normalise alike merge here, so equal file and loaded paths give one key.
    if (!key.isEmpty()) keys.insert(key);
  }
  return keys;
}

QString _get_search_ocr_cache_disk_path(const std::optional<QString>& cache_identity_path, const QString& pdf_path,
                                        const QString& cache_dir) {
  // An identity of spaces alone counts as absent, and pdf_path then names the file.
  QString identity = cache_identity_path ? cache_identity_path->trimmed() : QString();
  if (identity.isEmpty()) identity = pdf_path.trimmed();
  return search_ocr_cache_file_path(cache_dir, identity);
}

QString audio_cache_folder_for_clearing(const QString& tts_cache_dir) {
  const QString set = tts_cache_dir.trimmed();
  return set.isEmpty() ? olven_temp_path(QString::fromLatin1(AUDIO_CACHE_DIR_NAME)) : set;
}

QString audio_cache_document_name(const QString& filepath) {
  QString base = QFileInfo(filepath).fileName();
  const int dot = base.lastIndexOf(QLatin1Char('.'));
  // The extension is cut only when something other than a dot stands before it. "report.pdf" gives
  // "report" and "a.tar.gz" gives "a.tar", while ".notes" and "..pdf" stay whole.
  if (dot > 0) {
    for (int i = 0; i < dot; ++i) {
      if (base.at(i) != QLatin1Char('.')) {
        base = base.left(dot);
        break;
      }
    }
  }
  static const QString bad = QStringLiteral("<>:\"/\\|?*");
  // Each character is replaced one for one, so "a:b" becomes "a_b". The result must equal the name
  // the audio files were written with, or is_document_audio_file_name finds none of them.
  for (QChar& c : base) {
    if (bad.contains(c)) c = QLatin1Char('_');
  }
  return base;
}

bool is_document_audio_file_name(const QString& file_name, const QString& document_name, const QString& hash) {
  // The whole name is matched, voice and rate included: "report" must not take the pages of
  // "report_2023" (whose name continues with "_2023_p…", not with a page and a voice).
  static const QString tail = QStringLiteral("_p\\d+_[A-Za-z0-9-]+_[+-]\\d+%\\+[fb](?:_txt|_ocr_[a-z]+)\\.mp3$");
  // The name is escaped because it may hold pattern characters such as "(" or "+". For "report",
  // "tts_report_p3_en-US_+10%+f_txt.mp3" matches, but "tts_report_2023_p3_en-US_+10%+f_txt.mp3"
  // does not, as "_p" and digits must follow the name directly.
  const QRegularExpression legacy(QStringLiteral("^tts_%1").arg(QRegularExpression::escape(document_name)) + tail,
                                  QRegularExpression::CaseInsensitiveOption);
  if (legacy.match(file_name).hasMatch()) return true;
  if (hash.isEmpty()) return false;
  // A long name keeps only the start of the document's name beside its hash.
  const QRegularExpression named(QStringLiteral("^tts_(.+)_%1").arg(QRegularExpression::escape(hash)) + tail,
                                 QRegularExpression::CaseInsensitiveOption);
  // The hash alone is not enough: the captured part must also begin this document's name. For
  // "annual_report_final", a file whose captured part is "annual_rep" passes and one with "budget"
  // fails.
  const QRegularExpressionMatch m = named.match(file_name);
  return m.hasMatch() && document_name.startsWith(m.captured(1), Qt::CaseInsensitive);
}

std::function<bool(const QString& file_name)> document_audio_file_names(const QString& filepath) {
  // Name and hash are worked out once and captured by value, so the test can be run over a whole
  // folder and may outlive `filepath`. Cancelling syntheses and deleting files both use this test
  // and so agree on which pages are the document's.
  const QString document_name = audio_cache_document_name(filepath);
  const QString hash = document_path_hash(document_cache_identity(filepath));
  return [document_name, hash](const QString& file_name) {
    return is_document_audio_file_name(file_name, document_name, hash);
  };
}

bool remove_cache_file(const QString& path, QString* error) {
  QFile file(path);
  if (file.remove()) return true;
  if (error) *error = file.errorString();
  return false;
}

namespace {

void delete_if_file(const QString& path, const CacheFileRemover& remove, CacheClearingReport& report) {
  // A file that does not exist is neither counted nor reported as an error, so callers can try
  // every possible name. Folders are left alone.
  if (!QFileInfo(path).isFile()) return;
  QString error;
  if (remove(path, &error)) {
    ++report.removed_files;
  } else {
    report.errors << QStringLiteral("%1: %2").arg(path, error);
  }
}

}  // namespace

void delete_document_cache_files(const QString& filepath, const QString& loaded_path, const QString& source_format,
                                 const OcrConfig& ocr_config, const QString& audio_cache_dir,
                                 const QStringList& shown_paths, const CacheFileRemover& remove,
                                 CacheClearingReport& report) {
  // A failed deletion is noted and the next file is tried. An exception ends the remaining steps,
  // but what was already counted stays in the report.
  try {
    const QDir ocr_dir(ocr_cache_folder(ocr_config.cache_dir));
    const QString identity = _normalize_ocr_cache_filepath(filepath);
    delete_if_file(ocr_dir.filePath(_get_ocr_cache_filename(identity)), remove, report);
    delete_if_file(ocr_dir.filePath(ocr_cache_legacy_json_filename(identity)), remove, report);
    delete_if_file(ocr_dir.filePath(ocr_cache_json_filename(identity)), remove, report);

    const QString search_path = loaded_path.isEmpty() ? filepath : loaded_path;
    QStringList search_identities{search_path};
    // For an image the search cache may be filed under the original path as well as the loaded
    // one, so both names are tried. If they are the same, the second attempt finds no file and
    // changes nothing.
    if (source_format == QLatin1String("image")) search_identities << filepath.trimmed();
    for (const QString& id : search_identities) {
      delete_if_file(_get_search_ocr_cache_disk_path(id, search_path, ocr_config.cache_dir), remove, report);
      delete_if_file(search_ocr_cache_legacy_file_path(ocr_config.cache_dir, id.trimmed()), remove, report);
    }

    // The document's conversions (or repaired copy) too: a damaged one is made again on the
    // next open. Not the one a tab shows.
    QSet<QString> shown;
    // Both sides are compared as absolute paths, so a relative spelling of a shown file still
    // protects it.
    for (const QString& path : shown_paths)
      if (!path.trimmed().isEmpty()) shown.insert(QFileInfo(path.trimmed()).absoluteFilePath());
    for (const QString& converted : conversion_cache_files_for_source(filepath)) {
      if (shown.contains(QFileInfo(converted).absoluteFilePath())) continue;
      delete_if_file(converted, remove, report);
    }

    const QDir audio_dir(audio_cache_folder_for_clearing(audio_cache_dir));
    // Leaving here skips nothing else, since the audio is the last step. A new step must go before
    // this line.
    if (!audio_dir.exists()) return;
    const auto is_document_audio = document_audio_file_names(filepath);
    // The list of names is complete before the first deletion, so removing files does not disturb
    // the loop. Hidden and system files are listed too.
    for (const QString& name : audio_dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
      if (!is_document_audio(name)) continue;
      const QString mp3 = audio_dir.filePath(name);
      delete_if_file(mp3, remove, report);
      // The name pattern ends in ".mp3", so a word file is never matched by itself and is reached
      // through its page's name.
      delete_if_file(mp3 + QStringLiteral(".words.json"), remove, report);
    }
  } catch (const std::exception& e) {
    report.errors << QString::fromUtf8(e.what());
  }
}

// The two purges have separate try blocks, so a failure in one still lets the other run. Such
// failures are swallowed and do not reach the report.
void purge_ocr_memory_caches(OcrCacheState& state, const QStringList& variants, const QSet<QString>& keys) {
  try {
    state.drop_document_maps_if([&](const QString& identity) {
      // The exact comparison comes first; the key then catches other spellings of the same path.
      return variants.contains(identity) || keys.contains(_norm_cache_path_key(identity));
    });
  } catch (...) {
  }
  try {
    state.drop_word_rects_if(
        [&](const QString& identity) { return !identity.isEmpty() && keys.contains(_norm_cache_path_key(identity)); });
  } catch (...) {
  }
}

std::pair<bool, QString> cache_clearing_report_message(const CacheClearingReport& report) {
  if (report.errors.isEmpty()) {
    return {false, QStringLiteral("已删除 %1 个缓存文件，并清理了内存中的相关项。").arg(report.removed_files)};
  }
  QString text = QStringLiteral("已删除 %1 个缓存文件；部分路径失败：\n").arg(report.removed_files);
  // With seven failures, five are listed and "…" stands for the rest; with exactly five there is
  // no "…".
  text += report.errors.mid(0, CACHE_CLEARING_MAX_REPORTED_ERRORS).join(QLatin1Char('\n'));
  if (report.errors.size() > CACHE_CLEARING_MAX_REPORTED_ERRORS) text += QStringLiteral("\n…");
  return {true, text};
}

QString cache_clearing_question() {
  return QStringLiteral(
      "将删除此文档的 OCR 文本缓存、朗读音频与词边界缓存、全文搜索 OCR 缓存文件，"
      "以及未在标签页中显示的转换副本（正在显示的副本保留，文档仍可使用），并清理内存中的相关项。"
      "\n\n若正在朗读本文件，将先停止播放。是否继续？");
}

// ---- the operation ----

void SearchController::clear_disk_cache_for_tab_pdf_doc(PDFDocument* pdf_doc) {
  if (!pdf_doc) return;
  const QString title = QStringLiteral("清空文件缓存");
  if (pdf_doc->filepath.isEmpty()) {
    _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"),
                          QStringLiteral("当前标签没有可识别的文件路径，无法定位缓存。"));
    return;
  }
  const QStringList variants = cache_clearing_path_variants(pdf_doc->filepath, pdf_doc->loaded_path);
  const QSet<QString> keys = cache_clearing_path_keys(variants);
  // Nothing has been changed up to this point, so declining leaves the caches, playback and
  // searches as they were.
  if (!_context.prompts().ask_yes_no(title, cache_clearing_question(), DefaultAnswer::No)) return;

  // Each of the three stopping steps has its own try block: a failure is logged and the clearing
  // goes on.
  try {
    const std::optional<QString> playing = _context.playing_filepath();
    // Comparing keys recognises the document under another spelling of its path, and playback of a
    // different document continues.
    if (_context.is_playing() && playing && keys.contains(_norm_cache_path_key(*playing))) _context.stop_tts_playback();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("停止朗读以清理缓存时出错: %1").arg(QString::fromUtf8(e.what())));
  }
  try {
    // The cancelled search writes nothing more: its file cannot come back after the deletion.
    _cancel_searches_of_keys(keys);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("取消搜索任务以清理缓存时出错: %1").arg(QString::fromUtf8(e.what())));
  }

  try {
    // A stopped page's synthesis (and the look-ahead's) would put its audio back afterwards.
    _context.cancel_speech_syntheses(document_audio_file_names(pdf_doc->filepath));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("停止语音合成以清理缓存时出错: %1").arg(QString::fromUtf8(e.what())));
  }

  CacheClearingReport report;
  const OcrController& ocr = _ocr;
  // The document's own loaded path is listed first, so its conversion is kept even if the open
  // documents do not include it.
  QStringList shown_paths{pdf_doc->loaded_path};
  for (PDFDocument* open : _context.open_documents())
    if (open) shown_paths << open->loaded_path;
  // A hook, when set, takes the place of the real deletion; otherwise remove_cache_file is used.
  delete_document_cache_files(pdf_doc->filepath, pdf_doc->loaded_path, pdf_doc->source_format, ocr.ocr_config(),
                              ocr.speech_settings().cache_dir, shown_paths,
                              _remove_file_hook ? _remove_file_hook : CacheFileRemover(&remove_cache_file), report);

  purge_ocr_memory_caches(_ocr.ocr_cache(), variants, keys);
  // These two caches belong to the search: the page texts kept per document and the recognised
  // text per page. An exception here is logged and leaves the report of deleted files as it is.
  try {
    for (const QString& key : keys) SearchPageTextCache::instance().forget(key);
    const int n_mem = DocumentSearchWorker::purge_search_ocr_text_cache_for_norm_paths(keys);
    if (n_mem) console_print(QStringLiteral("已清理搜索 OCR 内存缓存条目: %1").arg(n_mem));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("清理搜索 OCR 内存缓存失败: %1").arg(QString::fromUtf8(e.what())));
  }

  const auto [warning, text] = cache_clearing_report_message(report);
  _context.prompts().show_message(warning ? MessageKind::Warning : MessageKind::Information, title, text);
}
