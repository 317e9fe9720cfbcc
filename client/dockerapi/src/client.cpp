// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dockerapi/client.hpp"

#include <cstdlib>

#include "base/http_text.hpp"
#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "body_reading.hpp"
#include "request_text.hpp"
#include "transport.hpp"

namespace dockerapi {

namespace asio = boost::asio;

Client::Client(std::string host, std::unique_ptr<Transport> transport)
    : host_(std::move(host)), transport_(std::move(transport)) {}

Client::~Client() = default;

std::string Client::APIVersion() const {
  std::lock_guard lock(mu_);
  return apiVer_;
}

void Client::resetVersion() {
  std::lock_guard lock(mu_);
  apiVer_.clear();
}

const std::string& Client::baseURL() const { return transport_->endpoint().base; }

void Client::Close() { transport_->closeIdle(); }

asio::awaitable<base::Result<Response>> Client::raw(base::Context ctx, std::string method, std::string path,
                                                    Values query, Values headers, std::shared_ptr<RequestBody> body) {
  WireRequest req;
  req.method = std::move(method);
  req.target = requestTarget(path, query);
  const std::string url = transport_->endpoint().base + req.target;
  if (!base::isHTTPToken(req.method)) co_return base::fail(base::sprintf("net/http: invalid method %q", req.method));
  auto fields = headerFields(headers);
  if (!fields) co_return base::fail(base::errorf("%s %q: %w", goOpName(req.method), url, fields.error()));
  req.headers = std::move(*fields);
  req.body = std::move(body);
  const std::string op = goOpName(req.method);
  auto res = co_await transport_->roundTrip(ctx, std::move(req));
  if (!res) co_return base::fail(base::errorf("%s %q: %w", op, url, res.error()));
  if (res->StatusCode < 400) co_return res;
  auto text = co_await readUpTo(*res->Body, kErrorBodyLimit, /*keepOnError=*/true);
  res->Body->close();
  co_return base::fail(APIError{res->StatusCode, errorMessage(text ? *text : std::string())}.toError());
}

asio::awaitable<base::Result<std::string>> Client::negotiated(base::Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (!apiVer_.empty()) co_return apiVer_;
  }
  auto info = co_await Version(ctx);
  if (!info) co_return base::fail(std::move(info.error()));
  std::string candidate(kMaxAPIVersion);
  if (!info->APIVersion.empty() && compareVersion(info->APIVersion, kMaxAPIVersion) < 0) candidate = info->APIVersion;
  if (compareVersion(candidate, kMinAPIVersion) < 0) {
    co_return base::fail(base::sprintf("docker API surumu cok eski: %s (en az %s gerekli)", candidate, kMinAPIVersion));
  }
  if (!info->MinAPIVersion.empty() && compareVersion(candidate, info->MinAPIVersion) < 0) {
    candidate = info->MinAPIVersion;
  }
  std::lock_guard lock(mu_);
  apiVer_ = candidate;
  co_return candidate;
}

asio::awaitable<base::Result<Response>> Client::do_(base::Context ctx, std::string method, std::string path,
                                                    Values query, Values headers, std::shared_ptr<RequestBody> body) {
  auto v = co_await negotiated(ctx);
  if (!v) co_return base::fail(std::move(v.error()));
  auto first = co_await raw(ctx, method, "/v" + *v + path, query, headers, body);
  if (first || !versionMismatch(first.error())) co_return first;
  resetVersion();
  // A body is sent twice only when it can start over; a pipe never is.
  if (body && !body->rewind()) co_return first;
  auto w = co_await negotiated(ctx);
  if (!w || *w == *v) co_return first;
  co_return co_await raw(std::move(ctx), std::move(method), "/v" + *w + path, std::move(query), std::move(headers),
                         std::move(body));
}

asio::awaitable<base::Result<std::string>> Client::doJSONText(base::Context ctx, std::string method, std::string path,
                                                              Values query, std::optional<std::string> body,
                                                              bool decode) {
  Values headers;
  std::shared_ptr<RequestBody> payload;
  if (body) {
    payload = bytesBody(std::move(*body));
    headers["Content-Type"] = {"application/json"};
  }
  auto res =
      co_await do_(ctx, std::move(method), std::move(path), std::move(query), std::move(headers), std::move(payload));
  if (!res) co_return base::fail(std::move(res.error()));
  if (!decode) {
    (void)co_await readUpTo(*res->Body, kDiscardLimit, /*keepOnError=*/true);
    res->Body->close();
    co_return std::string();
  }
  auto value = co_await firstJSONValue(*res->Body, kDecodeLimit);
  res->Body->close();
  co_return value;
}

asio::awaitable<base::Result<void>> Client::Ping(base::Context ctx) {
  auto res = co_await raw(std::move(ctx), "GET", "/_ping", {}, {}, nullptr);
  if (!res) co_return base::fail(std::move(res.error()));
  (void)co_await readUpTo(*res->Body, kPingLimit, /*keepOnError=*/true);
  res->Body->close();
  co_return base::Result<void>();
}

asio::awaitable<base::Result<VersionInfo>> Client::Version(base::Context ctx) {
  auto res = co_await raw(std::move(ctx), "GET", "/version", {}, {}, nullptr);
  if (!res) co_return base::fail(std::move(res.error()));
  auto text = co_await firstJSONValue(*res->Body, kDiscardLimit);
  res->Body->close();
  if (!text) co_return base::fail(std::move(text.error()));
  VersionInfo info;
  if (auto decoded = base::json::decode(*text, info); !decoded) co_return base::fail(std::move(decoded.error()));
  co_return info;
}

base::Result<std::unique_ptr<Client>> New(asio::any_io_executor ex, std::string_view endpoint,
                                          std::shared_ptr<TLSConfig> tls, Timings timings) {
  auto ep = parseEndpoint(endpoint, tls != nullptr);
  if (!ep) return base::fail(std::move(ep.error()));
  auto transport = std::make_unique<Transport>(std::move(ex), std::move(*ep), std::move(tls), timings);
  return std::unique_ptr<Client>(new Client(std::string(endpoint), std::move(transport)));
}

base::Result<std::unique_ptr<Client>> NewFromEnv(asio::any_io_executor ex, Timings timings) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  std::string endpoint(base::trimSpace(env("DOCKER_HOST")));
  if (endpoint.empty()) endpoint = DefaultHost();
  std::shared_ptr<TLSConfig> tls;
  if ((endpoint.starts_with("tcp://") || endpoint.starts_with("https://")) &&
      (!env("DOCKER_CERT_PATH").empty() || !env("DOCKER_TLS_VERIFY").empty())) {
    auto loaded = loadTLS(env("DOCKER_CERT_PATH"));
    if (!loaded) return base::fail(std::move(loaded.error()));
    tls = std::move(*loaded);
  }
  return New(std::move(ex), endpoint, std::move(tls), timings);
}

}  // namespace dockerapi
