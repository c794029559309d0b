// The page under a click, label rectangles in pixmap pixels, a continuous row's page boxes,
// the selection overlay's rules, and what a dragged rectangle covers on a real page view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "core/pdf_document.h"
#include "support/test_support.h"
#include "view/continuous_row_label.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"
#include "view/viewport_geometry.h"
#include "view/viewport_selection_overlay.h"
#include "wait_for.h"
#include "support/view_edit.h"

// Checks how points and rectangles on screen map to pages and page pixels. Tables of numbers drive
// the free geometry functions, then a real selection overlay gets mouse and key events, and last a
// PDFPageWidget shows small generated PDFs. Page indexes are zero-based, and a click on no page
// gives back the current page. Mapped rectangles and fragments measure from corner pixel to corner
// pixel, so pixels 0 to 199 make a width of 199.
TEST(PageClick, FacingPairPageUnderThePoint) {
  // A pair of 300-pixel pages with the 2-pixel gap, shown at its own size.
  const QSize image(602, 400);
  struct Row {
    QPointF at;
    int current, count, expected;
    const char* why;
  } rows[] = {
      {{100, 100}, 6, 8, 6, "left page"},
      {{299.9, 100}, 6, 8, 6, "left page's last pixel"},
      {{301, 100}, 6, 8, 6, "in the gap"},
      {{302, 100}, 6, 8, 7, "first pixel of the right page"},
      {{500, 399}, 6, 8, 7, "right page"},
      {{-1, 100}, 6, 8, 6, "left of the image"},
      {{603, 100}, 6, 8, 6, "right of the image"},
      {{400, 401}, 6, 8, 6, "below the image"},
      {{500, 100}, 6, 7, 6, "lone last page: no right page"},
  };
  // Label and image are the same size, so points need no mapping. With a count of 7 the last index
  // is 6, so x = 500 has no page 7 to give.
  for (const Row& r : rows)
    EXPECT_EQ(clicked_page_in_dual_pair(r.at, image, image, r.current, r.count), r.expected) << r.why;
  // Stretched over a label twice as large (and centred in a taller one), points map back.
  EXPECT_EQ(clicked_page_in_dual_pair({1000, 400}, QSize(1204, 800), image, 6, 8), 7);
  // The image fits at min(1204 / 602, 1000 / 400) = 2, which leaves 100 pixels free above and
  // below. The point maps to (500, 200), on the right page; y = 50 in the next check is in the
  // free strip.
  EXPECT_EQ(clicked_page_in_dual_pair({1000, 500}, QSize(1204, 1000), image, 6, 8), 7);
  EXPECT_EQ(clicked_page_in_dual_pair({1000, 50}, QSize(1204, 1000), image, 6, 8), 6) << "above the centred image";
}

TEST(PageClick, ContinuousRowUnderThePoint) {
  const QVector<int> heights{100, 100, 100};
  struct Row {
    QPoint at;
    bool dual;
    QVector<int> widths;
    int count, expected;
    const char* why;
  } rows[] = {
      {{50, 50}, false, {200, 200, 200}, 3, 0, "first row"},
      {{50, 102}, false, {200, 200, 200}, 3, 1, "second row starts after the gap"},
      {{50, 100}, false, {200, 200, 200}, 3, 9, "in the gap: the current page"},
      {{50, 203}, false, {200, 200, 200}, 3, 9, "in the gap before the last row"},
      {{50, 400}, false, {200, 200, 200}, 3, 9, "below the last row"},
      {{50, 150}, true, {402, 402, 200}, 6, 2, "left page of row 1"},
      {{210, 150}, true, {402, 402, 200}, 6, 3, "right page of row 1"},
      {{150, 250}, true, {402, 402, 200}, 6, 4, "narrow lone row, centred: left half of its page"},
      {{250, 250}, true, {402, 402, 200}, 5, 4, "right of a lone row's middle: capped at the last page"},
      {{210, 250}, true, {402, 402, 0}, 6, 5, "a row without a width takes the widest"},
  };
  // Rows start at y = 0, 102 and 204. The 200-pixel row is centred in the widest, 402, so it
  // starts at x = 101, and x = 250 is 149 pixels in, past its middle. The current page passed is
  // 9, which no row holds, so a 9 can only come from the fallback.
  for (const Row& r : rows)
    EXPECT_EQ(clicked_page_in_continuous_rows(r.at, heights, r.widths, r.dual, 9, r.count), r.expected) << r.why;
  EXPECT_EQ(clicked_page_in_continuous_rows({0, 0}, {}, {}, false, 4, 9), 4) << "no rows";
}

TEST(RegionGeometry, LabelRectangleToPixmapRectangle) {
  struct Row {
    QRect rect;
    int lw, lh, pw, ph;
    bool scaled;
    QRect expected;
    const char* why;
  } rows[] = {
      {{10, 20, 30, 40}, 100, 100, 100, 100, false, {10, 20, 29, 39}, "same size: the far corners are pixels, not edges"},
      {{10, 20, 30, 40}, 100, 100, 200, 200, true, {20, 40, 58, 78}, "stretched: the corners doubled"},
      {{0, 0, 100, 100}, 100, 100, 200, 200, true, {0, 0, 198, 198}, "whole label"},
      {{60, 0, 40, 100}, 200, 100, 100, 100, false, {10, 0, 39, 99}, "fitted and centred: 50-pixel offset"},
      {{0, 0, 40, 100}, 200, 100, 100, 100, false, {}, "over the margin only"},
      {{-10, -10, 30, 30}, 100, 100, 100, 100, false, {0, 0, 19, 19}, "clipped to the label first"},
      {{150, 150, 10, 10}, 100, 100, 100, 100, false, {}, "outside the label"},
      {{10, 10, 10, 10}, 0, 100, 100, 100, false, {}, "no label width"},
      {{10, 10, 10, 10}, 100, 100, 100, 0, false, {}, "no pixmap height"},
  };
  // The corners are mapped and the size is their difference. The first rectangle's last pixel is
  // (39, 59); doubled, the corners are (20, 40) and (78, 118), which gives 58 x 78. Cases with
  // nothing to map must give a default QRect, because == compares coordinates, not emptiness.
  for (const Row& r : rows)
    EXPECT_EQ(_label_rect_to_pixmap_rect(r.rect, r.lw, r.lh, r.pw, r.ph, r.scaled), r.expected) << r.why;
}

TEST(RegionGeometry, ContinuousRowPageBoxes) {
  using Boxes = std::vector<RowPageBox>;
  EXPECT_EQ(_continuous_row_page_boxes_pixmap(3, 400, 500, false, 9), (Boxes{{3, {0, 0, 400, 500}}}));
  // Row 1 of pairs begins at page 2. The 2-pixel gap leaves 400 of 402, so each page gets 200 and
  // the right one starts at 202.
  EXPECT_EQ(_continuous_row_page_boxes_pixmap(1, 402, 500, true, 9),
            (Boxes{{2, {0, 0, 200, 500}}, {3, {202, 0, 200, 500}}}));
  EXPECT_EQ(_continuous_row_page_boxes_pixmap(1, 403, 500, true, 9),
            (Boxes{{2, {0, 0, 200, 500}}, {3, {202, 0, 201, 500}}}))
      << "an odd width gives the right page the extra pixel";
  // Row 4 would pair pages 8 and 9, but nine pages end at index 8. The page keeps its half width
  // and starts at (402 - 200) / 2 = 101.
  EXPECT_EQ(_continuous_row_page_boxes_pixmap(4, 402, 500, true, 9), (Boxes{{8, {101, 0, 200, 500}}}))
      << "the lone last page is centred";
}

TEST(RegionGeometry, SelectionKeepsTheInnerRectangleAboveTwoPixels) {
  struct Row {
    QPoint a, b;
    std::optional<QRect> expected;
    const char* why;
  } rows[] = {
      {{10, 10}, {16, 16}, std::nullopt, "6 x 6 leaves 2 x 2"},
      {{10, 10}, {17, 17}, QRect(12, 12, 3, 3), "7 x 7 leaves 3 x 3"},
      {{17, 17}, {10, 10}, QRect(12, 12, 3, 3), "dragged up and left"},
      {{10, 10}, {10, 10}, std::nullopt, "a click"},
      {{10, 10}, {60, 14}, std::nullopt, "too flat"},
  };
  // Each side loses 2 pixels and more than 2 must remain both ways. From 10 to 17 is 7, less 4 is
  // 3, so it is kept; 10 to 14 leaves 0 in height, whatever the width.
  for (const Row& r : rows) EXPECT_EQ(viewport_selection_inner_rect(r.a, r.b), r.expected) << r.why;
}

TEST(SelectionOverlay, DragReportsTheInnerRectangleAndCancelsReportNothing) {
  QWidget port;
  port.resize(400, 300);
  port.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&port));
  {
    // The overlay disposes of itself when done, so the test holds a QPointer, which turns null
    // once the object is destroyed.
    QPointer<PdfViewportSelectionOverlay> overlay = new PdfViewportSelectionOverlay(&port);
    EXPECT_EQ(overlay->geometry(), port.rect());
    QSignalSpy spy(overlay.data(), &PdfViewportSelectionOverlay::finished);
    // A release without a press does nothing.
    QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_EQ(spy.count(), 0);
    QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(20, 30));
    QTest::mouseMove(overlay, QPoint(80, 90));
    EXPECT_TRUE(overlay->is_drawing);
    QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(120, 70));
    ASSERT_EQ(spy.count(), 1);
    // From (20, 30) to (120, 70) is 100 x 40, and 2 pixels off each side leave 96 x 36. The end
    // corner is the release point, not the earlier move to (80, 90).
    EXPECT_EQ(spy.at(0).at(0).toRect(), QRect(22, 32, 96, 36));
    EXPECT_TRUE(wait_for([&] { return overlay.isNull(); }, 2000)) << "closed and disposed of";
  }
  struct Cancel {
    const char* why;
    std::function<void(QWidget*)> act;
  } cancels[] = {
      {"right press", [](QWidget* o) { QTest::mousePress(o, Qt::RightButton, Qt::NoModifier, QPoint(5, 5)); }},
      {"Escape", [](QWidget* o) { QTest::keyClick(o, Qt::Key_Escape); }},
      {"a 6 x 6 drag",
       [](QWidget* o) {
         QTest::mousePress(o, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
         QTest::mouseRelease(o, Qt::LeftButton, Qt::NoModifier, QPoint(16, 16));
       }},
  };
  // Each cancel needs a fresh overlay because the previous one has closed. The finished signal
  // still comes exactly once, with a null rectangle, so a listener must test the rectangle.
  for (const Cancel& c : cancels) {
    QPointer<PdfViewportSelectionOverlay> overlay = new PdfViewportSelectionOverlay(&port);
    QSignalSpy spy(overlay.data(), &PdfViewportSelectionOverlay::finished);
    c.act(overlay);
    ASSERT_EQ(spy.count(), 1) << c.why;
    EXPECT_TRUE(spy.at(0).at(0).toRect().isNull()) << c.why;
    EXPECT_TRUE(wait_for([&] { return overlay.isNull(); }, 2000)) << c.why;
  }
}

namespace {

// Shows a generated document in a real PDFPageWidget. A test calls open first, sets its mode with
// edit_view, then calls render_page before measuring labels.
class RegionViewTest : public ::testing::Test {
 protected:
  void open(int pages, QSize size = QSize(900, 700)) {
    static int n = 0;
    std::vector<TestPdfPage> list(static_cast<size_t>(pages), TestPdfPage{200, 300, {}, {}});
    const QString path = write_test_pdf(make_test_dir(QStringLiteral("region%1").arg(++n)) + "/doc.pdf", list);
    doc = std::make_shared<PDFDocument>(path);
    ASSERT_TRUE(doc->load_pdf());
    widget = std::make_unique<PDFPageWidget>(doc, nullptr);
    widget->resize(size);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    // With both fit modes off, the window size does not decide the zoom, and at 1.0 a page of 200
    // x 300 points takes 200 x 300 pixels.
    edit_view(*widget, [&](ViewState& v) {
      v.user_has_changed_zoom = true;
      v.is_fit_to_height = v.is_fit_to_width = false;
      v.zoom_level = 1.0;
    });
  }
  QWidget* port() const { return widget->scroll_area()->viewport(); }
  // Gives a label's place in viewport coordinates, which page_at and viewport_page_fragments take.
  QRect on_port(const QWidget* w) const { return QRect(w->mapTo(port(), QPoint(0, 0)), w->size()); }
  // Members are destroyed in reverse order, so the widget goes before the fixture drops its share
  // of the document.
  std::shared_ptr<PDFDocument> doc;
  std::unique_ptr<PDFPageWidget> widget;
};

}  // namespace

TEST_F(RegionViewTest, FacingPairRectangleAcrossBothPagesGivesTheLeftPageFirst) {
  open(4);
  edit_view(*widget, [&](ViewState& v) {
    v.is_dual_page_mode = true;
    v.current_page = 2;
  });
  widget->render_page();
  const QRect label = on_port(widget->page_label());
  ASSERT_EQ(label.size(), QSize(402, 300));
  const auto fragments = widget->viewport_page_fragments(label.adjusted(10, 10, -10, -10));
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[0].page, PageIndex(2));
  EXPECT_EQ(fragments[0].page_box, QRect(0, 0, 199, 299));
  // The rectangle covers x = 10 to 391 of the label. The left page ends at pixel 199 and the right
  // one starts at 202, so both fragments are 189 wide. Their coordinates count from the pair's
  // corner, not from each page's.
  EXPECT_EQ(fragments[0].fragment, QRect(10, 10, 189, 279));
  EXPECT_EQ(fragments[1].page, PageIndex(3));
  EXPECT_EQ(fragments[1].page_box, QRect(202, 0, 199, 299));
  EXPECT_EQ(fragments[1].fragment, QRect(202, 10, 189, 279));
  // The grey outside the pages covers nothing; the page under a click follows the pair.
  EXPECT_TRUE(widget->viewport_page_fragments(QRect(0, 0, label.left() - 1, 40)).empty());
  EXPECT_EQ(widget->page_at(label.topLeft() + QPoint(300, 100)), PageIndex(3));
  EXPECT_EQ(widget->page_at(label.topLeft() + QPoint(201, 100)), PageIndex(2)) << "the gap";
  EXPECT_EQ(widget->page_at(label.topLeft() + QPoint(50, 100)), PageIndex(2));
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = false; });
  EXPECT_EQ(widget->page_at(label.topLeft() + QPoint(300, 100)), PageIndex(2)) << "single view: no pair's page";
}

TEST_F(RegionViewTest, ContinuousRectangleAcrossTwoRowsGivesTheUpperRowFirst) {
  open(5, QSize(500, 700));
  edit_view(*widget, [&](ViewState& v) {
    v.is_continuous_page_mode = true;
    v.is_dual_page_mode = true;
  });
  widget->render_page();
  ASSERT_GE(widget->continuous_strip().labels().size(), 2);
  // Row images may arrive after render_page returns, so this polls for up to 10 seconds.
  ASSERT_TRUE(wait_for([&] {
    return widget->continuous_strip().labels()[0]->hasImage() && widget->continuous_strip().labels()[1]->hasImage();
  }, 10000));
  const QRect row0 = on_port(widget->continuous_strip().labels()[0]);
  const QRect row1 = on_port(widget->continuous_strip().labels()[1]);
  // QRect::bottom() is the last pixel inside the row, hence the + 1 before the gap.
  ASSERT_EQ(row1.top(), row0.bottom() + 1 + CLICK_ROW_GAP_PX);
  // From the lower part of row 0's right page down into row 1's right page.
  const QRect drag(QPoint(row0.left() + 250, row0.bottom() - 50), QPoint(row0.left() + 300, row1.top() + 40));
  const auto fragments = widget->viewport_page_fragments(drag);
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[0].page, PageIndex(1));
  EXPECT_EQ(fragments[1].page, PageIndex(3));
  EXPECT_EQ(fragments[0].fragment, QRect(250, 249, 50, 50));
  EXPECT_EQ(fragments[1].fragment.top(), 0);
  // Clicks: right page of row 1, and the gap between the rows.
  EXPECT_EQ(widget->page_at(QPoint(row1.left() + 300, row1.top() + 10)), PageIndex(3));
  EXPECT_EQ(widget->page_at(QPoint(row1.left() + 150, row1.top() + 10)), PageIndex(2));
  // Page 4 is in neither row beside the gap, so getting it back proves the fallback to the current
  // page.
  edit_view(*widget, [&](ViewState& v) { v.current_page = 4; });
  EXPECT_EQ(widget->page_at(QPoint(row1.left() + 10, row1.top() - 1)), PageIndex(4));
}
