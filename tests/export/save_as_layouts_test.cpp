// The exported layouts, the HTML document and the figure crops.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include "export/save_as_layouts.h"
#include "platform/capabilities.h"
#include "support/test_support.h"

namespace {

SaveAsLayoutInput two_pages(bool partial, bool markers) {
  SaveAsLayoutInput in;
  in.pages = {0, 1};
  in.texts = {{0, QStringLiteral("A  \n\n")}, {1, QString()}};
  in.partial = partial;
  in.show_markers = markers;
  return in;
}

const QString RULE(SAVE_AS_MARKER_RULE_CHARS, '=');

QString read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

TEST(SaveAsLayouts, TxtAndMarkdownWithAndWithoutMarkers) {
  struct Row {
    const char* why;
    bool partial;
    bool markers;
    bool markdown;
    QString expected;
  } rows[] = {
      {"txt, markers: page text unchanged", false, true, false,
       "\n" + RULE + "\n第 1 页\n" + RULE + "\n\nA  \n\n\n\n\n" + RULE + "\n第 2 页\n" + RULE + "\n\n" +
           SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n"},
      {"txt, no markers: trailing blanks dropped", false, false, false, "A\n\n" + SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n"},
      {"txt, partial: note first, cancel placeholder", true, false, false,
       SAVE_AS_PARTIAL_NOTE + "A\n\n" + SAVE_AS_CANCEL_PLACEHOLDER + "\n"},
      {"markdown, markers", false, true, true,
       "## 第 1 页\n\nA  \n\n\n\n\n---\n\n## 第 2 页\n\n" + SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n"},
      {"markdown, no markers", false, false, true, "A  \n\n\n\n\n---\n\n" + SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n"},
  };
  for (const Row& row : rows) {
    const SaveAsLayoutInput in = two_pages(row.partial, row.markers);
    const QString got = row.markdown ? save_as_markdown_layout(in) : save_as_txt_layout(in);
    EXPECT_EQ(got, row.expected) << row.why;
  }
  // The Word stage: never markers, a blank line between pages.
  EXPECT_EQ(save_as_markdown_layout(two_pages(false, true), true), "A  \n\n\n\n\n" + SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n");
}

TEST(SaveAsLayouts, HtmlHeadEscapesTitleAndCarriesMathJaxOnlyWithAnAddress) {
  const QString head = markdown_html_document_head(QStringLiteral("  a & <b> \"c\" "), QStringLiteral("https://x/tex-chtml.js"));
  EXPECT_TRUE(head.startsWith("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\"/>\n"));
  EXPECT_TRUE(head.contains("<title>a &amp; &lt;b&gt; &quot;c&quot;</title>\n"));
  EXPECT_TRUE(head.contains("    inlineMath: [['\\\\(', '\\\\)'], ['$', '$']],\n"));
  EXPECT_TRUE(head.contains("<script defer src=\"https://x/tex-chtml.js\" id=\"MathJax-script\"></script>\n</head>\n"));
  EXPECT_TRUE(head.endsWith("</head>\n<body>\n"));
  EXPECT_TRUE(markdown_html_document_head(" ", QString()).contains("<title>导出</title>"));
  EXPECT_FALSE(markdown_html_document_head("t", QString()).contains("MathJax-script"));
}

TEST(SaveAsLayouts, HtmlPartsBlankSkippedPrefixFirstTailAfterCancel) {
  const QString dir = make_test_dir(QStringLiteral("html_doc"));
  const QString path = dir + "/out.html";
  std::vector<std::pair<int, int>> reports;
  HtmlWriteOutcome w = write_markdown_html_document_by_pages(
      path, {QStringLiteral("# one\n"), QStringLiteral("  \n"), QStringLiteral("two\n"), QStringLiteral("three\n")},
      QStringLiteral("t"), SAVE_AS_PARTIAL_NOTE.trimmed(), [&] { return reports.size() == 3; },
      [&](int i, int m) { reports.emplace_back(i, m); }, QString());
  ASSERT_TRUE(w.ok) << w.error.toStdString();
  EXPECT_TRUE(w.stopped_by_cancel);
  EXPECT_EQ(w.parts_written, 3);  // the note, "one", "two"
  EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}}));
  const QString html = read_all(path);
  EXPECT_EQ(html.count("<hr />"), 2);
  EXPECT_LT(html.indexOf("导出已取消"), html.indexOf("<hr />"));
  EXPECT_FALSE(html.contains("three"));
  EXPECT_TRUE(html.endsWith(markdown_html_document_tail()));
}

TEST(SaveAsLayouts, HtmlWriteThatFailsMidwayLeavesTheOldFileAndNoTruncatedOne) {
  const QString dir = make_test_dir(QStringLiteral("html_fail"));
  const QString path = dir + "/out.html";
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old complete file");
  }
  const HtmlWriteOutcome w = write_markdown_html_document_by_pages(
      path, {QStringLiteral("one"), QStringLiteral("two")}, QStringLiteral("t"), QString(), {},
      [](int i, int) {
        if (i == 1) throw std::runtime_error("disk full");
      },
      QString());
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, "disk full");
  EXPECT_EQ(read_all(path), "old complete file");
  EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"out.html"}) << "no temporary file is left beside it";

  QString error;
  EXPECT_FALSE(save_as_write_text_file(dir + "/missing/x.txt", "x", &error));
  EXPECT_FALSE(error.isEmpty());
}

TEST(SaveAsLayouts, FigureCropsOfTwoDocumentsInOneFolderDoNotCollide) {
  OCR_AVAILABLE = true;
  const QString dir = make_test_dir(QStringLiteral("crops"));
  QImage page(2400, 1200, QImage::Format_RGB32);  // prepared for upload: 1200 x 600
  page.fill(Qt::white);
  const QString text = QStringLiteral("a ![](imgs/img_in_image_box_10_20_110_70.jpg) b imgs/img_in_image_box_10_20_110_70.jpg "
                                      "c ![](IMGS\\img_in_chart_box_1190_590_5000_9000.PNG)");
  const QString first = _materialize_layout_box_images(0, text, page, dir, save_as_sidecar_prefix(dir + "/甲.md"));
  const QString second = _materialize_layout_box_images(0, text, page, dir, save_as_sidecar_prefix(dir + "/乙.html"));
  EXPECT_NE(first, second);
  const QString a = QStringLiteral("imgs/甲_md_p001_img_in_image_box_10_20_110_70.jpg");
  EXPECT_EQ(first.count(a), 2) << first.toStdString();
  EXPECT_TRUE(first.contains("imgs/甲_md_p001_img_in_chart_box_1190_590_5000_9000.png"));
  const QStringList files = QDir(dir).entryList(QDir::Files);
  EXPECT_EQ(files.size(), 4) << files.join(", ").toStdString();
  QImage crop(dir + "/甲_md_p001_img_in_image_box_10_20_110_70.jpg");
  EXPECT_EQ(crop.size(), QSize(100, 50));
  QImage clamped(dir + "/甲_md_p001_img_in_chart_box_1190_590_5000_9000.png");
  EXPECT_EQ(clamped.size(), QSize(10, 10)) << "a box past the prepared image is clamped to it";
  EXPECT_EQ(markdown_sidecar_image_name("x", 999, "img_in_image_box", "1", "2", "3", "4", "JPG"),
            "x_p1000_img_in_image_box_1_2_3_4.jpg");
  EXPECT_EQ(_materialize_layout_box_images(0, "no links", page, dir, "x"), "no links");
}
