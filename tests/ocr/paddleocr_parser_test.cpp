// PaddleOCR layout results: text choice, ignored labels, paragraph groups and reading order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ocr/paddleocr_result_parser.h"

namespace {

// One layout block as a test writes it. The box is given by its edges, as the service's block_bbox
// is, while the parser returns left, top, width and height. A null order leaves the key out
// altogether, so a test that needs an explicit JSON null has to set it afterwards.
struct B {
  std::string label;
  std::string text;
  double l, t, r, b;
  int group = -1;  // -1: a block_id of its own; -2: neither group_id nor block_id
  OrderedJson order = OrderedJson();  // null: absent
};

// Shared by all tests in this program and never reset. Each block without a group gets a new
// number, so unrelated blocks don't merge into one paragraph; the start at 1000 keeps clear of the
// small ids written by hand.
int g_next_block_id = 1000;

// Exactly one of the two ids is written, or neither for -2, so a test decides which key the parser
// has to group by.
OrderedJson block(const B& x) {
  OrderedJson o = OrderedJson::object();
  o["block_label"] = x.label;
  o["block_content"] = x.text;
  o["block_bbox"] = OrderedJson::array({x.l, x.t, x.r, x.b});
  if (x.group >= 0) o["group_id"] = x.group;
  if (x.group == -1) o["block_id"] = g_next_block_id++;
  if (!x.order.is_null()) o["block_order"] = x.order;
  return o;
}

// Builds a result of one page. An empty ignore list leaves out the model settings, so only the
// parser's own ignored labels apply. The Markdown key is always present; an empty text there makes
// the parser fall back to the block texts.
OrderedJson result_with(const std::vector<B>& blocks, const std::string& markdown = "",
                        const std::vector<std::string>& ignore = {}) {
  OrderedJson list = OrderedJson::array();
  for (const B& b : blocks) list.push_back(block(b));
  OrderedJson pruned = {{"parsing_res_list", list}};
  if (!ignore.empty()) pruned["model_settings"] = {{"markdown_ignore_labels", ignore}};
  OrderedJson entry = {{"prunedResult", pruned}, {"markdown", {{"text", markdown}}}};
  return {{"layoutParsingResults", OrderedJson::array({entry})}};
}

// One line of the service's JSONL answer. dump() without an indent writes no line breaks and
// escapes those inside strings, so Markdown of several lines still makes a single line.
QString line_of(const OrderedJson& result) {
  return QString::fromStdString(OrderedJson({{"result", result}}).dump());
}

std::vector<QString> texts(const std::vector<OcrPixelRect>& rects) {
  std::vector<QString> out;
  for (const auto& r : rects) out.push_back(r.text);
  return out;
}

// Expected texts from UTF-8 literals. An empty literal also matches a null QString, as Qt compares
// the two as equal; the further boxes of a paragraph rely on this.
std::vector<QString> Q(std::initializer_list<const char*> items) {
  std::vector<QString> out;
  for (const char* s : items) out.push_back(QString::fromUtf8(s));
  return out;
}

}  // namespace

// GoogleTest finds this through the namespace of QString, the global one, so it can't move into
// the unnamed namespace above. It makes a failed comparison show readable text.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// The Markdown loses the spaces at its ends but keeps its inner blank line, and the block texts
// stay with their boxes although they differ from it.
TEST(PaddleOcrParser, MarkdownIsTheTextAndBlocksGiveTheBoxes) {
  const OrderedJson r = result_with({{"text", "第一段", 10, 20, 110, 60}, {"text", "第二段", 10, 80, 110, 120}},
                                    "  # 标题\n\n正文  ");
  const PaddleJsonlParse p = paddleocr::parse_async_jsonl(line_of(r));
  EXPECT_TRUE(p.error.isEmpty());
  EXPECT_EQ(p.text, QString::fromUtf8("# 标题\n\n正文"));
  ASSERT_EQ(p.rects.size(), 2u);
  // The edges 10, 20, 110, 60 become a width of 110 - 10 = 100 and a height of 60 - 20 = 40.
  EXPECT_EQ(p.rects[0], (OcrPixelRect{QString::fromUtf8("第一段"), 10, 20, 100, 40}));
  EXPECT_EQ(p.rects[1].text, QString::fromUtf8("第二段"));

  // Without Markdown the block texts, joined with blank lines, are the text.
  const PaddleJsonlParse q = paddleocr::parse_async_jsonl(line_of(result_with({{"text", " A ", 0, 0, 5, 5}, {"text", "B", 0, 9, 5, 14}})));
  // Each block text is trimmed before joining, so " A " adds no spaces.
  EXPECT_EQ(q.text, QStringLiteral("A\n\nB"));
}

TEST(PaddleOcrParser, IgnoredLabelsGiveNeitherTextNorBox) {
  // Labels are compared without regard to case or outer spaces, on both sides: " SEAL " here meets
  // " Seal " in the result's list. That list adds to the built-in labels and doesn't replace them,
  // as "header" is still ignored when the list names only the seal.
  const char* ignored[] = {"header", "footer", "number", "footnote", "aside_text", "header_image",
                           "footer_image", "figure_image", " Chart_Image ", "seal", " SEAL "};
  for (const char* label : ignored) {
    const OrderedJson r = result_with({{label, "gone", 0, 0, 50, 50}, {"text", "kept", 0, 60, 50, 90}}, "",
                                      {" Seal "});
    const auto rects = paddleocr::extract_paragraph_rects_from_layout_result(r);
    ASSERT_EQ(rects.size(), 1u) << label;
    EXPECT_EQ(rects[0].text, QStringLiteral("kept")) << label;
  }
  // Without the result's own list, "seal" is read like any other label.
  EXPECT_EQ(paddleocr::extract_paragraph_rects_from_layout_result(result_with({{"seal", "s", 0, 0, 5, 5}})).size(), 1u);
  // Near neighbours of the ignored labels, such as "figure_caption" beside "figure_image", must
  // still be read.
  for (const char* label : {"doc_title", "table", "formula", "figure_caption", "reference", "content"}) {
    EXPECT_EQ(paddleocr::extract_paragraph_rects_from_layout_result(result_with({{label, "x", 0, 0, 5, 5}})).size(), 1u)
        << label;
  }
}

// Group 7 has three boxes. Its longest text goes to the first box in reading order, even though
// that box, with top 100, came from the image without text; the others follow with no text. The
// boxes run by their tops, 100, 200, 300: list order would give 300, 200, 100 and the service
// order 200, 300, 100.
TEST(PaddleOcrParser, GroupsGiveOneParagraphWithItsFurtherBoxes) {
  const OrderedJson r = result_with({
      {"text", "short", 10, 300, 200, 340, 7, 5},
      {"text", "the longer text", 10, 200, 200, 240, 7, 3},
      {"image", "", 10, 100, 200, 180, 7, 9},    // a box without text joins its group
      {"text", "", 300, 10, 400, 50, 8},         // a group without text gives nothing
      {"text", "flat", 300, 60, 300, 90},        // zero width: dropped
      {"text", "upside", 300, 90, 350, 80},      // bottom above top: dropped
  });
  const auto rects = paddleocr::extract_paragraph_rects_from_layout_result(r);
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(rects[0], (OcrPixelRect{QStringLiteral("the longer text"), 10, 100, 190, 80}));
  EXPECT_EQ(rects[1], (OcrPixelRect{QString(), 10, 200, 190, 40}));
  EXPECT_EQ(rects[2], (OcrPixelRect{QString(), 10, 300, 190, 40}));
  // A paragraph counts once in the plain text, however many boxes it has.
  EXPECT_EQ(paddleocr::layout_plain_text_from_result(r), QStringLiteral("the longer text"));

  // Blocks with neither group_id nor block_id form one group together.
  const auto merged = paddleocr::extract_paragraph_rects_from_layout_result(
      result_with({{"text", "abc", 0, 50, 5, 55, -2}, {"text", "abcd", 0, 10, 5, 15, -2}, {"text", "own", 9, 0, 15, 5}}));
  // "abcd" is the longer text of the merged pair and moves to its upper box, at top 10; the box at
  // top 50 keeps none. "own" has an id of its own and comes first with top 0.
  EXPECT_EQ(texts(merged), Q({"own", "abcd", ""}));
}

TEST(PaddleOcrParser, FieldFallbacksAndBlockLists) {
  // Each block needs another fallback: a blank "content" gives way to "text", the string "20" is
  // read as a number, and a "coordinate" of two values is too short for a box, so
  // "blockCoordinate" is used. The entry that is no object is skipped without harm to the rest.
  OrderedJson blocks = OrderedJson::parse(R"([
    {"block_label":"text","block_id":1,"content":"  ","text":"from text","bbox":[0,0,10,10]},
    {"block_label":"text","block_id":2,"blockContent":"from blockContent","box":[0,"20",10,30]},
    {"block_label":"text","group_id":"g","block_content":"coord","coordinate":[1,2],"blockCoordinate":[0,40,10,50]},
    "not an object"
  ])");
  // Blocks are gathered from the page entry, here under the other spelling of its key, and from
  // the top level of the result as well.
  OrderedJson r = {{"layoutParsingResults", OrderedJson::array({{{"pruned_result", {{"parsing_res_list", blocks}}}}})},
                   {"parsing_res_list", OrderedJson::array({block({"text", "top level", 0, 60, 10, 70})})}};
  EXPECT_EQ(texts(paddleocr::extract_paragraph_rects_from_layout_result(r)),
            Q({"from text", "from blockContent", "coord", "top level"}));
  // A result that is no object gives an empty list and doesn't throw.
  EXPECT_TRUE(paddleocr::extract_paragraph_rects_from_layout_result(OrderedJson::array()).empty());
}

// Two columns need at least six paragraphs and a wide enough gap between the centres of their
// boxes: the cases fit the larger of 90 px and 0.16 of the page width. A gap of 130 px fails on a
// 1000 px page, where 160 are needed, and passes on a 330 px page, where 0.16 gives only about 53
// and the 90 px apply. Otherwise the blocks are read from top to bottom, and from left to right at
// the same top.
TEST(PaddleOcrParser, ReadingOrderTable) {
  // In the first two cases the columns have centres 265 and 735. The wide table spans 50 to 700 in
  // one, centre 375, and is read on the left; in the other it spans 300 to 950, centre 625, and is
  // read on the right. Either way it takes its place by height within that column.
  struct Case {
    const char* name;
    std::vector<B> blocks;
    // Texts in the order they should be read, whatever the order of the blocks, which are shuffled
    // in several cases.
    std::vector<QString> expected;
  };
  // Left column x 50..480, right column x 520..950 on a page 900 px wide.
  const std::vector<Case> cases = {
      {"two columns: wide title first, wide table in the column of its centre (left)",
       {{"text", "R1", 520, 150, 950, 250}, {"text", "L1", 50, 150, 480, 250}, {"doc_title", "T", 50, 40, 950, 100},
        {"text", "L3", 50, 700, 480, 800}, {"table", "TAB", 50, 500, 700, 600}, {"text", "R2", 520, 300, 950, 400},
        {"text", "L2", 50, 300, 480, 400}, {"text", "R3", 520, 700, 950, 800}},
       Q({"T", "L1", "L2", "TAB", "L3", "R1", "R2", "R3"})},
      {"two columns: wide table whose centre is right of the split",
       {{"text", "R1", 520, 150, 950, 250}, {"text", "L1", 50, 150, 480, 250}, {"doc_title", "T", 50, 40, 950, 100},
        {"text", "L3", 50, 700, 480, 800}, {"table", "TAB", 300, 500, 950, 600}, {"text", "R2", 520, 300, 950, 400},
        {"text", "L2", 50, 300, 480, 400}, {"text", "R3", 520, 700, 950, 800}},
       Q({"T", "L1", "L2", "L3", "R1", "R2", "TAB", "R3"})},
      {"five paragraphs are always read row by row",
       {{"text", "R1", 520, 150, 950, 250}, {"text", "L1", 50, 150, 480, 250}, {"text", "L2", 50, 300, 480, 400},
        {"text", "R2", 520, 300, 950, 400}, {"text", "L3", 50, 700, 480, 800}},
       Q({"L1", "R1", "L2", "R2", "L3"})},
      {"gap between centres under 90 px: one column",
       {{"text", "a1", 100, 100, 500, 150}, {"text", "b1", 180, 200, 580, 250}, {"text", "a2", 100, 300, 500, 350},
        {"text", "b2", 180, 400, 580, 450}, {"text", "a3", 100, 500, 500, 550}, {"text", "b3", 180, 600, 580, 650}},
       Q({"a1", "b1", "a2", "b2", "a3", "b3"})},
      {"gap of 130 px under 0.16 of a 1000 px page: one column",
       {{"text", "a1", 400, 100, 600, 150}, {"text", "b1", 530, 200, 730, 250}, {"text", "a2", 400, 300, 600, 350},
        {"text", "b2", 530, 400, 730, 450}, {"text", "a3", 400, 500, 600, 550}, {"text", "b3", 530, 600, 730, 650},
        {"text", "wide", 0, 700, 1000, 750}},
       Q({"a1", "b1", "a2", "b2", "a3", "b3", "wide"})},
      {"the same gap on a 330 px page: two columns",
       {{"text", "a1", 400, 100, 600, 150}, {"text", "b1", 530, 200, 730, 250}, {"text", "a2", 400, 300, 600, 350},
        {"text", "b2", 530, 400, 730, 450}, {"text", "a3", 400, 500, 600, 550}, {"text", "b3", 530, 600, 730, 650}},
       Q({"a1", "a2", "a3", "b1", "b2", "b3"})},
      {"same top: left first; same box: service order, then list order",
       {{"text", "second", 50, 10, 60, 20, -1, 2}, {"text", "right", 70, 10, 80, 20}, {"text", "first", 50, 10, 60, 20, -1, 1},
        {"text", "third", 50, 10, 60, 20}},
       Q({"first", "second", "third", "right"})},
  };
  // In the last case three blocks share one box: orders 1 and 2 come first, then the block without
  // an order, although it isn't last in the list. "right" starts at x 70 and follows them all.
  for (const Case& c : cases) {
    EXPECT_EQ(texts(paddleocr::extract_paragraph_rects_from_layout_result(result_with(c.blocks))), c.expected) << c.name;
  }
}

TEST(PaddleOcrParser, DocumentLinesAndEmptyDocuments) {
  // A null string and one of white space alone are both empty documents, reported by the flag and
  // a message, not by an exception.
  for (const QString& empty : {QString(), QStringLiteral(" \n\t\n")}) {
    const PaddleJsonlParse p = paddleocr::parse_async_jsonl(empty);
    EXPECT_TRUE(p.empty_document);
    EXPECT_EQ(p.error, QString::fromUtf8("异步结果为空"));
  }

  // Every line fails in its own way: no JSON, a result that is a number, an array, an object
  // without a result, and a line cut short. Such lines are passed over, and since the document did
  // have lines it isn't called empty: the parse ends with no error, no text and no boxes.
  const PaddleJsonlParse junk = paddleocr::parse_async_jsonl(QStringLiteral("not json\n{\"result\": 3}\n[1]\n{\"x\":1}\n{\"result\":{\"a\""));
  EXPECT_FALSE(junk.empty_document);
  EXPECT_TRUE(junk.error.isEmpty());
  EXPECT_TRUE(junk.text.isEmpty());
  EXPECT_TRUE(junk.rects.empty());

  // Two pages: their Markdown joined, their boxes one list after the other, each in its own order.
  const QString doc = line_of(result_with({{"text", "p1b", 0, 50, 5, 55}, {"text", "p1a", 0, 10, 5, 15}}, "page one")) +
                      "\n\nbroken line\n" +
                      line_of(result_with({{"text", "p2", 0, 0, 5, 5}}, "page two")) + "\n";
  // The blank and broken lines between the pages must cost neither page its content.
  const PaddleJsonlParse two = paddleocr::parse_async_jsonl(doc);
  EXPECT_EQ(two.text, QStringLiteral("page one\n\npage two"));
  // Pages aren't sorted together: p2 has top 0 but follows p1b with top 50, because it belongs to
  // the second page.
  EXPECT_EQ(texts(two.rects), Q({"p1a", "p1b", "p2"}));
}

TEST(PaddleOcrParser, BlockOrderThatIsNotANumberCountsAsNoOrder) {
  // Formerly a null order failed the whole page although its Markdown was good.
  const OrderedJson r = result_with({{"text", "null order", 0, 10, 5, 15, -1, OrderedJson::array()},
                                     {"text", "numbered", 0, 10, 5, 15, -1, 3},
                                     {"text", "text order", 0, 10, 5, 15, -1, "x"}},
                                    "md");
  // All three boxes are equal, so only the order can decide. The array and the "x" count as
  // absent: "numbered" moves to the front and the other two keep their list order.
  OrderedJson with_null = r;
  // Set by hand, because block() leaves a null order out, and an explicit null is a different
  // input from a missing key.
  with_null["layoutParsingResults"][0]["prunedResult"]["parsing_res_list"][0]["block_order"] = nullptr;
  for (const OrderedJson& res : {r, with_null}) {
    const PaddleJsonlParse p = paddleocr::parse_async_jsonl(line_of(res));
    EXPECT_EQ(p.text, QStringLiteral("md"));
    EXPECT_EQ(texts(p.rects), Q({"numbered", "null order", "text order"}));
  }
}

// The limit of what is tolerated: broken lines and blocks that aren't objects are skipped, but a
// page entry that is no object, or a box edge that can't be read as a number, throws and no
// partial result is returned.
TEST(PaddleOcrParser, UnreadableShapesFailTheParse) {
  const OrderedJson entry_not_object = {{"layoutParsingResults", OrderedJson::array({"oops"})}};
  EXPECT_THROW(paddleocr::parse_async_jsonl(line_of(entry_not_object)), PaddleOcrParseError);
  OrderedJson bad_box = result_with({{"text", "x", 0, 0, 5, 5}});
  // Index 2 is the right edge. A string is no fault in itself, as "20" is accepted elsewhere; this
  // one holds no number.
  bad_box["layoutParsingResults"][0]["prunedResult"]["parsing_res_list"][0]["block_bbox"][2] = "wide";
  EXPECT_THROW(paddleocr::parse_async_jsonl(line_of(bad_box)), PaddleOcrParseError);
}
