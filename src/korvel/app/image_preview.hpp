#pragma once
// The results page's zoomable picture label: keeps the picture at full
// resolution and derives every shown pixmap from it; the wheel zooms, a double
// click asks for the zoom dialog. GUI thread only.
//
// Declared here for the window; its behaviour lives in image_preview.cpp.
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
