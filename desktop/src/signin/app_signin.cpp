// Sign-in: a pasted token, or the browser's device-code flow against the
// service's two HTTPS endpoints, and sign-out.
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <climits>

#include "agent/token_rule.hpp"
#include "base/strings.hpp"
#include "catalogue/catalogue.hpp"
#include "config/config.hpp"
#include "connection/traffic_stats.hpp"
#include "desktop/app.hpp"
#include "protocol/api_token.hpp"
#include "signin/device_http.hpp"
#include "support/done_signal.hpp"

namespace desktop {
namespace {

std::string deviceHostname(const AppDeps& deps) {
  if (deps.hostname) {
    std::string name = deps.hostname();
    return name.empty() ? tm("dev.hostFallback") : name;
  }
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return tm("dev.hostFallback");
  return buf;
}

// Percent-encodes everything but the unreserved characters.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string errorJSON(std::string text) {
  return boost::json::serialize(boost::json::object{{"error", std::move(text)}});
}

// A field of a JSON object as a string; anything else (missing, another type) gives nothing.
std::optional<std::string> stringField(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

// Seconds from the service: an integer that fits, else nothing; the wait
// itself is saturated by the caller.
std::optional<std::int64_t> secondsField(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::int64_t{0};
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return INT64_MAX;
  return std::nullopt;
}

DeviceHTTPLimits limitsOf(const Timings& t) {
  DeviceHTTPLimits l;
  l.dial = t.SignInDial;
  l.tls = t.SignInTLS;
  l.headers = t.SignInHeaders;
  l.request = t.SignInRequest;
  return l;
}

// Seconds to a duration, saturated at about 31 years: far beyond any real
// code's life, so a huge interval still never polls sooner than asked, and
// now + the value fits the steady clock's nanoseconds.
std::chrono::milliseconds secondsOr(std::int64_t s, std::chrono::milliseconds fallback) {
  if (s <= 0) return fallback;
  constexpr std::int64_t kMaxSeconds = 1'000'000'000;
  return std::chrono::seconds(std::min(s, kMaxSeconds));
}

}  // namespace

bool App::IsAuthed() {
  std::lock_guard lock(mu_);
  return !base::trimSpace(cfg_.Token).empty();
}

std::string App::serverBaseURL() {
  std::string addr;
  {
    std::lock_guard lock(mu_);
    addr = std::string(base::trimSpace(cfg_.ServerAddr));
  }
  if (addr.empty()) addr = config::DefaultServerAddr;
  if (addr.ends_with(":443")) addr.resize(addr.size() - 4);
  return "https://" + addr;
}

std::string App::SetToken(const std::string& token) {
  const std::string t(base::trimSpace(token));
  if (t.empty()) return tm("dev.tokenEmpty");
  if (!protocol::hasApiTokenPrefix(t)) return tm("dev.tokenPrefix");
  // The link's only rule for a token's characters; said in the user's language.
  if (auto ok = agent::checkToken(t); !ok) return tm("dev.tokenChars");
  {
    std::lock_guard lock(mu_);
    cfg_.Token = t;
    if (cfg_.ServerAddr.empty()) cfg_.ServerAddr = config::DefaultServerAddr;
  }
  if (auto saved = persist(); !saved) return saveFailText(saved.error());
  afterLogin();
  return "";
}

void App::afterLogin() {
  emit("auth:changed");
  spawn([this] { connect("", false); });
}

std::string App::StartDeviceLogin() {
  CancelDeviceLogin();
  const std::string base = serverBaseURL();
  const std::string request = boost::json::serialize(boost::json::object{{"name", deviceHostname(deps_)}});
  auto answer = postJSON(base::Context::background(), base + "/api/v1/device/code", request, limitsOf(t_));
  if (!answer && answer.error().is(errAnswerTooLarge)) return errorJSON(tm("dev.badResponse"));
  if (!answer) return errorJSON(tm("dev.unreachable", answer.error().text()));

  auto parsed = base::json::parse(*answer);
  if (!parsed || !parsed->is_object()) return errorJSON(tm("dev.badResponse"));
  const auto& o = parsed->as_object();
  auto code = stringField(o, "device_code");
  auto userCode = stringField(o, "user_code");
  auto uri = stringField(o, "verification_uri");
  auto interval = secondsField(o, "interval");
  auto expiry = secondsField(o, "expires_in");
  if (!code || code->empty() || !userCode || !uri || !interval || !expiry) return errorJSON(tm("dev.badResponse"));
  // Only a path of this host: "@evil.example/x" after the base would be another host.
  if (!uri->starts_with("/")) return errorJSON(tm("dev.badResponse"));
  for (unsigned char c : *uri)
    if (c <= 0x20 || c == 0x7f) return errorJSON(tm("dev.badResponse"));

  const std::string verifyURL = base + *uri + "?code=" + queryEscape(*userCode);
  if (auto s = shell_.lease()) s->openURL(verifyURL);

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  {
    std::lock_guard lock(mu_);
    loginCancel_ = cancel;
  }
  spawn([this, ctx, code = *code, iv = *interval, ex = *expiry] { pollDevice(ctx, code, iv, ex); });
  return boost::json::serialize(boost::json::object{{"user_code", *userCode}, {"verify_url", verifyURL}});
}

void App::pollDevice(base::Context ctx, std::string code, std::int64_t interval, std::int64_t expiry) {
  const auto every = secondsOr(interval, t_.PollDefault);
  const auto deadline = std::chrono::steady_clock::now() + secondsOr(expiry, t_.ExpiryDefault);
  const std::string request = boost::json::serialize(boost::json::object{{"device_code", code}});
  while (std::chrono::steady_clock::now() < deadline) {
    if (!sleepCtx(ctx, every)) return;
    auto answer = postJSON(ctx, serverBaseURL() + "/api/v1/device/token", request, limitsOf(t_));
    if (ctx.done()) return;
    if (!answer) continue;
    std::string status, token;
    if (auto parsed = base::json::parse(*answer); parsed && parsed->is_object()) {
      status = stringField(parsed->as_object(), "status").value_or("");
      token = stringField(parsed->as_object(), "token").value_or("");
    }
    if (status == "denied") {
      emitRecord("device:error", tm("dev.denied"));
      return;
    }
    if (status != "approved" || token.empty()) continue;
    if (!agent::checkToken(token)) {
      // A token that could never reach the link: the sign-in cannot succeed.
      emitRecord("device:error", tm("dev.badResponse"));
      return;
    }
    {
      std::lock_guard lock(mu_);
      cfg_.Token = token;
      if (cfg_.ServerAddr.empty()) cfg_.ServerAddr = config::DefaultServerAddr;
      loginCancel_.reset();
    }
    if (auto saved = persist(); !saved) log_.warn("giris kaydedilemedi", "hata", saved.error());
    emit("device:approved");
    afterLogin();
    return;
  }
  if (ctx.done()) return;
  emitRecord("device:error", tm("dev.expired"));
}

void App::CancelDeviceLogin() {
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    cancel.swap(loginCancel_);
  }
  if (cancel) (*cancel)();
}

void App::Logout() {
  CancelDeviceLogin();
  Disconnect();
  {
    std::lock_guard lock(mu_);
    cfg_.Token.clear();
    cfg_.SvcTokenSig.clear();
    takeover_ = false;
  }
  if (auto saved = persist(); !saved) log_.warn("cikis kaydedilemedi", "hata", saved.error());
  traffic_->reset();
  emit("auth:changed");
}

}  // namespace desktop
