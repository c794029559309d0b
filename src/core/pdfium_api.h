// Our own declarations of the PDFium C functions we call, resolved at run time from
// libpdfium.so (loaded with RTLD_DEEPBIND so its FreeType does not replace Qt's).
#pragma once

#include <QString>

extern "C" {
typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_textpage_t__* FPDF_TEXTPAGE;
typedef struct fpdf_bitmap_t__* FPDF_BITMAP;
typedef struct fpdf_schhandle_t__* FPDF_SCHHANDLE;
typedef struct fpdf_pageobject_t__* FPDF_PAGEOBJECT;
typedef struct fpdf_annotation_t__* FPDF_ANNOTATION;
typedef struct fpdf_form_handle_t__* FPDF_FORMHANDLE;
typedef int FPDF_BOOL;
typedef unsigned long FPDF_DWORD;
typedef const unsigned short* FPDF_WIDESTRING;
// The progressive render's pause question (version 1).
struct IFSDK_PAUSE_ {
  int version;
  FPDF_BOOL (*NeedToPauseNow)(IFSDK_PAUSE_* self);
  void* user;
};
struct FS_RECTF_ {
  float left;
  float top;
  float right;
  float bottom;
};
// The form-fill host: version 1, every callback left empty (no JavaScript platform, nothing
// opened, no timers), so the form layer only draws. The tail stays zero for later versions.
struct FPDF_FORMFILLINFO_ {
  int version;
  void* callbacks_v1[15];  // Release .. FFI_DoGoToAction
  void* js_platform;
  void* reserved[32];
};
struct FS_SIZEF_ {
  float width;
  float height;
};
struct FS_MATRIX_ {
  float a;
  float b;
  float c;
  float d;
  float e;
  float f;
};
}

// Render flags.
constexpr int OLVEN_FPDF_ANNOT = 0x01;
constexpr int OLVEN_FPDF_LCD_TEXT = 0x02;
constexpr int OLVEN_FPDF_GRAYSCALE = 0x08;
constexpr int OLVEN_FPDF_REVERSE_BYTE_ORDER = 0x10;
constexpr int OLVEN_FPDF_PRINTING = 0x800;
// Bitmap formats.
constexpr int OLVEN_FPDFBitmap_Gray = 1;
constexpr int OLVEN_FPDFBitmap_BGR = 2;
constexpr int OLVEN_FPDFBitmap_BGRx = 3;
constexpr int OLVEN_FPDFBitmap_BGRA = 4;
// Progressive render states.
constexpr int OLVEN_FPDF_RENDER_TOBECONTINUED = 1;
constexpr int OLVEN_FPDF_RENDER_DONE = 2;
constexpr int OLVEN_FPDF_RENDER_FAILED = 3;
// FPDF_GetFormType: a document without forms.
constexpr int OLVEN_FORMTYPE_NONE = 0;
// Annotation subtypes (FPDFAnnot_GetSubtype).
constexpr int OLVEN_FPDF_ANNOT_TEXT = 1;
constexpr int OLVEN_FPDF_ANNOT_LINK = 2;
constexpr int OLVEN_FPDF_ANNOT_FREETEXT = 3;
constexpr int OLVEN_FPDF_ANNOT_HIGHLIGHT = 9;
constexpr int OLVEN_FPDF_ANNOT_UNDERLINE = 10;
constexpr int OLVEN_FPDF_ANNOT_SQUIGGLY = 11;
constexpr int OLVEN_FPDF_ANNOT_STRIKEOUT = 12;
constexpr int OLVEN_FPDF_ANNOT_STAMP = 13;
constexpr int OLVEN_FPDF_ANNOT_INK = 15;
constexpr int OLVEN_FPDF_ANNOT_POPUP = 16;
constexpr int OLVEN_FPDF_ANNOT_FILEATTACHMENT = 17;
constexpr int OLVEN_FPDF_ANNOT_SOUND = 18;
constexpr int OLVEN_FPDF_ANNOT_WIDGET = 20;
// Annotation flags (FPDFAnnot_GetFlags).
constexpr int OLVEN_FPDF_ANNOT_FLAG_INVISIBLE = 1 << 0;
constexpr int OLVEN_FPDF_ANNOT_FLAG_HIDDEN = 1 << 1;
constexpr int OLVEN_FPDF_ANNOT_FLAG_NOVIEW = 1 << 5;
// Page object types.
constexpr int OLVEN_FPDF_PAGEOBJ_IMAGE = 3;
// FPDF_GetLastError codes.
constexpr unsigned long OLVEN_FPDF_ERR_SUCCESS = 0;
constexpr unsigned long OLVEN_FPDF_ERR_UNKNOWN = 1;
constexpr unsigned long OLVEN_FPDF_ERR_FILE = 2;
constexpr unsigned long OLVEN_FPDF_ERR_FORMAT = 3;
constexpr unsigned long OLVEN_FPDF_ERR_PASSWORD = 4;
constexpr unsigned long OLVEN_FPDF_ERR_SECURITY = 5;
constexpr unsigned long OLVEN_FPDF_ERR_PAGE = 6;
// FPDFText_FindStart flags.
constexpr unsigned long OLVEN_FPDF_MATCHCASE = 0x01;
constexpr unsigned long OLVEN_FPDF_MATCHWHOLEWORD = 0x02;

struct PdfiumApi {
  void (*FPDF_InitLibrary)();
  FPDF_DOCUMENT (*FPDF_LoadDocument)(const char* file_path, const char* password);
  void (*FPDF_CloseDocument)(FPDF_DOCUMENT);
  unsigned long (*FPDF_GetLastError)();
  int (*FPDF_GetPageCount)(FPDF_DOCUMENT);
  FPDF_BOOL (*FPDF_GetPageSizeByIndexF)(FPDF_DOCUMENT, int, FS_SIZEF_*);
  FPDF_PAGE (*FPDF_LoadPage)(FPDF_DOCUMENT, int);
  void (*FPDF_ClosePage)(FPDF_PAGE);
  float (*FPDF_GetPageWidthF)(FPDF_PAGE);
  float (*FPDF_GetPageHeightF)(FPDF_PAGE);
  FPDF_BOOL (*FPDF_GetPageBoundingBox)(FPDF_PAGE, FS_RECTF_*);
  FPDF_BITMAP (*FPDFBitmap_CreateEx)(int width, int height, int format, void* first_scan, int stride);
  FPDF_BOOL (*FPDFBitmap_FillRect)(FPDF_BITMAP, int left, int top, int width, int height, FPDF_DWORD color);
  void (*FPDFBitmap_Destroy)(FPDF_BITMAP);
  void (*FPDF_RenderPageBitmap)(FPDF_BITMAP, FPDF_PAGE, int start_x, int start_y, int size_x, int size_y,
                                int rotate, int flags);
  int (*FPDF_RenderPageBitmap_Start)(FPDF_BITMAP, FPDF_PAGE, int start_x, int start_y, int size_x, int size_y,
                                     int rotate, int flags, IFSDK_PAUSE_* pause);
  int (*FPDF_RenderPage_Continue)(FPDF_PAGE, IFSDK_PAUSE_* pause);
  void (*FPDF_RenderPage_Close)(FPDF_PAGE);
  int (*FPDFPage_GetRotation)(FPDF_PAGE);
  int (*FPDFPage_CountObjects)(FPDF_PAGE);
  FPDF_PAGEOBJECT (*FPDFPage_GetObject)(FPDF_PAGE, int index);
  int (*FPDFPage_GetAnnotCount)(FPDF_PAGE);
  int (*FPDFPageObj_GetType)(FPDF_PAGEOBJECT);
  FPDF_BOOL (*FPDFPageObj_HasTransparency)(FPDF_PAGEOBJECT);
  FPDF_BOOL (*FPDFPageObj_GetMatrix)(FPDF_PAGEOBJECT, FS_MATRIX_* matrix);
  void* (*FPDFPageObj_GetClipPath)(FPDF_PAGEOBJECT);
  int (*FPDFClipPath_CountPaths)(void* clip_path);
  FPDF_BITMAP (*FPDFImageObj_GetBitmap)(FPDF_PAGEOBJECT);
  int (*FPDFBitmap_GetFormat)(FPDF_BITMAP);
  int (*FPDFBitmap_GetWidth)(FPDF_BITMAP);
  int (*FPDFBitmap_GetHeight)(FPDF_BITMAP);
  int (*FPDFBitmap_GetStride)(FPDF_BITMAP);
  void* (*FPDFBitmap_GetBuffer)(FPDF_BITMAP);
  FPDF_TEXTPAGE (*FPDFText_LoadPage)(FPDF_PAGE);
  void (*FPDFText_ClosePage)(FPDF_TEXTPAGE);
  int (*FPDFText_CountChars)(FPDF_TEXTPAGE);
  unsigned int (*FPDFText_GetUnicode)(FPDF_TEXTPAGE, int index);
  FPDF_BOOL (*FPDFText_GetCharBox)(FPDF_TEXTPAGE, int index, double* left, double* right, double* bottom,
                                   double* top);
  int (*FPDFText_GetCharIndexAtPos)(FPDF_TEXTPAGE, double x, double y, double x_tolerance, double y_tolerance);
  int (*FPDFText_GetText)(FPDF_TEXTPAGE, int start_index, int count, unsigned short* result);
  int (*FPDFText_CountRects)(FPDF_TEXTPAGE, int start_index, int count);
  FPDF_BOOL (*FPDFText_GetRect)(FPDF_TEXTPAGE, int rect_index, double* left, double* top, double* right,
                                double* bottom);
  int (*FPDFText_GetBoundedText)(FPDF_TEXTPAGE, double left, double top, double right, double bottom,
                                 unsigned short* buffer, int buflen);
  FPDF_SCHHANDLE (*FPDFText_FindStart)(FPDF_TEXTPAGE, FPDF_WIDESTRING findwhat, unsigned long flags,
                                       int start_index);
  FPDF_BOOL (*FPDFText_FindNext)(FPDF_SCHHANDLE);
  int (*FPDFText_GetSchResultIndex)(FPDF_SCHHANDLE);
  int (*FPDFText_GetSchCount)(FPDF_SCHHANDLE);
  void (*FPDFText_FindClose)(FPDF_SCHHANDLE);
  // The form layer (AcroForm widgets are drawn only through it) and annotations.
  int (*FPDF_GetFormType)(FPDF_DOCUMENT);
  FPDF_FORMHANDLE (*FPDFDOC_InitFormFillEnvironment)(FPDF_DOCUMENT, FPDF_FORMFILLINFO_* info);
  void (*FPDFDOC_ExitFormFillEnvironment)(FPDF_FORMHANDLE);
  void (*FORM_OnAfterLoadPage)(FPDF_PAGE, FPDF_FORMHANDLE);
  void (*FORM_OnBeforeClosePage)(FPDF_PAGE, FPDF_FORMHANDLE);
  void (*FPDF_FFLDraw)(FPDF_FORMHANDLE, FPDF_BITMAP, FPDF_PAGE, int start_x, int start_y, int size_x, int size_y,
                       int rotate, int flags);
  FPDF_ANNOTATION (*FPDFPage_GetAnnot)(FPDF_PAGE, int index);
  void (*FPDFPage_CloseAnnot)(FPDF_ANNOTATION);
  FPDF_BOOL (*FPDFPage_RemoveAnnot)(FPDF_PAGE, int index);
  int (*FPDFAnnot_GetSubtype)(FPDF_ANNOTATION);
  int (*FPDFAnnot_GetFlags)(FPDF_ANNOTATION);
  FPDF_BOOL (*FPDFAnnot_GetRect)(FPDF_ANNOTATION, FS_RECTF_* rect);
  unsigned long (*FPDFAnnot_GetStringValue)(FPDF_ANNOTATION, const char* key, unsigned short* buffer,
                                            unsigned long buflen);
  unsigned long (*FPDFAnnot_GetFormFieldValue)(FPDF_FORMHANDLE, FPDF_ANNOTATION, unsigned short* buffer,
                                               unsigned long buflen);
};

// The loaded library (loaded and initialised once, thread-safe), or nullptr with *error
// saying which file or symbol is missing. Looks at $OLVEN_PDFIUM_LIBRARY, then beside the
// executable, then the set-up location.
const PdfiumApi* pdfium_api(QString* error = nullptr);

// The path that was (or would be) loaded, for messages.
QString pdfium_library_path();

// Loads a given library file into a fresh table (no caching; for tests of bad libraries).
bool load_pdfium_library(const QString& path, PdfiumApi* api, QString* error);
