// The local OCR engine layer: what the program needs of a system OCR engine, with tesseract behind it.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <QTransform>

#include <functional>
#include <memory>
#include <vector>

// The largest image side the engine accepts.
constexpr int LOCAL_OCR_MAX_IMAGE_DIMENSION = 4096;
// Languages used when none of the user's languages is installed.
constexpr const char* LOCAL_OCR_FALLBACK_LANGUAGES = "chi_sim+eng";

// A rectangle in pixels of the recognised bitmap, origin top left.
struct LocalOcrRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct LocalOcrWord {
  QString text;
  LocalOcrRect bounding_rect;
};

struct LocalOcrLine {
  QString text;
  std::vector<LocalOcrWord> words;
  int block = 0;  // the engine's text block (column, paragraph group), in its reading order
};

struct LocalOcrResult {
  QString text;
  std::vector<LocalOcrLine> lines;
  // The clockwise turn (0, 90, 180, 270) the engine gave a turned page to read it upright;
  // the boxes are in the pixels of the picture as given all the same.
  int upright_turn = 0;
};

// A rectangle of a picture turned clockwise by `degrees` (0, 90, 180 or 270), in the pixels
// of the picture before the turn, which is `width` x `height`.
inline LocalOcrRect local_ocr_rect_before_turn(const LocalOcrRect& r, int degrees, double width, double height) {
  switch (degrees) {
    case 90: return LocalOcrRect{r.y, height - (r.x + r.width), r.height, r.width};
    case 180: return LocalOcrRect{width - (r.x + r.width), height - (r.y + r.height), r.width, r.height};
    case 270: return LocalOcrRect{width - (r.y + r.height), r.x, r.height, r.width};
    default: return r;
  }
}

// A page picture as the engine reads it: 8-bit grey for a grey page (the engine reads only
// brightness there; a quarter of the memory of RGBA), 24-bit RGB for a picture in colour (a
// photo), which the engine turns to grey its own way, as its command line does with the file;
// with the resolution it was drawn at when that is known.
class LocalOcrBitmap {
 public:
  LocalOcrBitmap() = default;
  // A null bitmap when the image is null or cannot be converted. The resolution comes from
  // the image's dots per metre; Qt's default (72 dpi) counts as unknown.
  static LocalOcrBitmap from_image(const QImage& image);
  bool is_null() const { return image_.isNull(); }
  int width() const { return image_.width(); }
  int height() const { return image_.height(); }
  const uchar* pixels() const { return image_.constBits(); }
  int bytes_per_pixel() const { return image_.format() == QImage::Format_RGB888 ? 3 : 1; }
  int bytes_per_line() const { return image_.bytesPerLine(); }
  // Dots per inch, 0 when unknown.
  int resolution() const { return resolution_; }
  // The picture turned clockwise by 90, 180 or 270 degrees, in the same pixel format.
  LocalOcrBitmap turned_clockwise(int degrees) const {
    LocalOcrBitmap b;
    b.resolution_ = resolution_;
    b.image_ = image_.transformed(QTransform().rotate(degrees));
    if (b.image_.format() != image_.format()) b.image_ = b.image_.convertToFormat(image_.format());
    return b;
  }

 private:
  QImage image_;  // Format_Grayscale8 or Format_RGB888
  int resolution_ = 0;
};

// Whether a picture has colour worth keeping: more than a few of its pixels (sampled) differ
// between their channels beyond JPEG's noise.
bool local_ocr_image_has_colour(const QImage& image);

// How an engine wants page pictures prepared before they reach it.
struct LocalOcrPreparation {
  bool raise_contrast = true;  // stretch the grey levels away from the mean
  bool split_columns = true;   // cut a page with several columns into columns first
};

// One recognition engine. recognize() blocks the calling thread and throws
// std::runtime_error on failure. An engine may be used from any thread; the tesseract one
// takes a loaded tesseract instance for each recognition and gives it back after, so no
// instance is used by two threads at once and none is loaded again per page.
class LocalOcrEngine {
 public:
  virtual ~LocalOcrEngine() = default;
  virtual LocalOcrResult recognize(LocalOcrBitmap bitmap) = 0;
  // Tesseract finds columns and thresholds the page itself, and reads whole lines better
  // without either step; other engines get the full preparation.
  virtual LocalOcrPreparation preparation() const { return {}; }
  // The '+'-joined tesseract languages (informative; fakes may answer anything).
  virtual QString languages() const = 0;
};

// The engine's size limit; read at each use.
int local_ocr_max_image_dimension();

// An engine for the user's languages, or nullptr when none can be created (no language
// installed, data unreadable). Cheap after the first call.
std::unique_ptr<LocalOcrEngine> local_ocr_try_create_from_user_profile_languages();

// An engine for the given '+'-joined tesseract languages, or nullptr when they do not load.
std::unique_ptr<LocalOcrEngine> local_ocr_create_engine(const QString& languages);

// Empty when the engine is installed with data for the user's languages, else the reason.
// Reads only the data files' tables of contents; no model is loaded.
QString local_ocr_probe();
// Empty when every '+'-joined language of `languages` has readable tesseract data in `dir`.
QString local_ocr_data_problem(const QString& dir, const QString& languages);
// Empty when the engine can tell a page's orientation (tesseract's "osd" data is installed),
// else the reason. Reads only the data file's table of contents.
QString local_ocr_orientation_probe();

// Test hook: every later engine creation calls `factory` instead (it may answer nullptr);
// an empty function restores tesseract.
using LocalOcrEngineFactory = std::function<std::unique_ptr<LocalOcrEngine>()>;
void set_local_ocr_engine_factory(LocalOcrEngineFactory factory);

// The tesseract languages for the user's locale names ("zh-CN", "en-US", ...), in their
// order, kept only when installed; an installed CJK language brings "eng" along for the
// Latin text mixed into such pages. LOCAL_OCR_FALLBACK_LANGUAGES (those of it installed) when none
// matches; empty when nothing usable is installed.
QString local_ocr_languages_for_locales(const QStringList& ui_languages, const QStringList& installed);

// The installed tesseract languages (traineddata names, without "osd" and "equ").
QStringList local_ocr_installed_languages();
// The tessdata folder in use.
QString local_ocr_tessdata_dir();

// Tesseract's OpenMP build gives every recognition a team of spinning threads: several
// recognitions at once (exports) or a busy machine then slow it down many times over. Each
// thread's instance switches OpenMP teams off for its thread, so a recognition uses one
// core and parallel pages scale with the cores. True when the library in use has OpenMP.
bool local_ocr_uses_openmp();
