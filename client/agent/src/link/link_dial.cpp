// The link's dial: the token and address checks, then the link of the
// address's kind.
#include "base/context.hpp"
#include "link/link.hpp"
#include "link/link_open.hpp"
#include "link/tls.hpp"

namespace agent::link {

boost::asio::awaitable<OpenResult> dial(base::Context ctx, DialRequest req) {
  if (auto ok = checkToken(req.token); !ok) co_return std::unexpected(DialFailure{0, TlsFailure::None, ok.error()});
  auto addr = parseLinkURL(req.url);
  if (!addr) co_return std::unexpected(DialFailure{0, TlsFailure::None, addr.error()});
  if (ctx.done()) co_return std::unexpected(DialFailure{0, TlsFailure::None, *ctx.err()});
  if (!addr->secure) co_return co_await openPlainLink(std::move(ctx), *addr, req);

  std::shared_ptr<const TlsConfig> tls = req.tls;
  if (!tls) {
    auto system = setupTLS("");
    if (!system) co_return std::unexpected(DialFailure{0, TlsFailure::None, system.error()});
    tls = std::move(*system);
  }
  co_return co_await openTlsLink(std::move(ctx), *addr, req, std::move(tls));
}

}  // namespace agent::link
