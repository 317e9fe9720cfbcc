// Discovery packets as a peer's direct socket hands them to openDisco. An
// even first byte sends the rest as it is (a stranger's packet); an odd one
// seals the rest as the plain message under the pair's shared key first (as a
// peer that holds the key would), so the decoder behind the authenticator is
// reached.
#include "disco_packet.hpp"

#include <algorithm>
#include <cstdlib>

#include "fixed_disco_key.hpp"
#include "fuzz_target.hpp"

namespace {

struct Pair {
  wgnet::DiscoKey sender = fixedDiscoKey(1);
  wgnet::DiscoKey receiver = fixedDiscoKey(2);
  wgnet::KeyBytes shared = *wgnet::discoShared(receiver.Pub, sender.Priv);
};

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  static const Pair pair;
  if (size == 0) return;
  const base::ByteView rest(data + 1, size - 1);
  const bool sealed = (data[0] & 1) != 0;
  base::Bytes packet(rest.begin(), rest.end());
  if (sealed) {
    auto p = wgnet::sealDiscoPlain(pair.shared, pair.sender.Pub, rest);
    if (!p) std::abort();
    packet = std::move(*p);
  }
  auto msg = wgnet::openDisco(pair.shared, packet);
  if (!msg) {
    if (msg.error().text() != "disco paketi acilamadi") std::abort();
    // A plain message of a known type and full length always opens.
    if (sealed && rest.size() >= 21 && (rest[0] == 1 || rest[0] == 2)) std::abort();
    return;
  }
  if (msg->type != wgnet::kDiscoPing && msg->type != wgnet::kDiscoPong) std::abort();
  if (sealed) {
    // What was read writes back to the same bytes: the head always, a
    // pong's source whole when it decoded.
    const auto again = wgnet::discoPlain(*msg);
    const bool whole = msg->type == wgnet::kDiscoPong && msg->src.valid();
    const auto want = whole ? rest : rest.first(21);
    if (!std::equal(again.begin(), again.end(), want.begin(), want.end())) std::abort();
  }
  // Sealed again, the message opens to the same fields.
  auto resealed = wgnet::sealDisco(pair.shared, pair.sender, *msg);
  if (!resealed) std::abort();
  auto back = wgnet::openDisco(pair.shared, *resealed);
  if (!back || back->type != msg->type || back->time != msg->time || back->txid != msg->txid) std::abort();
  if (msg->type == wgnet::kDiscoPong && back->src != msg->src) std::abort();
}
