#include "noise.hpp"

namespace wireguard::noise {
namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

crypto::View text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }
crypto::View v(const std::uint8_t* p, std::size_t n) { return {p, n}; }

void mixHash(Bytes32& h, crypto::View data) { h = crypto::hash({h, data}); }

void mixKey(Secret& chain, crypto::View input) {
  Secret next;
  crypto::kdf(chain.view(), input, &next);
  chain = next;
}

}  // namespace

const Bytes32& constructionHash() {
  static const Bytes32 h = crypto::hash({text(kConstruction)});
  return h;
}

const Bytes32& identifierHash() {
  static const Bytes32 h = crypto::hash({constructionHash(), text(kIdentifier)});
  return h;
}

Tai64n tai64n(const base::Time& wall) {
  Tai64n out{};
  const std::uint64_t secs = 0x400000000000000aULL + static_cast<std::uint64_t>(wall.unixSeconds());
  const std::uint32_t nanos = wall.nanosecond() & ~std::uint32_t((1u << 24) - 1);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

Identity Identity::of(const Secret& priv) {
  Identity id;
  id.priv = priv;
  id.pub = crypto::publicKey(priv);
  id.set = true;
  return id;
}

void Handshake::clear() {
  crypto::wipe(hash.data(), hash.size());
  chainKey = Secret();
  localEphemeral = Secret();
  remoteEphemeral = {};
  state = State::Zeroed;
  localIndex = remoteIndex = 0;
}

bool createInitiation(const Identity& self, const Bytes32& remoteStatic, Handshake& hs, std::uint32_t localIndex,
                      const Tai64n& now, std::uint8_t* msg) {
  std::memset(msg, 0, kInitiationSize);
  hs.chainKey.b = constructionHash();
  hs.hash = identifierHash();
  mixHash(hs.hash, remoteStatic);
  hs.localEphemeral = crypto::generatePrivateKey();
  const Bytes32 ephPub = crypto::publicKey(hs.localEphemeral);
  msg[0] = kInitiation;
  putLe32(msg + 4, localIndex);
  std::memcpy(msg + 8, ephPub.data(), 32);
  mixKey(hs.chainKey, ephPub);
  mixHash(hs.hash, ephPub);

  Secret shared, key;
  if (!crypto::dh(shared, hs.localEphemeral, remoteStatic)) return false;
  crypto::kdf(hs.chainKey.view(), shared.view(), &hs.chainKey, &key);
  crypto::seal(msg + 40, key.view(), 0, self.pub, hs.hash);
  mixHash(hs.hash, v(msg + 40, 48));

  if (!crypto::dh(shared, self.priv, remoteStatic)) return false;
  crypto::kdf(hs.chainKey.view(), shared.view(), &hs.chainKey, &key);
  crypto::seal(msg + 88, key.view(), 0, now, hs.hash);
  mixHash(hs.hash, v(msg + 88, 28));

  hs.localIndex = localIndex;
  hs.state = Handshake::State::InitiationCreated;
  return true;
}

bool consumeInitiation(const Identity& self, const std::uint8_t* msg, Bytes32& remoteStatic, Tai64n& stamp,
                       Handshake& hs) {
  if (!self.set) return false;
  Secret chain;
  chain.b = constructionHash();
  Bytes32 h = identifierHash();
  mixHash(h, self.pub);
  Bytes32 ephPub;
  std::memcpy(ephPub.data(), msg + 8, 32);
  mixKey(chain, ephPub);
  mixHash(h, ephPub);

  Secret shared, key;
  if (!crypto::dh(shared, self.priv, ephPub)) return false;
  crypto::kdf(chain.view(), shared.view(), &chain, &key);
  if (!crypto::open(remoteStatic.data(), key.view(), 0, v(msg + 40, 48), h)) return false;
  mixHash(h, v(msg + 40, 48));

  if (!crypto::dh(shared, self.priv, remoteStatic)) return false;
  crypto::kdf(chain.view(), shared.view(), &chain, &key);
  if (!crypto::open(stamp.data(), key.view(), 0, v(msg + 88, 28), h)) return false;
  mixHash(h, v(msg + 88, 28));

  hs.hash = h;
  hs.chainKey = chain;
  hs.remoteEphemeral = ephPub;
  hs.remoteIndex = le32(msg + 4);
  hs.state = Handshake::State::InitiationConsumed;
  return true;
}

bool createResponse(const Identity& self, const Bytes32& remoteStatic, Handshake& hs, std::uint32_t localIndex,
                    std::uint8_t* msg) {
  (void)self;
  (void)remoteStatic;
  if (hs.state != Handshake::State::InitiationConsumed) return false;
  std::memset(msg, 0, kResponseSize);
  msg[0] = kResponse;
  putLe32(msg + 4, localIndex);
  putLe32(msg + 8, hs.remoteIndex);
  hs.localEphemeral = crypto::generatePrivateKey();
  const Bytes32 ephPub = crypto::publicKey(hs.localEphemeral);
  std::memcpy(msg + 12, ephPub.data(), 32);
  mixKey(hs.chainKey, ephPub);
  mixHash(hs.hash, ephPub);

  Secret shared;
  if (!crypto::dh(shared, hs.localEphemeral, hs.remoteEphemeral)) return false;
  mixKey(hs.chainKey, shared.view());
  if (!crypto::dh(shared, hs.localEphemeral, remoteStatic)) return false;
  mixKey(hs.chainKey, shared.view());

  const Bytes32 psk{};
  Secret tau, key;
  crypto::kdf(hs.chainKey.view(), psk, &hs.chainKey, &tau, &key);
  mixHash(hs.hash, tau.view());
  crypto::seal(msg + 44, key.view(), 0, {}, hs.hash);
  mixHash(hs.hash, v(msg + 44, 16));

  hs.localIndex = localIndex;
  hs.state = Handshake::State::ResponseCreated;
  return true;
}

bool consumeResponse(const Identity& self, const Bytes32& remoteStatic, Handshake& hs, const std::uint8_t* msg) {
  (void)remoteStatic;
  if (hs.state != Handshake::State::InitiationCreated || !self.set) return false;
  Bytes32 h = hs.hash;
  Secret chain = hs.chainKey;
  Bytes32 ephPub;
  std::memcpy(ephPub.data(), msg + 12, 32);
  mixKey(chain, ephPub);
  mixHash(h, ephPub);

  Secret shared;
  if (!crypto::dh(shared, hs.localEphemeral, ephPub)) return false;
  mixKey(chain, shared.view());
  if (!crypto::dh(shared, self.priv, ephPub)) return false;
  mixKey(chain, shared.view());

  const Bytes32 psk{};
  Secret tau, key;
  crypto::kdf(chain.view(), psk, &chain, &tau, &key);
  mixHash(h, tau.view());
  std::uint8_t empty[1];
  if (!crypto::open(empty, key.view(), 0, v(msg + 44, 16), h)) return false;
  mixHash(h, v(msg + 44, 16));

  hs.hash = h;
  hs.chainKey = chain;
  hs.remoteEphemeral = ephPub;
  hs.remoteIndex = le32(msg + 4);
  return true;
}

void deriveKeys(const Handshake& hs, bool initiator, Secret& send, Secret& recv) {
  Secret first, second;
  crypto::kdf(hs.chainKey.view(), {}, &first, &second);
  send = initiator ? first : second;
  recv = initiator ? second : first;
}

}  // namespace wireguard::noise
