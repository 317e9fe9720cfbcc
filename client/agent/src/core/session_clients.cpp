#include "core/session_clients.hpp"

#include "link/tls.hpp"
#include "origin/guards.hpp"
#include "origin/http1_client.hpp"

namespace agent::core {

namespace {

origin::Dialer guardedDialer(base::Duration timeout) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  return [limit](base::Context ctx, std::string address) {
    return origin::guardedDialTCP(std::move(ctx), std::move(address),
                                  origin::DialOptions{.portCheck = true, .timeout = limit, .resolve = {}});
  };
}

}  // namespace

std::shared_ptr<origin::Client> makeSessionHTTP1Client(boost::asio::any_io_executor ex,
                                                       const sessionClientSettings& settings) {
  // Without a usable trust store, requests to HTTPS origins fail with that reason.
  std::shared_ptr<link::TlsConfig> tls;
  if (auto system = link::setupTLS(""); system) tls = std::move(*system);
  return origin::makeHTTP1Client(std::move(ex), guardedDialer(settings.dial), std::move(tls), {}, settings.idle);
}

std::shared_ptr<origin::originClients> makeSessionH2Clients(boost::asio::any_io_executor ex,
                                                            std::shared_ptr<origin::Client> http1,
                                                            const sessionClientSettings& settings) {
  origin::originClientsOptions o;
  o.ex = std::move(ex);
  o.dial = guardedDialer(settings.dial);
  o.http1 = std::move(http1);
  return std::make_shared<origin::originClients>(std::move(o));
}

}  // namespace agent::core
