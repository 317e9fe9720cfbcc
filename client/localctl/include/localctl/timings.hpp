#pragma once
// Every wait of the local control client. Each call is bounded, so that the
// desktop's service detection and network pages never hang on a stuck peer.
#include <chrono>

namespace localctl {

struct Timings {
  std::chrono::milliseconds connect{2'000};
  // From the connect to the end of the reply: the usual deadline, and the one
  // of the operations that change the network ("net_up", "net_down",
  // "access_open", "share_create", "share_delete").
  std::chrono::milliseconds exchange{8'000};
  std::chrono::milliseconds slowExchange{25'000};
};

}  // namespace localctl
