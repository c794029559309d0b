// OCR cache records: lenient readers, builder, box conversions and the read-aloud text rule.
#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <limits>

#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_rects.h"

namespace {
// A slip in a test's JSON throws here and fails that test, instead of passing as an empty value.
OrderedJson J(const char* text) { return OrderedJson::parse(text); }
// The prefix shows whether the formatter ran and on which pieces of text it ran.
QString tag_formatter(const QString& s) { return "F:" + s; }
}  // namespace

// Long field names go before short ones: text before t, word_rects_pixels before w, img_h before
// h, coord_dpi before cd. An empty text or box list falls back to the short field, but a number
// does so only when it is missing or null. So img_h 0 beside h 99 stays 0, and coord_dpi 0 beside
// cd 77 stays 0.
TEST(OcrCacheReaders, EveryStoredForm) {
  // Of the six malformed-box entries two survive. Too few numbers, a plain string and a
  // non-numeric "a" are dropped, while the numeric string "2.5" and a box with an extra element
  // are kept. A string that holds a whole record is parsed once more; if that fails, it is taken
  // as the page's text.
  const struct {
    const char* name;
    OrderedJson entry;
    QString text;
    size_t boxes;
    int img_h;
    std::optional<double> coord_dpi;
  } cases[] = {
      {"full record", J(R"({"text":" 正文 ","metadata":{"page_num":1},"word_rects_pixels":[["a",1,2,3,4]],"img_h":480,"coord_dpi":264.0})"),
       "正文", 1, 480, 264.0},
      {"short form", J(R"({"t":"short","w":[["a",1,2,3,4],["b",5,6,7,8]],"h":300,"cd":150})"), "short", 2, 300, 150.0},
      {"empty long field uses short", J(R"({"text":"","t":"from t","word_rects_pixels":[],"w":[[1,2,3,4]],"img_h":null,"h":10})"),
       "from t", 1, 10, std::nullopt},
      {"img_h 0 is not missing", J(R"({"text":"x","img_h":0,"h":99,"coord_dpi":0,"cd":77})"), "x", 0, 0, 0.0},
      {"fraction cut, bad dpi", J(R"({"text":"x","img_h":480.9,"coord_dpi":"abc"})"), "x", 0, 480, std::nullopt},
      {"malformed boxes dropped", J(R"({"text":"x","word_rects_pixels":[[1,2,3],"box",["t","a",2,3,4],[1,"2.5",3,4],["z",1,2,3,4,"extra"]]})"),
       "x", 2, 0, std::nullopt},
      {"bare string", J(R"("  just text ")"), "just text", 0, 0, std::nullopt},
      {"record in text form", OrderedJson(R"({"text":"old","word_rects_pixels":[["a",1,2,3,4]],"img_h":5})"), "old", 1, 5,
       std::nullopt},
      {"brace text that is no record", OrderedJson("{not a record}"), "{not a record}", 0, 0, std::nullopt},
      {"number", J("12"), "12", 0, 0, std::nullopt},
      {"null", J("null"), "", 0, 0, std::nullopt},
      {"empty list", J("[]"), "", 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OcrCacheEntry e = normalize_ocr_cache_entry(c.entry);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.word_rects_pixels.size(), c.boxes);
    EXPECT_EQ(e.img_h, c.img_h);
    EXPECT_EQ(e.coord_dpi, c.coord_dpi);
    // Metadata is an object even for a bare string or null, so readers can look up fields without
    // checking the type first.
    EXPECT_TRUE(e.metadata.is_object());
    // Both readers have to agree on the text, since either may be used on the same stored entry.
    EXPECT_EQ(parse_ocr_cache_stored_text(c.entry), c.text);
  }
  EXPECT_EQ(parse_ocr_cache_stored_text(nullptr), "");

  // Four-element boxes have empty text; five keep theirs.
  const auto boxes = deserialize_word_rects_pixels_from_ocr_cache(J(R"([[1,2,3,4],["词",5,6,7,8]])"));
  // The next lines index both boxes, so the count must be right before they run.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "");
  EXPECT_EQ(boxes[0].left, 1);
  EXPECT_EQ(boxes[1].text, "词");
  EXPECT_EQ(boxes[1].height, 8);
}

TEST(OcrCacheRecord, BoxesOnlyWithHeightAndUsability) {
  // The three boxes stand for a normal one, one without text, and one with a coordinate that is
  // not a number. JSON has no form for NaN, so the third must not reach the record.
  const std::vector<OcrPixelRect> boxes = {{"甲", 1, 2, 3, 4, true},
                                           {"", 5, 6, 7, 8, false},
                                           {"nan", std::nan(""), 0, 1, 1, true}};
  const OrderedJson with = build_ocr_cache_record("t", J(R"({"page_num":1})"), boxes, 480, 264);
  // The exact dump fixes the number types: box values are written as decimals even when whole, the
  // height as an integer.
  EXPECT_EQ(json_dump(with["word_rects_pixels"], -1), R"([["甲",1.0,2.0,3.0,4.0],["",5.0,6.0,7.0,8.0]])");
  EXPECT_EQ(json_dump(with["img_h"], -1), "480");
  EXPECT_EQ(json_dump(with["coord_dpi"], -1), "264.0");

  // Without an image height the y axis cannot be flipped, so the boxes, the height and the DPI are
  // left out together and only text and metadata remain.
  const OrderedJson no_height = build_ocr_cache_record("t", OrderedJson::object(), boxes, 0, 264);
  EXPECT_EQ(json_dump(no_height, -1), R"({"text":"t","metadata":{}})");
  const OrderedJson no_dpi = build_ocr_cache_record("t", OrderedJson::object(), boxes, 10);
  EXPECT_FALSE(no_dpi.contains("coord_dpi"));

  // The second argument says whether the caller needs boxes. Text alone is enough for one that
  // does not, while blank text makes the entry useless to both.
  OcrCacheEntry e = normalize_ocr_cache_entry(with);
  EXPECT_TRUE(ocr_cache_entry_usable(e, true));
  e.word_rects_pixels.clear();
  EXPECT_TRUE(ocr_cache_entry_usable(e, false));
  EXPECT_FALSE(ocr_cache_entry_usable(e, true));
  e.text = "  \n";
  EXPECT_FALSE(ocr_cache_entry_usable(e, false));
}

TEST(OcrCacheRecord, TimeFractionLeftOutWhenZero) {
  using namespace std::chrono;
  const system_clock::time_point whole{seconds(1700000000)};
  const QString a = format_ocr_cache_time(whole);
  // Five microseconds give six digits after the point. Comparing with the whole-second form, and
  // not with a written date, keeps the test independent of the machine's time zone.
  const QString b = format_ocr_cache_time(whole + microseconds(5));
  // 19 characters are a date of 10, the T and a time of 8.
  EXPECT_EQ(a.size(), 19);
  EXPECT_EQ(b, a + ".000005");
  EXPECT_EQ(a[10], QChar('T'));
}

// The scale is 72 / DPI. At 144 DPI and height 1000 the box from y 20 to 70 gives top (1000 - 20)
// * 0.5 = 490 and bottom (1000 - 70) * 0.5 = 465, as PDF counts y upwards. With height 0 the same
// sum simply goes negative.
TEST(OcrBoxes, PixelsToPdfPoints) {
  const std::vector<OcrPixelRect> box = {{"w", 10, 20, 100, 50, true}};
  const struct {
    std::optional<double> dpi;
    int img_h;
    double l, b, r, t;
  } cases[] = {
      {144.0, 1000, 5, 465, 55, 490},                      // s = 0.5, y flipped by the height
      {std::nullopt, 1000, 3.6, 334.8, 39.6, 352.8},       // missing: 200 DPI
      {0.0, 1000, 3.6, 334.8, 39.6, 352.8},                // 0: 200 DPI
      {0.5, 100, 720, 2160, 7920, 5760},                   // below 1: 1 DPI
      {72.0, 0, 10, -70, 110, -20},                        // no height
  };
  for (const auto& c : cases) {
    const auto out = word_rects_pixels_to_pdf_rects(box, c.img_h, c.dpi);
    ASSERT_EQ(out.size(), 1u);
    // A scale such as 72 / 200 = 0.36 has no exact binary form, so the values are compared with a
    // tolerance.
    EXPECT_NEAR(out[0].l, c.l, 1e-9);
    EXPECT_NEAR(out[0].b, c.b, 1e-9);
    EXPECT_NEAR(out[0].r, c.r, 1e-9);
    EXPECT_NEAR(out[0].t, c.t, 1e-9);
    EXPECT_EQ(out[0].text, "w");
  }
  const std::vector<OcrPixelRect> bare = {{"", 0, 0, 72, 72, false}};
  EXPECT_EQ(word_rects_pixels_to_pdf_rects(bare, 72, 72.0)[0].text, "");

  // Scaling keeps bare boxes bare; cloud boxes go back from the 1200 px upload image.
  const auto scaled = _scale_ocr_rects_pixels({{"", 1, 2, 3, 4, false}, {"x", 1, 2, 3, 4, true}}, 2, 3);
  ASSERT_EQ(scaled.size(), 2u);
  EXPECT_FALSE(scaled[0].has_text);
  EXPECT_EQ(scaled[1].left, 2);
  EXPECT_EQ(scaled[1].top, 6);
  EXPECT_EQ(scaled[1].width, 6);
  EXPECT_EQ(scaled[1].height, 12);

  // The longer side is held to 1200 and the other follows in proportion; an image that already
  // fits keeps its size.
  EXPECT_EQ(_cloud_ocr_upload_size(QSize(2400, 1800)), QSize(1200, 900));
  EXPECT_EQ(_cloud_ocr_upload_size(QSize(1000, 1200)), QSize(1000, 1200));
  // The upload was 1200 wide for a page of 2400, so the factor back is 2: left 100 becomes 200 and
  // height 20 becomes 40.
  const auto page = cloud_ocr_rects_to_page_image_space({{"p", 100, 50, 10, 20, true}}, QSize(2400, 1800));
  EXPECT_EQ(page[0].left, 200);
  EXPECT_EQ(page[0].height, 40);
  // A page of 800 by 600 was never scaled down, so its boxes stay as they are. A null image has no
  // size to scale by and leaves them alone as well.
  EXPECT_EQ(cloud_ocr_rects_to_page_image_space({{"p", 100, 50, 10, 20, true}}, QSize(800, 600))[0].left, 100);
  EXPECT_EQ(cloud_ocr_rects_to_page_image_space({{"p", 100, 50, 10, 20, true}}, QImage())[0].left, 100);
}

TEST(OcrPlaybackText, RebuiltOnlyFromParagraphBoxes) {
  // Makes n boxes of len equal letters each. The % 26 keeps the letters within a to z when there
  // are more than 26 boxes.
  auto boxes = [](int n, int len) {
    std::vector<OcrPixelRect> v;
    for (int i = 0; i < n; ++i) v.push_back({QString(len, QChar('a' + i % 26)), 0, 0, 1, 1, true});
    return v;
  };
  const QString text = "original";
  // Up to 12 boxes count as paragraphs however short they are. From 13 on the mean length decides,
  // 5 being too short and 6 enough, and above 35 boxes the original text is kept. Local boxes are
  // single words, so they never replace the text, whatever the case of the source name.
  const struct {
    const char* name;
    std::vector<OcrPixelRect> rects;
    QString source;
    bool rebuilt;
  } cases[] = {
      {"local words", boxes(3, 10), "Local", false},
      {"no texts", {{"  ", 0, 0, 1, 1, true}}, "cloud", false},
      {"12 short boxes", boxes(12, 2), "cloud", true},
      {"13 boxes of mean 5", boxes(13, 5), "cloud", false},
      {"13 boxes of mean 6", boxes(13, 6), "cloud", true},
      {"35 paragraphs", boxes(35, 20), "cloud", true},
      {"36 paragraphs", boxes(36, 20), "cloud", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString out = ocr_playback_text_align_with_rects(text, c.rects, true, c.source);
    EXPECT_EQ(out != text, c.rebuilt);
  }
  // The empty box in the middle is skipped, otherwise the paragraphs would be four line breaks
  // apart instead of two.
  const std::vector<OcrPixelRect> two = {{" 第一段 ", 0, 0, 1, 1, true}, {"", 0, 0, 1, 1, true}, {"第二段", 0, 0, 1, 1, true}};
  EXPECT_EQ(ocr_playback_text_align_with_rects(text, two, true), "第一段\n\n第二段");
  // With the format not preserved, the formatter gets the joined text once, hence a single "F:" at
  // the front and none before the second paragraph.
  EXPECT_EQ(ocr_playback_text_align_with_rects(text, two, false, "cloud", tag_formatter), "F:第一段\n\n第二段");
}

TEST(OcrCacheSeed, ExportPageBecomesAHitForLaterPages) {
  OcrConfig cfg;
  // DPI 0 means unset: the key and the metadata below use 200, while coord_dpi keeps the 150 at
  // which the boxes were really measured.
  cfg.ocr_dpi = 0;
  OcrCacheMap seed = OcrCacheMap::object();
  OcrPageResult one;
  one.text = "  云端文字 ";
  one.word_rects_pixels = {{"云端文字", 1, 2, 3, 4, true}};
  one.img_h = 100;
  one.ocr_dpi = 150;
  one.ocr_source = "weird";
  merge_ocr_page_into_cache_seed(&seed, "/d/Book.pdf", 2, &one, cfg, "local", tag_formatter);
  // The unknown source "weird" is filed as cloud. It does not fall back to the "local" argument,
  // which serves only when the result names no source.
  const QString key = build_ocr_cache_key("/d/Book.pdf", 2, "cloud", 200, false, false);
  ASSERT_TRUE(seed.contains(key.toStdString()));
  const OrderedJson& rec = seed[key.toStdString()];
  EXPECT_EQ(parse_ocr_cache_stored_text(rec), "F:云端文字");
  EXPECT_EQ(rec["coord_dpi"].get<double>(), 150.0);
  // The metadata counts pages from 1 and the key from 0, so page 2 is stored as 3.
  EXPECT_EQ(rec["metadata"]["page_num"], 3);
  EXPECT_EQ(rec["metadata"]["dpi"], 200);
  // "F:" and four characters make 6: the length is taken after formatting.
  EXPECT_EQ(rec["metadata"]["text_length"], 6);

  // The source argument serves when the result has none; a hit, blank text or no seed add nothing.
  one.ocr_source.clear();
  merge_ocr_page_into_cache_seed(&seed, "/d/Book.pdf", 3, &one, cfg, " LOCAL ");
  EXPECT_TRUE(seed.contains(build_ocr_cache_key("/d/Book.pdf", 3, "local", 200, false, false).toStdString()));
  // Each call below uses a page number not yet in the seed, so a record added by mistake would
  // change the size.
  const size_t before = seed.size();
  one.cache_hit = true;
  merge_ocr_page_into_cache_seed(&seed, "/d/Book.pdf", 4, &one, cfg);
  one.cache_hit = false;
  one.text = "   ";
  merge_ocr_page_into_cache_seed(&seed, "/d/Book.pdf", 5, &one, cfg);
  merge_ocr_page_into_cache_seed(&seed, "", 6, &one, cfg);
  merge_ocr_page_into_cache_seed(nullptr, "/d/Book.pdf", 7, &one, cfg);
  EXPECT_EQ(seed.size(), before);
}

// Before, a page first recognised for read-aloud or 复制文字 was stored as one line, and a later
// TXT export that reused the record wrote the page as one line.
TEST(OcrCacheRecord, StoredTextKeepsTheRecognisedLinesEachTidied) {
  // It removes line breaks altogether. Given the whole text at once it would run the lines
  // together, so breaks that survive below show that it was called line by line.
  const OcrTextFormatter squash = [](const QString& t) { return QString(t).replace(QLatin1Char('\n'), "").simplified(); };
  struct Case {
    const char* name;
    const char* text;
    bool preserve;
    const char* stored;
  };
  // In the first row the empty line between the second and third disappears. With the format
  // preserved, only the ends of the whole text are trimmed and the inner spaces stay.
  const Case cases[] = {
      {"lines kept, each tidied", " 第一行  文字 \n第二行\n\n  Third  line ", false, "第一行 文字\n第二行\nThird line"},
      {"kept format: only trimmed", " a  b \n c ", true, "a  b \n c"},
      {"one line as before", "一行  文字", false, "一行 文字"},
      {"blank", " \n ", false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ocr_cache_stored_text(QString::fromUtf8(c.text), c.preserve, squash), QString::fromUtf8(c.stored)) << c.name;

  // A worker's result carries both forms: the record takes the recognised lines.
  OcrConfig cfg;
  OcrCacheMap seed = OcrCacheMap::object();
  OcrPageResult one;
  // The one-line form and the recognised lines differ only in the break, so the final check shows
  // which of the two was stored.
  one.text = "甲行 乙行";
  one.recognised_text = "甲行\n乙行";
  one.ocr_source = "local";
  merge_ocr_page_into_cache_seed(&seed, "/d/Scan.pdf", 0, &one, cfg, "local", squash);
  // The DPI is read from the config in the same way as the code under test does, so the key
  // follows the default if that changes.
  const QString key = build_ocr_cache_key("/d/Scan.pdf", 0, "local", _ocr_cache_dpi_setting(cfg), false, false);
  ASSERT_TRUE(seed.contains(key.toStdString()));
  EXPECT_EQ(parse_ocr_cache_stored_text(seed[key.toStdString()]), QString::fromUtf8("甲行\n乙行"));
}
