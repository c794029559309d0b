// Cheap checks of a source before MuPDF sees it: markup nesting, image sizes from their
// headers and the inflated sizes of zip entries. Past limits that real documents never reach
// the conversion is refused with a message instead of letting MuPDF recurse or allocate.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Elements open inside one another (HTML, XHTML, SVG, FB2, XPS pages).
constexpr int CONVERSION_MAX_NESTING_DEPTH = 512;
// One image: pixels and longest side.
constexpr qint64 CONVERSION_MAX_IMAGE_PIXELS = 150000000;
constexpr qint64 CONVERSION_MAX_IMAGE_EDGE_PX = 65535;
// A zip entry, and all entries of one archive, once inflated.
constexpr qint64 CONVERSION_MAX_ZIP_ENTRY_BYTES = 256LL * 1024 * 1024;
constexpr qint64 CONVERSION_MAX_ZIP_TOTAL_BYTES = 1024LL * 1024 * 1024;

// Elements an SVG draws once every <use> is expanded (a few levels of uses of uses multiply).
constexpr qint64 CONVERSION_MAX_SVG_EXPANDED_ELEMENTS = 2000000;

struct ImageDimensions {
  qint64 width = 0;
  qint64 height = 0;
};

// The size a PNG, JPEG, GIF, BMP or WebP header declares; nullopt for another or a cut header.
std::optional<ImageDimensions> image_dimensions_from_header(const QByteArray& head);

// The deepest element nesting of markup, counted leniently (void and self-closed elements do
// not nest, a closing tag closes up to its opener, a p or li opened in a p or li closes it);
// the scan stops once `stop_above` is passed and answers that depth.
int markup_nesting_depth(const QByteArray& markup, int stop_above = CONVERSION_MAX_NESTING_DEPTH);

// The elements of an SVG with its <use> references expanded: a definition counts where it
// stands and again for every use of it. Counted up to `stop_above`; a reference cycle counts
// as past it.
qint64 svg_expanded_element_count(const QByteArray& svg, qint64 stop_above = CONVERSION_MAX_SVG_EXPANDED_ELEMENTS);

// The values of the href, src and full-path attributes (any namespace prefix) of markup, in
// document order, read by the same lenient scanner.
QStringList markup_link_values(const QByteArray& markup);

// The refusal message for markup nested past the limit, else nullopt. `what` names it.
std::optional<QString> precheck_markup(const QByteArray& markup, const QString& what);
// The refusal message for markup (an SVG, or a chapter with SVG inline) whose <use> references
// expand past CONVERSION_MAX_SVG_EXPANDED_ELEMENTS, else nullopt.
std::optional<QString> precheck_svg_uses(const QByteArray& markup, const QString& what);
// The refusal message for an image whose header declares a size past the limits.
std::optional<QString> precheck_image_header(const QByteArray& head, const QString& what);

// The checks that fit the source's kind (by extension): zip archives (EPUB, XPS, CBZ) entry by
// entry, SVG and FB2 markup (and FB2's embedded images), image files. nullopt: go on.
std::optional<QString> precheck_conversion_source(const QString& path);
