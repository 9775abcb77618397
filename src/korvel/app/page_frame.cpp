#include "korvel/app/page_frame.hpp"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace korvel::app {

QVBoxLayout* page_frame(QWidget* page, const QString& title, const QString& subtitle) {
  // A page is a QWidget subclass: without this the window's sheet would not
  // paint its background as it does a plain QWidget's.
  page->setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(30, 24, 30, 24);
  layout->setSpacing(15);
  auto* heading = new QLabel(title);
  heading->setObjectName(QStringLiteral("pageTitle"));
  layout->addWidget(heading);
  auto* line = new QLabel(subtitle);
  line->setObjectName(QStringLiteral("muted"));
  line->setWordWrap(true);
  layout->addWidget(line);
  return layout;
}

}  // namespace korvel::app
