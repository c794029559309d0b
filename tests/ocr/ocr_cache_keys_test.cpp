// OCR cache identity, keys, file names and folder.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>

#include "core/temp_dir.h"
#include "ocr/ocr_cache_keys.h"

// The paths are tidied as text and need not exist: "//", "." and ".." are resolved, a ".." above
// the root is dropped, and a relative path is taken from the current folder. An empty path gets
// the fixed name "unknown".
TEST(OcrCacheIdentity, NormalisesAndIsItsOwnIdentity) {
  const struct {
    QString in, out;
  } cases[] = {
      {"", "unknown"},
      {QString(), "unknown"},
      {"unknown", "unknown"},
      {"/books//a/./b/../Book.pdf", "/books/a/Book.pdf"},
      {"/../x.pdf", "/x.pdf"},
      {"/Books/Mixed Case.PDF", "/Books/Mixed Case.PDF"},  // Linux: no case folding
      {"rel/x.pdf", QDir::currentPath() + "/rel/x.pdf"},
  };
  for (const auto& c : cases) {
    const QString id = _normalize_ocr_cache_filepath(c.in);
    EXPECT_EQ(id, c.out) << c.in.toStdString();
    // Normalising twice changes nothing, so a caller may pass a raw path or an identity without
    // knowing which it holds.
    EXPECT_EQ(_normalize_ocr_cache_filepath(id), id);
  }
  // A raw path and its identity reach the same key, file and highlight entry.
  const QString raw = "/data//a/../a/Book.pdf", id = _normalize_ocr_cache_filepath(raw);
  EXPECT_EQ(build_ocr_cache_key(raw, 1, "local", 200, false, false), build_ocr_cache_key(id, 1, "local", 200, false, false));
  EXPECT_EQ(ocr_cache_json_filename(raw), ocr_cache_json_filename(id));
  EXPECT_EQ(_ocr_rect_cache_key(raw, 4), _ocr_rect_cache_key(id, 4));
}

// The source is trimmed and lower-cased, and anything but cloud or local becomes "unknown". DPI is
// cut, not rounded: 264.9 gives 264 and 199.5 gives 199. Only the last suffix goes, so
// "archive.tar.gz" keeps "archive.tar", and each character unfit for a file name becomes one
// underscore. The folder is not part of the key, so keys of same-named documents are equal.
TEST(OcrCacheKey, PartsFromSourceNameDpiAndModes) {
  const struct {
    QString path;
    int page;
    QString source;
    double dpi;
    bool columns, raw;
    QString key;
  } cases[] = {
      {"/books/Mein Buch.pdf", 3, "cloud", 264, false, false, "ocr_cloud_Mein Buch_p3_264_single_formatted"},
      {"/b/x.pdf", 0, " Cloud ", 264.9, true, true, "ocr_cloud_x_p0_264_multi_raw"},
      {"/b/x.pdf", 0, "LOCAL", 199.5, false, true, "ocr_local_x_p0_199_single_raw"},
      {"/b/x.pdf", 7, "paddle", 300, true, false, "ocr_unknown_x_p7_300_multi_formatted"},
      {"/b/x.pdf", 2, "", 200, false, false, "ocr_unknown_x_p2_200_single_formatted"},
      {"", 0, "local", 200, false, false, "ocr_local_unknown_p0_200_single_formatted"},
      {"/b/a<b>:c|d?e*f\"g.pdf", 0, "local", 200, false, false, "ocr_local_a_b__c_d_e_f_g_p0_200_single_formatted"},
      {"/b/archive.tar.gz", 0, "local", 200, false, false, "ocr_local_archive.tar_p0_200_single_formatted"},
      {"/b/.hidden", 0, "local", 200, false, false, "ocr_local_.hidden_p0_200_single_formatted"},
      {"/b/%1 %2.pdf", 0, "local", 200, false, false, "ocr_local_%1 %2_p0_200_single_formatted"},
      {"/b/中文书.pdf", 1, "cloud", 264, false, false, "ocr_cloud_中文书_p1_264_single_formatted"},
  };
  // The "%1 %2" row guards the way the key is put together: chained QString::arg calls would take
  // those marks in the name for places to fill.
  for (const auto& c : cases)
    EXPECT_EQ(build_ocr_cache_key(c.path, c.page, c.source, c.dpi, c.columns, c.raw), c.key) << c.key.toStdString();

  // The window's key: source by the cloud session when not given, DPI 200 when unset.
  OcrConfig cfg;
  // The last argument is the state of the cloud session and decides only when no source is given.
  EXPECT_EQ(_get_ocr_cache_key(0, "/b/x.pdf", std::nullopt, cfg, true), "ocr_cloud_x_p0_264_single_formatted");
  EXPECT_EQ(_get_ocr_cache_key(0, "/b/x.pdf", std::nullopt, cfg, false), "ocr_local_x_p0_264_single_formatted");
  cfg.ocr_dpi = 0;
  cfg.column_detection = true;
  // A given source wins over the session: "Cloud" stays cloud although the session flag is false.
  // The empty path shows up as "unknown".
  EXPECT_EQ(_get_ocr_cache_key(5, "", QString("Cloud"), cfg, false), "ocr_cloud_unknown_p5_200_multi_formatted");

  // A page drawn as the view turns it has boxes of that picture: its own key. Unturned (and a
  // full turn) keeps the key older files hold.
  const struct {
    // Turns are brought into 0 to 359 before they are compared, so 360 counts as unturned and -90
    // becomes r270.
    int rotation;
    const char* key;
  } turns[] = {{0, "ocr_local_x_p0_264_single_formatted"},     {360, "ocr_local_x_p0_264_single_formatted"},
               {90, "ocr_local_x_p0_264_single_formatted_r90"}, {-90, "ocr_local_x_p0_264_single_formatted_r270"},
               {180, "ocr_local_x_p0_264_single_formatted_r180"}};
  for (const auto& t : turns)
    EXPECT_EQ(build_ocr_cache_key("/b/x.pdf", 0, "local", 264, false, false, t.rotation), t.key) << t.rotation;
  // The window's function has to hand the turn on; otherwise boxes of a turned page would be
  // stored under the unturned key.
  EXPECT_EQ(_get_ocr_cache_key(0, "/b/x.pdf", std::nullopt, OcrConfig{}, false, 270),
            "ocr_local_x_p0_264_single_formatted_r270");
}

// These are the earlier names, still needed to find old files. Up to 100 characters the name is
// kept; from 101 on it is replaced by the first 8 hex digits of an MD5.
TEST(OcrCacheFileName, LengthRuleTxtFormsAndUnknown) {
  const QString n100(100, QChar('a')), n101(101, QChar('a'));
  const QString long_path = "/docs/" + n101 + ".pdf";
  // The hash covers the UTF-8 bytes of the whole path, folder and extension included, not just the
  // long name.
  const QString md5 =
      QString::fromLatin1(QCryptographicHash::hash(long_path.toUtf8(), QCryptographicHash::Md5).toHex().left(8));
  const QString cjk101 = "/docs/" + QString(101, QChar(0x4E66)) + ".pdf";  // 101 characters, 303 bytes
  const QString cjk_md5 =
      QString::fromLatin1(QCryptographicHash::hash(cjk101.toUtf8(), QCryptographicHash::Md5).toHex().left(8));
  // The JSON name is the text name with every ".txt" replaced, which is why
  // "ocr_cache_notes.txt.txt" turns into "ocr_cache_notes.json.json".
  const struct {
    QString path, txt_name, json_name;
  } cases[] = {
      {"/docs/" + n100 + ".pdf", "ocr_cache_" + n100 + ".txt", "ocr_cache_" + n100 + ".json"},
      {long_path, "ocr_cache_" + md5 + ".txt", "ocr_cache_" + md5 + ".json"},
      {cjk101, "ocr_cache_" + cjk_md5 + ".txt", "ocr_cache_" + cjk_md5 + ".json"},
      {"/docs/notes.txt.pdf", "ocr_cache_notes.txt.txt", "ocr_cache_notes.json.json"},
      {"/docs/Book.pdf", "ocr_cache_Book.txt", "ocr_cache_Book.json"},
      {"", "ocr_cache_unknown.txt", "ocr_cache_unknown.json"},
      {"unknown", "ocr_cache_unknown.txt", "ocr_cache_unknown.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_get_ocr_cache_filename(c.path), c.txt_name);
    EXPECT_EQ(ocr_cache_legacy_json_filename(c.path), c.json_name);
  }
  EXPECT_EQ(md5, md5.toLower());
}

TEST(OcrCacheFileName, SameNamedDocumentsSharedOneFile) {
  // Before: /a/debref.pdf and /b/debref.pdf (and debref.epub) all wrote ocr_cache_debref.json.
  const QString long_name = "/docs/" + QString(101, QChar(0x4E66)) + ".pdf";
  // The hash after the name differs by folder and by extension, so three documents called debref
  // get three files. The digits are written out here because a change in the hash would leave the
  // files already on disk unfound.
  const struct {
    QString path, json_name;
  } cases[] = {
      {"/a/debref.pdf", "ocr_cache_debref_a56507f6.json"},
      {"/b/debref.pdf", "ocr_cache_debref_17766b18.json"},
      {"/a/debref.epub", "ocr_cache_debref_f0cae7e0.json"},
      {"/a/./x/../debref.pdf", "ocr_cache_debref_a56507f6.json"},  // one identity, one file
      {"", "ocr_cache_unknown.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ocr_cache_json_filename(c.path), c.json_name)
        << c.path.toStdString();
  // A long name keeps as much of itself as the name limit allows, beside the hash.
  const QString name = ocr_cache_json_filename(long_name);
  // The 255 limit counts bytes, and each of these characters takes 3 in UTF-8. With 70 of them the
  // name has 10 + 210 + 14 = 234 bytes, and 7 more still fit.
  EXPECT_LE(name.toUtf8().size() + 7, 255);
  EXPECT_TRUE(name.startsWith("ocr_cache_" + QString(70, QChar(0x4E66)))) << name.toStdString();
  EXPECT_TRUE(name.endsWith("_5c69b365.json")) << name.toStdString();
}

// The setting is trimmed first, so one of only spaces counts as unset. A real path also loses its
// double and trailing slashes.
TEST(OcrCacheFolder, SettingOrPrivateTemporaryFolder) {
  EXPECT_EQ(ocr_cache_folder(""), olven_temp_dir() + "/pdf_viewer_ocr_cache");
  EXPECT_EQ(ocr_cache_folder("   "), olven_temp_dir() + "/pdf_viewer_ocr_cache");
  EXPECT_EQ(ocr_cache_folder("  /data//my.txt.cache/ "), "/data/my.txt.cache");
  // Only the file name turns ".txt" into ".json"; the folder keeps its name.
  EXPECT_EQ(ocr_cache_legacy_file_path("/d/notes.txt.pdf", "/data/my.txt.cache"),
            "/data/my.txt.cache/ocr_cache_notes.json.json");
  // The current name keeps the ".txt" inside the document's name, unlike the earlier one above.
  EXPECT_EQ(ocr_cache_file_path("/d/notes.txt.pdf", "/data/my.txt.cache"),
            "/data/my.txt.cache/ocr_cache_notes.txt_0fee7a11.json");
}
