// Rewriting the intermediate Markdown of a Word export so that pandoc makes tables, figures
// and formulas of it. Every function is pure and thread-safe.
#pragma once

#include <QString>
#include <QStringList>

// The placeholder of protected pipe table i is this prefix, i and "-->".
constexpr const char* OLVEN_WORD_TABLE_PLACEHOLDER_PREFIX = "<!--OLVEN_WORD_TBL_";
// The folder of the export's own figure crops; the only images pandoc may embed.
constexpr const char* OLVEN_WORD_IMAGE_DIR = "imgs";

// The whole preparation, in order: HTML tables, HTML blocks, img tags, generic alternative
// texts, bare LaTeX environments, math normalised with pipe tables protected, rule lines, and
// images limited to the export's own imgs/ files.
QString _prepare_markdown_for_word_pandoc(const QString& md_text);

QString _convert_html_tables_to_gfm_markdown(const QString& text);
QString _html_table_to_gfm_pipe_table(const QString& table_html);
QString _html_table_cell_text(const QString& cell_html);
QString _convert_html_blocks_to_markdown(const QString& text);
QString _convert_html_img_tags_to_markdown(const QString& text);
QString _strip_generic_markdown_image_alt_for_word(const QString& text);

struct WordProtectedTables {
  QString text;
  QStringList fragments;
};
WordProtectedTables _word_protect_gfm_pipe_tables(const QString& text);
// Each fragment's own formulas are normalised before it goes back in place.
QString _word_restore_gfm_pipe_tables(const QString& text, const QStringList& fragments);

// Whole lines of three or more hyphens (blanks around allowed) become empty lines.
QString _strip_markdown_horizontal_rules(const QString& text);

// Whether an image target is one of the export's figure crops: "imgs/" and a plain file name.
bool _is_word_export_image_target(const QString& target);
// Inline images whose target is not such a file are removed; any other "![" (reference
// images) loses its image meaning, so pandoc never reads a local file or fetches an address.
QString _drop_foreign_markdown_images_for_word(const QString& text);
