// Draws the program's brand picture and icon from code, so the shipped assets
// are our own and can be regenerated exactly:
//   korvel-draw-assets <folder>   writes brand.png, korvel.png and korvel.ico
// The window crops its sidebar mark from brand.png at (209, 195), 568 x 596,
// so the mark is drawn inside that rectangle.
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

#include <cstdio>
#include <vector>

namespace {

// The mark in a square of side `s` at the painter's origin: two overlapping
// figure panels (the copy the program looks for) under a magnifying glass.
void draw_mark(QPainter& p, double s) {
  p.setRenderHint(QPainter::Antialiasing, true);
  QLinearGradient tile(0, 0, s, s);
  tile.setColorAt(0.0, QColor(0x2f, 0x8c, 0xf5));
  tile.setColorAt(1.0, QColor(0x15, 0x4f, 0xa8));
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(0, 0, s, s), s * 0.2, s * 0.2);
  p.fillPath(rounded, tile);

  const double w = s * 0.42;
  const QRectF back(s * 0.14, s * 0.16, w, w * 0.8);
  const QRectF front(s * 0.34, s * 0.34, w, w * 0.8);
  p.setPen(QPen(QColor(0xe8, 0xf2, 0xff), s * 0.025));
  p.setBrush(QColor(0xff, 0xff, 0xff, 90));
  p.drawRoundedRect(back, s * 0.03, s * 0.03);
  p.setBrush(QColor(0xff, 0xff, 0xff, 210));
  p.drawRoundedRect(front, s * 0.03, s * 0.03);
  // The same small motif in both panels.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x7d, 0xe2, 0xa8));
  for (const QRectF& panel : {back, front}) {
    p.drawEllipse(QPointF(panel.left() + panel.width() * 0.32, panel.top() + panel.height() * 0.5), s * 0.05, s * 0.05);
  }
  // Magnifier over the front panel.
  const QPointF lens(s * 0.64, s * 0.58);
  const double r = s * 0.13;
  p.setPen(QPen(QColor(0x0b, 0x17, 0x29), s * 0.04, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(QColor(0xff, 0xff, 0xff, 60));
  p.drawEllipse(lens, r, r);
  p.drawLine(lens + QPointF(r * 0.72, r * 0.72), lens + QPointF(r * 1.75, r * 1.75));
}

QImage brand_picture() {
  QImage image(1000, 1000, QImage::Format_ARGB32);
  image.fill(QColor(0xf8, 0xfb, 0xff));
  QPainter p(&image);
  // The mark fills the crop rectangle's width, centred on it vertically.
  const double side = 568.0;
  p.translate(209.0, 195.0 + (596.0 - side) / 2.0);
  draw_mark(p, side);
  return image;
}

QImage icon(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  draw_mark(p, size);
  return image;
}

QByteArray png_bytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// An ICO file whose entries hold PNG data (valid since Windows Vista).
QByteArray ico_bytes(const std::vector<QImage>& images) {
  QByteArray out;
  auto u16 = [&out](quint16 v) { char b[2]; qToLittleEndian(v, b); out.append(b, 2); };
  auto u32 = [&out](quint32 v) { char b[4]; qToLittleEndian(v, b); out.append(b, 4); };
  std::vector<QByteArray> payloads;
  for (const QImage& image : images) payloads.push_back(png_bytes(image));
  u16(0);
  u16(1);
  u16(quint16(images.size()));
  quint32 offset = 6 + 16 * quint32(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = images[i].width();
    out.append(char(size >= 256 ? 0 : size));
    out.append(char(size >= 256 ? 0 : size));
    out.append(char(0));
    out.append(char(0));
    u16(1);
    u16(32);
    u32(quint32(payloads[i].size()));
    u32(offset);
    offset += quint32(payloads[i].size());
  }
  for (const QByteArray& payload : payloads) out.append(payload);
  return out;
}

bool write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvel-draw-assets <folder>\n");
    return 1;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  const bool ok = write_file(folder.filePath("brand.png"), png_bytes(brand_picture())) &&
                  write_file(folder.filePath("korvel.png"), png_bytes(icon(256))) &&
                  write_file(folder.filePath("korvel.ico"), ico_bytes({icon(16), icon(32), icon(48), icon(256)}));
  if (!ok) std::fprintf(stderr, "cannot write into %s\n", argv[1]);
  return ok ? 0 : 1;
}
