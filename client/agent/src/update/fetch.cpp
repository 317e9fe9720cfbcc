// The service's update endpoints: small bodies (the manifest and its
// signature) into memory, the executable into a file beside the running one.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/scope.hpp"
#include "base/sprintf.hpp"
#include "base/worker_pool.hpp"
#include "origin/guards.hpp"
#include "origin/host_port.hpp"
#include "origin/http1_client.hpp"
#include "protocol/file_digest.hpp"
#include "update/updater.hpp"
#include "updatesig/updatesig.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::update {

namespace asio = boost::asio;

const base::Error errUpdateSignature = base::Error::named("guncelleme imzasi");

namespace {

// A GET of `path` on the service, under a time limit that covers the body
// too: `cancel` ends it once the body was read. The client is returned with
// the response, whose body must be read and dropped before it.
struct getResult {
  base::CancelFunc cancel;
  std::shared_ptr<origin::Client> client;
  origin::Response resp;
};

asio::awaitable<base::Result<getResult>> get(base::Context parent, const session::updatePort& port,
                                             base::Result<std::shared_ptr<link::TlsConfig>> tls,
                                             const std::string& path, base::Duration timeout) {
  if (!tls) co_return base::fail(std::move(tls.error()));
  getResult out;
  auto [ctx, cancel] = base::withTimeout(parent, timeout);
  out.cancel = cancel;
  bool sentOK = false;
  auto cancelOnFailure = base::defer([&sentOK, c = cancel] {
    if (!sentOK) c();
  });
  const std::string addr = port.serverAddr();
  auto hp = origin::splitHostPort(addr);
  if (!hp) co_return base::fail(std::move(hp.error()));
  origin::Target target{port.insecure ? "http" : "https", hp->host, hp->port, path};
  auto ex = co_await asio::this_coro::executor;
  // The service is no local target: only the checks of its address apply,
  // not the refusal of sensitive ports.
  origin::Dialer dial = [timeout](base::Context c, std::string a) {
    return origin::guardedDialTCP(std::move(c), std::move(a),
                                  origin::DialOptions{.portCheck = false, .timeout = timeout, .resolve = {}});
  };
  out.client = origin::makeHTTP1Client(ex, std::move(dial), std::move(*tls));
  origin::Request req;
  req.method = "GET";
  req.url = std::move(target);
  auto sent = co_await out.client->send(ctx, std::move(req));
  if (!sent) co_return base::fail(std::move(sent.error()));
  out.resp = std::move(*sent);
  sentOK = true;
  co_return out;
}

// A fresh owner-only ".quarno-upd-<random>" in `folder`.
base::Result<std::pair<int, std::string>> createTemp(const std::string& folder) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint32_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r ^= static_cast<std::uint32_t>(::getpid());
    std::string path =
        (std::filesystem::path(folder) / base::sprintf(".quarno-upd-%d", static_cast<std::int64_t>(r))).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST) return base::fail(base::sprintf("open %s: %s", path, std::strerror(errno)));
  }
  return base::fail(base::sprintf("open %s: gecici dosya adi bulunamadi", folder));
}

std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// What a worker does with one piece of the body.
struct sinkState {
  int fd = -1;
  protocol::FileDigest digest;
  std::optional<base::Error> failed;
};

}  // namespace

asio::awaitable<base::Result<std::string>> updater::fetchBody(base::Context parent, std::string path) {
  auto got = co_await get(parent, port_, tls(), path, t_.UpdateFetch);
  if (!got) co_return base::fail(std::move(got.error()));
  auto cancelGuard = base::defer([c = got->cancel] { c(); });
  auto& resp = got->resp;
  if (resp.status != 200) co_return base::fail(base::sprintf("%s http %d", path, resp.status));
  std::string body;
  std::vector<std::uint8_t> buf(32 * 1024);
  while (body.size() < maxManifestBytes) {
    const std::size_t want = std::min(buf.size(), maxManifestBytes - body.size());
    auto r = co_await resp.body->read(std::span(buf.data(), want));
    if (!r) co_return base::fail(std::move(r.error()));
    body.append(reinterpret_cast<const char*>(buf.data()), r->n);
    if (r->eof) break;
  }
  resp.body->close();
  co_return body;
}

asio::awaitable<base::Result<fetchedManifest>> updater::fetchManifest(base::Context ctx) {
  auto manifest = co_await fetchBody(ctx, "/bin/manifest.json");
  if (!manifest) co_return base::fail(std::move(manifest.error()));
  auto sig = co_await fetchBody(ctx, "/bin/manifest.json.sig");
  if (!sig) co_return base::fail(base::errorf("%w: imza dosyasi alinamadi: %v", errUpdateSignature, sig.error()));
  if (auto ok = updatesig::Verify(base::asBytes(*manifest), base::asBytes(*sig), keys()); !ok) {
    co_return base::fail(base::errorf("%w: %s", errUpdateSignature, updatesig::Describe(ok.error())));
  }
  updateManifest m;
  if (auto r = base::json::decode(*manifest, m); !r) co_return base::fail(std::move(r.error()));
  co_return fetchedManifest{std::move(m.Version), std::move(m.Files)};
}

asio::awaitable<base::Result<downloaded>> updater::downloadToFile(base::Context parent, std::string path,
                                                                  std::string folder, std::uint64_t maximum) {
  auto got = co_await get(parent, port_, tls(), path, t_.UpdateDownload);
  if (!got) co_return base::fail(std::move(got.error()));
  auto cancelGuard = base::defer([c = got->cancel] { c(); });
  auto& resp = got->resp;
  if (resp.status != 200) co_return base::fail(base::sprintf("indirme http %d", resp.status));

  auto created = createTemp(folder);
  if (!created) created = createTemp(tempFolder());
  if (!created) co_return base::fail(std::move(created.error()));
  auto sink = std::make_shared<sinkState>();
  sink->fd = created->first;
  const std::string file = created->second;
  bool keep = false;
  auto cleanup = base::defer([&] {
    if (sink->fd >= 0) ::close(sink->fd);
    if (!keep) ::unlink(file.c_str());
  });

  // The body streams through one buffer to the disk: memory stays flat
  // however large the file is.
  std::uint64_t total = 0;
  auto buf = std::make_shared<std::vector<std::uint8_t>>(256 * 1024);
  for (;;) {
    // At most one byte past the limit: enough to tell that it was passed.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf->size(), maximum + 1 - total));
    auto r = co_await resp.body->read(std::span(buf->data(), want));
    if (!r) co_return base::fail(std::move(r.error()));
    if (r->n > 0) {
      total += r->n;
      if (total > maximum)
        co_return base::fail(
            base::sprintf("indirme boyut siniri asildi (%d bayt)", static_cast<std::int64_t>(maximum)));
      auto write = base::offload([sink, buf, n = r->n] {
        const std::uint8_t* p = buf->data();
        std::size_t left = n;
        while (left > 0) {
          const ssize_t w = ::write(sink->fd, p, left);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            sink->failed = base::Error(base::sprintf("write: %s", std::strerror(errno)));
            return;
          }
          p += w;
          left -= static_cast<std::size_t>(w);
        }
        sink->digest.update(base::ByteView(buf->data(), n));
      });
      co_await std::move(write);
      if (sink->failed) co_return base::fail(std::move(*sink->failed));
    }
    if (r->eof) break;
  }
  resp.body->close();
  auto flush = base::offload([sink]() -> std::optional<base::Error> {
    if (::fsync(sink->fd) != 0) return base::Error(base::sprintf("fsync: %s", std::strerror(errno)));
    const int fd = sink->fd;
    sink->fd = -1;
    if (::close(fd) != 0) return base::Error(base::sprintf("close: %s", std::strerror(errno)));
    return std::nullopt;
  });
  if (auto err = co_await std::move(flush)) co_return base::fail(std::move(*err));
  keep = true;
  co_return downloaded{file, sink->digest.hex()};
}

}  // namespace agent::update
