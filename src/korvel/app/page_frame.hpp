#pragma once
// The common top of every page: the page's margins, its title and the muted
// line under it. GUI thread only.
#include <QString>

class QVBoxLayout;
class QWidget;

namespace korvel::app {

// Gives `page` its column layout with the title and subtitle; the page adds
// its own content below them.
QVBoxLayout* page_frame(QWidget* page, const QString& title, const QString& subtitle);

}  // namespace korvel::app
