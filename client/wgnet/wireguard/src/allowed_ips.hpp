#pragma once
// Cryptokey routing: which peer owns an address. Outbound, the longest
// prefix that holds the destination picks the peer; inbound, a packet's
// inner source must map back to the peer whose key opened it.
//
// Entries are kept longest prefix first, so a lookup stops at its first
// hit; a node has few peers with one or two prefixes each, which a linear
// scan serves faster than a trie would.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "wireguard/addr.hpp"

namespace wireguard {

template <class Owner>
class AllowedIPs {
 public:
  // A prefix belongs to one owner: inserting it again moves it.
  void insert(const Prefix& p, const std::shared_ptr<Owner>& owner) {
    removePrefix(p);
    Entry e{p, owner};
    auto at =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.prefix.bits() < p.bits(); });
    entries_.insert(at, std::move(e));
  }
  void removeOwner(const Owner* owner) {
    std::erase_if(entries_, [&](const Entry& e) { return e.owner.get() == owner; });
  }
  // The owner of the longest prefix holding the address given as raw bytes (4 or 16).
  const std::shared_ptr<Owner>* lookup(const std::uint8_t* addr, std::size_t len) const {
    for (const auto& e : entries_) {
      const auto a = e.prefix.addr().bytes();
      if (a.size() != len) continue;
      const int bits = e.prefix.bits();
      const int whole = bits / 8;
      if (std::memcmp(a.data(), addr, whole) != 0) continue;
      if (const int rest = bits % 8; rest != 0) {
        const auto mask = static_cast<std::uint8_t>(0xff00 >> rest);
        if ((a[whole] & mask) != (addr[whole] & mask)) continue;
      }
      return &e.owner;
    }
    return nullptr;
  }
  std::vector<Prefix> prefixesOf(const Owner* owner) const {
    std::vector<Prefix> out;
    for (const auto& e : entries_)
      if (e.owner.get() == owner) out.push_back(e.prefix);
    return out;
  }

 private:
  struct Entry {
    Prefix prefix;
    std::shared_ptr<Owner> owner;
  };
  void removePrefix(const Prefix& p) {
    std::erase_if(entries_, [&](const Entry& e) { return e.prefix == p; });
  }
  std::vector<Entry> entries_;
};

}  // namespace wireguard
