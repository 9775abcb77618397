// The drop zone turns drops into local paths and left presses into clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include "korvel/app/drop_zone.hpp"

namespace {

using korvel::app::DropZone;

// Sends a drag of `data` into `zone` and then its drop (Qt delivers a drop
// only after an accepted enter); returns whether the drop was accepted.
bool drop_on(DropZone& zone, QMimeData& data) {
  // Both events live on the stack and sendEvent handles each before it returns, so `data` has to
  // outlive this call only.
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&zone, &enter);
  QDropEvent event(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  // Cleared first, so a true result can only come from the zone accepting the drop.
  event.setAccepted(false);
  QApplication::sendEvent(&zone, &event);
  return event.isAccepted();
}

// Four URLs go in and three paths come out. The web link in second place is left out without
// disturbing the order of the rest, "a/../a.pdf" keeps its spelling, and the paths need not exist:
// the zone neither normalizes nor checks what it passes on.
TEST(DropZone, DropEmitsTheLocalPathsInOrderAsGiven) {
  DropZone zone;
  QSignalSpy dropped(&zone, &DropZone::paths_dropped);
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QStringLiteral("/nowhere/b.png")), QUrl(QStringLiteral("https://example.org/x")),
                QUrl::fromLocalFile(QStringLiteral("/nowhere/a/../a.pdf")),
                QUrl::fromLocalFile(QStringLiteral("/nowhere/folder"))});
  EXPECT_TRUE(drop_on(zone, data));
  // One drop makes one signal carrying the whole list, not one signal per path.
  ASSERT_EQ(dropped.count(), 1);
  EXPECT_EQ(dropped.at(0).at(0).toStringList(),
            (QStringList{QStringLiteral("/nowhere/b.png"), QStringLiteral("/nowhere/a/../a.pdf"),
                         QStringLiteral("/nowhere/folder")}));
}

// Enter and drop apply different tests: a drag holding URLs of any scheme is let in, while the
// drop is refused when none of them is local. Plain text is turned away at the enter already.
TEST(DropZone, WebLinksAreAcceptedAtEnterButDropNothing) {
  DropZone zone;
  QSignalSpy dropped(&zone, &DropZone::paths_dropped);
  QMimeData web;
  web.setUrls({QUrl(QStringLiteral("https://example.org/a.png"))});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
  enter.setAccepted(false);
  QApplication::sendEvent(&zone, &enter);
  EXPECT_TRUE(enter.isAccepted());
  // drop_on sends an enter of its own, so the zone sees two in a row here. The refused drop emits
  // no signal, not even one with an empty list.
  EXPECT_FALSE(drop_on(zone, web));
  EXPECT_EQ(dropped.count(), 0);

  QMimeData text;
  text.setText(QStringLiteral("not a url"));
  QDragEnterEvent text_enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  text_enter.setAccepted(false);
  QApplication::sendEvent(&zone, &text_enter);
  EXPECT_FALSE(text_enter.isAccepted());
}

TEST(DropZone, LeftPressOverItsTextsClicksOtherButtonsDoNot) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  // Created without a parent; addWidget hands it to `host`, which deletes it.
  auto* zone = new DropZone;
  layout->addWidget(zone);
  host.resize(600, 300);
  host.show();
  // The presses below need a native window and a finished layout: windowHandle() is null before
  // the window is created, and mapTo would give unsettled positions.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  QSignalSpy clicks(zone, &DropZone::clicked);
  auto* title = zone->findChild<QLabel*>(QStringLiteral("dropTitle"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), QStringLiteral("点击本地上传，或拖入论文、PDF、DOCX、图片"));
  EXPECT_EQ(zone->objectName(), QStringLiteral("dropZone"));
  // The indices below rely on findChildren returning the labels in the order they became children.
  const QList<QLabel*> labels = zone->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 3);
  EXPECT_EQ(labels[0]->text(), QStringLiteral("＋"));
  EXPECT_EQ(labels[2]->text(), QStringLiteral("支持多文件与文件夹 · 文件仅在本机读取 · 不会上传"));
  // With this attribute Qt passes mouse events to the widget beneath, so a press on a text reaches
  // the zone.
  for (const QLabel* label : labels) EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
  // Through the window, so the press is delivered to whatever lies under it.
  const QPoint over_title = title->mapTo(&host, title->rect().center());
  QTest::mousePress(host.windowHandle(), Qt::RightButton, {}, over_title);
  QTest::mouseRelease(host.windowHandle(), Qt::RightButton, {}, over_title);
  QTest::mousePress(host.windowHandle(), Qt::MiddleButton, {}, over_title);
  QTest::mouseRelease(host.windowHandle(), Qt::MiddleButton, {}, over_title);
  EXPECT_EQ(clicks.count(), 0);
  // The click counts at the press; the release that follows leaves the count at 1.
  QTest::mousePress(host.windowHandle(), Qt::LeftButton, {}, over_title);
  EXPECT_EQ(clicks.count(), 1);
  QTest::mouseRelease(host.windowHandle(), Qt::LeftButton, {}, over_title);
  EXPECT_EQ(clicks.count(), 1);
}

}  // namespace
