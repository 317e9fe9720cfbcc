// The update base, the web site's pages and the signed desktop manifest.
#include "base/sprintf.hpp"
#include "catalogue/catalogue.hpp"
#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "update/build_info.hpp"
#include "update/update.hpp"
#include "update/update_http.hpp"
#include "updatesig/updatesig.hpp"

namespace desktop {
namespace {

// The product's public web site.
constexpr std::string_view kPublicSite = "https://quarno.io";

std::string sitePage(std::string_view path) {
  return std::string(kPublicSite) + std::string(path) + "?utm_source=desktop";
}

}  // namespace

std::string updateBaseFor(std::string_view serverAddr) {
  std::string addr(serverAddr);
  if (addr.empty() || addr == "localhost:8443") addr = std::string(config::DefaultServerAddr);
  if (addr.size() > 3 && addr.ends_with(":443")) addr.resize(addr.size() - 4);
  return "https://" + addr;
}

std::string releaseNotesURL() {
  const std::string_view lang = i18n::Current();
  if (lang == "en" || lang == "ja" || lang == "zh") return sitePage("/" + std::string(lang) + "/updates");
  return sitePage("/updates");
}

std::string downloadPageURL() { return sitePage("/download"); }

base::Result<std::string> fetchUpdateFile(const base::Context& ctx, const std::string& url, const Timings& t) {
  const UpdateGetLimits limits{.dial = t.UpdateManifestRequest,
                               .tls = t.UpdateManifestRequest,
                               .headers = t.UpdateManifestRequest,
                               .whole = t.UpdateManifestRequest,
                               .proxyFromEnv = false};
  int status = 0;
  std::string body;
  auto failed = updateGet(
      ctx, url, limits,
      [&](const UpdateGetHead& head) {
        status = head.status;
        return status == 200;
      },
      [&](std::span<const std::uint8_t> piece) {
        // Cut at the bound without notice: a longer body then fails its check.
        const std::size_t room = kUpdateFileMax - body.size();
        body.append(reinterpret_cast<const char*>(piece.data()), std::min(room, piece.size()));
        return body.size() < kUpdateFileMax;
      });
  if (failed && failed->stage == UpdateGetStage::Connect) return base::fail(tm("upd.unreachable"));
  if (status != 200) return base::fail(tm("upd.httpFail", status));
  if (failed) return base::fail(std::move(failed->err));
  return body;
}

base::Result<desktopManifest> parseSignedManifest(std::string_view manifest, std::string_view signature,
                                                  const std::optional<std::vector<std::string>>& keys) {
  const std::vector<std::string> own = keys ? *keys : desktopUpdateKeys();
  if (auto ok = updatesig::Verify(base::asBytes(manifest), base::asBytes(signature), own); !ok)
    return base::fail(tm("upd.notApplied", updatesig::Describe(ok.error())));
  desktopManifest m;
  if (auto r = base::json::decode(manifest, m); !r) return base::fail(tm("upd.readFail"));
  return m;
}

base::Result<desktopManifest> fetchSignedManifest(const base::Context& ctx, const std::string& base,
                                                  const std::string& name, const Timings& t) {
  const std::string url = base + "/bin/" + name;
  auto manifest = fetchUpdateFile(ctx, url, t);
  if (!manifest) return base::fail(std::move(manifest.error()));
  auto sig = fetchUpdateFile(ctx, url + ".sig", t);
  if (!sig) return base::fail(tm("upd.sigFail"));
  return parseSignedManifest(*manifest, *sig);
}

}  // namespace desktop
