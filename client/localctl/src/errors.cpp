#include "localctl/errors.hpp"

#include "socket_error.hpp"

namespace localctl {

const base::Error ErrDenied = base::Error::named("erisim reddedildi");
const base::Error ErrUntrustedPeer = base::Error::named("kontrol soketindeki surec guvenilir degil");

bool IsUnsupported(const std::optional<base::Error>& err) {
  return err && err->text().find("bilinmeyen islem") != std::string::npos;
}

bool IsMissingSocket(const base::Error& err) { return err.is(errNotExist); }

}  // namespace localctl
