#include "x_socket.hpp"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/sprintf.hpp"

namespace capture {
namespace {

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr unsigned short kFamilyLocal = 256;
constexpr unsigned short kFamilyWild = 65535;

std::optional<int> parseNumber(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v < 0) return std::nullopt;
  return v;
}

std::string_view field(const char* data, unsigned short length) { return {data, length}; }

}  // namespace

base::Result<XDisplayName> parseDisplayName(std::string_view display) {
  const auto colon = display.rfind(':');
  const auto host = colon == std::string_view::npos ? display : display.substr(0, colon);
  if (colon == std::string_view::npos || !(host.empty() || host == "unix"))
    return base::fail(base::sprintf("yalnizca yerel X ekranlari desteklenir: %q", std::string(display)));
  std::string_view rest = display.substr(colon + 1);
  XDisplayName name;
  if (auto dot = rest.find('.'); dot != std::string_view::npos) {
    auto screen = parseNumber(rest.substr(dot + 1));
    if (!screen) return base::fail(base::sprintf("gecersiz DISPLAY: %q", std::string(display)));
    name.screen = *screen;
    rest = rest.substr(0, dot);
  }
  auto number = parseNumber(rest);
  if (!number) return base::fail(base::sprintf("gecersiz DISPLAY: %q", std::string(display)));
  name.number = *number;
  return name;
}

base::Result<int> connectLocalDisplay(int number) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  int lastErrno = 0;
  // The abstract name first, as X servers on Linux listen on both.
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::fail(base::sprintf("socket: %s", std::strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      // XCB waits with poll itself; the descriptor's blocking mode is its own business.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    lastErrno = errno;
    ::close(fd);
  }
  return base::fail(base::sprintf("X sunucusuna baglanilamadi (%s): %s", path, std::strerror(lastErrno)));
}

std::optional<XCookie> findCookie(const std::string& authorityFile, int number) {
  if (authorityFile.empty()) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(authorityFile.c_str(), "rbe"), &std::fclose);
  if (!file) return std::nullopt;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::string wantNumber = std::to_string(number);
  while (Xauth* entry = XauReadAuth(file.get())) {
    std::unique_ptr<Xauth, void (*)(Xauth*)> guard(entry, &XauDisposeAuth);
    const bool hostMatches = entry->family == kFamilyWild ||
                             (entry->family == kFamilyLocal && field(entry->address, entry->address_length) == host);
    const auto entryNumber = field(entry->number, entry->number_length);
    if (hostMatches && (entryNumber == wantNumber || entryNumber.empty()) &&
        field(entry->name, entry->name_length) == kCookieName)
      return XCookie{std::string(kCookieName), std::string(entry->data, entry->data_length)};
  }
  return std::nullopt;
}

}  // namespace capture
