#pragma once
// Runs one step of a slot and returns the message of what it threw (nothing
// when it succeeded), so that no exception reaches Qt's event loop. A
// std::exception gives its what() as UTF-8; anything else "未知错误".
#include <QString>

#include <exception>
#include <optional>

namespace korvel::app {

template <typename Step>
std::optional<QString> failure_of(Step&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  } catch (...) {
    return QStringLiteral("未知错误");
  }
}

}  // namespace korvel::app
