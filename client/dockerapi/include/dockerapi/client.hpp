#pragma once
// The client of the container engine's REST API (HTTP/1.1, JSON bodies).
//
//   auto client = dockerapi::NewFromEnv(ex);          // endpoint from DOCKER_HOST
//   auto err = co_await (*client)->Ping(ctx);
//   auto info = co_await (*client)->Version(ctx);
//
// An engine operation is a few lines over doJSON (JSON in and out) or do_
// (streams): both prefix the path with the negotiated API version and, when
// the engine names another version in a 400 reply, negotiate again and
// repeat the request once. Only Ping and Version use raw, so they work before
// and without negotiation.
//
// Threading: the client does its I/O on the executor it was made with, which
// one thread runs; await its operations from coroutines on that executor.
// Every operation is bounded by its context alone (dial, request, reply and
// body); a failed request leaves the client usable.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "dockerapi/body.hpp"
#include "dockerapi/errors.hpp"
#include "dockerapi/tls.hpp"

namespace dockerapi {

// The API versions this client speaks: it asks for at most the ceiling and
// refuses engines whose newest version is below the floor.
inline constexpr std::string_view kMaxAPIVersion = "1.47";
inline constexpr std::string_view kMinAPIVersion = "1.40";

// Read bounds of reply bodies.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
inline constexpr std::size_t kDecodeLimit = 32 * 1024 * 1024;
inline constexpr std::size_t kDiscardLimit = 1024 * 1024;
inline constexpr std::size_t kPingLimit = 1024;

struct Timings {
  std::chrono::nanoseconds IdleConn = std::chrono::seconds(30);  // an idle connection is closed after
  std::chrono::nanoseconds TLSHandshake = std::chrono::seconds(10);
};

// The reply of GET "/version".
struct VersionInfo {
  std::string Version;
  std::string APIVersion;
  std::string MinAPIVersion;
  std::string OS;
  std::string Arch;
};
QN_JSON(VersionInfo, (Version, "Version"), (APIVersion, "ApiVersion"), (MinAPIVersion, "MinAPIVersion"), (OS, "Os"),
        (Arch, "Arch"))

class Transport;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The endpoint text the client was made for.
  const std::string& Host() const { return host_; }
  // What every request URL starts with: "http://docker" for a socket, else scheme://host:port.
  const std::string& baseURL() const;
  // The negotiated API version, "" before negotiation and after a reset.
  std::string APIVersion() const;
  // Closes the idle pooled connections; the client stays usable. On the executor.
  void Close();

  // GET "/_ping": success for any status below 400.
  boost::asio::awaitable<base::Result<void>> Ping(base::Context ctx);
  // GET "/version": what was decoded, or the error (also a decoding error).
  boost::asio::awaitable<base::Result<VersionInfo>> Version(base::Context ctx);

  // One request as it is. Status 400 or more becomes an APIError (the body
  // read up to kErrorBodyLimit and closed); below 400 the caller reads and
  // closes the body. Query keys go out sorted; "User-Agent" is always ours.
  boost::asio::awaitable<base::Result<Response>> raw(base::Context ctx, std::string method, std::string path,
                                                     Values query, Values headers, std::shared_ptr<RequestBody> body);
  // raw under "/v" + the negotiated version, with one renegotiation and
  // retry on a version mismatch when the body allows it.
  boost::asio::awaitable<base::Result<Response>> do_(base::Context ctx, std::string method, std::string path,
                                                     Values query, Values headers, std::shared_ptr<RequestBody> body);

  // JSON in (none: no body) and out (none: the reply is discarded). The
  // input is encoded with sorted map keys; the reply's first JSON value is
  // decoded, the rest ignored.
  template <class In, class Out>
  boost::asio::awaitable<base::Result<void>> doJSON(base::Context ctx, std::string method, std::string path,
                                                    Values query, const In* input, Out* destination) {
    std::optional<std::string> body;
    if (input != nullptr) {
      auto encoded = base::json::encode(*input);
      if (!encoded) co_return base::fail(std::move(encoded.error()));
      body = std::move(*encoded);
    }
    auto reply = co_await doJSONText(std::move(ctx), std::move(method), std::move(path), std::move(query),
                                     std::move(body), destination != nullptr);
    if (!reply) co_return base::fail(std::move(reply.error()));
    if (destination == nullptr) co_return base::Result<void>();
    co_return base::json::decode(*reply, *destination);
  }

  // The negotiated version, asking the engine when none is cached.
  boost::asio::awaitable<base::Result<std::string>> negotiated(base::Context ctx);
  void resetVersion();

 private:
  friend base::Result<std::unique_ptr<Client>> New(boost::asio::any_io_executor, std::string_view,
                                                   std::shared_ptr<TLSConfig>, Timings);
  Client(std::string host, std::unique_ptr<Transport> transport);

  // doJSON without the types: the text of the reply's first JSON value when
  // `decode`, else "" after discarding up to kDiscardLimit bytes.
  boost::asio::awaitable<base::Result<std::string>> doJSONText(base::Context ctx, std::string method, std::string path,
                                                               Values query, std::optional<std::string> body,
                                                               bool decode);

  std::string host_;
  std::unique_ptr<Transport> transport_;
  mutable std::mutex mu_;  // guards apiVer_ only
  std::string apiVer_;
};

// The local engine socket when DOCKER_HOST is empty.
std::string DefaultHost();

// A client for `endpoint` ("unix://", "npipe://", "tcp://", "http://",
// "https://"); `tls` serves the TCP schemes and makes them HTTPS.
base::Result<std::unique_ptr<Client>> New(boost::asio::any_io_executor ex, std::string_view endpoint,
                                          std::shared_ptr<TLSConfig> tls = nullptr, Timings timings = {});

// A client for DOCKER_HOST (trimmed), else DefaultHost(); for "tcp://" and
// "https://" endpoints TLS from DOCKER_CERT_PATH when it or DOCKER_TLS_VERIFY is set.
base::Result<std::unique_ptr<Client>> NewFromEnv(boost::asio::any_io_executor ex, Timings timings = {});

}  // namespace dockerapi
