/*
 * Shows three centred labels and turns drops and left presses into signals, keeping no state
 * between events. A drag is accepted as soon as it carries URLs, and only the drop sorts out the
 * local ones, through local_paths, which the main window's own drop handling uses as well.
 */
#include "korvel/app/drop_zone.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

namespace korvel::app {

QStringList local_paths(const QList<QUrl>& urls) {
  QStringList paths;
  for (const QUrl& url : urls) {
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  }
  return paths;
}

DropZone::DropZone() {
  setObjectName(QStringLiteral("dropZone"));
  setAcceptDrops(true);
  setCursor(Qt::PointingHandCursor);
  auto* layout = new QVBoxLayout(this);
  layout->setAlignment(Qt::AlignCenter);
  const struct {
    const char* text;
    const char* name;
  } labels[] = {
      {"＋", "dropIcon"},
      {"点击本地上传，或拖入论文、PDF、DOCX、图片", "dropTitle"},
      {"支持多文件与文件夹 · 文件仅在本机读取 · 不会上传", "muted"},
  };
  for (const auto& entry : labels) {
    // Made without a parent; addWidget below gives the label to the zone, which then deletes it.
    auto* label = new QLabel(QString::fromUtf8(entry.text));
    label->setObjectName(QString::fromLatin1(entry.name));
    label->setAlignment(Qt::AlignCenter);
    // Presses over the texts must reach the zone itself.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label);
  }
}

void DropZone::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void DropZone::dropEvent(QDropEvent* event) {
  const QStringList paths = local_paths(event->mimeData()->urls());
  // A drop of web links alone ends here, with neither a signal nor an accepted action.
  if (paths.isEmpty()) return;
  emit paths_dropped(paths);
  event->acceptProposedAction();
}

void DropZone::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit clicked();
  QFrame::mousePressEvent(event);
}

}  // namespace korvel::app
