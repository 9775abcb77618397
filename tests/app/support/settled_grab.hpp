#pragma once
// A picture of a window once its drawing has settled: grabbed again (with the
// pending events handled in between) until two grabs in a row agree, instead
// of after a fixed pause. Returns the last grab (the settled one, or the last
// before `timeout_ms` ran out).
#include <functional>

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

namespace korvel::testing::app {

inline QImage settled_grab(const std::function<QImage()>& grab, int timeout_ms = 5000) {
  QImage last = grab();
  const bool settled = QTest::qWaitFor(
      [&] {
        QImage again = grab();
        const bool same = !again.isNull() && again == last;
        last = std::move(again);
        return same;
      },
      timeout_ms);
  EXPECT_TRUE(settled) << "the window kept changing for " << timeout_ms << " ms";
  return last;
}

}  // namespace korvel::testing::app
