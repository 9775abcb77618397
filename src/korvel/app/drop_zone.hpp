#pragma once
// The scan page's drop target. It knows nothing of the input list: a drop
// becomes paths_dropped with the local-file paths of the drag's URLs (in their
// order, exactly as the URLs give them; web links are left out), and a left
// press anywhere on it, its texts included, becomes clicked. GUI thread only.
#include <QFrame>
#include <QStringList>

namespace korvel::app {

class DropZone : public QFrame {
  Q_OBJECT

 public:
  DropZone();

 signals:
  void paths_dropped(const QStringList& paths);
  void clicked();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
};

// The local-file paths among `urls`, in order.
QStringList local_paths(const QList<QUrl>& urls);

}  // namespace korvel::app
