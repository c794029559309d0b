// The CJK fonts embedded in converted files: a face of the Noto CJK collection as a font file of
// its own, and its subset to the glyphs a document draws.
#pragma once

#include <QByteArray>

#include <cstddef>
#include <set>
#include <string>

// Makes a font collection ("ttcf") in `data` read as its face `index` alone: that face's table
// directory is written over the collection's header, which table offsets (counted from the
// file's start) leave valid. MuPDF 1.21's PDF writer embeds only whole font files, and writes
// the text of a face of a collection in a CJK font it does not embed. False, and nothing
// written, when `data` is no collection, has no face `index`, or the directory would cover a
// table of the face.
bool sfnt_put_face_first(unsigned char* data, size_t len, int index);

// A face whose embedded copies are subset when a converted file is saved: its name (as MuPDF
// names the font) and its font file, which lives as long as the process.
void register_subsettable_face(const std::string& font_name, const unsigned char* data, size_t len);
struct SubsettableFace {
  const unsigned char* data = nullptr;
  size_t len = 0;
};
// The registered face of that name and file size; data is null when there is none.
SubsettableFace subsettable_face(const std::string& font_name, size_t len);

// The font file with only the glyphs `gids` (and .notdef) drawn, every glyph keeping its id, so
// the pages' codes (Identity-H glyph ids) stay right; empty when HarfBuzz cannot subset it.
QByteArray subset_face_keeping_glyph_ids(const unsigned char* data, size_t len, const std::set<int>& gids);
