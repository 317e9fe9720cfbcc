#include "agent/agent.hpp"
#include "core/backoff.hpp"

namespace agent {

const base::Error errDeviceKeyInUse = base::Error::named("cihaz anahtari baska bir istemcide bagli (409)");
const base::Error errRateLimited = base::Error::named("sunucu deneme siniri (429)");
const base::Error errServerClosedCleanly =
    base::Error::named("sunucu baglantiyi duzgun kapatti (yeniden basliyor olabilir)");
const base::Error errSessionReplaced = base::Error::named("oturum baska bir baglantiyla degistirildi");

namespace core {
const base::Error errKeepaliveUnanswered = base::Error::named("keepalive yanitsiz");
}  // namespace core

namespace {
// The identity every fatal error shares; its own text is never shown.
const base::Error& fatalKind() {
  static const base::Error kind = base::Error::named("fatal");
  return kind;
}
}  // namespace

base::Error FatalError::toError() const {
  if (Cause) return base::Error::ofKind(fatalKind(), Msg, *Cause);
  return base::Error::ofKind(fatalKind(), Msg);
}

std::optional<FatalError> FatalError::find(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->isSelf(fatalKind())) continue;
    FatalError fe{e->text(), std::nullopt};
    if (e->cause() != nullptr) fe.Cause = *e->cause();
    return fe;
  }
  return std::nullopt;
}

bool FatalError::in(const base::Error& err) { return err.is(fatalKind()); }

}  // namespace agent
