// The shares page's input checks and the lookup of an access target, on
// outside text: none may crash, and what each accepts must keep its rules
// (a port in range, a known protocol, recipients, an expiry of at least a
// minute, a loopback address, a match that is one of the offered shares).
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "net/access_ops.hpp"
#include "net/net_input.hpp"
#include "netmap/resolve_share.hpp"

namespace {

// Fields separated by newlines; missing ones are empty.
std::vector<std::string_view> fields(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  out.push_back(text);
  out.resize(n);
  return out;
}

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  // Two bytes pick the port, also outside the valid range.
  const std::int64_t port = static_cast<std::int64_t>((data[0] << 8) | data[1]) * 2 - 70000;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto f = fields(text, 5);

  auto spec = desktop::buildShareSpec(port, f[0], f[1], f[2], f[3], (data[0] & 1) != 0);
  if (spec) {
    if (spec->Port < 1 || spec->Port > 65535) std::abort();
    if (spec->Proto != "tcp" && spec->Proto != "udp") std::abort();
    if (spec->To.empty()) std::abort();
    if (spec->ExpiresSec != 0 && spec->ExpiresSec < 60) std::abort();
  }
  (void)desktop::parseGrantees(text);

  if (auto local = desktop::accessLocalAddr(f[4], port)) {
    if (local->rfind("127.0.0.1:", 0) != 0) std::abort();
    const std::string p = local->substr(10);
    if (!p.empty() && (p.size() > 5 || std::stol(p) < 1 || std::stol(p) > 65535)) std::abort();
  }

  // The agent's own check of an access listener's address.
  if (auto hp = agent::net::accessLocal(std::string(f[4]))) {
    boost::system::error_code ec;
    if (!boost::asio::ip::make_address(hp->host, ec).is_loopback() || ec) std::abort();
  }

  netmap::NetState st;
  st.SharesIn["a"] = {.ID = "a",
                      .Name = std::string(f[0]),
                      .OwnerName = std::string(f[1]),
                      .OwnerIP = "",
                      .Port = 80,
                      .Proto = "tcp",
                      .ExpiresUnix = 0};
  st.SharesIn["b"] = {.ID = "b",
                      .Name = std::string(f[1]),
                      .OwnerName = "owner",
                      .OwnerIP = "",
                      .Port = port,
                      .Proto = "udp",
                      .ExpiresUnix = 0};
  if (auto got = netmap::ResolveShare(st, f[4])) {
    if (!(*got == st.SharesIn["a"]) && !(*got == st.SharesIn["b"])) std::abort();
  }
}
