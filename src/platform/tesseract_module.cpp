// The tesseract half of the local OCR engine: instances kept between recognitions, the
// recognition itself and the result's words. Built as a module of its own.
#include "platform/tesseract_module.h"

#include <QFile>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

namespace {

std::atomic<bool (*)()> g_job_cancelled{nullptr};
std::atomic<bool (*)()> g_job_stopping_for_exit{nullptr};

bool _job_cancelled() {
  bool (*fn)() = g_job_cancelled.load();
  return fn && fn();
}

bool _job_stopping_for_exit() {
  bool (*fn)() = g_job_stopping_for_exit.load();
  return fn && fn();
}

// Tesseract guesses the resolution from the text size when it is told this one, the
// lowest it believes; the images come without a trustworthy resolution.
constexpr int kUnknownResolution = 70;

bool is_wide_char(uint c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool has_wide_char(const QString& s) {
  for (uint c : s.toUcs4())
    if (is_wide_char(c)) return true;
  return false;
}

// Tesseract's debug messages ("Detected N diacritics", resolution notes) would flood the
// console once per page; its debug_file setting is process-wide, so it is set once.
void quiet_tesseract_once(tesseract::TessBaseAPI& api) {
  static std::once_flag once;
  std::call_once(once, [&api] { api.SetVariable("debug_file", "/dev/null"); });
}

// OpenMP's switch for parallel teams, found at run time because only tesseract links the
// OpenMP library. It belongs to each thread's own OpenMP state, so every thread that loads
// an instance sets it. OMP_THREAD_LIMIT cannot be used instead: the library reads its
// environment when it is loaded, before main().
using SetMaxActiveLevels = void (*)(int);

SetMaxActiveLevels openmp_set_max_active_levels() {
  static const SetMaxActiveLevels fn =
      reinterpret_cast<SetMaxActiveLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  return fn;
}

void switch_openmp_teams_off_for_this_thread() {
  if (SetMaxActiveLevels fn = openmp_set_max_active_levels()) fn(0);
}

std::unique_ptr<tesseract::TessBaseAPI> load_tesseract(const std::string& langs, const std::string& dir) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  quiet_tesseract_once(*api);
  if (api->Init(dir.empty() ? nullptr : dir.c_str(), langs.c_str(), tesseract::OEM_DEFAULT) != 0) return nullptr;
  // The command line's default: find the blocks of the page, no orientation detection.
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return api;
}

// Loaded instances wait here between recognitions. Every job runs on a thread of its own:
// an instance per thread was loaded again for every page (a second of CPU) and freed as the
// thread ended, which the window's thread waited for when it let go of the job. A thread
// takes an instance for one recognition and gives it back, so none is ever used by two
// threads at once. Never destroyed: a thread may still give one back as the process ends.
constexpr size_t kIdleInstancesKept = 3;  // a page's languages twice, and the orientation detector

struct InstancePool {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::unique_ptr<tesseract::TessBaseAPI>>> idle;
};

InstancePool& instance_pool() {
  static InstancePool* pool = new InstancePool();
  return *pool;
}

// An instance for `langs` for the calling thread alone, nullptr when they cannot load.
std::unique_ptr<tesseract::TessBaseAPI> take_tesseract(const std::string& langs, const std::string& dir) {
  switch_openmp_teams_off_for_this_thread();
  {
    InstancePool& pool = instance_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it) {
      if (it->first != langs) continue;
      std::unique_ptr<tesseract::TessBaseAPI> api = std::move(it->second);
      pool.idle.erase(it);
      return api;
    }
  }
  return load_tesseract(langs, dir);
}

void give_back_tesseract(const std::string& langs, std::unique_ptr<tesseract::TessBaseAPI> api) {
  if (!api) return;
  api->Clear();
  InstancePool& pool = instance_pool();
  std::unique_lock<std::mutex> lock(pool.mutex);
  if (pool.idle.size() < kIdleInstancesKept) {
    pool.idle.emplace_back(langs, std::move(api));
    return;
  }
  lock.unlock();
  api->End();  // one too many: freed here, on the worker's thread
}

QString take_text(char* text) {
  if (!text) return QString();
  QString s = QString::fromUtf8(text);
  delete[] text;
  return s;
}

struct Symbol {
  QString text;
  int left = 0;
};

// Splits a recognised word holding Chinese into one word per CJK character (runs of other
// characters stay together), as the text rebuilding and the word highlight expect. The
// pieces share the word's height; their horizontal extents follow the symbols' left edges
// when those are in order, else the word is divided by character count.
void append_split_word(const QString& text, const LocalOcrRect& word, const std::vector<Symbol>& symbols,
                       std::vector<LocalOcrWord>& out) {
  std::vector<QString> units;
  std::vector<int> unit_left;
  QString joined;
  for (const Symbol& s : symbols) joined += s.text;
  const bool use_symbols = !symbols.empty() && joined == text;
  if (use_symbols) {
    for (const Symbol& s : symbols) {
      units.push_back(s.text);
      unit_left.push_back(s.left);
    }
  } else {
    for (uint c : text.toUcs4()) units.push_back(QString::fromUcs4(&c, 1));
  }

  struct Piece {
    QString text;
    int first_unit = 0;
    int units = 0;
    int chars = 0;
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < units.size(); ++i) {
    const bool wide = has_wide_char(units[i]);
    const int chars = static_cast<int>(units[i].toUcs4().size());
    if (!wide && !pieces.empty() && !has_wide_char(pieces.back().text)) {
      pieces.back().text += units[i];
      pieces.back().units += 1;
      pieces.back().chars += chars;
    } else {
      pieces.push_back(Piece{units[i], static_cast<int>(i), 1, chars});
    }
  }

  const double right = word.x + word.width;
  std::vector<double> starts;
  bool ordered = use_symbols;
  if (ordered) {
    for (const Piece& p : pieces) {
      const double l = std::clamp(static_cast<double>(unit_left[static_cast<size_t>(p.first_unit)]), word.x, right);
      if (!starts.empty() && l <= starts.back()) {
        ordered = false;
        break;
      }
      starts.push_back(l);
    }
    if (ordered && !starts.empty() && starts.front() != word.x) starts.front() = word.x;
  }
  if (!ordered) {
    starts.clear();
    int total = 0;
    for (const Piece& p : pieces) total += p.chars;
    int before = 0;
    for (const Piece& p : pieces) {
      starts.push_back(word.x + word.width * before / std::max(1, total));
      before += p.chars;
    }
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    const double end = i + 1 < pieces.size() ? starts[i + 1] : right;
    out.push_back(LocalOcrWord{pieces[i].text, LocalOcrRect{starts[i], word.y, end - starts[i], word.height}});
  }
}

QString join_line_words(const std::vector<LocalOcrWord>& words) {
  QString line;
  for (const LocalOcrWord& w : words) {
    if (!line.isEmpty() && !w.text.isEmpty() && !has_wide_char(line.right(1)) && !has_wide_char(w.text.left(1)))
      line += QLatin1Char(' ');
    line += w.text;
  }
  return line;
}

constexpr const char* kOrientationData = "osd";

// Whether the orientation data loads, asked once per process.
bool orientation_data_loads(const std::string& dir) {
  static std::once_flag once;
  static bool loads = false;
  std::call_once(once, [&dir] {
    std::unique_ptr<tesseract::TessBaseAPI> api = take_tesseract(kOrientationData, dir);
    loads = api != nullptr;
    give_back_tesseract(kOrientationData, std::move(api));
  });
  return loads;
}

// The clockwise turn (0, 90, 180, 270) that makes the page upright, from tesseract's
// orientation detection, decided as tesseract's automatic page segmentation with orientation
// decides it: a weak margin still turns the page, except upside down for a script other than
// Chinese, Japanese or Korean, which is improbable with such a margin. 0 when it is upright or
// cannot be told.
int upright_turn_of(const LocalOcrBitmap& bitmap, const std::string& dir) {
  if (!orientation_data_loads(dir)) return 0;
  struct Taken {
    std::unique_ptr<tesseract::TessBaseAPI> api;
    ~Taken() { give_back_tesseract(kOrientationData, std::move(api)); }
  } taken{take_tesseract(kOrientationData, dir)};
  tesseract::TessBaseAPI* api = taken.api.get();
  if (!api) return 0;
  api->SetPageSegMode(tesseract::PSM_OSD_ONLY);
  api->SetImage(bitmap.pixels(), bitmap.width(), bitmap.height(), bitmap.bytes_per_pixel(), bitmap.bytes_per_line());
  api->SetSourceResolution(bitmap.resolution() > 0 ? bitmap.resolution() : kUnknownResolution);
  int orientation = 0;
  float confidence = 0, script_confidence = 0;
  const char* script = nullptr;
  const bool told = api->DetectOrientationScript(&orientation, &confidence, &script, &script_confidence);
  if (!told) return 0;
  double margin = 7.0;
  api->GetDoubleVariable("min_orientation_margin", &margin);
  const std::string name = script ? script : "";
  const bool cjk = name == "Han" || name == "Hiragana" || name == "Katakana" || name == "Japanese" ||
                   name == "Korean" || name == "Hangul";
  if (confidence < margin && orientation == 180 && !cjk) return 0;
  // The page's orientation is the counter-clockwise turn it was given.
  switch (orientation) {
    case 90: return 270;
    case 180: return 180;
    case 270: return 90;
    default: return 0;
  }
}

class TesseractOcrEngine final : public LocalOcrEngine {
 public:
  TesseractOcrEngine(QString languages, std::string tessdata_dir)
      : languages_(std::move(languages)), dir_(std::move(tessdata_dir)) {}

  QString languages() const override { return languages_; }
  LocalOcrPreparation preparation() const override { return LocalOcrPreparation{false, false}; }

  LocalOcrResult recognize(LocalOcrBitmap bitmap) override {
    if (bitmap.is_null()) throw std::runtime_error("empty bitmap");
    const std::string langs = languages_.toStdString();
    struct Taken {
      std::string langs;
      std::unique_ptr<tesseract::TessBaseAPI> api;
      ~Taken() { give_back_tesseract(langs, std::move(api)); }
    } taken{langs, take_tesseract(langs, dir_)};
    tesseract::TessBaseAPI* api = taken.api.get();
    if (!api) throw std::runtime_error("tesseract could not load " + langs);

    // A page scanned sideways or upside down is read upright; its boxes are turned back.
    const double given_w = bitmap.width(), given_h = bitmap.height();
    const int turn = upright_turn_of(bitmap, dir_);
    if (turn != 0) {
      LocalOcrBitmap upright = bitmap.turned_clockwise(turn);
      if (!upright.is_null()) bitmap = std::move(upright);
    }
    api->SetImage(bitmap.pixels(), bitmap.width(), bitmap.height(), bitmap.bytes_per_pixel(), bitmap.bytes_per_line());
    // The true resolution sizes tesseract's layout analysis (dot leaders, gaps between
    // blocks); told a wrong one it drops or splits whole lines.
    api->SetSourceResolution(bitmap.resolution() > 0 ? bitmap.resolution() : kUnknownResolution);
    bitmap = LocalOcrBitmap();  // tesseract keeps its own copy
    // A page takes minutes on a busy machine: the end of the program does not wait for it.
    tesseract::ETEXT_DESC monitor;
    // A cancelled job (the user's 取消, a superseded page) drops its result: stop too.
    monitor.cancel = [](void*, int) { return _job_cancelled(); };
    const bool failed = api->Recognize(&monitor) != 0;
    // A stop asked for makes Recognize fail: tell it as the stop it is.
    if (_job_stopping_for_exit()) throw std::runtime_error("recognition stopped: the program ends");
    if (_job_cancelled()) throw std::runtime_error("recognition cancelled");
    if (failed) throw std::runtime_error("tesseract recognition failed");

    LocalOcrResult result;
    result.text = take_text(api->GetUTF8Text()).trimmed();
    result.upright_turn = turn;
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    if (!it || it->Empty(tesseract::RIL_WORD)) return result;
    LocalOcrLine* line = nullptr;
    int block = -1;
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_BLOCK) || block < 0) ++block;
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || !line) {
        result.lines.emplace_back();
        line = &result.lines.back();
        line->block = block;
      }
      // Blobs that tesseract keeps as words without any text are noise, not words.
      const QString text = take_text(it->GetUTF8Text(tesseract::RIL_WORD)).trimmed();
      int l = 0, t = 0, r = 0, b = 0;
      if (text.isEmpty() || !it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
      const LocalOcrRect box{double(l), double(t), double(r - l), double(b - t)};
      if (!has_wide_char(text)) {
        line->words.push_back(LocalOcrWord{text, box});
        continue;
      }
      std::vector<Symbol> symbols;
      tesseract::ResultIterator sym(*it);
      while (true) {
        int sl = 0, st = 0, sr = 0, sb = 0;
        Symbol s;
        s.text = take_text(sym.GetUTF8Text(tesseract::RIL_SYMBOL));
        s.left = sym.BoundingBox(tesseract::RIL_SYMBOL, &sl, &st, &sr, &sb) ? sl : l;
        symbols.push_back(s);
        if (sym.IsAtFinalElement(tesseract::RIL_WORD, tesseract::RIL_SYMBOL) || !sym.Next(tesseract::RIL_SYMBOL)) break;
      }
      append_split_word(text, box, symbols, line->words);
    } while (it->Next(tesseract::RIL_WORD));

    result.lines.erase(std::remove_if(result.lines.begin(), result.lines.end(),
                                      [](const LocalOcrLine& ln) { return ln.words.empty(); }),
                       result.lines.end());
    for (LocalOcrLine& ln : result.lines) ln.text = join_line_words(ln.words);
    if (turn != 0) {
      result.upright_turn = turn;
      for (LocalOcrLine& ln : result.lines)
        for (LocalOcrWord& w : ln.words) w.bounding_rect = local_ocr_rect_before_turn(w.bounding_rect, turn, given_w, given_h);
    }
    return result;
  }

 private:
  QString languages_;
  std::string dir_;
};

const char* _version() { return tesseract::TessBaseAPI::Version(); }

LocalOcrEngine* _create_engine(const QString& languages, const QString& tessdata_dir) {
  if (languages.isEmpty()) return nullptr;
  const std::string langs = languages.toStdString();
  const std::string dir = QFile::encodeName(tessdata_dir).toStdString();
  std::unique_ptr<tesseract::TessBaseAPI> api = take_tesseract(langs, dir);
  if (!api) return nullptr;
  give_back_tesseract(langs, std::move(api));
  return new TesseractOcrEngine(languages, dir);
}

bool _uses_openmp() { return openmp_set_max_active_levels() != nullptr; }

void _set_job_queries(bool (*cancelled)(), bool (*stopping_for_exit)()) {
  g_job_cancelled.store(cancelled);
  g_job_stopping_for_exit.store(stopping_for_exit);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const TesseractModule* olven_tesseract_module() {
  static const TesseractModule module = [] {
    TesseractModule m;
    m.version = &_version;
    m.create_engine = &_create_engine;
    m.uses_openmp = &_uses_openmp;
    m.set_job_queries = &_set_job_queries;
    return m;
  }();
  return &module;
}
