#include "tunnels/session_clients.hpp"

#include "link/tls.hpp"
#include "origin/guards.hpp"
#include "origin/http1_client.hpp"

namespace agent::tunnels {

std::shared_ptr<origin::Client> makeSessionHTTP1Client(boost::asio::any_io_executor ex, const Timings& t,
                                                       std::shared_ptr<origin::idleBudget> idle) {
  origin::Dialer dial = [timeout = t.OriginDial](base::Context ctx, std::string address) {
    return origin::safeDialContext(std::move(ctx), std::move(address), timeout);
  };
  // Without a usable trust store, requests to HTTPS origins fail with that reason.
  std::shared_ptr<link::TlsConfig> tls;
  if (auto system = link::setupTLS(""); system) tls = std::move(*system);
  return origin::makeHTTP1Client(std::move(ex), std::move(dial), std::move(tls), t.OriginHTTP1, std::move(idle));
}

std::shared_ptr<origin::originClients> makeSessionH2Clients(boost::asio::any_io_executor ex,
                                                            std::shared_ptr<origin::Client> http1, const Timings& t) {
  origin::originClientsOptions o;
  o.ex = std::move(ex);
  o.http1 = std::move(http1);
  o.timings = t;
  return std::make_shared<origin::originClients>(std::move(o));
}

}  // namespace agent::tunnels
