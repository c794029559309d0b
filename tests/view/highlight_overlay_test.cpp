// The highlight overlay's mapping from PDF points to its pixels, and its painting.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>

#include "view/highlight_overlay.h"

TEST(HighlightOverlay, MapsPointsToPixelsWithOffsetsAndPageBox) {
  HighlightOverlay overlay;
  EXPECT_TRUE(overlay.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(overlay.layer_style(HighlightLayer::ReadAloud).fill, QColor(255, 235, 100, 140));
  EXPECT_EQ(overlay.highlight_bounding_rect_local(), std::nullopt);

  // No page box: the top reference is the page height; trunc cuts toward zero.
  overlay.set_highlight({PdfRect{10, 700, 110, 720}}, 800, 1.5);
  ASSERT_EQ(overlay.mapped_rects().size(), 1);
  EXPECT_EQ(overlay.mapped_rects()[0], QRect(15, 120, 150, 30));
  // The right page of a pair is shifted by the offset; zoom_y may differ from zoom.
  overlay.set_highlight({PdfRect{10, 700, 110, 720}, PdfRect{0.9, 0, 1.9, 1}}, 800, 1.0, 302, 2.0);
  EXPECT_EQ(overlay.mapped_rects()[0], QRect(312, 160, 100, 40));
  EXPECT_EQ(overlay.mapped_rects()[1], QRect(302, 1598, 1, 2));
  EXPECT_EQ(overlay.highlight_bounding_rect_local(), QRect(302, 160, 110, 1440));
  // A page box moves the origin to its top-left corner.
  overlay.set_highlight({PdfRect{20, 80, 30, 90}}, 100, 2.0, 0, std::nullopt, PdfRect{10, 0, 110, 95});
  EXPECT_EQ(overlay.mapped_rects()[0], QRect(20, 10, 20, 20));
  // A degenerate box (top not above bottom) takes bottom + page height as the top.
  overlay.set_highlight({PdfRect{0, 0, 10, 10}}, 50, 1.0, 0, std::nullopt, PdfRect{0, 5, 0, 5});
  EXPECT_EQ(overlay.mapped_rects()[0], QRect(0, 45, 10, 10));
}

TEST(HighlightOverlay, NothingPaintsWithoutAPageHeightZoomOrRects) {
  HighlightOverlay overlay(nullptr, QColor(255, 170, 0, 125));
  overlay.resize(50, 50);
  overlay.set_highlight({PdfRect{0, 0, 10, 10}}, 0, 1.0);
  EXPECT_EQ(overlay.highlight_bounding_rect_local(), std::nullopt);
  overlay.set_highlight({PdfRect{0, 0, 10, 10}}, 50, -1.0);
  EXPECT_EQ(overlay.highlight_bounding_rect_local(), std::nullopt);
  overlay.set_highlight({PdfRect{NAN, 0, 10, 10}}, 50, 1.0);  // malformed entry skipped
  EXPECT_EQ(overlay.highlight_bounding_rect_local(), std::nullopt);
  overlay.set_highlight({}, 50, 1.0);
  EXPECT_EQ(overlay.highlight_bounding_rect_local(), std::nullopt);

  overlay.set_highlight({PdfRect{0, 40, 10, 50}}, 50, 1.0);
  QImage img(50, 50, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  overlay.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(qAlpha(img.pixel(5, 5)), 125);
  EXPECT_EQ(qAlpha(img.pixel(30, 30)), 0);
}
