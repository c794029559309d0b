// Font collection faces as font files, and their subsets through HarfBuzz.
#include "convert/cjk_font_embed.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <hb-subset.h>
#include <hb.h>

namespace {

// Prepares fonts for embedding in converted files: it rewrites a collection buffer so that one
// face reads as a plain font file, remembers font buffers by name and length, and cuts a font down
// to a given set of glyphs. A buffer found by look-up supplies the pointer and length that the
// subsetter takes. The shared map holds borrowed pointers and is reached under one mutex, which
// does not cover the font bytes themselves.
quint32 be32(const unsigned char* p) { return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3]; }
quint16 be16(const unsigned char* p) { return quint16(p[0] << 8 | p[1]); }

std::mutex g_faces_mutex;
std::map<std::pair<std::string, size_t>, const unsigned char*> g_faces;

}  // namespace

bool sfnt_put_face_first(unsigned char* data, size_t len, int index) {
  if (!data || len < 12 || std::memcmp(data, "ttcf", 4) != 0 || index < 0) return false;
  const quint32 faces = be32(data + 8);
  // The count is widened to size_t before the multiplication, so a huge value does not wrap past
  // the length test. Two faces need 12 + 8 = 20 bytes.
  if (quint32(index) >= faces || 12 + 4 * size_t(faces) > len) return false;
  const size_t dir = be32(data + 12 + 4 * size_t(index));
  // Testing dir first keeps len - dir from wrapping below zero.
  if (dir > len || len - dir < 12) return false;
  const size_t tables = be16(data + dir + 4);
  const size_t dir_len = 12 + 16 * tables;
  if (len - dir < dir_len) return false;
  for (size_t i = 0; i < tables; ++i) {
    const unsigned char* e = data + dir + 12 + 16 * i;
    const size_t at = be32(e + 8), size = be32(e + 12);
    if (at > len || size > len - at || at < dir_len) return false;
  }
  // The source may overlap the destination, hence memmove: 10 tables make a directory of 12 + 160
  // = 172 bytes, which may itself begin at byte 20.
  std::memmove(data, data + dir, dir_len);
  return true;
}

void register_subsettable_face(const std::string& font_name, const unsigned char* data, size_t len) {
  std::lock_guard<std::mutex> guard(g_faces_mutex);
  // Registering the same name and length again replaces the pointer.
  g_faces[{font_name, len}] = data;
}

SubsettableFace subsettable_face(const std::string& font_name, size_t len) {
  std::lock_guard<std::mutex> guard(g_faces_mutex);
  const auto found = g_faces.find({font_name, len});
  if (found == g_faces.end()) return {};
  return {found->second, len};
}

QByteArray subset_face_keeping_glyph_ids(const unsigned char* data, size_t len, const std::set<int>& gids) {
  if (!data || len == 0 || len > size_t(UINT32_MAX)) return QByteArray();
  // There is no copy and no release callback: HarfBuzz reads the caller's bytes until the face is
  // destroyed below.
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data), static_cast<unsigned>(len),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  // The face holds its own reference to the blob.
  hb_blob_destroy(blob);
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  QByteArray out;
  if (input) {
    hb_set_t* glyphs = hb_subset_input_glyph_set(input);
    hb_set_add(glyphs, 0);
    for (const int gid : gids)
      if (gid >= 0) hb_set_add(glyphs, hb_codepoint_t(gid));
    // No character map is asked for: the pages name glyphs, and the PDF maps them to text.
    hb_set_clear(hb_subset_input_unicode_set(input));
    // Layout tables serve shaping, which the pages have done: without them the subset needs no
    // closure over substitutions and is smaller.
    hb_set_t* drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (const char* tag : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "vhea", "vmtx", "VORG", "DSIG", "MATH", "kern"})
      hb_set_add(drop, HB_TAG(tag[0], tag[1], tag[2], tag[3]));
    hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS);
    if (hb_face_t* subset = hb_subset_or_fail(face, input)) {
      hb_blob_t* result = hb_face_reference_blob(subset);
      unsigned size = 0;
      const char* bytes = hb_blob_get_data(result, &size);
      // The bytes belong to result, so they are copied out before it is released.
      if (bytes && size > 0) out = QByteArray(bytes, int(size));
      hb_blob_destroy(result);
      hb_face_destroy(subset);
    }
    hb_subset_input_destroy(input);
  }
  hb_face_destroy(face);
  return out;
}
