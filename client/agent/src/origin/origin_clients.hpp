#pragma once
// The session's HTTP/2 origin clients, made together on first use, and the
// choice between them and the HTTP/1.1 client for one request.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/timings.hpp"
#include "origin/guards.hpp"
#include "origin/h2_connection.hpp"
#include "origin/origin_client.hpp"

namespace agent::link {
class TlsConfig;
}

namespace agent::origin {

struct originClientsOptions {
  boost::asio::any_io_executor ex{};
  // How the clients connect; empty: the guarded dial with the port check and
  // Timings::OriginDial.
  Dialer dial{};
  // Used by that guarded dial; empty: the system resolver.
  Resolver resolve{};
  // Trust for HTTPS origins; empty: the system's roots.
  std::shared_ptr<link::TlsConfig> tls{};
  // Serves HTTPS origins that do not take HTTP/2.
  std::shared_ptr<Client> http1{};
  // The dial's time-out, and the limits of the h2c and HTTP/2-over-TLS clients.
  agent::Timings timings{};
};

class originClients {
 public:
  explicit originClients(originClientsOptions options);
  ~originClients();
  originClients(const originClients&) = delete;
  originClients& operator=(const originClients&) = delete;

  // Makes both clients, once, however many callers ask at the same time.
  void init();
  // Each calls init() first.
  Client& h2c();
  Client& h2tls();

 private:
  originClientsOptions options_;
  std::once_flag once_;
  std::shared_ptr<Client> h2c_;
  std::shared_ptr<Client> h2tls_;
};

struct chosenClient {
  Client& client;
  bool isH2;  // one of the HTTP/2 clients: the caller may ask for trailers
};

// The client for one request: "http1" always takes `http1`; "h2" and "h2c"
// always an HTTP/2 client; "auto" an HTTP/2 client only for gRPC when
// trailers were negotiated. Which HTTP/2 client is up to the scheme alone.
chosenClient originClient(std::string_view originProto, std::string_view scheme, bool grpc, bool httpTrailers,
                          Client& http1, originClients& clients);

}  // namespace agent::origin
