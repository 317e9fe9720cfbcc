#pragma once
// The steps of reaching a local X server before XCB takes over: the display
// name taken apart, the server's socket connected, and the cookie looked up.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace capture {

struct XDisplayName {
  int number = 0;  // N of ":N"
  int screen = 0;  // S of ":N.S"
};
// ":N", ":N.S", "unix:N[.S]"; anything else (a host, a path) is refused.
base::Result<XDisplayName> parseDisplayName(std::string_view display);

// A connected stream socket to display `number` (the abstract socket, then
// the file under /tmp/.X11-unix), close-on-exec. Never waits for the server:
// a full accept queue is a failure.
base::Result<int> connectLocalDisplay(int number);

struct XCookie {
  std::string name;  // "MIT-MAGIC-COOKIE-1"
  std::string data;
};
// The cookie `authorityFile` holds for this host (or any host) and display
// `number`; none when the file or the entry is missing.
std::optional<XCookie> findCookie(const std::string& authorityFile, int number);

}  // namespace capture
