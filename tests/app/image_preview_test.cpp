// The zoomable picture label.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include "app/support/app_fixture.hpp"
#include "korvel/app/image_preview.hpp"

namespace {

using korvel::app::ImagePreview;

// Sends one wheel step with the given angle delta; returns whether the label accepted it.
bool wheel(ImagePreview& preview, QPoint delta) {
  // The pixel delta is left empty, so the angle delta alone carries the step: x is horizontal, y
  // vertical, and 120 is one notch of a common wheel.
  QWheelEvent event(QPointF(5, 5), preview.mapToGlobal(QPointF(5, 5)), QPoint(), delta, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  // Cleared so that only the label's handler can make the result true.
  event.setAccepted(false);
  QApplication::sendEvent(&preview, &event);
  return event.isAccepted();
}

// An RGB picture whose top left quarter is (0, 90, 250) and the rest (200, 40, 10). The unequal
// channels and the off-centre patch would show up swapped colours or a flipped picture.
cv::Mat picture(int width, int height) {
  cv::Mat rgb(height, width, CV_8UC3, cv::Scalar(200, 40, 10));
  // The sub-matrix is a view on the same pixels, so setTo paints into `rgb` itself.
  rgb(cv::Rect(0, 0, width / 2, height / 2)).setTo(cv::Scalar(0, 90, 250));
  return rgb;
}

TEST(ImagePreview, WithoutAPictureItIgnoresWheelAndDoubleClick) {
  ImagePreview preview(QStringLiteral("占位"));
  EXPECT_EQ(preview.text(), QStringLiteral("占位"));
  EXPECT_EQ(preview.objectName(), QStringLiteral("preview"));
  EXPECT_EQ(preview.minimumHeight(), 250);
  QSignalSpy zooms(&preview, &ImagePreview::zoom_requested);
  EXPECT_FALSE(wheel(preview, {0, 120}));  // travels on to the parents
  QTest::mouseDClick(&preview, Qt::LeftButton);
  EXPECT_EQ(zooms.count(), 0);
  EXPECT_EQ(preview.zoom(), 1.0);
}

TEST(ImagePreview, WheelZoomIsClampedAndPicturesResetIt) {
  ImagePreview preview(QStringLiteral("占位"));
  preview.resize(500, 300);
  preview.set_image(picture(100, 60));
  // 100x60 and 500x300 share the ratio 5:3, so a fivefold enlargement fills both sides exactly.
  EXPECT_EQ(preview.pixmap().size(), QSize(500, 300));  // a small picture is enlarged to fill
  EXPECT_TRUE(wheel(preview, {0, 120}));
  EXPECT_DOUBLE_EQ(preview.zoom(), 1.15);
  // 500 * 1.15 is 575, but rounding down a product just below it gives 574; both are allowed.
  EXPECT_LE(preview.pixmap().width(), 575);
  EXPECT_GE(preview.pixmap().width(), 574);
  EXPECT_TRUE(wheel(preview, {120, 0}));  // a horizontal wheel zooms out
  // The vertical delta is 0 here, and only a positive one zooms in. The factors multiply up: 1.15
  // * 0.87 = 1.0005, not back to exactly 1.
  EXPECT_EQ(preview.zoom(), 1.15 * 0.87);
  // From 1.0005 the tenth step would give about 4.05 and meets the upper limit; the last two must
  // leave it there.
  for (int i = 0; i < 12; ++i) wheel(preview, {0, 120});
  EXPECT_EQ(preview.zoom(), 4.0);
  // From 4.0 the fifteenth step would give about 0.495 and meets the lower limit of 0.5.
  for (int i = 0; i < 20; ++i) wheel(preview, {0, -120});
  EXPECT_EQ(preview.zoom(), 0.5);

  preview.clear_image(QStringLiteral("已清除"));
  EXPECT_TRUE(preview.source().isNull());
  EXPECT_EQ(preview.text(), QStringLiteral("已清除"));
  EXPECT_EQ(preview.zoom(), 0.5);  // kept until the next picture
  preview.set_image(picture(40, 40));
  EXPECT_EQ(preview.zoom(), 1.0);
}

TEST(ImagePreview, KeepsTheFullPictureAndAsksForZoomOnAnyDoubleClick) {
  ImagePreview preview(QStringLiteral("占位"));
  // An empty label stands for one that has no layout yet; rendering must still yield a valid
  // pixmap.
  preview.resize(0, 0);
  const cv::Mat rgb = picture(64, 32);
  preview.set_image(rgb);
  EXPECT_EQ(preview.pixmap().size(), QSize(1, 1));  // not laid out yet: 1 pixel
  // The source keeps all 64x32 pixels although the shown pixmap is 1x1. Converting to RGB888 makes
  // the colour checks independent of the pixmap's own format.
  const QImage full = preview.source().toImage().convertToFormat(QImage::Format_RGB888);
  ASSERT_EQ(full.size(), QSize(64, 32));
  EXPECT_EQ(full.pixelColor(0, 0), QColor(0, 90, 250));
  EXPECT_EQ(full.pixelColor(63, 31), QColor(200, 40, 10));
  preview.show();
  preview.resize(320, 160);
  QApplication::processEvents();
  // 64x32 and 320x160 are both 2:1, so the picture fills the label again, rendered from the kept
  // source and not from the 1x1 pixmap.
  EXPECT_EQ(preview.pixmap().size(), QSize(320, 160));  // the next resize renders at the real size
  QSignalSpy zooms(&preview, &ImagePreview::zoom_requested);
  QTest::mouseDClick(&preview, Qt::RightButton);
  EXPECT_EQ(zooms.count(), 1);
}

TEST(ImagePreview, AnUnreadableUnitLeavesThePreviousPicture) {
  ImagePreview preview(QStringLiteral("占位"));
  preview.resize(100, 100);
  preview.set_image(picture(20, 20));
  // The cache key changes when a pixmap is replaced or altered, so an equal key afterwards proves
  // the failed load left the picture alone.
  const qint64 before = preview.source().cacheKey();
  const korvel::ImageItem missing("x", "/nowhere/x.png", "x.png");
  EXPECT_ANY_THROW(preview.set_item(missing));
  EXPECT_EQ(preview.source().cacheKey(), before);
  EXPECT_THROW(preview.set_image(cv::Mat()), std::invalid_argument);
}

}  // namespace
