// The road of one proxied HTTP request inside the agent: the checks of its
// target, the call to the local service and the streamed answer.
#include "tunnels/http_proxy.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/scope.hpp"
#include "base/strings.hpp"
#include "flow/local_conn.hpp"
#include "origin/guards.hpp"
#include "origin/request_rules.hpp"
#include "protocol/message_type.hpp"
#include "tunnels/buffer_pool.hpp"
#include "tunnels/idle_body.hpp"
#include "tunnels/local_url.hpp"
#include "tunnels/session_clients.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these long coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::tunnels {

namespace asio = boost::asio;
using std::chrono::steady_clock;

const base::Error errBodyRead = base::Error::named("yerel yanit govdesi okunamadi");

base::Error bodyReadError(base::Error cause) {
  std::string text = "yerel yanit govdesi okunamadi: " + cause.text();
  return base::Error::ofKind(errBodyRead, std::move(text), std::move(cause));
}

namespace {

// Origin clients report a socket time-out as the system's own error text.
bool isSystemTimeout(const base::Error& err) {
  static const std::string timedOut =
      boost::system::error_code(asio::error::timed_out, boost::system::system_category()).message();
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->text() == timedOut) return true;
  }
  return false;
}

// The fixed body of the "application is starting" answer, ended by a read of its own.
class textBody : public origin::BodyReader {
 public:
  explicit textBody(std::string_view text) : text_(text) {}
  asio::awaitable<base::Result<origin::ReadResult>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return origin::ReadResult{n, n == 0};
  }
  origin::HeaderMap trailers() const override { return {}; }
  void close() override {}

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A body of which one read was taken already: that read's outcome first,
// then the rest from the body itself.
class prefixedBody : public origin::BodyReader {
 public:
  prefixedBody(base::Result<origin::ReadResult> first, std::span<const std::uint8_t> data, origin::BodyReader& rest)
      : first_(std::move(first)), data_(data), rest_(rest) {}
  asio::awaitable<base::Result<origin::ReadResult>> read(std::span<std::uint8_t> buf) override {
    if (!taken_) {
      if (!first_) {
        taken_ = true;
        co_return base::fail(first_.error());
      }
      const std::size_t n = std::min(buf.size(), data_.size());
      std::copy_n(data_.data(), n, buf.data());
      data_ = data_.subspan(n);
      if (!data_.empty()) co_return origin::ReadResult{n, false};
      taken_ = true;
      co_return origin::ReadResult{n, first_->eof};
    }
    co_return co_await rest_.read(buf);
  }
  origin::HeaderMap trailers() const override { return rest_.trailers(); }
  void close() override { rest_.close(); }

 private:
  base::Result<origin::ReadResult> first_;
  std::span<const std::uint8_t> data_;
  origin::BodyReader& rest_;
  bool taken_ = false;
};

constexpr std::string_view appStartingText = "uygulama baslatiliyor / application is starting\n";

}  // namespace

localErrorClass classifyLocalError(const base::Error& err) {
  if (isTimeoutErr(err) || isSystemTimeout(err)) return {"upstream_timeout", "yerel servis zamaninda yanit vermedi"};
  return {"local_unreachable", err.text()};
}

asio::awaitable<void> httpProxy::sendHTTPError(base::Context ctx, std::uint64_t id, std::string code,
                                               std::string message) {
  protocol::HTTPError e{std::string(protocol::TypeHTTPError), id, std::move(code), std::move(message)};
  (void)co_await send_->sendControl(std::move(ctx), e, protocol::TypeHTTPError);
}

origin::chosenClient httpProxy::originClient(std::string_view scheme, bool grpc, const inflight& inf) {
  if (inf.lanes) {
    auto c = inf.lanes->clientsOf(inf.lane);
    return origin::originClient(originProto_, scheme, grpc, send_->switches().httpTrailers, c.http1, c.h2);
  }
  // Idle connections on the link's thread count against the lanes' budget.
  if (!http1_) {
    auto lanes = lanes_.lock();
    http1_ = makeSessionHTTP1Client(send_->executor(), send_->timings(), lanes ? lanes->idle() : nullptr);
  }
  if (!h2_) h2_ = makeSessionH2Clients(send_->executor(), http1_, send_->timings());
  return origin::originClient(originProto_, scheme, grpc, send_->switches().httpTrailers, *http1_, *h2_);
}

asio::awaitable<void> httpProxy::doLocal(base::Context ctx, std::shared_ptr<inflight> inf,
                                         const protocol::HTTPRequest& req) {
  const auto start = steady_clock::now();
  const std::uint64_t id = req.ReqID;
  const std::string& tunnelID = req.TunnelID;
  const tunnelMeter& meter = inf->meter;
  meter.request();

  const std::string base = targets_->targetFor(tunnelID);
  if (base.empty()) {
    co_await sendHTTPError(ctx, id, "local_unreachable", "bu tunel icin yerel hedef tanimli degil");
    co_return;
  }
  if (base == qappUnavailable) {
    co_await respondAppUnavailable(ctx, start, req);
    co_return;
  }
  if (!origin::validLocalPath(req.Path)) {
    send_->log().warn("gecersiz istek yolu reddedildi", "req_id", id);
    co_await sendHTTPError(ctx, id, "local_unreachable", "gecersiz istek yolu");
    co_return;
  }
  // What comes from outside must not change the request line.
  std::string_view unsafe;
  if (!origin::isHTTPToken(req.Method)) {
    unsafe = "metot bir HTTP belirteci degil";
  } else if (!validRequestQuery(req.Query)) {
    unsafe = "sorgu CR, LF veya NUL iceriyor";
  }
  if (!unsafe.empty()) {
    send_->log().warn("gecersiz istek reddedildi", "req_id", id, "hata", std::string(unsafe));
    co_await sendHTTPError(ctx, id, "local_unreachable", "gecersiz istek: " + std::string(unsafe));
    co_return;
  }

  std::string built = base + req.Path;
  if (!req.Query.empty()) built += "?" + req.Query;
  auto url = parseLocalURL(built);
  if (!url) {
    co_await sendHTTPError(ctx, id, "local_unreachable", "gecersiz hedef URL: " + url.error().text());
    co_return;
  }
  if (auto baseURL = parseLocalURL(base); !baseURL || baseURL->authority != url->authority) {
    send_->log().warn("istek yolu yerel hedef host'unu degistiriyor", "req_id", id);
    co_await sendHTTPError(ctx, id, "local_unreachable", "gecersiz istek yolu");
    co_return;
  }
  if (origin::isBlockedTargetHost(url->host)) {
    send_->log().warn("SSRF girisimi engellendi", "req_id", id, "hedef", redactQuery(built));
    co_await sendHTTPError(ctx, id, "local_unreachable", "SSRF korumasi: hedef adres engellendi");
    co_return;
  }

  auto headers = origin::forwardableRequestHeaders(req.Headers);
  if (!headers) {
    send_->log().warn("gecersiz istek reddedildi", "req_id", id, "hata", headers.error().text());
    co_await sendHTTPError(ctx, id, "local_unreachable", headers.error().text());
    co_return;
  }
  const bool grpc = origin::isGRPCRequest(req.Headers);
  const auto chosen = originClient(url->scheme, grpc, *inf);
  if (chosen.isH2 && (grpc || req.TETrailers)) {
    std::erase_if(*headers, [](const auto& field) { return base::equalFoldASCII(field.first, "Te"); });
    headers->emplace_back("Te", "trailers");
  }
  origin::Request local;
  local.method = req.Method;
  local.url = url->target();
  local.headers = std::move(*headers);
  if (req.HasBody) {
    local.body = inf->body;
    local.contentLength = req.ContentLength > 0 ? req.ContentLength : -1;
  }

  auto resp = co_await chosen.client.send(ctx, std::move(local));
  if (!resp) {
    if (onRequest_) onRequest_(req.Method, req.Path, 502, steady_clock::now() - start);
    meter.addError();
    auto cls = classifyLocalError(resp.error());
    if (auto why = inf->failMsg()) cls = {"local_unreachable", *why};
    if (inf->serverCanceled.load()) {
      send_->log().debug("yerel istek sunucu iptaliyle durdu", "req_id", id, "hata", resp.error().text());
      co_return;
    }
    send_->log().warn("yerel servise ulasilamadi", "req_id", id, "hedef", redactQuery(built), "hata", resp.error().text());
    // The answer must leave even though the request's context may be over.
    co_await sendHTTPError(base::Context::background(), id, cls.code, cls.message);
    co_return;
  }

  origin::Response& r = *resp;
  // What the exchange moved either way tells where the tunnel's next requests go.
  std::int64_t sent = 0;
  auto learn = base::defer([&] { choice_.exchanged(tunnelID, std::max(sent, inf->bodyIn.load())); });
  if (onRequest_) onRequest_(req.Method, req.Path, static_cast<int>(r.status), steady_clock::now() - start);
  auto observe = base::defer([&] { meter.observe(steady_clock::now() - start); });
  if (r.status >= 500) meter.addError();
  auto closeBody = base::defer([&] { r.body->close(); });
  if (!r.http2) {
    // HTTP/1.1 has answered: whatever of the request body the origin did not
    // read is not wanted any more, and what still arrives is given back.
    inf->body->closeRead(std::nullopt);
  }

  if (!send_->switches().flowControl && r.contentLength > maxUnpacedResponse) {
    meter.addError();
    co_await sendHTTPError(ctx, id, "body_too_large", "yerel servis yaniti 32 MB sinirini asti");
    co_return;
  }
  const bool hasBody = r.contentLength != 0 || (send_->switches().httpTrailers && r.http2);
  protocol::HTTPResponse head{std::string(protocol::TypeHTTPResponse), id, r.status, std::move(r.headers), hasBody};

  // A body that is already here in full leaves with its head (and its
  // trailers): one batch on the link instead of up to four, each of which
  // would wait for the one before. The read does not wait.
  std::optional<pooledBuffer> early;
  std::optional<base::Result<origin::ReadResult>> earlyRead;
  if (hasBody && r.body->completeWithin(responseBufferSize)) {
    early.emplace();
    earlyRead = co_await r.body->read(early->span());
    if (*earlyRead && (*earlyRead)->eof) {
      const auto n = (*earlyRead)->n;
      const bool paced = send_->switches().flowControl;
      auto release = base::defer([&] {
        if (paced) send_->flow().windows()->release(id);
      });
      if (paced && n > 0) {
        if (auto credit = co_await send_->flow().windows()->acquire(ctx, id, static_cast<std::int64_t>(n)); !credit) {
          if (inf->serverCanceled.load()) {
            send_->log().debug("yanit govdesi sunucu iptaliyle durdu", "req_id", id);
          } else {
            meter.addError();
            send_->log().warn("yanit govdesi gonderilemedi", "req_id", id, "hata", credit.error().text());
          }
          co_return;
        }
      }
      auto trailers = send_->switches().httpTrailers ? r.body->trailers() : origin::HeaderMap{};
      if (auto sent = co_await send_->sendHeadWithBody(ctx, head, early->span().first(n), std::move(trailers)); !sent) {
        send_->log().warn("yanit basligi gonderilemedi", "req_id", id, "hata", sent.error().text());
        co_return;
      }
      meter.addOut(static_cast<std::int64_t>(n));
      sent = static_cast<std::int64_t>(n);
      co_return;
    }
  }

  if (auto sent = co_await send_->sendControl(ctx, head, protocol::TypeHTTPResponse); !sent) {
    send_->log().warn("yanit basligi gonderilemedi", "req_id", id, "hata", sent.error().text());
    co_return;
  }
  if (!hasBody) co_return;

  std::function<origin::HeaderMap()> trailers;
  if (send_->switches().httpTrailers) trailers = [&r] { return r.body->trailers(); };
  std::optional<prefixedBody> withEarly;
  origin::BodyReader* source = r.body.get();
  if (earlyRead) {
    const std::size_t n = *earlyRead ? (*earlyRead)->n : 0;
    source = &withEarly.emplace(std::move(*earlyRead), early->span().first(n), *r.body);
  }
  base::Result<void> streamed;
  if (grpc) {
    // gRPC streams may stay quiet for long stretches by design.
    streamed = co_await streamResponseTT(ctx, id, meter, *source, trailers, &sent);
  } else {
    idleBody body(*source, send_->timings().ResponseBodyIdle, inf->cancel);
    streamed = co_await streamResponseTT(ctx, id, meter, body, trailers, &sent);
  }
  if (streamed) co_return;
  if (inf->serverCanceled.load()) {
    send_->log().debug("yanit govdesi sunucu iptaliyle durdu", "req_id", id);
    co_return;
  }
  meter.addError();
  send_->log().warn("yanit govdesi gonderilemedi", "req_id", id, "hata", streamed.error().text());
  if (streamed.error().isSelf(errBodyRead)) {
    const base::Error* cause = streamed.error().cause();
    co_await sendHTTPError(
        base::Context::background(), id, "local_unreachable",
        "yerel servis yanit govdesini yarida kesti: " + (cause ? cause->text() : streamed.error().text()));
  }
}

asio::awaitable<base::Result<void>> httpProxy::streamResponseTT(base::Context ctx, std::uint64_t id,
                                                                tunnelMeter meter, origin::BodyReader& body,
                                                                std::function<origin::HeaderMap()> trailers,
                                                                std::int64_t* bytesSent) {
  const bool paced = send_->switches().flowControl;
  auto release = base::defer([&] {
    if (paced) send_->flow().windows()->release(id);
  });
  pooledBuffer buf;
  std::uint32_t seq = 0;
  std::int64_t total = 0;
  for (;;) {
    auto got = co_await body.read(buf.span());
    if (!got) co_return base::fail(bodyReadError(std::move(got.error())));
    if (got->n > 0) {
      const auto n = static_cast<std::int64_t>(got->n);
      total += n;
      if (!paced && total > maxUnpacedResponse) {
        protocol::HTTPError tooLarge{std::string(protocol::TypeHTTPError), id, "body_too_large",
                                     "yerel servis yaniti 32 MB sinirini asti"};
        co_return co_await send_->sendControl(ctx, tooLarge, protocol::TypeHTTPError);
      }
      if (paced) {
        if (auto credit = co_await send_->flow().windows()->acquire(ctx, id, n); !credit) co_return credit;
      }
      const bool final = got->eof && (!trailers || trailers().empty());
      auto sent =
          co_await send_->sendFrameInPlace(ctx, protocol::FrameResponseBody, id, seq, final, buf.framed(got->n));
      if (!sent) co_return sent;
      meter.addOut(n);
      if (bytesSent) *bytesSent += n;
      if (final) co_return base::Result<void>();
      ++seq;
    }
    if (got->eof) {
      if (trailers) {
        if (auto fields = trailers(); !fields.empty()) {
          protocol::HTTPTrailers t{std::string(protocol::TypeHTTPTrailers), id, std::move(fields)};
          if (auto sent = co_await send_->sendControl(ctx, t, protocol::TypeHTTPTrailers); !sent) co_return sent;
        }
      }
      co_return co_await send_->sendFrame(ctx, protocol::FrameResponseBody, id, seq, true, {});
    }
  }
}

asio::awaitable<void> httpProxy::respondAppUnavailable(base::Context ctx, steady_clock::time_point start,
                                                       const protocol::HTTPRequest& req) {
  if (onRequest_) onRequest_(req.Method, req.Path, 503, steady_clock::now() - start);
  protocol::HTTPResponse head{
      std::string(protocol::TypeHTTPResponse),
      req.ReqID,
      503,
      {{"Content-Type", {"text/plain; charset=utf-8"}}, {"Retry-After", {"5"}}, {"Cache-Control", {"no-store"}}},
      true};
  if (auto sent = co_await send_->sendControl(ctx, head, protocol::TypeHTTPResponse); !sent) co_return;
  textBody body(appStartingText);
  (void)co_await streamResponseTT(ctx, req.ReqID, tunnelMeter(), body, nullptr);
}

}  // namespace agent::tunnels
