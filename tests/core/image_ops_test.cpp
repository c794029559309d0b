// Lanczos resampling and the contrast step.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "core/image_ops.h"

TEST(ImageOps, LanczosKeepsFlatColourAndSize) {
  QImage src(300, 120, QImage::Format_RGB32);
  src.fill(QColor(10, 200, 90));
  // A third of the size, an uneven shrink that changes the aspect ratio, and a threefold
  // enlargement.
  for (QSize size : {QSize(100, 40), QSize(37, 11), QSize(900, 360)}) {
    QImage out = lanczos_resize(src, size.width(), size.height());
    ASSERT_EQ(out.size(), size);
    EXPECT_EQ(QColor(out.pixel(size.width() / 2, size.height() / 2)), QColor(10, 200, 90));
    // At the corner the filter reaches past the image edge, so weights that no longer sum to one
    // would shift the colour here first.
    EXPECT_EQ(QColor(out.pixel(0, 0)), QColor(10, 200, 90));
  }
  EXPECT_TRUE(lanczos_resize(src, 0, 10).isNull());
  EXPECT_TRUE(lanczos_resize(QImage(), 10, 10).isNull());
}

TEST(ImageOps, LanczosShrinkAveragesStripes) {
  // One-pixel black and white stripes shrunk by 4 become mid grey, not stripes.
  QImage src(400, 40, QImage::Format_RGB32);
  for (int x = 0; x < 400; ++x)
    for (int y = 0; y < 40; ++y) src.setPixel(x, y, (x % 2) ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
  QImage out = lanczos_resize(src, 100, 10);
  // Four source columns hold two black and two white, a mean of 127.5; the tolerance leaves room
  // for rounding and filter ripple.
  const int v = qRed(out.pixel(50, 5));
  EXPECT_NEAR(v, 128, 6);
}

TEST(ImageOps, ContrastMovesAwayFromTheMeanGrey) {
  QImage img(2, 1, QImage::Format_RGB32);
  img.setPixel(0, 0, qRgb(100, 100, 100));
  img.setPixel(1, 0, qRgb(200, 200, 200));
  EXPECT_EQ(mean_grey_level(img), 150);
  QImage out = enhance_contrast(img, 1.1);
  EXPECT_EQ(qRed(out.pixel(0, 0)), 95);   // 150 + 1.1 × (−50)
  EXPECT_EQ(qRed(out.pixel(1, 0)), 205);  // 150 + 1.1 × 50
  // 150 + 10 × (∓50) gives −350 and 650, so the results must clamp to 0 and 255, not wrap.
  QImage strong = enhance_contrast(img, 10);
  EXPECT_EQ(qRed(strong.pixel(0, 0)), 0);
  EXPECT_EQ(qRed(strong.pixel(1, 0)), 255);
}

TEST(ImageOps, FlattenComposesAlphaOntoWhite) {
  QImage img(1, 1, QImage::Format_ARGB32);
  // Fully transparent black: merely dropping the alpha would leave black.
  img.fill(QColor(0, 0, 0, 0));
  EXPECT_EQ(QColor(flatten_to_rgb(img).pixel(0, 0)), QColor(255, 255, 255));
}
