// MuPDF contexts, system fonts and the Story layout.
#include "convert/mupdf_context.h"

#include "convert/cjk_font_embed.h"
#include "convert/png_passthrough.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCryptographicHash>
#include <QTemporaryFile>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <mupdf/ucdn.h>
}

namespace {

std::mutex g_mupdf_locks[FZ_LOCK_MAX];
// Set before the base context exists, by a process whose MuPDF work runs on one thread: MuPDF
// takes its locks for every glyph and store look-up, a tenth of a conversion's time.
bool g_one_thread = false;
std::atomic<int> g_live_contexts{0};
std::atomic<std::thread::id> g_context_thread{};

void lock_fn(void*, int lock) {
  if (!g_one_thread) g_mupdf_locks[lock].lock();
}
void unlock_fn(void*, int lock) {
  if (!g_one_thread) g_mupdf_locks[lock].unlock();
}

// Conversions keep MuPDF's own error printing off: failures come back as error texts.
void quiet_cb(void*, const char*) {}

// The CJK font files, read once and shared by every context (buffers are reference counted).
struct CjkFonts {
  fz_buffer* sans = nullptr;
  fz_buffer* sans_bold = nullptr;
  fz_buffer* serif = nullptr;
  fz_buffer* serif_bold = nullptr;
};
CjkFonts g_fonts;
std::mutex g_fonts_mutex;

// The identity of each font file, for the digests of its faces.
struct CjkFontIdentity {
  QByteArray sans, sans_bold, serif, serif_bold;
};
CjkFontIdentity g_font_ids;

// The file mapped, not read: a collection of some 20 MB of which a document needs a few
// tables and glyphs, and a buffer that grows while it is read copies it over and over.
fz_buffer* map_font_file(fz_context* ctx, const QString& path, QByteArray* identity) {
  const QByteArray p = QFile::encodeName(path);
  const int fd = ::open(p.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* data = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return nullptr;
  fz_buffer* volatile buf = nullptr;
  fz_try(ctx) { buf = fz_new_buffer_from_shared_data(ctx, static_cast<const unsigned char*>(data), static_cast<size_t>(st.st_size)); }
  fz_catch(ctx) { buf = nullptr; }
  if (!buf) {
    ::munmap(data, static_cast<size_t>(st.st_size));
    return nullptr;
  }
  // Kept mapped for the life of the process, as the buffer is.
  *identity = p + '\n' + QByteArray::number(static_cast<qint64>(st.st_size)) + '\n' +
              QByteArray::number(static_cast<qint64>(st.st_mtim.tv_sec)) + '.' +
              QByteArray::number(static_cast<qint64>(st.st_mtim.tv_nsec));
  return buf;
}

fz_buffer* font_buffer(fz_context* ctx, bool serif, bool bold, QByteArray* identity) {
  std::lock_guard<std::mutex> guard(g_fonts_mutex);
  fz_buffer** slot = serif ? (bold ? &g_fonts.serif_bold : &g_fonts.serif) : (bold ? &g_fonts.sans_bold : &g_fonts.sans);
  QByteArray* id = serif ? (bold ? &g_font_ids.serif_bold : &g_font_ids.serif) : (bold ? &g_font_ids.sans_bold : &g_font_ids.sans);
  if (!*slot) {
    QString path = mupdf_cjk_font_path(serif, bold);
    if (path.isEmpty()) path = mupdf_cjk_font_path(false, false);
    if (path.isEmpty()) return nullptr;
    *slot = map_font_file(ctx, path, id);  // kept for the life of the process
  }
  if (!*slot) return nullptr;
  *identity = *id;
  return fz_keep_buffer(ctx, *slot);
}

// Each face of a CJK collection as a font file of its own, for the life of the process: the
// collection mapped once more, privately, with the face's table directory first (one page of
// its own; the rest is the file's). MuPDF's writer embeds a font file, never a face of a
// collection.
std::map<std::pair<QByteArray, int>, fz_buffer*> g_faces;

fz_buffer* face_buffer(fz_context* ctx, const QString& path, const QByteArray& identity, int face_index) {
  std::lock_guard<std::mutex> guard(g_fonts_mutex);
  const auto key = std::make_pair(identity, face_index);
  const auto found = g_faces.find(key);
  if (found != g_faces.end()) return found->second ? fz_keep_buffer(ctx, found->second) : nullptr;
  fz_buffer*& face = g_faces[key];
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* data = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return nullptr;
  const size_t len = static_cast<size_t>(st.st_size);
  if (!sfnt_put_face_first(static_cast<unsigned char*>(data), len, face_index)) {
    ::munmap(data, len);
    return nullptr;
  }
  fz_try(ctx) { face = fz_new_buffer_from_shared_data(ctx, static_cast<const unsigned char*>(data), len); }
  fz_catch(ctx) { face = nullptr; }
  if (!face) {
    ::munmap(data, len);
    return nullptr;
  }
  return fz_keep_buffer(ctx, face);
}

// One font per face and style for the life of the process, handed out with a reference each.
// MuPDF fills its fallback font slots without a lock: two threads that ask at once each load
// a font and one overwrites the other's, which then stays referenced by nothing.
std::map<std::tuple<int, bool, bool>, fz_font*> g_cjk_fonts;
std::mutex g_cjk_fonts_mutex;

fz_font* load_cjk(fz_context* ctx, int face_index, bool serif, bool bold) {
  std::lock_guard<std::mutex> guard(g_cjk_fonts_mutex);
  fz_font*& loaded = g_cjk_fonts[std::make_tuple(face_index, serif, bold)];
  if (loaded) return fz_keep_font(ctx, loaded);
  QByteArray identity;
  fz_buffer* buf = font_buffer(ctx, serif, bold, &identity);
  if (!buf) return nullptr;
  // The face alone when it can be cut out of the collection, so the writer embeds it (subset
  // when the file is saved); else the collection's face, which the writer does not embed.
  // The identity begins with the file's path.
  const QString path = QFile::decodeName(identity.left(identity.indexOf('\n')));
  fz_buffer* face = face_buffer(ctx, path, identity, face_index);
  fz_font* volatile font = nullptr;
  fz_try(ctx) { font = face ? fz_new_font_from_buffer(ctx, nullptr, face, 0, 0) : fz_new_font_from_buffer(ctx, nullptr, buf, face_index, 0); }
  fz_always(ctx) {
    fz_drop_buffer(ctx, face);
    fz_drop_buffer(ctx, buf);
  }
  fz_catch(ctx) { font = nullptr; }
  if (font) {
    // The digest that tells fonts apart in a written PDF, from the file's identity and the
    // face instead of an MD5 over the whole collection (which would also give every face of
    // it the same digest).
    const QByteArray digest = mupdf_cjk_face_digest(identity, face_index);
    std::memcpy(font->digest, digest.constData(), 16);
    font->has_digest = 1;
    if (face) {
      unsigned char* data = nullptr;
      const size_t len = fz_buffer_storage(ctx, font->buffer, &data);
      register_subsettable_face(fz_font_name(ctx, font), data, len);
    }
    loaded = fz_keep_font(ctx, font);
  }
  return font;
}

int face_for_ordering(int ordering) {
  switch (ordering) {
    case FZ_ADOBE_CNS: return 3;    // TC
    case FZ_ADOBE_JAPAN: return 0;  // JP
    case FZ_ADOBE_KOREA: return 1;  // KR
    default: return MUPDF_NOTO_CJK_SC_INDEX;
  }
}

bool name_is_cjk(const char* name) {
  if (!name) return false;
  static const char* const kNames[] = {"CJK", "SimSun", "SimHei", "YaHei", "KaiTi", "FangSong", "STSong",
                                       "PingFang", "Hei", "Song", "Ming", "Gothic", "Mincho", "\xE5\xAE\x8B",
                                       "\xE9\xBB\x91"};
  for (const char* n : kNames)
    if (std::strstr(name, n)) return true;
  return false;
}

fz_font* load_system_font(fz_context* ctx, const char* name, int bold, int italic, int needs_exact_metrics) {
  (void)italic;
  if (needs_exact_metrics || !name_is_cjk(name)) return nullptr;
  const bool serif = std::strstr(name, "Serif") || std::strstr(name, "Song") || std::strstr(name, "Ming") ||
                     std::strstr(name, "Mincho");
  return load_cjk(ctx, MUPDF_NOTO_CJK_SC_INDEX, serif, bold != 0);
}

fz_font* load_system_cjk_font(fz_context* ctx, const char*, int ordering, int serif) {
  return load_cjk(ctx, face_for_ordering(ordering), serif != 0, false);
}

fz_font* load_system_fallback_font(fz_context* ctx, int script, int language, int serif, int bold, int) {
  switch (script) {
    case UCDN_SCRIPT_HAN:
    case UCDN_SCRIPT_BOPOMOFO:
    case UCDN_SCRIPT_HIRAGANA:
    case UCDN_SCRIPT_KATAKANA:
    case UCDN_SCRIPT_HANGUL: {
      int face = MUPDF_NOTO_CJK_SC_INDEX;
      if (script == UCDN_SCRIPT_HIRAGANA || script == UCDN_SCRIPT_KATAKANA || language == FZ_LANG_ja) face = 0;
      else if (script == UCDN_SCRIPT_HANGUL || language == FZ_LANG_ko) face = 1;
      else if (language == FZ_LANG_zh_Hant) face = 3;
      return load_cjk(ctx, face, serif != 0, bold != 0);
    }
    default:
      return nullptr;
  }
}

}  // namespace

QByteArray mupdf_cjk_face_digest(const QByteArray& file_identity, int face_index) {
  return QCryptographicHash::hash(file_identity + "\nface " + QByteArray::number(face_index), QCryptographicHash::Md5);
}

QString mupdf_cjk_font_path(bool serif, bool bold) {
  const QString dir = QStringLiteral("/usr/share/fonts/opentype/noto/");
  const QString name = QStringLiteral("Noto%1CJK-%2.ttc").arg(serif ? "Serif" : "Sans", bold ? "Bold" : "Regular");
  return QFileInfo::exists(dir + name) ? dir + name : QString();
}

bool g_base_made = false;

void mupdf_use_from_one_thread() {
  if (!g_base_made) g_one_thread = true;
}

fz_context* mupdf_base_context() {
  static fz_context* base = [] {
    g_base_made = true;
    static fz_locks_context locks{nullptr, lock_fn, unlock_fn};
    fz_context* ctx = fz_new_context(nullptr, &locks, FZ_STORE_DEFAULT);
    if (!ctx) return static_cast<fz_context*>(nullptr);
    fz_set_error_callback(ctx, quiet_cb, nullptr);
    fz_set_warning_callback(ctx, quiet_cb, nullptr);
    fz_try(ctx) {
      fz_register_document_handlers(ctx);
      fz_install_load_system_font_funcs(ctx, load_system_font, load_system_cjk_font, load_system_fallback_font);
    }
    fz_catch(ctx) {}
    return ctx;
  }();
  return base;
}

MupdfThreadContext::MupdfThreadContext() {
  fz_context* base = mupdf_base_context();
  if (g_one_thread) {
    // Without locks two threads at once would corrupt MuPDF's shared caches: refuse loudly.
    const std::thread::id self = std::this_thread::get_id();
    if (g_live_contexts.fetch_add(1) == 0) g_context_thread = self;
    if (g_context_thread.load() != self) {
      std::fprintf(stderr, "MuPDF used from a second thread in a one-thread process\n");
      std::abort();
    }
  }
  if (base) ctx_ = fz_clone_context(base);
}

MupdfThreadContext::~MupdfThreadContext() {
  if (ctx_) fz_drop_context(ctx_);
  if (g_one_thread) g_live_contexts.fetch_sub(1);
}

QString mupdf_caught_message(fz_context* ctx) {
  const char* msg = fz_caught_message(ctx);
  return msg ? QString::fromUtf8(msg) : QString();
}

void mupdf_append_page(fz_context* ctx, pdf_document* doc, pdf_obj* page) {
  pdf_obj* pages = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages");
  pdf_obj* kids = pdf_dict_get(ctx, pages, PDF_NAME(Kids));
  if (!pdf_is_array(ctx, kids)) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot find page tree");
  pdf_array_push(ctx, kids, page);
  pdf_dict_put(ctx, page, PDF_NAME(Parent), pages);
  pdf_dict_put_int(ctx, pages, PDF_NAME(Count), pdf_dict_get_int(ctx, pages, PDF_NAME(Count)) + 1);
}

void mupdf_record_layout(fz_context* ctx, pdf_document* pdf, const QByteArray& layout_record) {
  pdf_obj* trailer = pdf_trailer(ctx, pdf);
  pdf_obj* info = pdf_dict_get(ctx, trailer, PDF_NAME(Info));
  if (!pdf_is_dict(ctx, info)) {
    info = pdf_add_new_dict(ctx, pdf, 1);
    pdf_dict_put_drop(ctx, trailer, PDF_NAME(Info), info);
  }
  pdf_dict_puts_drop(ctx, info, CONVERSION_LAYOUT_INFO_KEY, pdf_new_string(ctx, layout_record.constData(), static_cast<size_t>(layout_record.size())));
}

namespace {

// Lines through struck text: x0, x1, y, width, in page space.
struct StoryStrike {
  float x0, x1, y, width;
};

// A device that only counts what would be seen on a page: text and images. Borders and
// backgrounds alone are no content. It also notes each glyph's characters and where struck
// text lies.
struct MarkCountingDevice {
  fz_device super;
  int marks;
  PdfTextMender* mender;
  std::vector<StoryStrike>* strikes;
};

bool is_struck_colour(fz_context* ctx, fz_colorspace* cs, const float* color) {
  if (!cs || !color || fz_colorspace_n(ctx, cs) != 3) return false;
  const float want[3] = {float((STORY_STRUCK_TEXT_RGB >> 16) & 0xFF) / 255.0f, float((STORY_STRUCK_TEXT_RGB >> 8) & 0xFF) / 255.0f,
                         float(STORY_STRUCK_TEXT_RGB & 0xFF) / 255.0f};
  for (int i = 0; i < 3; ++i)
    if (std::fabs(color[i] - want[i]) > 0.001f) return false;
  return true;
}

void note_text(fz_context* ctx, MarkCountingDevice* dev, const fz_text* text, fz_matrix ctm, bool struck) {
  if (dev->mender) dev->mender->note_text(ctx, text);
  if (!struck || !dev->strikes) return;
  for (const fz_text_span* span = text->head; span; span = span->next) {
    if (!span->font || span->len == 0 || span->wmode) continue;
    // One line per run of glyphs on one baseline: from the first glyph's origin to the end of
    // the last one's advance, at about a third of the size above the baseline.
    const float size = std::sqrt(std::fabs(span->trm.a * span->trm.d - span->trm.b * span->trm.c));
    int first = 0;
    for (int i = 1; i <= span->len; ++i) {
      if (i < span->len && std::fabs(span->items[i].y - span->items[first].y) < 0.01f) continue;
      const fz_text_item& a = span->items[first];
      const fz_text_item& b = span->items[i - 1];
      const float advance = b.gid >= 0 ? fz_advance_glyph(ctx, span->font, b.gid, 0) * size : 0.0f;
      const fz_point p0 = fz_transform_point(fz_make_point(a.x, a.y - 0.3f * size), ctm);
      const fz_point p1 = fz_transform_point(fz_make_point(b.x + advance, b.y - 0.3f * size), ctm);
      dev->strikes->push_back({p0.x, p1.x, p0.y, std::max(0.5f, 0.06f * size)});
      first = i;
    }
  }
}

void count_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float, fz_color_params) {
  if (!text || !text->head) return;
  auto* d = reinterpret_cast<MarkCountingDevice*>(dev);
  d->marks++;
  note_text(ctx, d, text, ctm, is_struck_colour(ctx, cs, color));
}
void count_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*, fz_matrix ctm,
                       fz_colorspace*, const float*, float, fz_color_params) {
  if (!text || !text->head) return;
  auto* d = reinterpret_cast<MarkCountingDevice*>(dev);
  d->marks++;
  note_text(ctx, d, text, ctm, false);
}
void count_fill_image(fz_context*, fz_device* dev, fz_image*, fz_matrix, float, fz_color_params) {
  reinterpret_cast<MarkCountingDevice*>(dev)->marks++;
}
void count_fill_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix, fz_colorspace*, const float*, float,
                           fz_color_params) {
  reinterpret_cast<MarkCountingDevice*>(dev)->marks++;
}

fz_device* new_mark_counting_device(fz_context* ctx, PdfTextMender* mender, std::vector<StoryStrike>* strikes) {
  auto* dev = static_cast<MarkCountingDevice*>(fz_new_derived_device(ctx, MarkCountingDevice));
  dev->super.fill_text = count_fill_text;
  dev->super.stroke_text = count_stroke_text;
  dev->super.fill_image = count_fill_image;
  dev->super.fill_image_mask = count_fill_image_mask;
  dev->marks = 0;
  dev->mender = mender;
  dev->strikes = strikes;
  return &dev->super;
}

// Draws the lines through struck text noted since the last call, and forgets them.
void draw_strikes(fz_context* ctx, fz_device* dev, std::vector<StoryStrike>& strikes) {
  if (strikes.empty()) return;
  const float rgb[3] = {float((STORY_STRUCK_TEXT_RGB >> 16) & 0xFF) / 255.0f, float((STORY_STRUCK_TEXT_RGB >> 8) & 0xFF) / 255.0f,
                        float(STORY_STRUCK_TEXT_RGB & 0xFF) / 255.0f};
  for (const StoryStrike& s : strikes) {
    fz_path* path = fz_new_path(ctx);
    fz_stroke_state* stroke = nullptr;
    fz_try(ctx) {
      fz_moveto(ctx, path, s.x0, s.y);
      fz_lineto(ctx, path, s.x1, s.y);
      stroke = fz_new_stroke_state(ctx);
      stroke->linewidth = s.width;
      fz_stroke_path(ctx, dev, path, stroke, fz_identity, fz_device_rgb(ctx), rgb, 1.0f, fz_default_color_params);
    }
    fz_always(ctx) {
      fz_drop_stroke_state(ctx, stroke);
      fz_drop_path(ctx, path);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
  }
  strikes.clear();
}

}  // namespace

StoryResult layout_html_story_to_pdf(const QByteArray& html_utf8, const QByteArray& css_utf8,
                                     const StoryPageLayout& layout, const QString& resource_dir,
                                     const QString& out_path, const StoryProgress& progress) {
  return layout_html_stories_to_pdf({html_utf8}, css_utf8, layout, resource_dir, out_path, progress);
}

StoryResult layout_html_stories_to_pdf(const std::vector<QByteArray>& parts, const QByteArray& css_utf8,
                                       const StoryPageLayout& layout, const QString& resource_dir,
                                       const QString& out_path, const StoryProgress& progress,
                                       const pdf_write_options* save_options,
                                       const std::function<void(size_t part)>& on_part) {
  StoryResult result;
  MupdfThreadContext tctx;
  fz_context* ctx = tctx.get();
  if (!ctx) {
    result.error = QStringLiteral("MuPDF 无法初始化");
    result.kind = ConversionErrorKind::MupdfInitFailed;
    return result;
  }
  const QString folder = QFileInfo(out_path).absolutePath();
  QDir().mkpath(folder);
  // The temporary name is reserved by QTemporaryFile and written by MuPDF.
  QTemporaryFile reserve(folder + QStringLiteral("/.story-%1-XXXXXX.pdf.part").arg(QCoreApplication::applicationPid()));
  reserve.setAutoRemove(true);
  if (!reserve.open()) {
    result.error = QStringLiteral("无法创建临时文件: %1").arg(reserve.errorString());
    result.kind = ConversionErrorKind::WriteFailed;
    return result;
  }
  const QByteArray tmp_path = QFile::encodeName(reserve.fileName());
  reserve.close();
  const QByteArray res_dir = QFile::encodeName(resource_dir);
  QByteArray css = css_utf8;  // NUL-terminated copy

  fz_buffer* volatile buf = nullptr;
  fz_archive* volatile archive = nullptr;
  fz_story* volatile story = nullptr;
  pdf_document* volatile pdf = nullptr;
  fz_device* volatile page_dev = nullptr;
  pdf_obj* volatile resources = nullptr;
  fz_buffer* volatile contents = nullptr;
  pdf_obj* volatile page_obj = nullptr;
  fz_display_list* volatile list = nullptr;
  fz_device* volatile list_dev = nullptr;
  fz_device* volatile counter = nullptr;
  volatile int pages = 0;
  volatile bool canceled = false;
  volatile bool stuck = false;
  volatile bool writing = false;  // a failure now is the save's, not the layout's
  PdfTextMender mender;
  std::vector<StoryStrike> strikes;

  fz_try(ctx) {
    if (!resource_dir.isEmpty() && QFileInfo(resource_dir).isDir()) archive = fz_open_directory(ctx, res_dir.constData());
    pdf = pdf_create_document(ctx);
    mender.set_document(pdf);
    const fz_rect mediabox = fz_make_rect(0, 0, layout.page_width, layout.page_height);
    const float bottom = layout.page_height - layout.margin_bottom;
    float top = layout.margin_top;
    int page_marks = 0;
    int empty_in_a_row = 0;
    const auto end_page = [&] {
      fz_close_device(ctx, page_dev);
      fz_drop_device(ctx, page_dev);
      page_dev = nullptr;
      {
        fz_buffer* page_contents = contents;
        contents = nullptr;
        mender.mend_page(ctx, resources, &page_contents);
        contents = page_contents;
      }
      page_obj = pdf_add_page(ctx, pdf, mediabox, 0, resources, contents);
      mupdf_append_page(ctx, pdf, page_obj);
      pdf_drop_obj(ctx, page_obj);
      page_obj = nullptr;
      pdf_drop_obj(ctx, resources);
      resources = nullptr;
      fz_drop_buffer(ctx, contents);
      contents = nullptr;
      pages = pages + 1;
    };
    const auto new_story = [&](size_t part) {
      fz_drop_story(ctx, story);
      story = nullptr;
      buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(parts[part].constData()),
                                           static_cast<size_t>(parts[part].size()));
      story = fz_new_story(ctx, buf, css.constData(), layout.em, archive);
      fz_drop_buffer(ctx, buf);
      buf = nullptr;
    };
    // Each part continues where the part before it ended, on the same page.
    for (size_t part = 0; part < parts.size() && !canceled && !stuck; ++part) {
      if (on_part) on_part(part);
      new_story(part);
      int more = 1;
      bool first_place = true;
      while (more) {
        if (!page_dev) {
          if (progress && !progress(pages + 1)) {
            canceled = true;
            break;
          }
          pdf_obj* res = nullptr;
          fz_buffer* content = nullptr;
          page_dev = pdf_page_write(ctx, pdf, mediabox, &res, &content);
          pass_png_pictures_through(page_dev);
          resources = res;
          contents = content;
          top = layout.margin_top;
          page_marks = 0;
        }
        const fz_rect where = fz_make_rect(layout.margin_left, top, layout.page_width - layout.margin_right, bottom);
        fz_rect filled = fz_empty_rect;
        more = fz_place_story(ctx, story, where, &filled);
        if (first_place && more && top > layout.margin_top && (fz_is_empty_rect(filled) || filled.y1 <= top)) {
          // A part that begins where not even its first line fits begins on the next page, as
          // a story afresh: once a placement has taken nothing, the story draws nothing on
          // the pages after it.
          new_story(part);
          end_page();
          first_place = false;
          continue;
        }
        first_place = false;
        // Drawn once into a list that feeds both the page and the content count.
        list = fz_new_display_list(ctx, mediabox);
        list_dev = fz_new_list_device(ctx, list);
        fz_draw_story(ctx, story, list_dev, fz_identity);
        fz_close_device(ctx, list_dev);
        fz_drop_device(ctx, list_dev);
        list_dev = nullptr;
        counter = new_mark_counting_device(ctx, &mender, &strikes);
        fz_run_display_list(ctx, list, counter, fz_identity, fz_infinite_rect, nullptr);
        fz_close_device(ctx, counter);
        page_marks += reinterpret_cast<MarkCountingDevice*>(counter)->marks;
        fz_drop_device(ctx, counter);
        counter = nullptr;
        fz_run_display_list(ctx, list, page_dev, fz_identity, fz_infinite_rect, nullptr);
        draw_strikes(ctx, page_dev, strikes);
        fz_drop_display_list(ctx, list);
        list = nullptr;
        if (!more) {
          if (!fz_is_empty_rect(filled)) top = filled.y1;
          break;
        }
        end_page();
        // A page that shows nothing new, whatever borders or backgrounds it holds, means
        // the rest cannot be placed: the layout would never end.
        empty_in_a_row = page_marks == 0 ? empty_in_a_row + 1 : 0;
        if (empty_in_a_row >= 3) {
          stuck = true;
          break;
        }
      }
      fz_drop_story(ctx, story);
      story = nullptr;
    }
    if (page_dev && !canceled && !stuck) end_page();
    if (!canceled && !stuck) {
      mender.mend_fonts(ctx, pdf);
      if (!layout.layout_record.isEmpty()) mupdf_record_layout(ctx, pdf, layout.layout_record);
      writing = true;
      const pdf_write_options opts = save_options ? *save_options : pdf_default_write_options;
      pdf_save_document(ctx, pdf, tmp_path.constData(), &opts);
    }
  }
  fz_always(ctx) {
    fz_drop_device(ctx, counter);
    fz_drop_device(ctx, list_dev);
    fz_drop_display_list(ctx, list);
    fz_drop_device(ctx, page_dev);
    pdf_drop_obj(ctx, page_obj);
    pdf_drop_obj(ctx, resources);
    fz_drop_buffer(ctx, contents);
    pdf_drop_document(ctx, pdf);
    fz_drop_story(ctx, story);
    fz_drop_archive(ctx, archive);
    fz_drop_buffer(ctx, buf);
  }
  fz_catch(ctx) {
    result.error = mupdf_caught_message(ctx);
    result.kind = writing ? ConversionErrorKind::WriteFailed : ConversionErrorKind::LayoutFailed;
    QFile::remove(QFile::decodeName(tmp_path));
    return result;
  }
  if (canceled || stuck) {
    QFile::remove(QFile::decodeName(tmp_path));
    result.error = canceled ? QStringLiteral("已取消") : QStringLiteral("排版失败: 内容无法放入页面");
    result.kind = canceled ? ConversionErrorKind::Cancelled : ConversionErrorKind::LayoutFailed;
    return result;
  }
  // Flushed, then renamed: rename(2) replaces the target in one step.
  {
    QFile flush(QFile::decodeName(tmp_path));
    if (flush.open(QIODevice::ReadOnly)) ::fsync(flush.handle());
  }
  if (::rename(tmp_path.constData(), QFile::encodeName(out_path).constData()) != 0) {
    QFile::remove(QFile::decodeName(tmp_path));
    result.error = QStringLiteral("无法写入 %1").arg(out_path);
    result.kind = ConversionErrorKind::WriteFailed;
    return result;
  }
  result.ok = true;
  result.pages = pages;
  return result;
}
