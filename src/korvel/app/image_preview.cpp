/*
 * Keeps one full-size pixmap and a zoom factor, and scales the shown pixmap anew from them after a
 * new picture, a wheel step or a resize, so zooming in and out adds no blur. A null source means
 * that text is on show: rendering then does nothing, and wheel and double-click events go on to
 * QLabel.
 */
#include "korvel/app/image_preview.hpp"

#include <QImage>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QSizePolicy>
#include <QWheelEvent>

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "korvel/input/loader.hpp"

namespace korvel::app {

ImagePreview::ImagePreview(const QString& placeholder) : QLabel(placeholder) {
  _source = QPixmap();
  _zoom = 1.0;
  setAlignment(Qt::AlignCenter);
  setMinimumHeight(250);
  setObjectName(QStringLiteral("preview"));
  // Without this, the pixmap's own size would count in the layout, and each render could resize
  // the label and so start another.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  setWordWrap(true);
  setToolTip(QStringLiteral("鼠标滚轮缩放；双击打开独立放大视图"));
  // Placeholders and failure notices may name files: never read them as markup.
  setTextFormat(Qt::PlainText);
}

void ImagePreview::set_item(const ImageItem& item) { set_image(input::open_image(item)); }

void ImagePreview::set_image(const cv::Mat& image) {
  if (image.empty() || image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 1 && image.channels() != 4)) {
    throw std::invalid_argument("preview needs a non-empty 8-bit RGB picture");
  }
  cv::Mat rgba;
  if (image.channels() == 3) {
    cv::cvtColor(image, rgba, cv::COLOR_RGB2RGBA);
  } else if (image.channels() == 1) {
    cv::cvtColor(image, rgba, cv::COLOR_GRAY2RGBA);
  } else {
    rgba = image;
  }
  // The view only borrows the matrix's memory, for four channels the caller's own, so copy() is
  // needed; passing step keeps padded rows straight.
  const QImage view(rgba.data, rgba.cols, rgba.rows, int(rgba.step), QImage::Format_RGBA8888);
  _source = QPixmap::fromImage(view.copy());
  _zoom = 1.0;
  _render();
}

void ImagePreview::clear_image(const QString& text) {
  // With the source null, a later resize cannot draw the old picture over the text.
  _source = QPixmap();
  clear();
  setText(text);
}

void ImagePreview::_render() {
  if (_source.isNull()) return;
  const QRect area = contentsRect();
  // The zoom scales the box the picture must fit: an area of 400 x 300 at zoom 0.5 gives 200 x
  // 150, where a 1000 x 500 picture becomes 200 x 100.
  const int width = std::max(1, int(area.width() * _zoom));
  const int height = std::max(1, int(area.height() * _zoom));
  setPixmap(_source.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void ImagePreview::wheelEvent(QWheelEvent* event) {
  if (_source.isNull()) {
    QLabel::wheelEvent(event);
    return;
  }
  const double factor = event->angleDelta().y() > 0 ? 1.15 : 0.87;
  // Ten steps up from 1.0 would give about 4.05 and are held at 4.0; five steps down would give
  // about 0.498 and are held at 0.5.
  _zoom = std::max(0.5, std::min(4.0, _zoom * factor));
  _render();
  event->accept();
}

void ImagePreview::mouseDoubleClickEvent(QMouseEvent* event) {
  if (_source.isNull()) {
    QLabel::mouseDoubleClickEvent(event);
    return;
  }
  emit zoom_requested();
  event->accept();
}

void ImagePreview::resizeEvent(QResizeEvent* event) {
  _render();
  QLabel::resizeEvent(event);
}

}  // namespace korvel::app
