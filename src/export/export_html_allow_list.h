// What exported HTML may carry of a page's markup: the structure a recognition result has
// (paragraphs, lists, tables, the export's own figure crops, formulas) and nothing that runs
// or loads from elsewhere.
#pragma once

#include <QString>

// The fragment with every element and attribute outside the allow-list removed: scripts and
// other active elements with their content, event attributes, styles, links and images that
// leave the export (only "#..." links and "imgs/<name>" images stay). Text stays as text;
// stray "<", ">" and "&" are escaped, comments and noncharacters dropped.
QString sanitize_export_html(const QString& html);

// A relative link to one of the export's own figure crops: "imgs/<file name>".
bool is_export_own_image_src(const QString& src);
