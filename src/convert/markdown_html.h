// Markdown (GitHub flavour, LaTeX formulas) to an HTML body: one flavour for the Story layout
// (formulas as MathML), one for browsers (formulas as TeX for MathJax).
#pragma once

#include <QString>

// The marker of fragment i is the prefix, i and "-->"; a block marker stands alone between
// blank lines.
constexpr const char* _MD_PLACEHOLDER_PREFIX = "<!--olvenp";
// Inline formulas travel as a token the renderer cannot take for the start of an HTML block
// (an HTML comment at a line start would emit the rest of that line raw).
constexpr char16_t _MD_INLINE_PLACEHOLDER_OPEN = 0xE000;
constexpr char16_t _MD_INLINE_PLACEHOLDER_CLOSE = 0xE001;
// The longest display formula (characters between the delimiters) that is extracted.
constexpr int _MD_DISPLAY_MATH_MAX_CHARS = 12000;

// The stylesheet of the Story layout, also embedded by the HTML export.
extern const char* const OLVEN_MARKDOWN_STORY_CSS;

// The Chinese message when the Markdown renderer (cmark-gfm and its extensions) is missing.
QString markdown_renderer_missing_message();

struct MarkdownHtmlResult {
  bool ok = false;
  QString html;   // the body, without a document head
  QString error;  // markdown_renderer_missing_message() when the renderer cannot be created
};

// Both are pure and thread-safe.
MarkdownHtmlResult build_markdown_html_for_story(const QString& md_text);
MarkdownHtmlResult build_markdown_html_for_browser(const QString& md_text);

// The trimmed line is not empty, holds "|" and does not begin with "<!--".
bool _md_story_is_table_row_line(const QString& line);
// The trimmed line is a GitHub table delimiter row of at least two columns.
bool _md_story_is_table_separator_line(const QString& line);

// Adds the classes task-list-item (to an item whose first content is a check box) and
// contains-task-list (to its list) that the stylesheet styles.
QString _md_add_task_list_classes(const QString& html);
