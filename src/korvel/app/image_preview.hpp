#pragma once
// The results page's zoomable picture label: keeps the picture at full
// resolution and derives every shown pixmap from it; the wheel zooms, a double
// click asks for the zoom dialog. GUI thread only.
//
// set_item passes open_image's errors on and then keeps what it showed;
// set_image takes 8-bit RGB (gray and RGBA are converted) and refuses an empty
// picture with std::invalid_argument.
#include <QLabel>
#include <QPixmap>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::app {

class ImagePreview : public QLabel {
  Q_OBJECT

 public:
  explicit ImagePreview(const QString& placeholder);

  void set_item(const ImageItem& item);
  void set_image(const cv::Mat& image);
  // Drops the picture and shows `text`; the zoom factor stays.
  void clear_image(const QString& text);
  void _render();

  const QPixmap& source() const { return _source; }
  double zoom() const { return _zoom; }

 signals:
  void zoom_requested();

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPixmap _source;
  double _zoom = 1.0;
};

}  // namespace korvel::app
