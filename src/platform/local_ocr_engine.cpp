// The local OCR engine layer: languages from the locale, the test hook, and the tesseract
// module opened on first use.
#include "platform/local_ocr_engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPainter>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/job_cancel.h"
#include "core/job_runner.h"
#include "platform/library_loading.h"
#include "platform/tesseract_module.h"

namespace {

// Chooses tesseract languages from the system's locale, prepares pictures for recognition, and
// hands out OCR engines made by a module loaded at run time. Creation for the user's languages
// asks the replacement factory first, then uses the cached language choice and the module. The
// module and the language choice are each set up once per process, whichever caller comes first,
// and their outcome is kept, while the factory can change at any time under its mutex. The probes
// check the module and the data files without creating an engine.
std::mutex g_factory_mutex;
LocalOcrEngineFactory g_factory;

// A snapshot filled once by process_languages(): language data added later, or a changed
// TESSDATA_PREFIX, does not alter it while the process runs.
struct Languages {
  QString dir;
  QStringList installed;
  QString chosen;
};

// The module beside the executable, opened once, on first use. Its symbols go into the
// global scope: tesseract's OpenMP runtime is looked up by name.
const TesseractModule* tesseract_module(QString* error = nullptr) {
  // These outlive the call, so a failed load is remembered with its reason and not tried again.
  static const TesseractModule* module = nullptr;
  static QString failure;
  static std::once_flag once;
  std::call_once(once, [] {
    char exe[4096];
    // readlink() writes no terminating NUL, so the path is built from the returned length n.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const QString dir = n > 0 ? QFileInfo(QFile::decodeName(QByteArray(exe, static_cast<int>(n)))).absolutePath() : QString();
    const QByteArray path = QFile::encodeName(QDir(dir).filePath(QString::fromLatin1(TESSERACT_MODULE_FILE)));
    const LibraryLoadScope loading;
    // RTLD_NOW resolves the functions at load, so a missing one fails here and not in the middle
    // of a recognition. The handle is not closed after success, which keeps the module's function
    // pointers valid.
    void* handle = ::dlopen(path.constData(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
      failure = QString::fromLocal8Bit(::dlerror());
      return;
    }
    auto entry = reinterpret_cast<TesseractModuleEntry>(::dlsym(handle, TESSERACT_MODULE_SYMBOL));
    const TesseractModule* m = entry ? entry() : nullptr;
    // The abi number is compared before the function pointers are looked at, because their layout
    // is only known once it matches.
    if (!m || m->abi != TESSERACT_MODULE_ABI || !m->version || !m->create_engine || !m->uses_openmp || !m->set_job_queries) {
      failure = QStringLiteral("%1 is not this program's OCR module").arg(QFile::decodeName(path));
      return;
    }
    // Handed over before the module is published, so no engine can be created without the job
    // queries in place.
    m->set_job_queries(&current_job_cancelled, &current_job_stopping_for_exit);
    module = m;
  });
  if (error) *error = failure;
  return module;
}

const Languages& process_languages() {
  static Languages langs;
  static std::once_flag once;
  std::call_once(once, [] {
    langs.dir = local_ocr_tessdata_dir();
    langs.installed = local_ocr_installed_languages();
    langs.chosen = local_ocr_languages_for_locales(QLocale::system().uiLanguages(), langs.installed);
  });
  return langs;
}

// Holds languages that need only the first part of the locale name; Chinese depends on script or
// region and is decided in tesseract_language_for_locale().
struct LocaleLanguage {
  const char* locale;
  const char* tesseract;
};

// ISO 639-1 codes to tesseract's names, for the languages Debian ships data for.
constexpr LocaleLanguage kLocaleLanguages[] = {
    {"en", "eng"}, {"ja", "jpn"}, {"ko", "kor"}, {"fr", "fra"}, {"de", "deu"}, {"es", "spa"},
    {"it", "ita"}, {"pt", "por"}, {"ru", "rus"}, {"ar", "ara"}, {"nl", "nld"}, {"pl", "pol"},
    {"tr", "tur"}, {"vi", "vie"}, {"th", "tha"}, {"uk", "ukr"}, {"cs", "ces"}, {"sv", "swe"},
    {"da", "dan"}, {"fi", "fin"}, {"nb", "nor"}, {"no", "nor"}, {"el", "ell"}, {"he", "heb"},
    {"hi", "hin"}, {"id", "ind"}, {"hu", "hun"}, {"ro", "ron"}, {"bg", "bul"}, {"hr", "hrv"},
    {"sk", "slk"}, {"sl", "slv"}, {"sr", "srp"}, {"ca", "cat"}, {"ms", "msa"}, {"fa", "fas"},
};

// Accepts both separators: "zh_TW" gives "chi_tra", "en-US" gives "eng". A language outside the
// table gives an empty string, which the caller's add() drops.
QString tesseract_language_for_locale(const QString& name) {
  const QStringList parts = QString(name).replace(QLatin1Char('_'), QLatin1Char('-')).split(QLatin1Char('-'));
  const QString lang = parts.value(0).toLower();
  if (lang == QLatin1String("zh")) {
    for (int i = 1; i < parts.size(); ++i) {
      const QString p = parts[i].toLower();
      if (p == QLatin1String("hant") || p == QLatin1String("tw") || p == QLatin1String("hk") || p == QLatin1String("mo"))
        return QStringLiteral("chi_tra");
      // The script comes before the region and outranks it: "zh-Hans-HK" stops here and stays
      // simplified, though "hk" alone means traditional.
      if (p == QLatin1String("hans")) break;
    }
    return QStringLiteral("chi_sim");
  }
  for (const LocaleLanguage& l : kLocaleLanguages)
    if (lang == QLatin1String(l.locale)) return QString::fromLatin1(l.tesseract);
  return QString();
}

}  // namespace

bool local_ocr_image_has_colour(const QImage& image) {
  if (image.isNull() || image.isGrayscale()) return false;
  // The loop below reads each pixel as a 32-bit QRgb, so other formats are converted first.
  const QImage rgb = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
                         ? image
                         : image.convertToFormat(QImage::Format_RGB32);
  if (rgb.isNull()) return false;
  constexpr int kStep = 4, kTolerance = 12;
  // The verdict needs more than a fifth of the samples: a 100 x 100 picture gives 25 x 25 = 625 of
  // them, so 125 coloured ones still count as grey and 126 as colour.
  qint64 sampled = 0, coloured = 0;
  for (int y = 0; y < rgb.height(); y += kStep) {
    const QRgb* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int x = 0; x < rgb.width(); x += kStep) {
      const int r = qRed(row[x]), g = qGreen(row[x]), b = qBlue(row[x]);
      ++sampled;
      if (std::abs(r - g) > kTolerance || std::abs(g - b) > kTolerance || std::abs(r - b) > kTolerance) ++coloured;
    }
  }
  // A grey page with a few coloured links stays grey; a photo is coloured throughout.
  return sampled > 0 && coloured * 5 > sampled;
}

LocalOcrBitmap LocalOcrBitmap::from_image(const QImage& image) {
  LocalOcrBitmap b;
  if (image.isNull()) return b;
  QImage source = image;
  // Transparent pixels read as white, as on paper.
  if (image.hasAlphaChannel()) {
    QImage flat(image.size(), QImage::Format_RGB32);
    if (flat.isNull()) return b;
    // A new QImage holds undefined pixels, so the white must be laid down before the picture is
    // drawn over it.
    flat.fill(Qt::white);
    QPainter p(&flat);
    p.drawImage(0, 0, image);
    p.end();
    source = flat;
  }
  // Judged on the flattened picture, so colour hidden under full transparency does not count. A
  // failed conversion leaves the bitmap null.
  b.image_ = local_ocr_image_has_colour(source) ? source.convertToFormat(QImage::Format_RGB888)
                                                : source.convertToFormat(QImage::Format_Grayscale8);
  // An inch is 0.0254 m: 11811 dots per metre give 299.9994, rounded to 300. Read from the
  // original image, since the flattened copy does not carry its resolution.
  const int dpi = static_cast<int>(std::lround(image.dotsPerMeterX() * 0.0254));
  b.resolution_ = image.dotsPerMeterX() != QImage(1, 1, QImage::Format_RGB32).dotsPerMeterX() && dpi > 0 ? dpi : 0;
  return b;
}

int local_ocr_max_image_dimension() { return LOCAL_OCR_MAX_IMAGE_DIMENSION; }

QString local_ocr_tessdata_dir() {
  const QByteArray env = qgetenv("TESSDATA_PREFIX");
  if (!env.isEmpty()) {
    const QString dir = QFile::decodeName(env);
    // The variable may name the data folder or its parent: the "tessdata" subfolder is taken only
    // when the named folder itself holds no data files.
    if (QDir(dir).entryList({QStringLiteral("*.traineddata")}, QDir::Files).isEmpty() &&
        QFileInfo(dir + QStringLiteral("/tessdata")).isDir())
      return dir + QStringLiteral("/tessdata");
    return dir;
  }
  return QStringLiteral("/usr/share/tesseract-ocr/5/tessdata");
}

QStringList local_ocr_installed_languages() {
  QStringList out;
  const QStringList files =
      QDir(local_ocr_tessdata_dir()).entryList({QStringLiteral("*.traineddata")}, QDir::Files | QDir::Readable, QDir::Name);
  for (const QString& f : files) {
    // sizeof counts the terminating NUL, hence the - 1: 12 characters come off, and
    // "eng.traineddata" becomes "eng".
    const QString name = f.left(f.size() - int(sizeof(".traineddata") - 1));
    if (name != QLatin1String("osd") && name != QLatin1String("equ")) out << name;
  }
  return out;
}

// The user's order is kept without duplicates: "ja-JP", "en-US" with both installed gives
// "jpn+eng", the second "eng" being dropped.
QString local_ocr_languages_for_locales(const QStringList& ui_languages, const QStringList& installed) {
  QStringList chosen;
  auto add = [&](const QString& lang) {
    if (!lang.isEmpty() && installed.contains(lang) && !chosen.contains(lang)) chosen << lang;
  };
  for (const QString& name : ui_languages) {
    const QString lang = tesseract_language_for_locale(name);
    const bool cjk = lang.startsWith(QLatin1String("chi_")) || lang == QLatin1String("jpn") || lang == QLatin1String("kor");
    // The size shows whether add() really took the language, so "eng" follows only an installed
    // CJK one: "zh-CN", "fr-FR" can give "chi_sim+eng+fra".
    const int before = chosen.size();
    add(lang);
    if (cjk && chosen.size() > before) add(QStringLiteral("eng"));
  }
  if (chosen.isEmpty())
    for (const QString& lang : QString::fromLatin1(LOCAL_OCR_FALLBACK_LANGUAGES).split(QLatin1Char('+'))) add(lang);
  return chosen.join(QLatin1Char('+'));
}

void set_local_ocr_engine_factory(LocalOcrEngineFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  g_factory = std::move(factory);
}

std::unique_ptr<LocalOcrEngine> local_ocr_try_create_from_user_profile_languages() {
  LocalOcrEngineFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    // Copied under the lock but called outside it, so a slow factory blocks nobody and one that
    // sets a new factory does not deadlock.
    factory = g_factory;
  }
  // A factory's nullptr is passed on as the answer, with no falling back to tesseract.
  if (factory) return factory();
  return local_ocr_create_engine(process_languages().chosen);
}

std::unique_ptr<LocalOcrEngine> local_ocr_create_engine(const QString& languages) {
  if (languages.isEmpty()) return nullptr;
  const TesseractModule* module = tesseract_module();
  if (!module) return nullptr;
  // The caller takes ownership of the engine the module returns. The data folder comes from the
  // process snapshot even when the languages are the caller's own.
  return std::unique_ptr<LocalOcrEngine>(module->create_engine(languages, process_languages().dir));
}

QString local_ocr_data_problem(const QString& dir, const QString& languages) {
  if (languages.isEmpty()) return QStringLiteral("no tesseract language data in %1").arg(dir);
  for (const QString& lang : languages.split(QLatin1Char('+'), Qt::SkipEmptyParts)) {
    const QString path = QDir(dir).filePath(lang + QStringLiteral(".traineddata"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read %1").arg(path);
    const qint64 size = file.size();
    // The table of contents: an entry count, then one 64-bit start offset per entry (-1 for
    // an entry the file does not carry), each inside the file.
    qint32 count = 0;
    bool readable = file.read(reinterpret_cast<char*>(&count), sizeof count) == qint64(sizeof count);
    // Computed in 64 bits, so a garbage count cannot overflow it. With 24 entries the table ends
    // at 4 + 24 * 8 = 196, the smallest offset an entry may have.
    const qint64 header = qint64(sizeof count) + qint64(count) * 8;
    readable = readable && count > 0 && count <= 1000 && header < size;
    // A table whose entries are all -1 is well formed but carries nothing, so at least one real
    // offset is required.
    bool any = false;
    // Stops at the first short read or offset out of range, as either clears readable.
    for (qint32 i = 0; readable && i < count; ++i) {
      qint64 offset = 0;
      readable = file.read(reinterpret_cast<char*>(&offset), sizeof offset) == qint64(sizeof offset) &&
                 (offset == -1 || (offset >= header && offset < size));
      any = any || offset != -1;
    }
    if (!readable || !any) return QStringLiteral("%1 is not tesseract language data").arg(path);
  }
  return QString();
}

QString local_ocr_probe() {
  // Whether the engine and its data are installed, without loading a model: that takes
  // seconds on a busy machine, and the first recognition loads it anyway.
  QString error;
  const TesseractModule* module = tesseract_module(&error);
  if (!module || !module->version()) return QStringLiteral("tesseract library missing: %1").arg(error);
  const Languages& langs = process_languages();
  return local_ocr_data_problem(langs.dir, langs.chosen);
}

// "osd" is left out of the installed languages, so it is checked by name, in the folder as the
// environment names it now.
QString local_ocr_orientation_probe() { return local_ocr_data_problem(local_ocr_tessdata_dir(), QStringLiteral("osd")); }

// Loads the module when nothing has yet; false also covers a module that could not be loaded.
bool local_ocr_uses_openmp() {
  const TesseractModule* module = tesseract_module();
  return module && module->uses_openmp();
}
