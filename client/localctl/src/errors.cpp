#include "localctl/errors.hpp"

namespace localctl {

const base::Error ErrDenied = base::Error::named("erisim reddedildi");
const base::Error ErrUntrustedPeer = base::Error::named("kontrol soketindeki surec guvenilir degil");

bool IsUnsupported(const std::optional<base::Error>& err) {
  return err && err->text().find("bilinmeyen islem") != std::string::npos;
}

}  // namespace localctl
