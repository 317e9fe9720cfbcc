#pragma once
// The update files' HTTPS GET: blocking on the caller's thread, the body
// handed on in pieces as it arrives so that a large download never sits in
// memory. Redirects are not followed. The TLS side is https_target's: the
// system's roots, the peer's name checked, SNI.
//
// Limits: `dial` covers resolving and connecting (to the proxy when one is
// used), `tls` the handshake, `headers` the time from the request's write to
// the end of the response head; `whole` (zero: none) the whole exchange. The
// body itself has no limit of its own: `ctx` ends it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace desktop {

struct UpdateGetLimits {
  std::chrono::milliseconds dial{60'000};
  std::chrono::milliseconds tls{60'000};
  std::chrono::milliseconds headers{60'000};
  std::chrono::milliseconds whole{0};
  // Tunnel through the proxy that https_proxy (or HTTPS_PROXY) names, unless
  // no_proxy (or NO_PROXY) exempts the host.
  bool proxyFromEnv = false;
};

struct UpdateGetHead {
  int status = 0;
  std::optional<std::uint64_t> contentLength;
};

// How far an exchange came before it failed.
enum class UpdateGetStage {
  Connect,  // nothing came back: resolving, connecting, the proxy, TLS, the request or the head
  Body,     // the head arrived, the body broke off
};

struct UpdateGetError {
  UpdateGetStage stage = UpdateGetStage::Connect;
  base::Error err;
};

// `onHead` sees the head once; `onBody` each piece of the body in order.
// Either returning false ends the exchange early without an error.
std::optional<UpdateGetError> updateGet(const base::Context& ctx, std::string_view url, const UpdateGetLimits& limits,
                                        const std::function<bool(const UpdateGetHead&)>& onHead,
                                        const std::function<bool(std::span<const std::uint8_t>)>& onBody);

// The proxy address ("host:port" and an optional "user:password") for a
// connection to `host`, from the environment given as a lookup; none when
// no proxy applies.
struct ProxyChoice {
  std::string hostPort;
  std::string userInfo;
};
std::optional<ProxyChoice> proxyFor(std::string_view host,
                                    const std::function<std::optional<std::string>(const char*)>& getenv);

}  // namespace desktop
