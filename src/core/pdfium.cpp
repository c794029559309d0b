// The PDFium wrapper.
#include "core/pdfium.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

// Wraps PDFium's C handles in objects that close themselves, and turns pages into text or pixels.
// PDFium is not thread-safe, so calls on those handles run under one process-wide lock, recursive
// because the wrappers call each other while holding it. Pages and text pages share ownership of
// their document, which therefore outlives them. Rendering goes in stages: options and page size
// become a plan, the plan sizes an image, and PDFium draws into it by rows or in time slices, with
// form fields last. A page that is one plain picture can skip drawing and hand over the decoded
// picture.
std::recursive_mutex _PDFIUM_GLOBAL_LOCK;

namespace {
// Counts threads blocked inside RenderLockGuard::lock(), whichever mutex they wait for; a wait
// through std::lock_guard does not show here. It is only a hint and protects no data, so relaxed
// ordering is enough.
std::atomic<int> g_render_lock_waiters{0};
}  // namespace

RenderLockGuard::RenderLockGuard(std::recursive_mutex& mutex) : mutex_(mutex) { lock(); }

RenderLockGuard::~RenderLockGuard() { unlock(); }

// owns_ makes a repeated call do nothing, so one guard adds at most one level to the recursive
// mutex and a single unlock() takes it off again.
void RenderLockGuard::lock() {
  if (owns_) return;
  // Tried first so that a free or nested acquisition is not counted as a waiter.
  if (!mutex_.try_lock()) {
    g_render_lock_waiters.fetch_add(1, std::memory_order_relaxed);
    mutex_.lock();
    g_render_lock_waiters.fetch_sub(1, std::memory_order_relaxed);
  }
  owns_ = true;
}

void RenderLockGuard::unlock() {
  if (!owns_) return;
  mutex_.unlock();
  owns_ = false;
}

int render_lock_waiters() { return g_render_lock_waiters.load(std::memory_order_relaxed); }

// Call this only after fully releasing the lock: while the caller still holds it the waiters
// cannot move on, and the whole max_ms is slept away.
void yield_to_render_lock_waiters(int max_ms) {
  // A mutex hands itself back to the thread that just released it: step aside until the
  // waiters have had their turn.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (render_lock_waiters() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

namespace {
using Lock = RenderLockGuard;

const PdfiumApi& api() {
  // Callers only get handles from PdfiumDocument::open, which checked the library.
  return *pdfium_api();
}

// Accepts a count with or without the terminator, since all trailing zeros are trimmed; a buffer
// of zeros gives an empty string.
QString from_utf16_buffer(const QVector<unsigned short>& buf, int chars_with_nul) {
  int n = chars_with_nul;
  while (n > 0 && buf[n - 1] == 0) --n;
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(buf.constData()), n);
}
}  // namespace

QString pdfium_error_reason(unsigned long code) {
  switch (code) {
    case OLVEN_FPDF_ERR_SUCCESS: return QStringLiteral("success");
    case OLVEN_FPDF_ERR_UNKNOWN: return QStringLiteral("unknown error");
    case OLVEN_FPDF_ERR_FILE: return QStringLiteral("file not found or could not be opened");
    case OLVEN_FPDF_ERR_FORMAT: return QStringLiteral("data format error");
    case OLVEN_FPDF_ERR_PASSWORD: return QStringLiteral("incorrect password");
    case OLVEN_FPDF_ERR_SECURITY: return QStringLiteral("unsupported security scheme");
    case OLVEN_FPDF_ERR_PAGE: return QStringLiteral("page not found or content error");
    default: return QStringLiteral("error %1").arg(code);
  }
}

PdfOpenErrorKind pdf_open_error_kind_for(unsigned long fpdf_error) {
  switch (fpdf_error) {
    case OLVEN_FPDF_ERR_FILE: return PdfOpenErrorKind::File;
    case OLVEN_FPDF_ERR_FORMAT: return PdfOpenErrorKind::Format;
    case OLVEN_FPDF_ERR_PASSWORD: return PdfOpenErrorKind::Password;
    case OLVEN_FPDF_ERR_SECURITY: return PdfOpenErrorKind::Security;
    case OLVEN_FPDF_ERR_PAGE: return PdfOpenErrorKind::Page;
    default: return PdfOpenErrorKind::Unknown;  // a failed load never means success
  }
}

// ---- document ----

std::shared_ptr<PdfiumDocument> PdfiumDocument::open(const QString& path, QString* error, PdfOpenErrorKind* kind,
                                                     PdfFormLayer form_layer) {
  if (kind) *kind = PdfOpenErrorKind::None;
  QString load_error;
  const PdfiumApi* a = pdfium_api(&load_error);
  if (!a) {
    if (error) *error = load_error;
    if (kind) *kind = PdfOpenErrorKind::LibraryMissing;
    return nullptr;
  }
  const QString abs = QFileInfo(path).absoluteFilePath();
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  // The encoded name is a temporary that lives until the call returns, long enough for PDFium to
  // read the path.
  FPDF_DOCUMENT doc = a->FPDF_LoadDocument(QFile::encodeName(abs).constData(), nullptr);
  if (!doc) {
    // Read in the same hold as the failed load, because the last error is global to PDFium and
    // another thread's call could replace it.
    const unsigned long code = a->FPDF_GetLastError();
    if (error) *error = QStringLiteral("failed to load document (PDFium: %1)").arg(pdfium_error_reason(code));
    if (kind) *kind = pdf_open_error_kind_for(code);
    return nullptr;
  }
  // From here the object owns `doc`, so an exception while the form layer is set up still closes
  // it.
  std::shared_ptr<PdfiumDocument> out(new PdfiumDocument(doc, abs));
  // A document without a form normally gets no form layer. The text twin asks for one regardless,
  // since page_text() needs it to make appearances that notes lack.
  if (form_layer == PdfFormLayer::Always || a->FPDF_GetFormType(doc) != OLVEN_FORMTYPE_NONE) {
    // PDFium keeps the pointer to this struct as long as the form handle exists, so it lives on
    // the heap and belongs to the document.
    out->form_info_ = std::make_unique<FPDF_FORMFILLINFO_>();
    *out->form_info_ = FPDF_FORMFILLINFO_{};
    out->form_info_->version = 1;
    out->form_ = a->FPDFDOC_InitFormFillEnvironment(doc, out->form_info_.get());
  }
  return out;
}

PdfiumDocument::~PdfiumDocument() {
  if (doc_) {
    Lock guard(_PDFIUM_GLOBAL_LOCK);
    // The twin is a document of its own with its own handles; dropped here, it closes within the
    // same hold unless someone else still shares it.
    text_twin_.reset();
    // The form layer refers to the document: it goes first.
    if (form_) api().FPDFDOC_ExitFormFillEnvironment(form_);
    api().FPDF_CloseDocument(doc_);
  }
}

std::shared_ptr<PdfiumDocument> PdfiumDocument::text_twin() const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  // The flag is set before the open, so a failed attempt is remembered too: a file without a
  // usable twin costs one extra open per handle, not one per page read.
  if (!text_twin_tried_) {
    text_twin_tried_ = true;
    auto twin = open(path_, nullptr, nullptr, PdfFormLayer::Always);
    // A file replaced since this handle opened it is not this document any more.
    if (twin && twin->page_count() == page_count()) text_twin_ = std::move(twin);
  }
  return text_twin_;
}

int PdfiumDocument::page_count() const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  return std::max(0, api().FPDF_GetPageCount(doc_));
}

std::optional<QSizeF> PdfiumDocument::page_size(int index) const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  // The index is checked here, so callers may pass one outside the document and get nullopt.
  if (index < 0 || index >= api().FPDF_GetPageCount(doc_)) return std::nullopt;
  FS_SIZEF_ size{};
  if (!api().FPDF_GetPageSizeByIndexF(doc_, index, &size)) return std::nullopt;
  return QSizeF(size.width, size.height);
}

std::unique_ptr<PdfiumPage> PdfiumDocument::load_page(int index, QString* error) const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  const int count = api().FPDF_GetPageCount(doc_);
  if (index < 0 || index >= count) {
    // Indices start at 0 and messages at 1: index 5 in a five-page document is reported as page 6
    // of 5.
    if (error) *error = QStringLiteral("页码超出范围: %1 (共 %2 页)").arg(index + 1).arg(count);
    return nullptr;
  }
  FPDF_PAGE page = api().FPDF_LoadPage(doc_, index);
  if (!page) {
    if (error) *error = QStringLiteral("无法加载第 %1 页 (PDFium: %2)").arg(index + 1).arg(pdfium_error_reason(api().FPDF_GetLastError()));
    return nullptr;
  }
  // shared_from_this() needs the document to be owned by a shared_ptr already, which open() sees
  // to. The page's reference keeps the document open after the caller drops its own.
  return std::unique_ptr<PdfiumPage>(new PdfiumPage(shared_from_this(), page, index));
}

// ---- page ----

PdfiumPage::PdfiumPage(std::shared_ptr<const PdfiumDocument> doc, FPDF_PAGE page, int index)
    : doc_(std::move(doc)), page_(page), index_(index) {}

PdfiumPage::~PdfiumPage() {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  // The form layer has to let go of the page while the page still exists. doc_ is released only
  // after this body, so if this page was the last holder the document closes after it, never
  // before.
  if (FPDF_FORMHANDLE f = doc_->form()) api().FORM_OnBeforeClosePage(page_, f);
  api().FPDF_ClosePage(page_);
}

FPDF_FORMHANDLE PdfiumPage::form() const { return doc_->form(); }

double PdfiumPage::width() const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  return api().FPDF_GetPageWidthF(page_);
}

double PdfiumPage::height() const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  return api().FPDF_GetPageHeightF(page_);
}

PdfRect PdfiumPage::bounding_box() const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  FS_RECTF_ r{};
  // When PDFium gives no box, the page's width and height from the origin stand in for it.
  if (api().FPDF_GetPageBoundingBox(page_, &r)) return PdfRect{r.left, r.bottom, r.right, r.top};
  return PdfRect{0, 0, api().FPDF_GetPageWidthF(page_), api().FPDF_GetPageHeightF(page_)};
}

std::unique_ptr<PdfiumTextPage> PdfiumPage::text_page() const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  FPDF_TEXTPAGE t = api().FPDFText_LoadPage(page_);
  if (!t) return nullptr;
  // The text page keeps the document alive but not this page, so the caller must hold the page as
  // well, as PageText does.
  return std::unique_ptr<PdfiumTextPage>(new PdfiumTextPage(doc_, t));
}

// ---- text page ----

PdfiumTextPage::PdfiumTextPage(std::shared_ptr<const PdfiumDocument> doc, FPDF_TEXTPAGE text)
    : doc_(std::move(doc)), text_(text) {}

PdfiumTextPage::~PdfiumTextPage() {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  api().FPDFText_ClosePage(text_);
}

int PdfiumTextPage::char_count() const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  return std::max(0, api().FPDFText_CountChars(text_));
}

QString PdfiumTextPage::text_range(int start, int count) const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  const int total = std::max(0, api().FPDFText_CountChars(text_));
  if (start < 0) start = 0;
  if (start >= total || count <= 0) return QString();
  // The count is cut to what is left: with 10 characters, start 8 and count 5 read 2. The buffer
  // then gets one unit more for PDFium's terminator.
  count = std::min(count, total - start);
  QVector<unsigned short> buf(count + 1, 0);
  const int written = api().FPDFText_GetText(text_, start, count, buf.data());
  if (written <= 0) return QString();
  // `written` includes the terminator; the bound keeps a larger figure from reading past the
  // buffer.
  return from_utf16_buffer(buf, std::min(written, count + 1));
}

// Turns "exam", U+FFFE, CR, LF, "ple" into "example": the mark is at index 4, j moves on to 7, i
// is set to 6 and the loop goes on at the "p". A line break without the mark stays in the text.
QString join_text_layer_line_end_breaks(const QString& raw) {
  // Noncharacters are U+FDD0 to U+FDEF and the last two code points of each plane; the mask
  // catches the latter, as 0x1FFFE & 0xFFFE is 0xFFFE.
  auto noncharacter = [](uint c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; };
  QString out;
  out.reserve(raw.size());
  const int n = raw.size();
  for (int i = 0; i < n; ++i) {
    const QChar c = raw.at(i);
    if (c.unicode() == 0xFFFE) {
      // The break after the mark belongs to the word's split, not to the text.
      int j = i + 1;
      if (j < n && raw.at(j) == QLatin1Char('\r')) ++j;
      if (j < n && raw.at(j) == QLatin1Char('\n')) ++j;
      i = j - 1;
      continue;
    }
    // A surrogate pair is judged as one code point and kept or dropped whole. A lone surrogate
    // fails this test and is copied as it is.
    if (c.isHighSurrogate() && i + 1 < n && raw.at(i + 1).isLowSurrogate()) {
      const uint code = QChar::surrogateToUcs4(c, raw.at(i + 1));
      if (!noncharacter(code)) out.append(c).append(raw.at(i + 1));
      ++i;
      continue;
    }
    if (noncharacter(c.unicode())) continue;
    out.append(c);
  }
  return out;
}

QString PdfiumTextPage::text() const {
  // The large count stands for "to the end", as text_range() cuts it down. Joining drops
  // characters, so positions in this string cannot serve as indices for char_box().
  return join_text_layer_line_end_breaks(text_range(0, std::numeric_limits<int>::max() / 2));
}

uint PdfiumTextPage::unicode(int index) const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  return api().FPDFText_GetUnicode(text_, index);
}

std::optional<PdfRect> PdfiumTextPage::char_box(int index) const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  double l = 0, r = 0, b = 0, t = 0;
  // PDFium fills left, right, bottom, top in that order, whereas PdfRect is built as left, bottom,
  // right, top; swapping two arguments would still compile.
  if (!api().FPDFText_GetCharBox(text_, index, &l, &r, &b, &t)) return std::nullopt;
  return PdfRect{l, b, r, t};
}

QString PdfiumTextPage::bounded_text(const PdfRect& rect) const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  // PDFium wants left, top, right, bottom here. The first call has no buffer and returns the
  // length the text needs.
  const int n = api().FPDFText_GetBoundedText(text_, rect.l, rect.t, rect.r, rect.b, nullptr, 0);
  if (n <= 0) return QString();
  QVector<unsigned short> buf(n + 1, 0);
  const int written = api().FPDFText_GetBoundedText(text_, rect.l, rect.t, rect.r, rect.b, buf.data(), n);
  return from_utf16_buffer(buf, std::max(0, std::min(written, n)));
}

int PdfiumTextPage::char_index_at(double x, double y, double tol_x, double tol_y) const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  // PDFium's answer is passed on unchanged, so a negative value means that no character was found
  // there.
  return api().FPDFText_GetCharIndexAtPos(text_, x, y, tol_x, tol_y);
}

QVector<PdfRect> PdfiumTextPage::text_rects(int start, int count) const {
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  QVector<PdfRect> out;
  // Counting also prepares the list that FPDFText_GetRect indexes, so it must come first and in
  // the same hold.
  const int n = api().FPDFText_CountRects(text_, start, count);
  for (int i = 0; i < n; ++i) {
    double l = 0, t = 0, r = 0, b = 0;
    if (api().FPDFText_GetRect(text_, i, &l, &t, &r, &b)) out.push_back(PdfRect{l, b, r, t});
  }
  return out;
}

QVector<PdfiumTextPage::Match> PdfiumTextPage::find_all(const QString& needle, bool match_case,
                                                        bool whole_word) const {
  QVector<Match> out;
  if (needle.isEmpty()) return out;
  // The extra unit stays zero, because PDFium reads the search text up to a terminator and is
  // given no length.
  QVector<unsigned short> wide(needle.size() + 1, 0);
  for (int i = 0; i < needle.size(); ++i) wide[i] = needle.at(i).unicode();
  unsigned long flags = 0;
  if (match_case) flags |= OLVEN_FPDF_MATCHCASE;
  if (whole_word) flags |= OLVEN_FPDF_MATCHWHOLEWORD;
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  FPDF_SCHHANDLE h = api().FPDFText_FindStart(text_, wide.constData(), flags, 0);
  if (!h) return out;
  // Each successful call moves the search to its next hit, and index and count describe that hit
  // until the following call.
  while (api().FPDFText_FindNext(h)) {
    out.push_back(Match{api().FPDFText_GetSchResultIndex(h), api().FPDFText_GetSchCount(h)});
    // The test comes after the push, so up to 100001 hits can be returned; breaking out still
    // reaches the close below.
    if (out.size() > 100000) break;  // a pathological page cannot grow this without bound
  }
  api().FPDFText_FindClose(h);
  return out;
}

std::optional<PdfiumTextPage::Match> PdfiumTextPage::find_first(const QString& needle, int start) const {
  if (needle.isEmpty()) return std::nullopt;
  QVector<unsigned short> wide(needle.size() + 1, 0);
  for (int i = 0; i < needle.size(); ++i) wide[i] = needle.at(i).unicode();
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  // Flags of 0 ignore case and accept parts of words. A negative start searches from the first
  // character.
  FPDF_SCHHANDLE h = api().FPDFText_FindStart(text_, wide.constData(), 0, std::max(0, start));
  if (!h) return std::nullopt;
  std::optional<Match> out;
  if (api().FPDFText_FindNext(h)) out = Match{api().FPDFText_GetSchResultIndex(h), api().FPDFText_GetSchCount(h)};
  api().FPDFText_FindClose(h);
  return out;
}

// ---- rendering ----

std::optional<QSize> pdf_render_full_size(double width_pt, double height_pt, double scale, int rotation) {
  // The double remainder brings negative angles into range: -90 becomes 270 and 450 becomes 90.
  // Only 90 and 270 swap the sides.
  const int rot = ((rotation % 360) + 360) % 360;
  double w = width_pt * scale;
  double h = height_pt * scale;
  if (rot == 90 || rot == 270) std::swap(w, h);
  // Tested after scaling, so a NaN, an overflow or a zero or negative scale is caught here too.
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return std::nullopt;
  // Part of a pixel gets a whole one, so 595.28 becomes 596. The small allowance keeps rounding
  // noise from adding a pixel: 1224.0000000001 stays 1224 instead of becoming 1225.
  w = std::ceil(w - 1e-6);
  h = std::ceil(h - 1e-6);
  constexpr double kMax = static_cast<double>(std::numeric_limits<int>::max());
  // Converting a double beyond the range of int is undefined behaviour, so this must come before
  // the casts.
  if (w > kMax || h > kMax) return std::nullopt;
  return QSize(std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h)));
}

std::optional<PdfRenderPlan> plan_pdf_render(double w_pt, double h_pt, const PdfRenderOptions& options,
                                             QString* error, PdfRenderFailure* failure) {
  // Fills whichever outputs the caller supplied and gives the empty plan, so each failure below is
  // a single return.
  auto fail = [&](PdfRenderFailure kind, const QString& text) -> std::optional<PdfRenderPlan> {
    if (error) *error = text;
    if (failure) *failure = kind;
    return std::nullopt;
  };
  // Reduces the angle to quarter turns: -90 gives 270 and then 3. An angle in between is rounded
  // down, so 135 gives 1.
  const int rot = ((options.rotation % 360) + 360) % 360 / 90 % 4;
  auto full = pdf_render_full_size(w_pt, h_pt, options.scale, rot * 90);
  if (options.size) {
    // An explicit size replaces the scaled one as it stands, with no swap for rotation. One with a
    // side of zero or less makes the plan fail rather than fall back to the scale.
    if (options.size->width() > 0 && options.size->height() > 0) full = *options.size;
    else full.reset();
  }
  if (!full) {
    return fail(PdfRenderFailure::InvalidSize,
                QStringLiteral("渲染尺寸无效 (%1 × %2 pt, 缩放 %3)").arg(w_pt).arg(h_pt).arg(options.scale));
  }
  QRect target(QPoint(0, 0), *full);
  if (options.crop) {
    // The crop is cut to the page: on 100 × 100 pixels, a crop at (80, 80) of 50 × 50 becomes 20 ×
    // 20.
    target = options.crop->intersected(QRect(QPoint(0, 0), *full));
    if (target.isEmpty()) return fail(PdfRenderFailure::CropOutside, QStringLiteral("裁剪区域在页面之外"));
  }
  // The limits apply to the pixels really drawn, not to the full page, so a small crop of a page
  // at very high zoom still passes. The area is computed in 64 bits because the product of two
  // allowed sides could exceed an int.
  if (target.width() > PDF_RENDER_MAX_SIDE_PX || target.height() > PDF_RENDER_MAX_SIDE_PX ||
      static_cast<qint64>(target.width()) * target.height() > PDF_RENDER_MAX_AREA_PX) {
    return fail(PdfRenderFailure::TooLarge,
                QStringLiteral("渲染尺寸过大 (%1 × %2 像素)").arg(target.width()).arg(target.height()));
  }
  PdfRenderPlan plan;
  plan.full = *full;
  plan.target = target;
  plan.quarter_turns = rot;
  if (options.annotations) plan.flags |= OLVEN_FPDF_ANNOT;
  if (options.lcd_text) plan.flags |= OLVEN_FPDF_LCD_TEXT;
  if (options.grayscale) plan.flags |= OLVEN_FPDF_GRAYSCALE;
  if (options.printing) plan.flags |= OLVEN_FPDF_PRINTING;
  return plan;
}

QImage allocate_pdf_render_image(const PdfRenderPlan& plan, QString* error, PdfRenderFailure* failure) {
  // A failed allocation gives a null image instead of an exception, hence the tests that follow.
  QImage image(plan.target.size(), QImage::Format_RGB32);
  // White here, outside the PDFium lock: a plain fill is faster than PDFium's own.
  if (!image.isNull()) image.fill(0xFFFFFFFFu);
  if (image.isNull()) {
    if (error) {
      *error = QStringLiteral("内存不足，无法分配 %1 × %2 像素的图像").arg(plan.target.width()).arg(plan.target.height());
    }
    if (failure) *failure = PdfRenderFailure::OutOfMemory;
  }
  return image;
}

bool render_pdf_rows(const PdfiumPage& page, const PdfRenderPlan& plan, QImage& image, int row0, int row1,
                     QString* error, PdfRenderFailure* failure) {
  row0 = std::max(0, row0);
  row1 = std::min(image.height(), row1);
  // A band that is empty after clipping counts as drawn, so a caller may hand out more bands than
  // there are rows.
  if (row1 <= row0) return true;
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  // Format_RGB32 is BGRx in memory on little-endian machines: PDFium writes it directly. A
  // bitmap over some rows of the image draws those rows of the page.
  FPDF_BITMAP bitmap = api().FPDFBitmap_CreateEx(image.width(), row1 - row0, OLVEN_FPDFBitmap_BGRx,
                                                 image.scanLine(row0), image.bytesPerLine());
  if (!bitmap) {
    if (error) *error = QStringLiteral("PDFium 无法创建位图");
    if (failure) *failure = PdfRenderFailure::BitmapFailed;
    return false;
  }
  // The page is laid out at full size and shifted so that the wanted part lands on the bitmap's
  // corner: with the target at y = 100 and row0 = 50 the page starts at -150. Bands drawn one by
  // one therefore join without a seam.
  api().FPDF_RenderPageBitmap(bitmap, page.raw(), -plan.target.x(), -plan.target.y() - row0, plan.full.width(),
                              plan.full.height(), plan.quarter_turns, plan.flags);
  draw_pdf_form_layer(page, plan, bitmap, row0);
  // Frees only PDFium's wrapper; the pixels belong to the image.
  api().FPDFBitmap_Destroy(bitmap);
  return true;
}

void draw_pdf_form_layer(const PdfiumPage& page, const PdfRenderPlan& plan, FPDF_BITMAP bitmap, int row0) {
  const FPDF_FORMHANDLE form = page.form();
  // Form fields count as annotations, so a render that leaves those out leaves out the fields too.
  if (!form || !(plan.flags & OLVEN_FPDF_ANNOT)) return;
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  // Position, size, turns and flags must match those of the page render, or the fields would land
  // beside their places.
  api().FPDF_FFLDraw(form, bitmap, page.raw(), -plan.target.x(), -plan.target.y() - row0, plan.full.width(),
                     plan.full.height(), plan.quarter_turns, plan.flags);
}

namespace {

// PDFium asks this between page objects; the deadline is wall time, so a slice ends on time
// whatever share of a CPU the thread gets.
struct WallClockPause : IFSDK_PAUSE_ {
  std::chrono::steady_clock::time_point deadline;
  // Milliseconds are turned into whole microseconds, so 1.5 gives 1500. A negative slice counts as
  // 0, and the deadline has then passed when PDFium first asks.
  explicit WallClockPause(double slice_ms)
      : IFSDK_PAUSE_{1, &WallClockPause::need_to_pause, nullptr},
        deadline(std::chrono::steady_clock::now() +
                 std::chrono::microseconds(static_cast<long long>(std::max(0.0, slice_ms) * 1000.0))) {}
  static FPDF_BOOL need_to_pause(IFSDK_PAUSE_* self) {
    // PDFium hands back the base pointer it was given; the cast holds because step() passes
    // nothing but a WallClockPause.
    return std::chrono::steady_clock::now() >= static_cast<WallClockPause*>(self)->deadline ? 1 : 0;
  }
};

}  // namespace

PdfProgressiveRender::PdfProgressiveRender(const PdfiumPage& page, const PdfRenderPlan& plan, QImage& image)
    : page_(page), plan_(plan), image_(image) {}

PdfProgressiveRender::~PdfProgressiveRender() {
  // A render that was never started has nothing to release, so destroying it does not wait for the
  // lock.
  if (!started_ && !bitmap_) return;
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  // Needed even when the render is abandoned halfway, as PDFium keeps its progress with the page.
  // It goes before the bitmap it was drawing into.
  if (started_) api().FPDF_RenderPage_Close(page_.raw());
  if (bitmap_) api().FPDFBitmap_Destroy(bitmap_);
}

// The first call creates the bitmap and starts the render, later ones continue it. The lock is
// held for one slice at a time, so other threads can use PDFium between calls.
PdfProgressiveRender::Step PdfProgressiveRender::step(double slice_ms, QString* error, PdfRenderFailure* failure) {
  if (finished_) return Step::Done;
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  ++steps_;
  // Made after the lock is obtained, so time spent waiting for it does not eat into the slice.
  WallClockPause pause(slice_ms);
  int status = OLVEN_FPDF_RENDER_FAILED;
  if (!started_) {
    // The bitmap keeps this raw pointer from one step to the next, so the image's pixels must stay
    // where they are until the render is finished or destroyed.
    bitmap_ = api().FPDFBitmap_CreateEx(image_.width(), image_.height(), OLVEN_FPDFBitmap_BGRx, image_.bits(),
                                        image_.bytesPerLine());
    if (!bitmap_) {
      if (error) *error = QStringLiteral("PDFium 无法创建位图");
      if (failure) *failure = PdfRenderFailure::BitmapFailed;
      return Step::Failed;
    }
    started_ = true;
    status = api().FPDF_RenderPageBitmap_Start(bitmap_, page_.raw(), -plan_.target.x(), -plan_.target.y(),
                                               plan_.full.width(), plan_.full.height(), plan_.quarter_turns,
                                               plan_.flags, &pause);
  } else {
    // The previous step's pause object is gone by now, so PDFium gets the new one with its own
    // deadline.
    status = api().FPDF_RenderPage_Continue(page_.raw(), &pause);
  }
  // Leaves finished_ unset, so the next call carries on from here.
  if (status == OLVEN_FPDF_RENDER_TOBECONTINUED) return Step::More;
  finished_ = true;
  if (status == OLVEN_FPDF_RENDER_DONE) {
    // The form fields over the finished page, in the same hold.
    draw_pdf_form_layer(page_, plan_, bitmap_, 0);
    return Step::Done;
  }
  if (error) *error = QStringLiteral("PDFium 渲染失败");
  return Step::Failed;
}

// A shortcut for pages such as scans: it succeeds only if the whole page is one upright, opaque,
// unclipped image. An empty result is no error; it means that the page has to be rendered in the
// usual way.
std::optional<PdfPageImage> decode_single_image_page(const PdfiumPage& page, const PdfRenderPlan& plan) {
  if (plan.quarter_turns != 0 || (plan.flags & OLVEN_FPDF_GRAYSCALE)) return std::nullopt;
  Lock guard(_PDFIUM_GLOBAL_LOCK);
  const PdfiumApi& a = api();
  FPDF_PAGE raw = page.raw();
  if (a.FPDFPage_GetRotation(raw) != 0 || a.FPDFPage_CountObjects(raw) != 1) return std::nullopt;
  // Annotations matter only if the plan draws them, since this path would leave them out.
  if ((plan.flags & OLVEN_FPDF_ANNOT) && a.FPDFPage_GetAnnotCount(raw) != 0) return std::nullopt;
  FPDF_PAGEOBJECT object = a.FPDFPage_GetObject(raw, 0);
  if (!object || a.FPDFPageObj_GetType(object) != OLVEN_FPDF_PAGEOBJ_IMAGE) return std::nullopt;
  if (a.FPDFPageObj_HasTransparency(object)) return std::nullopt;
  void* clip = a.FPDFPageObj_GetClipPath(object);
  if (clip && a.FPDFClipPath_CountPaths(clip) > 0) return std::nullopt;  // -1: no clip at all
  FS_MATRIX_ m{};
  FS_RECTF_ box{};
  if (!a.FPDFPageObj_GetMatrix(object, &m) || !a.FPDF_GetPageBoundingBox(raw, &box)) return std::nullopt;
  const double box_w = double(box.right) - box.left, box_h = double(box.top) - box.bottom;
  // Zero b and c rule out rotation and skew, positive a and d rule out mirroring. Written as !(x >
  // 0), the tests reject NaN as well.
  if (m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0) || !(box_w > 0) || !(box_h > 0)) return std::nullopt;
  const double sx = plan.full.width() / box_w, sy = plan.full.height() / box_h;
  // PDF's y axis points up and the image's down, so y is measured from the box's top to the
  // picture's top edge, f + d. With a 600 × 800 box drawn at 1200 × 1600 and a = 300, d = 400, e =
  // 100, f = 200, both scales are 2 and the rectangle is at (200, 400), sized 600 × 800.
  const QRectF rect((double(m.e) - box.left) * sx - plan.target.x(), (double(box.top) - (double(m.f) + m.d)) * sy - plan.target.y(),
                    double(m.a) * sx, double(m.d) * sy);
  if (!std::isfinite(rect.x()) || !std::isfinite(rect.y()) || !std::isfinite(rect.width()) ||
      !std::isfinite(rect.height()) || rect.width() > PDF_RENDER_MAX_SIDE_PX || rect.height() > PDF_RENDER_MAX_SIDE_PX)
    return std::nullopt;

  FPDF_BITMAP bitmap = a.FPDFImageObj_GetBitmap(object);
  if (!bitmap) return std::nullopt;
  // Takes ownership before the checks below, so their early returns still free the bitmap. The
  // deleter takes the lock itself because the last reference may go much later and on another
  // thread.
  std::shared_ptr<void> owner(bitmap, [](void* b) {
    Lock destroy_guard(_PDFIUM_GLOBAL_LOCK);
    api().FPDFBitmap_Destroy(static_cast<FPDF_BITMAP>(b));
  });
  QImage::Format format = QImage::Format_Invalid;
  // Only layouts that a QImage can read in place are accepted.
  switch (a.FPDFBitmap_GetFormat(bitmap)) {
    case OLVEN_FPDFBitmap_Gray: format = QImage::Format_Grayscale8; break;
    case OLVEN_FPDFBitmap_BGR: format = QImage::Format_BGR888; break;
    case OLVEN_FPDFBitmap_BGRx: format = QImage::Format_RGB32; break;
    default: return std::nullopt;  // with alpha or unknown: PDFium composes it
  }
  const int w = a.FPDFBitmap_GetWidth(bitmap), h = a.FPDFBitmap_GetHeight(bitmap);
  auto* buffer = static_cast<const uchar*>(a.FPDFBitmap_GetBuffer(bitmap));
  if (w <= 0 || h <= 0 || !buffer) return std::nullopt;
  PdfPageImage out;
  // The QImage borrows PDFium's buffer without copying it, so its pixels are valid only while
  // out.bitmap is alive; keep the two together or make a deep copy.
  out.image = QImage(buffer, w, h, a.FPDFBitmap_GetStride(bitmap), format);
  out.bitmap = std::move(owner);
  out.target_rect = rect;
  return out;
}

QImage render_pdf_page(const PdfiumPage& page, const PdfRenderOptions& options, QString* error,
                       PdfRenderFailure* failure) {
  double w_pt = 0, h_pt = 0;
  {
    // Held just to read the size, then released, so planning, allocating and filling the image do
    // not keep other threads out of PDFium.
    Lock guard(_PDFIUM_GLOBAL_LOCK);
    w_pt = api().FPDF_GetPageWidthF(page.raw());
    h_pt = api().FPDF_GetPageHeightF(page.raw());
  }
  const auto plan = plan_pdf_render(w_pt, h_pt, options, error, failure);
  if (!plan) return QImage();
  QImage image = allocate_pdf_render_image(*plan, error, failure);
  if (image.isNull()) return QImage();
  // Draws all rows in one hold of the lock; to let others in between, use the progressive render
  // or smaller bands.
  if (!render_pdf_rows(page, *plan, image, 0, image.height(), error, failure)) return QImage();
  return image;
}

QImage render_pdf_page(const PdfiumDocument& doc, int page_index, const PdfRenderOptions& options, QString* error,
                       PdfRenderFailure* failure) {
  // The page belongs to this call and is closed on return, after the drawing is done.
  auto page = doc.load_page(page_index, error);
  if (!page) return QImage();
  return render_pdf_page(*page, options, error, failure);
}
