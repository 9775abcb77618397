#pragma once
// The program's version text: the window title, the sidebar and the report
// sidecar's client_version show it.
namespace korvel {

inline constexpr char kVersion[] = "1.6.7";

}  // namespace korvel
