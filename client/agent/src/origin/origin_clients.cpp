#include "origin/origin_clients.hpp"

#include <utility>

#include "base/strings.hpp"
#include "link/tls.hpp"
#include "origin/http2_client.hpp"

namespace agent::origin {

originClients::originClients(originClientsOptions options) : options_(std::move(options)) {}
originClients::~originClients() = default;

void originClients::init() {
  std::call_once(once_, [this] {
    Dialer dial = options_.dial;
    if (!dial) {
      dial = [resolve = options_.resolve, timeout = options_.timings.OriginDial](base::Context ctx,
                                                                                 std::string address) {
        return safeDialContext(std::move(ctx), std::move(address), timeout, resolve);
      };
    }
    auto tls = options_.tls;
    if (!tls) {
      // Without a trust store the TLS client fails each request with that reason.
      if (auto system = link::setupTLS(""); system) tls = std::move(*system);
    }
    h2c_ = makeH2CClient(options_.ex, dial, options_.timings.OriginH2C);
    h2tls_ = makeH2TLSClient(options_.ex, dial, std::move(tls), options_.http1, options_.timings.OriginH2TLS);
  });
}

Client& originClients::h2c() {
  init();
  return *h2c_;
}

Client& originClients::h2tls() {
  init();
  return *h2tls_;
}

chosenClient originClient(std::string_view originProto, std::string_view scheme, bool grpc, bool httpTrailers,
                          Client& http1, originClients& clients) {
  if (originProto == "http1") return {http1, false};
  const bool h2 = originProto == "h2" || originProto == "h2c" || (grpc && httpTrailers);
  if (!h2) return {http1, false};
  if (base::equalFoldASCII(scheme, "https")) return {clients.h2tls(), true};
  return {clients.h2c(), true};
}

}  // namespace agent::origin
