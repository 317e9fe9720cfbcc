// One update check, the updater task that starts them, and the forced
// checks of a local command.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>

#include "base/scope.hpp"
#include "base/sprintf.hpp"
#include "base/worker_pool.hpp"
#include "i18n/i18n.hpp"
#include "selfexe/own_path.hpp"
#include "session/sleep.hpp"
#include "update/updater.hpp"
#include "updatesig/updatesig.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::update {

namespace asio = boost::asio;

updater::updater(session::updatePort port) : port_(std::move(port)), t_(*port_.timings), log_(port_.log) {}

void updater::setTestHooks(UpdateTestHooks hooks) {
  std::lock_guard lock(updMu_);
  hooks_ = std::move(hooks);
}

base::Result<std::string> updater::exePath() const {
  {
    std::lock_guard lock(updMu_);
    if (!hooks_.exePath.empty()) return hooks_.exePath;
  }
  return selfexe::ownPath();
}

std::optional<std::vector<std::string>> updater::keys() const {
  std::lock_guard lock(updMu_);
  return hooks_.keys;
}

base::Result<std::shared_ptr<link::TlsConfig>> updater::tls() {
  std::lock_guard lock(updMu_);
  if (!tls_) {
    auto made = link::setupTLS(port_.caPath);
    if (!made) return base::fail(std::move(made.error()));
    tls_ = std::move(*made);
  }
  return tls_;
}

void updater::setUpdateErr(std::optional<base::Error> err) {
  std::lock_guard lock(updMu_);
  lastUpdateErr_ = std::move(err);
}

std::optional<base::Error> updater::updateResult() const {
  std::lock_guard lock(updMu_);
  return lastUpdateErr_;
}

std::string updater::updateMsg() const {
  std::lock_guard lock(updMu_);
  return lastUpdateMsg_;
}

void updater::reportUpdate(std::string text) {
  {
    std::lock_guard lock(updMu_);
    lastUpdateMsg_ = text;
  }
  if (!quietUpdate_.load()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

std::int64_t updater::activeSessionCount() const {
  std::int64_t n = port_.sessionCount ? port_.sessionCount() : 0;
  std::function<std::int64_t()> extra;
  {
    std::lock_guard lock(updMu_);
    extra = hooks_.sessions;
  }
  if (extra) n += extra();
  return n;
}

asio::awaitable<void> updater::runUpdater(base::Context ctx) {
  if (port_.noAutoUpdate || !port_.autoUpdateEnabled()) co_return;
  if (!co_await session::sleepFor(ctx, t_.UpdateFirst)) co_return;
  co_await maybeUpdate(ctx, "acilis");
  // A fixed schedule: a long check does not push the later ones back.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += t_.UpdateEvery;
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += t_.UpdateEvery;
    if (!co_await session::sleepFor(ctx, next - now)) co_return;
    co_await maybeUpdate(ctx, "periyodik");
  }
}

asio::awaitable<bool> updater::waitIdleForUpdate(base::Context ctx, base::Duration maximum, base::Duration poll) {
  const auto deadline = std::chrono::steady_clock::now() + maximum;
  bool first = true;
  while (activeSessionCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (first) {
      log_.info("guncelleme ertelendi: aktif terminal/ekran/dosya oturumu var", "en_fazla", maximum);
      first = false;
    }
    if (!co_await session::sleepFor(ctx, poll)) co_return false;
  }
  co_return !ctx.done();
}

asio::awaitable<void> updater::maybeUpdate(base::Context ctx, std::string reason) {
  const bool forced = forceUpdate_.load();
  {
    std::lock_guard lock(updMu_);
    lastUpdateErr_.reset();
    lastUpdateMsg_.clear();
  }
  const std::string& version = port_.version;
  if (port_.appKind == "desktop") co_return;
  if (version.empty() || version == "dev") {
    if (forced) setUpdateErr(base::Error(base::sprintf("gelistirme surumu (%q) guncellenmez", version)));
    co_return;
  }
  if (!forced && (port_.noAutoUpdate || !port_.autoUpdateEnabled())) co_return;
  bool idle = false;
  if (!updating_.compare_exchange_strong(idle, true)) co_return;
  // Held by the check's frame: a task that outlives the agent keeps the updater.
  auto self = shared_from_this();
  auto release = base::defer([this] { updating_.store(false); });

  auto exe = exePath();
  if (!exe) {
    log_.warn("guncelleme: executable yolu alinamadi", "hata", exe.error());
    co_return;
  }
  auto m = co_await fetchManifest(ctx);
  if (!m) {
    if (m.error().is(errUpdateSignature)) {
      log_.warn("guncelleme reddedildi", "hata", m.error());
    } else {
      log_.debug("guncelleme: manifest alinamadi", "hata", m.error());
    }
    if (forced) setUpdateErr(base::errorf("surum bilgisi alinamadi: %w", m.error()));
    co_return;
  }
  if (m->version.empty() || !updatesig::Newer(m->version, version)) {
    if (!m->version.empty() && m->version != version) {
      log_.warn("guncelleme: manifest surumu mevcuttan buyuk degil, reddedildi (downgrade engeli)", "mevcut", version,
                "manifest", m->version);
    }
    if (forced) reportUpdate(i18n::T("upd.uptodate", version));
    co_return;
  }
  auto file = pickFile(m->files, port_.platform);
  if (!file) {
    log_.warn("guncelleme: bu platform icin ikili yok", "platform", port_.platform, "surum", m->version);
    co_return;
  }
  // The name becomes a path on the service: one that leaves "/bin/" is refused.
  if (!validBinName(file->Name)) {
    log_.warn("guncelleme: gecersiz ikili adi", "ad", file->Name, "surum", m->version);
    co_return;
  }
  log_.info("guncelleme bulundu, indiriliyor", "mevcut", version, "yeni", m->version, "neden", reason);
  if (badVersion(*exe, m->version)) {
    log_.warn("guncelleme atlandi: bu surum daha once geri alindi", "surum", m->version);
    co_return;
  }

  const std::string folder = std::filesystem::path(*exe).parent_path().string();
  auto dl = co_await downloadToFile(ctx, binPath(file->Name), folder, maxDownloadBytes);
  if (!dl) {
    log_.warn("guncelleme: indirme basarisiz", "hata", dl.error());
    if (forced) setUpdateErr(base::errorf("indirme basarisiz: %w", dl.error()));
    co_return;
  }
  auto removeDownload = base::defer([path = dl->path] { ::unlink(path.c_str()); });
  if (dl->sha256 != file->SHA256) {
    log_.warn("guncelleme: sha256 uyusmuyor, iptal", "beklenen", file->SHA256, "alinan", dl->sha256);
    if (forced) setUpdateErr(base::Error("indirilen dosya dogrulanamadi (sha256)"));
    co_return;
  }
  if (!forced && !co_await waitIdleForUpdate(ctx, t_.UpdateIdleMax, t_.UpdateIdlePoll)) co_return;

  const updateMarker marker{version, m->version, oldPath(*exe), 0, base::formatRFC3339(base::Time::nowUTC())};
  auto applying = base::offload([path = dl->path, exe = *exe, marker, sha256 = file->SHA256] {
    return installUpdate(path, exe, marker, sha256);
  });
  const applyOutcome applied = co_await std::move(applying);
  if (applied.err) {
    log_.error("guncelleme: uygulanamadi", "hata", *applied.err);
    if (forced) setUpdateErr(base::errorf("uygulanamadi (yonetici/root yetkisi gerekebilir): %w", *applied.err));
    co_return;
  }
  ::unlink(badVersionPath(*exe).c_str());
  log_.info("guncelleme uygulandi, yeniden baslatiliyor", "surum", m->version);
  if (forced) {
    reportUpdate(i18n::T("upd.updated", version, m->version));
    co_return;
  }
  ::unlink(dl->path.c_str());
  restartSelf(*exe);
}

base::Result<std::string> updater::checkNow(base::Context ctx, bool quiet) {
  if (auto ok = tls(); !ok) return base::fail(std::move(ok.error()));
  quietUpdate_.store(quiet);
  forceUpdate_.store(true);
  {
    asio::io_context io(1);
    asio::co_spawn(io, maybeUpdate(ctx, "elle"), asio::detached);
    io.run();
  }
  forceUpdate_.store(false);
  quietUpdate_.store(false);
  if (auto err = updateResult()) return base::fail(std::move(*err));
  return updateMsg();
}

}  // namespace agent::update
