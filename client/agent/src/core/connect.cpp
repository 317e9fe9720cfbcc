// One connection attempt: pick the address, dial with the bearer token,
// shake hands, serve the link until it ends.
#include "base/scope.hpp"
#include "base/sprintf.hpp"
#include "core/agent_impl.hpp"

namespace agent {

namespace asio = boost::asio;

asio::awaitable<std::optional<base::Error>> Agent::Impl::connectOnce(base::Context ctx, core::TLSFailure& tls) {
  tls = core::TLSFailure::None;
  attemptNetEvents = netEvents.load();
  const std::string addr = co_await pickAddr(ctx);
  {
    std::lock_guard lock(attemptMu);
    attemptAdr = addr;
  }
  const std::string tok = token();
  if (auto ok = core::checkToken(tok); !ok) {
    // Retrying cannot help: the token must be entered again.
    co_return FatalError{"token gecersiz: kontrol karakteri iceriyor; token'i yeniden girin", std::move(ok.error())}
        .toError();
  }

  core::dialRequest req;
  req.url = core::linkURLFor(addr, opt.Insecure);
  req.token = tok;
  req.clientVersion = core::clientVersionHeader;
  req.timeout = t.Dial;
  req.writer = t.LinkWriter;
  auto [dctx, cancelDial] = base::withTimeout(ctx, t.Dial);
  auto dialed = co_await dial(dctx, std::move(req));
  cancelDial();
  if (!dialed) {
    auto& f = dialed.error();
    switch (f.httpStatus) {
      case 401:
        co_return FatalError{"token gecersiz — sunucu 401 dondu", std::nullopt}.toError();
      case 409:
        co_return errDeviceKeyInUse;
      case 426:
        co_return FatalError{"istemci surumu sunucuyla uyumsuz (sunucu 426 dondu), guncelleyin", std::nullopt}.toError();
      case 429:
        co_return errRateLimited;
      default:
        break;
    }
    tls = f.tls;
    noteAddrFail(addr);
    co_return base::errorf("baglanilamadi: %w", f.err);
  }
  auto link = dialed->link;
  auto writer = dialed->writer;
  auto closeLink = base::defer([&] { link->closeNow(); });

  std::string sessionID;
  if (auto hs = co_await handshake(ctx, *link, *writer, sessionID); !hs) {
    noteAddrFail(addr);
    writer->close(base::Error("sunucu baglantisi kapandi"));
    co_return base::errorf("el sikismasi basarisiz: %w", hs.error());
  }
  co_return co_await readLoop(ctx, link, writer);
}

}  // namespace agent
