// The OCR settings file: its exact form and the lenient reader.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/json_file.h"
#include "core/temp_dir.h"

#include <unistd.h>
#include "ocr/ocr_config_file.h"
#include "support/test_support.h"

namespace {

// A file that can't be opened reads as empty, so a failed save shows up as a text mismatch in the
// comparisons below, whose expected text is not empty.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// The whole file is compared as text, so key order, the two-space indent and the final newline all
// count. Only the audio folder and the unsaved switch are set here; the other values in the
// expected text are the defaults of OcrSettingsFile.
TEST(OcrConfigFile, FirstWriteHasTheEightKeysInOrderAndNoSwitch) {
  // The test itself creates neither Documents nor the folder under it, so the save has to make the
  // parents before it can write.
  const QString path = make_test_dir("ocr_config_first") + "/Documents/OLVEN/ocr_config.json";
  OcrSettingsFile values;
  values.ocr.enabled = true;  // the switch is never stored
  values.speech.cache_dir = QString::fromUtf8("/数据/音频");
  ASSERT_TRUE(save_ocr_config_file(path, values));
  EXPECT_EQ(QString::fromUtf8(read_all(path)), QString::fromUtf8("{\n"
                                                                   "  \"ocr_dpi\": 264,\n"
                                                                   "  \"column_detection\": false,\n"
                                                                   "  \"preserve_text_format\": false,\n"
                                                                   "  \"load_markdown_images\": true,\n"
                                                                   "  \"tts_highlight_tracking\": true,\n"
                                                                   "  \"export_txt_page_markers\": true,\n"
                                                                   "  \"cache_dir\": \"\",\n"
                                                                   "  \"tts_cache_dir\": \"/数据/音频\"\n"
                                                                   "}\n"));
}

// Read-aloud's and export's settings are kept apart from OCR's, yet the file a user already
// has comes back unchanged, each key read into its owner's settings.
TEST(OcrConfigFile, AStoredFileIsWrittenBackByteForByteWithEachOwnersSettingsRead) {
  // Each of the eight values differs from its default (400 against 264, every flag flipped, both
  // folders filled), so a key the reader skipped would be written back as its default and break
  // the byte comparison.
  const QByteArray stored = QString::fromUtf8("{\n"
                                              "  \"ocr_dpi\": 400,\n"
                                              "  \"column_detection\": true,\n"
                                              "  \"preserve_text_format\": true,\n"
                                              "  \"load_markdown_images\": false,\n"
                                              "  \"tts_highlight_tracking\": false,\n"
                                              "  \"export_txt_page_markers\": false,\n"
                                              "  \"cache_dir\": \"/home/reader/文本\",\n"
                                              "  \"tts_cache_dir\": \"/home/reader/音频\"\n"
                                              "}\n")
                                .toUtf8();
  const QString dir = make_test_dir("ocr_config_round_trip");
  const OcrConfigLoad load = load_ocr_config_file(write_test_file(dir + "/ocr_config.json", stored));
  ASSERT_EQ(load.status, OcrConfigLoadStatus::Loaded);
  // The round trip alone can't show that a key reached its owner: two folders swapped in both
  // reading and writing would still give the same bytes.
  EXPECT_EQ(load.values.ocr.ocr_dpi, 400);
  EXPECT_EQ(load.values.ocr.cache_dir, QString::fromUtf8("/home/reader/文本"));
  EXPECT_FALSE(load.values.speech.highlight_tracking);
  EXPECT_EQ(load.values.speech.cache_dir, QString::fromUtf8("/home/reader/音频"));
  EXPECT_FALSE(load.values.exports.load_markdown_images);
  EXPECT_FALSE(load.values.exports.txt_page_markers);
  // The second file has its own name, so the bytes compared come from this save and not from the
  // stored input.
  ASSERT_TRUE(save_ocr_config_file(dir + "/again.json", load.values));
  EXPECT_EQ(read_all(dir + "/again.json"), stored);
}

TEST(OcrConfigFile, LenientLoadsKeepDefaultsForWhatIsMissingOrUnusable) {
  struct Case {
    const char* why;
    const char* json;
    // A full set of settings, so a case also fails when a key it doesn't mention moves away from
    // its default.
    OcrSettingsFile expected;
  };
  // Starts from fresh defaults and returns them with the one change applied, so no case carries
  // over into the next.
  auto with = [](auto change) {
    OcrSettingsFile c;
    change(c);
    return c;
  };
  // Numbers are cut, not rounded (300.9 gives 300), and no range is enforced (100 stays 100). A
  // value of the wrong type falls back alone: "high" leaves 264 and the folder 12 leaves an empty
  // path.
  const Case cases[] = {
      {"only the DPI: the rest keep their defaults, enabled is ignored", R"({"ocr_dpi": 400, "enabled": true})",
       with([](OcrSettingsFile& c) { c.ocr.ocr_dpi = 400; })},
      {"0 for tracking is false, 1 for columns is true", R"({"tts_highlight_tracking": 0, "column_detection": 1})",
       with([](OcrSettingsFile& c) {
         c.speech.highlight_tracking = false;
         c.ocr.column_detection = true;
       })},
      {"a DPI that is not a number keeps the default", R"({"ocr_dpi": "high", "cache_dir": 12})", OcrSettingsFile()},
      {"a fractional DPI is cut to a whole number", R"({"ocr_dpi": 300.9})", with([](OcrSettingsFile& c) { c.ocr.ocr_dpi = 300; })},
      {"a DPI out of the slider's range is kept as stored", R"({"ocr_dpi": 100})",
       with([](OcrSettingsFile& c) { c.ocr.ocr_dpi = 100; })},
      {"unknown keys are ignored", R"({"theme": "dark", "load_markdown_images": false, "cache_dir": "/c"})",
       with([](OcrSettingsFile& c) {
         c.exports.load_markdown_images = false;
         c.ocr.cache_dir = "/c";
       })},
      {"strings and null follow truthiness", R"({"export_txt_page_markers": "", "preserve_text_format": "yes"})",
       with([](OcrSettingsFile& c) {
         // An empty string counts as false although the default is true, while "yes" counts as
         // true.
         c.exports.txt_page_markers = false;
         c.ocr.preserve_text_format = true;
       })},
  };
  const QString dir = make_test_dir("ocr_config_lenient");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const QString path = write_test_file(dir + "/ocr_config.json", c.json);
    const OcrConfigLoad load = load_ocr_config_file(path);
    // Odd values inside a readable object are no failure; the status stays Loaded.
    ASSERT_EQ(load.status, OcrConfigLoadStatus::Loaded);
    EXPECT_EQ(ocr_config_to_json(load.values), ocr_config_to_json(c.expected));
    // The saved form has no key for the switch, so it needs its own check; the first case stores
    // enabled as true and must still load as false.
    EXPECT_FALSE(load.values.ocr.enabled);
  }
}

TEST(OcrConfigFile, MissingOrBrokenFilesGiveTheDefaultsAndNeverThrow) {
  const QString dir = make_test_dir("ocr_config_broken");
  // An absent file has its own status, apart from one that exists but can't be used.
  EXPECT_EQ(load_ocr_config_file(dir + "/none.json").status, OcrConfigLoadStatus::Missing);
  // Cut-off JSON, valid JSON whose root is an array, and an empty file: all three count as Failed.
  for (const char* text : {"{not json", "[1, 2]", ""}) {
    SCOPED_TRACE(text);
    const OcrConfigLoad load = load_ocr_config_file(write_test_file(dir + "/bad.json", text));
    EXPECT_EQ(load.status, OcrConfigLoadStatus::Failed);
    EXPECT_FALSE(load.error.isEmpty());
    // The values stay usable after a failure, so a caller can go on with them.
    EXPECT_EQ(ocr_config_to_json(load.values), ocr_config_to_json(OcrSettingsFile()));
  }
}

// Before, a stored default folder stayed a fixed path in the shared /tmp, which another user
// can create first once /tmp has been cleared.
TEST(OcrConfigFile, StoredDefaultFoldersLoadAsTheDefaultAndOtherFoldersAsStored) {
  // With /tmp as the temp folder and user id 1000 this is /tmp/olven-1000.
  const QString usual = QDir::tempPath() + "/olven-" + QString::number(::getuid());
  struct Case {
    const char* why;
    QString stored, expected;
  };
  // An empty result stands for the default folder. The match is on the whole path for its own key,
  // with or without a trailing slash.
  const Case ocr_cases[] = {
      {"the usual default folder", usual + "/pdf_viewer_ocr_cache", ""},
      {"with a trailing slash", usual + "/pdf_viewer_ocr_cache/", ""},
      {"this run's default folder", olven_temp_path("pdf_viewer_ocr_cache"), ""},
      {"the audio folder's name is not the text folder's default", usual + "/pdf_viewer_tts_cache",
       usual + "/pdf_viewer_tts_cache"},
      {"a folder of the user's own", "/home/reader/ocr", "/home/reader/ocr"},
      {"empty", "", ""},
  };
  for (const Case& c : ocr_cases) {
    const OcrSettingsFile loaded = ocr_config_from_json(OrderedJson({{"cache_dir", c.stored.toStdString()}}));
    EXPECT_EQ(loaded.ocr.cache_dir, c.expected) << c.why;
  }
  // The same path stays as stored under cache_dir in the table above, but here, under the key it
  // belongs to, it becomes the default.
  const OcrSettingsFile audio =
      ocr_config_from_json(OrderedJson({{"tts_cache_dir", (usual + "/pdf_viewer_tts_cache").toStdString()}}));
  // Qt treats a null and an empty QString as equal, so either one passes.
  EXPECT_EQ(audio.speech.cache_dir, QString());
}
