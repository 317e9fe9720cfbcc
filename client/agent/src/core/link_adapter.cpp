// The core's view of the link module: its dial, its Link and its writer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/context_asio.hpp"
#include "base/mailbox.hpp"
#include "base/sprintf.hpp"
#include "core/agent_impl.hpp"
#include "link/batch_writer.hpp"
#include "link/link.hpp"
#include "link/probe.hpp"

namespace agent::core {

namespace asio = boost::asio;

namespace {

// One ping of `link`, its outcome put into `answer`.
asio::awaitable<void> awaitPong(std::shared_ptr<link::Link> link, base::Context ctx,
                                std::shared_ptr<base::Mailbox<base::Result<void>>> answer) {
  (void)answer->put(co_await link->ping(std::move(ctx)));
}

class linkAdapter final : public session::linkPort {
 public:
  explicit linkAdapter(std::shared_ptr<link::Link> l) : link_(std::move(l)) {}

  asio::awaitable<std::expected<session::inMessage, session::readFailure>> read(base::Context ctx, base::Duration timeout) override {
    auto [rctx, cancel] = base::withTimeout(ctx, timeout);
    auto r = co_await link_->read(rctx);
    const bool timedOut = !r && rctx.done() && !ctx.done() && rctx.err()->is(base::errDeadlineExceeded);
    cancel();
    if (r) {
      session::inMessage m;
      m.kind = r->kind == link::MessageKind::Binary ? session::msgKind::Binary : session::msgKind::Text;
      m.data = std::move(r->data);
      co_return m;
    }
    session::readFailure f{std::move(r.error()), timedOut, std::nullopt, {}};
    if (auto cs = link_->closeStatus()) {
      f.closeCode = cs->code;
      f.closeReason = cs->reason;
    }
    co_return std::unexpected(std::move(f));
  }

  void closeNow() override { link_->closeNow(); }

  asio::awaitable<base::Result<void>> ping(base::Context ctx, base::Duration timeout) override {
    // A ping that ends by its own context closes the link. Bound to `ctx`
    // alone, it leaves the link open when the pong is late, so that the
    // caller can say why it closes it before the read loop sees it closed.
    auto answer = std::make_shared<base::Mailbox<base::Result<void>>>();
    asio::co_spawn(co_await asio::this_coro::executor, awaitPong(link_, ctx, answer), asio::detached);
    auto [wctx, cancel] = base::withTimeout(ctx, timeout);
    auto r = co_await base::awaitTake(wctx, *answer);
    const std::optional<base::Error> late = wctx.err();
    cancel();
    if (r) co_return std::move(*r);
    if (ctx.done()) co_return base::fail(*ctx.err());
    co_return base::fail(base::errorf("ping: %w", late.value_or(base::errDeadlineExceeded)));
  }

 private:
  std::shared_ptr<link::Link> link_;
};

link::MessageKind linkKind(session::msgKind kind) {
  return kind == session::msgKind::Binary ? link::MessageKind::Binary : link::MessageKind::Text;
}

class writerAdapter final : public session::writerPort {
 public:
  explicit writerAdapter(std::shared_ptr<link::BatchWriter> w) : w_(std::move(w)) {}

  asio::awaitable<base::Result<void>> write(base::Context ctx, session::msgKind kind, base::Bytes data, base::Duration timeout,
                                            bool urgent) override {
    // `data` lives in this frame until the writer is done with it.
    co_return co_await w_->write(std::move(ctx), linkKind(kind), data, timeout, urgent);
  }

  asio::awaitable<base::Result<void>> writeView(base::Context ctx, session::msgKind kind, base::ByteView data,
                                                base::Duration timeout, bool urgent) override {
    co_return co_await w_->write(std::move(ctx), linkKind(kind), data, timeout, urgent);
  }

  asio::awaitable<base::Result<void>> writeGroup(base::Context ctx, std::vector<part> parts, base::Duration timeout,
                                                 bool urgent) override {
    std::vector<link::MessagePart> views;
    views.reserve(parts.size());
    for (const auto& p : parts) views.push_back({linkKind(p.kind), p.data});
    // `parts` lives in this frame until the writer is done with them.
    co_return co_await w_->writeGroup(std::move(ctx), std::move(views), timeout, urgent);
  }

  asio::awaitable<base::Result<void>> writeGroupView(base::Context ctx, std::span<const viewPart> parts,
                                                     base::Duration timeout, bool urgent) override {
    std::vector<link::MessagePart> views;
    views.reserve(parts.size());
    for (const auto& p : parts) views.push_back({linkKind(p.kind), p.data});
    // The caller keeps the parts' bytes until this returns.
    co_return co_await w_->writeGroup(std::move(ctx), std::move(views), timeout, urgent);
  }

  void close(base::Error err) override { w_->close(std::move(err)); }

 private:
  std::shared_ptr<link::BatchWriter> w_;
};

TLSFailure coreTLSFailure(link::TlsFailure f) {
  switch (f) {
    case link::TlsFailure::NotTls:
      return TLSFailure::NotTLS;
    case link::TlsFailure::CertificateUntrusted:
      return TLSFailure::Untrusted;
    default:
      return TLSFailure::None;
  }
}

}  // namespace

base::Result<linkFns> makeLinkFns(const Options& o) {
  std::shared_ptr<const link::TlsConfig> tls;
  if (!o.Insecure || !o.CACertPath.empty()) {
    auto cfg = link::setupTLS(o.CACertPath);
    if (!cfg) return base::fail(std::move(cfg.error()));
    tls = std::move(*cfg);
    if (!o.CACertPath.empty()) o.Log.info("CA sertifikasi guven havuzuna eklendi", "yol", o.CACertPath);
  }
  linkFns fns;
  fns.dial = [tls](base::Context ctx, dialRequest req) -> asio::awaitable<std::expected<dialedLink, dialFailure>> {
    link::DialRequest lr;
    lr.url = std::move(req.url);
    lr.token = std::move(req.token);
    lr.tls = tls;
    lr.clientVersion = std::move(req.clientVersion);
    lr.timings.dial = req.timeout;
    auto r = co_await link::dial(std::move(ctx), std::move(lr));
    if (!r) {
      co_return std::unexpected(
          dialFailure{std::move(r.error().err), r.error().httpStatus, coreTLSFailure(r.error().tls)});
    }
    auto l = std::move(*r);
    auto writer = link::BatchWriter::make(l, link::WriterLimits{.uncorkTimeout = req.writer.Uncork});
    co_return dialedLink{std::make_shared<linkAdapter>(l), std::make_shared<writerAdapter>(std::move(writer))};
  };
  // A plain link is probed by its connect alone, whatever the CA file says.
  std::shared_ptr<const link::TlsConfig> probeTLS = o.Insecure ? nullptr : tls;
  fns.probe = [probeTLS](base::Context ctx, std::string addr) {
    return link::probe(std::move(ctx), std::move(addr), probeTLS);
  };
  return fns;
}

base::Result<void> checkToken(std::string_view token) { return link::checkToken(token); }

std::string linkURLFor(std::string_view addr, bool insecure) { return link::linkURL(addr, insecure); }

}  // namespace agent::core
