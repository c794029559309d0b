// The text-layer step of a search for one page, and the first search of a long document read
// in a few child processes: PDFium runs under one process-wide lock, so a second PDFium thread
// in the reader gains nothing, while a child has a PDFium of its own. Each child reads blocks
// of pages and streams each page's result back; a page no child delivered (a child that
// crashed, met its bound or could not start) is read by the search itself.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/page_text.h"
#include "core/pdfium.h"
#include "search/search_page_texts.h"

// Below this many pages a document is read in the search itself: a child's start and its
// opening of the document cost about as much as reading these pages.
constexpr int SEARCH_TEXT_CHILD_MIN_PAGES = 40;
// Pages each child gets at least, and the most children one search starts.
constexpr int SEARCH_TEXT_CHILD_MIN_PAGES_EACH = 20;
constexpr int SEARCH_TEXT_CHILD_MAX = 8;
// What one child may take: its address-space limit, and the share of the available memory
// counted for it when deciding how many to start.
constexpr qint64 SEARCH_TEXT_CHILD_ADDRESS_SPACE_BYTES = 2LL * 1024 * 1024 * 1024;
constexpr qint64 SEARCH_TEXT_CHILD_MEMORY_BYTES = 256LL * 1024 * 1024;
// Bounds of a child: the longest it may go without sending a page, and its whole run, a base
// plus a share per page of the document (any child may end up reading any page).
constexpr int SEARCH_TEXT_CHILD_BASE_WALL_MS = 20000;
constexpr int SEARCH_TEXT_CHILD_WALL_MS_PER_PAGE = 200;
// Pages read in a row by one child: neighbours share fonts, which stay built while they do.
constexpr int SEARCH_TEXT_CHILD_BLOCK_MAX_PAGES = 16;
constexpr int SEARCH_TEXT_CHILD_BLOCKS_EACH = 4;
// The most blocks one search deals: all of them wait in one pipe, which holds 64 KiB.
constexpr int SEARCH_TEXT_CHILD_MAX_BLOCKS = 4096;

// A run of neighbouring pages, 0-based, both ends included.
struct SearchPageBlock {
  int first = 0;
  int last = 0;
  bool operator==(const SearchPageBlock& o) const { return first == o.first && last == o.last; }
};

// What the search takes of one page's text layer.
struct SearchPageRead {
  int page = -1;
  bool load_failed = false;  // the page could not be loaded: the next search tries again
  QString text;              // line-end breaks joined, trimmed, lower-cased; "" without text
  std::optional<SearchPageLayer> layer;  // the copy for later keywords, when asked for
  // The copy gave other rectangles than the page for this keyword: no copy of the document
  // may be kept.
  bool layer_differs = false;
  std::optional<QVector<PdfRect>> rects;  // the page's own hit rectangles, when it holds the needle
  // A child's copies went past the bound a document may keep: it sends no more of them.
  bool layers_over_bound = false;
};

// Reads page `page` of a worker's own handle as the search needs it: the text it shows, the
// copy of its layer when `want_layer` (and the page has text), and for a page whose text
// holds `needle` (the lower-cased keyword) the hit rectangles of `keyword` from the page
// itself. `loaded`, when given, receives the page's text layer (kept loaded by the caller).
// Throws what reading the page throws.
SearchPageRead read_search_page(const std::shared_ptr<PdfiumDocument>& handle, int page, const QString& keyword,
                                const QString& needle, bool want_layer, PageText* loaded = nullptr);

// Processors this process may run on, and the memory the system has available now.
int search_usable_cores();
qint64 search_available_memory();

// How many children to start for a document of `page_count` pages on `cores` processors with
// `available_bytes` of memory available; 0 or 1 means none (the search reads it itself).
int search_text_child_count(int page_count, int cores, qint64 available_bytes);
// The blocks of a document in page order, for `children` children: about
// SEARCH_TEXT_CHILD_BLOCKS_EACH each, at most SEARCH_TEXT_CHILD_BLOCK_MAX_PAGES pages long
// unless the document needs more than SEARCH_TEXT_CHILD_MAX_BLOCKS blocks. The children take
// them from one queue as each finishes the last, so a slow child (a heavy stretch of pages, a
// processor shared with other work) holds up no pages but its own block.
std::vector<SearchPageBlock> search_text_child_blocks(int page_count, int children);
// The queue's records: each block as two 32-bit little-endian numbers. A child takes one record
// with one read of SEARCH_PAGE_BLOCK_RECORD_BYTES, which a pipe never splits between readers.
constexpr int SEARCH_PAGE_BLOCK_RECORD_BYTES = 8;
QByteArray encode_search_page_blocks(const std::vector<SearchPageBlock>& blocks);
// nullopt for a record whose ends are negative or out of order.
std::optional<SearchPageBlock> decode_search_page_block(const char* record);
// The pages of the helper's --pages argument ("a-b,c,d-e", for running it by hand) in its
// order; nullopt when it is malformed or names a page outside 0..page_limit-1 (page_limit < 0:
// not checked).
std::optional<std::vector<int>> parse_search_text_child_pages(const QString& argument, int page_limit = -1);

// The stream a child writes: one record per page, each its length (4 bytes) and its body.
QByteArray encode_search_page_read(const SearchPageRead& read);
// Takes the whole records at the front of *buffer into *out, leaving a partial one there;
// false when a record is malformed (the rest of the stream cannot be trusted).
bool decode_search_page_reads(QByteArray* buffer, std::vector<SearchPageRead>* out);

// The helper program: $OLVEN_SEARCH_TEXT_CHILD when set, else "olven-search-text" beside the
// running executable.
QString search_text_child_program();

// What the children delivered: one entry per page, nullopt where the search must read the page
// itself. `layers_over_bound`: the copies delivered hold more characters than a document may
// keep (none of them was kept).
struct SearchChildReads {
  std::vector<std::optional<SearchPageRead>> pages;
  int children_started = 0;
  int children_failed = 0;  // crashed, timed out, refused to start or sent a malformed stream
  bool layers_over_bound = false;
};

// Reads the pages of `pdf_path` (of `page_count` pages) in `children` children, which take
// their blocks from one queue (their standard input) (blocking the
// calling worker thread, never the GUI). `progress(done)` is called as pages arrive;
// `cancelled` is asked every few milliseconds and ends every child at once. `program` empty:
// search_text_child_program().
SearchChildReads read_search_pages_in_children(const QString& pdf_path, int page_count, const QString& keyword,
                                               int children, const std::function<void(int)>& progress,
                                               const std::function<bool()>& cancelled,
                                               const QString& program = QString());

// The helper's main: reads the pages of the blocks it takes from standard input (or the pages
// its --pages argument names) and writes their records on standard output.
int search_text_child_main(int argc, char** argv);
