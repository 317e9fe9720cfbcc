#include "tun/device.hpp"

namespace tun {

const base::Error& errClosed() {
  static const base::Error err = base::Error::named("tun device closed");
  return err;
}

}  // namespace tun
