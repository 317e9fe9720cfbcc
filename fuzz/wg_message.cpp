// Datagrams as the WireGuard device receives them. mac1 is computed over the
// fuzzed body (as a sender that knows our public key would), so the fuzzer
// reaches the handshake decoders behind it instead of stopping at the MAC.
#include <array>
#include <cstdlib>
#include <vector>

#include "cookie.hpp"
#include "crypto.hpp"
#include "fuzz_target.hpp"
#include "noise.hpp"
#include "replay.hpp"

namespace {

using namespace wireguard;

crypto::Secret fixedKey(std::uint8_t seed) {
  crypto::Secret k;
  for (std::size_t i = 0; i < k.b.size(); ++i) k.b[i] = static_cast<std::uint8_t>(seed + i * 7);
  k.b[0] &= 248;
  k.b[31] = static_cast<std::uint8_t>((k.b[31] & 127) | 64);
  return k;
}

struct World {
  noise::Identity responder = noise::Identity::of(fixedKey(1));
  noise::Identity initiator = noise::Identity::of(fixedKey(2));
  CookieChecker responderChecker, initiatorChecker;
  CookieGenerator toResponder, toInitiator;
  noise::Handshake pending;  // the initiator's handshake that a response would answer
  crypto::Bytes32 dataKey{};
  World() {
    responderChecker.init(responder.pub, std::chrono::seconds(120));
    initiatorChecker.init(initiator.pub, std::chrono::seconds(120));
    toResponder.init(responder.pub, std::chrono::seconds(120));
    toInitiator.init(initiator.pub, std::chrono::seconds(120));
    std::array<std::uint8_t, noise::kInitiationSize> init;
    if (!noise::createInitiation(initiator, responder.pub, pending, 1, noise::Tai64n{}, init.data())) std::abort();
    toResponder.addMacs(init.data(), init.size(), {});
  }
};

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  static World w;
  std::vector<std::uint8_t> p(data, data + size);
  const auto now = std::chrono::steady_clock::time_point{};
  switch (noise::classify(p.data(), p.size())) {
    case noise::kInitiation: {
      w.toResponder.addMacs(p.data(), p.size(), now);
      if (!w.responderChecker.checkMac1(p.data(), p.size())) std::abort();
      crypto::Bytes32 who;
      noise::Tai64n stamp;
      noise::Handshake hs;
      if (noise::consumeInitiation(w.responder, p.data(), who, stamp, hs)) {
        std::array<std::uint8_t, noise::kResponseSize> resp;
        (void)noise::createResponse(w.responder, who, hs, 2, resp.data());
      }
      break;
    }
    case noise::kResponse: {
      w.toInitiator.addMacs(p.data(), p.size(), now);
      if (!w.initiatorChecker.checkMac1(p.data(), p.size())) std::abort();
      noise::Handshake hs = w.pending;
      (void)noise::consumeResponse(w.initiator, w.responder.pub, hs, p.data());
      break;
    }
    case noise::kCookieReply:
      (void)w.toResponder.consumeReply(p.data(), now);
      break;
    case noise::kTransport: {
      static crypto::DataCipher cipher;
      static ReplayWindow window;
      const auto counter = noise::le64(p.data() + 8);
      if (cipher.open(w.dataKey, counter, p.data() + noise::kTransportHeader, p.size() - noise::kTransportHeader))
        (void)window.accept(counter, ~std::uint64_t{0});
      break;
    }
    default:
      break;
  }
}
