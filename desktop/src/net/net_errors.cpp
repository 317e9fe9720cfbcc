#include "net/net_errors.hpp"

#include "agent/agent.hpp"
#include "base/strings.hpp"
#include "catalogue/catalogue.hpp"
#include "localctl/errors.hpp"

namespace desktop {

bool isPermissionErr(const std::optional<base::Error>& err) {
  if (!err) return false;
  // The control client wraps the platform's permission errors in ErrDenied.
  if (err->is(localctl::ErrDenied)) return true;
  const std::string lower = base::toLowerASCII(err->text());
  return lower.find("access is denied") != std::string::npos || lower.find("permission denied") != std::string::npos ||
         lower.find("yetkisiz") != std::string::npos;
}

bool isNetUnavailable(const base::Error& err) {
  return err.is(agent::ErrNetUnavailable) || err.text().find(kNetUnavailableText) != std::string::npos;
}

std::string netErrText(const base::Error& err) {
  if (localctl::IsUnsupported(err)) return tm("ns.err.old");
  if (isNetUnavailable(err)) return tm("ns.err.nonet");
  if (err.text().find("yetkisiz") != std::string::npos) return tm("ns.err.denied", err.text());
  return err.text();
}

std::pair<std::string, std::string> netReasonOf(const base::Error& err, bool embedded, base::Time connAt,
                                                base::Time now, std::chrono::nanoseconds preparing) {
  if (localctl::IsUnsupported(err)) return {"old", ""};
  if (isPermissionErr(err)) return {"denied", err.text()};
  if (!isNetUnavailable(err)) return {"error", err.text()};
  if (embedded && (connAt.isZero() || now.sub(connAt) < preparing)) return {"preparing", ""};
  return {"nonet", ""};
}

std::string netReasonText(std::string_view reason, std::string_view detail) {
  if (reason == "denied") return tm("ns.err.denied", detail);
  if (reason == "connect") return tm("ns.err.connect");
  return tm("ns.err.unreach", detail);
}

}  // namespace desktop
