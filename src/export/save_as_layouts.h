// What a text export writes: the TXT and Markdown page layouts, the standalone HTML document
// written part by part, and the figure crops saved beside a Markdown or HTML file.
#pragma once

#include <QImage>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include "export/export_file_write.h"

inline const QString SAVE_AS_EMPTY_PAGE_PLACEHOLDER = QStringLiteral("[该页面无文本内容]");
inline const QString SAVE_AS_CANCEL_PLACEHOLDER = QStringLiteral("[该页因取消未提取]");
inline const QString SAVE_AS_PARTIAL_NOTE =
    QStringLiteral("（导出已取消；以下仅包含取消前已完成的页面，未提取页已标注。）\n\n");
constexpr int SAVE_AS_MARKER_RULE_CHARS = 60;
constexpr int SAVE_AS_SIDECAR_JPEG_QUALITY = 88;
inline const QString SAVE_AS_IMGS_DIR_NAME = QStringLiteral("imgs");

enum class SaveAsTextFormat {
  Txt,
  Markdown,
  Html,       // laid out as Markdown, then converted part by part
  WordStage,  // the Markdown of a Word export: no markers, pages separated by a blank line
};

// The layouts' inputs: pages ascending (0-based), their texts (no entry or empty: no text).
struct SaveAsLayoutInput {
  std::vector<int> pages;
  QMap<int, QString> texts;
  bool partial = false;
  bool show_markers = true;  // the page markers setting; never in the Word stage
};

// A page's body: its text, else the cancel placeholder of a partial export, else the
// empty-page placeholder.
QString save_as_page_body(const SaveAsLayoutInput& in, int page);

// One part per page, in page order, as the format lays it out (HTML takes the Markdown parts).
QStringList save_as_page_parts(const SaveAsLayoutInput& in, SaveAsTextFormat format);
// The whole TXT or Markdown file (the partial note first when partial).
QString save_as_txt_layout(const SaveAsLayoutInput& in);
QString save_as_markdown_layout(const SaveAsLayoutInput& in, bool for_word_export = false);

// A page's text layer as the text exports write it: its own words, lines and paragraphs,
// with the white space of each line fixed by script (a run made one blank, none between two
// CJK characters, none at the line's ends) and at most one empty line between paragraphs.
QString save_as_text_layer_text(const QString& layer);

// Plain text (a text layer, local OCR) made to read as itself in Markdown: characters that
// would start markup, formulas or HTML are escaped by a backslash. For pandoc (the Word
// stage) also what its typographic pass would change: "--", "..." and straight quotes.
QString save_as_markdown_escape_text(const QString& text, bool for_pandoc = false);

// Plain text as one HTML block of a Markdown part, for the HTML export: escaped, its lines and
// paragraphs kept, and marked so that the page's formula typesetting leaves its dollar signs
// and backslashes alone.
QString save_as_html_text_block(const QString& text);

// The MathJax script address (MATHJAX_HTML_CDN, read once); empty when not configured.
QString mathjax_html_cdn();

QString _html_escape_title(const QString& title);
// The MathJax configuration; the script line only when `address` is not empty.
QString _markdown_html_mathjax_config(const QString& address);
// Up to and including the "<body>" line.
QString markdown_html_document_head(const QString& title, const QString& mathjax_address);
QString markdown_html_document_tail();

struct HtmlWriteOutcome {
  bool ok = false;
  int parts_written = 0;  // the prefix counts as one
  bool stopped_by_cancel = false;
  QString error;          // when not ok
  WriteError write_error;  // when writing the file failed
};

// Writes the document to a temporary name beside `file_path` and renames it over the target:
// head, the prefix (when not blank), each part converted on its own with "<hr />" between,
// and the tail (after a cancel too). on_page_done(i, m) comes before part i is converted.
HtmlWriteOutcome write_markdown_html_document_by_pages(const QString& file_path, const QStringList& parts,
                                                       const QString& title, const QString& prefix_md,
                                                       const std::function<bool()>& cancel_check,
                                                       const std::function<void(int, int)>& on_page_done,
                                                       const QString& mathjax_address = mathjax_html_cdn());

// Writes UTF-8 text to a temporary name beside the target and renames it over the target.
bool save_as_write_text_file(const QString& file_path, const QString& text, QString* error);

// The text holds a figure link of the cloud layout ("img_in_image_box_" / "img_in_chart_box_").
bool _layout_markdown_has_sidecar_images(const QString& text);

// What makes crop names of one export unique in a folder shared by several exports: the
// target's file name with every character outside letters, digits and "-" made "_".
QString save_as_sidecar_prefix(const QString& target_file_path);
// "{prefix}_p{NNN}_{kind}_{L}_{T}_{R}_{B}.{ext}"; NNN is the 1-based page, at least 3 digits.
QString markdown_sidecar_image_name(const QString& prefix, int page, const QString& kind, const QString& l,
                                    const QString& t, const QString& r, const QString& b, const QString& ext);

// Saves the figure crops of page `page` (0-based) from the page image prepared as for a cloud
// upload into `imgs_dir`, and returns the text with its links rewritten to "imgs/<name>".
// The text unchanged without a folder, an image, a link or OCR_AVAILABLE.
QString _materialize_layout_box_images(int page, const QString& text, const QImage& page_image,
                                       const QString& imgs_dir, const QString& name_prefix);
