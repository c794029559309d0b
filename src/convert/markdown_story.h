// Markdown files laid out as A4 PDFs through MuPDF's Story engine, cached in olven_md_story_cache.
#pragma once

#include <QByteArray>
#include <QPair>
#include <QString>

#include "convert/conversion_cache.h"

constexpr const char* MARKDOWN_STORY_CACHE_VER = "story9";
constexpr const char* MARKDOWN_STORY_CACHE_DIR = "olven_md_story_cache";
constexpr float MARKDOWN_STORY_PAGE_WIDTH_PT = 595.0f;
constexpr float MARKDOWN_STORY_PAGE_HEIGHT_PT = 842.0f;
constexpr float MARKDOWN_STORY_MARGIN_PT = 36.0f;
constexpr float MARKDOWN_STORY_EM_PT = 11.0f;

// Cache naming for Markdown layouts, on top of the shared conversion-cache helpers (MD5 in
// 8 MiB chunks, whole-second modification times).
namespace markdown_story_cache {
// "noimg", "empty", "err" or the first 16 hex digits of the MD5 of the imgs/ listing.
QString _markdown_sidecar_imgs_fingerprint(const QString& md_path);
// olven_md_story_cache/md_story9_<md5>_<mtime>_<imgs>.pdf for the file; empty (and *error)
// when the file cannot be hashed or its time read.
QString markdown_story_cache_path(const QString& md_path, QString* error = nullptr);
// The cache path when a layout of the file is there, not empty and of the current layout,
// else empty. Never fails.
QString _check_markdown_story_cache(const QString& md_path);
}  // namespace markdown_story_cache

// The text and encoding name of a Markdown file's bytes: the text files' decoding.
QPair<QString, QString> _md_decode_text_content(const QByteArray& raw);

using MarkdownStoryResult = ConversionResult;

// Lays the Markdown file out anew on A4 pages and stores the PDF under its cache name
// (written to a temporary name and renamed: a failure leaves nothing under that name).
// `progress` (may be null) gets only label texts: its maximum and value are never set, so a
// dialog behind it stays busy. GUI thread.
MarkdownStoryResult convert_markdown_to_pdf_with_story(const QString& md_path, ConversionProgress* progress = nullptr);

// The HTML document the Story layout receives for a Markdown text.
QByteArray markdown_story_document(const QString& md_text, QString* error);

// MuPDF 1.21's Story engine has no MathML layout: it runs the element text together (a
// fraction a/b reads "ab"). For the page layout each <math> element is rewritten as plain
// HTML that reads right: fractions with "/", roots with "√", scripts as <sup>/<sub>, matrix
// rows separated. Elements that are not well-formed MathML are left as they are.
QString _md_story_linearize_mathml(const QString& html);
// A task item's check box as the character the layout can draw: "☑ " when checked, else "☐ ".
QString _md_story_task_boxes(const QString& html);
// Latin letters and digits in the letter style a mathvariant names (double-struck R is ℝ,
// script L is ℒ, fraktur g is 𝔤); text of another variant, and other characters, as they are.
QString _md_math_alphanumeric(const QString& text, const QString& variant);

// Whether an image source of a Markdown file in `folder` may be read: a relative path that
// stays inside the folder, links followed, or a data: address. Absolute paths, other schemes
// and paths leaving the folder are not read.
bool _md_image_source_allowed(const QString& src, const QString& folder);
// The layout HTML with every image whose source is not allowed replaced by its alt text.
QByteArray _md_story_confine_images(const QByteArray& html, const QString& folder);

// OLVEN_MARKDOWN_STORY_CSS without the declarations that MuPDF 1.21's table layout gets wrong:
// the table's line height of 1.28 and the cells' vertical padding draw cell text over the row
// borders; the cells' side padding is left out of the columns' places, so each cell's right
// rule is drawn across the next cell's first characters (an indent keeps the text off the
// rule instead); an inline-block formula in a cell is moved into the row's first cell. Table
// text is 0.9 of the body's size, not 8 pt, which the page layout made hard to read. Browsers
// (the HTML export) get the full sheet.
QByteArray markdown_story_layout_css();
