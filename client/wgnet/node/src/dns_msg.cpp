#include "dns_msg.hpp"

#include <algorithm>

namespace wgnet::dns {
namespace {

constexpr std::uint8_t kPointerBits = 0xC0;
constexpr std::size_t kMaxPointerTarget = 0x3FFF;

// The offsets of the labels of a wire name, the final zero byte excluded.
template <typename F>
void forEachLabelStart(const wireName& n, F f) {
  for (std::size_t i = 0; i < n.len && n.bytes[i] != 0; i += 1 + n.bytes[i]) f(i);
}

bool sameTail(const wireName& a, std::size_t ai, const wireName& b, std::size_t bi) {
  return a.len - ai == b.len - bi && std::equal(a.bytes.begin() + ai, a.bytes.begin() + a.len, b.bytes.begin() + bi);
}

}  // namespace

bool readHeader(base::ByteView msg, header& out) {
  if (msg.size() < kHeaderLen) return false;
  const auto* p = msg.data();
  out.id = be16(p);
  out.flags = be16(p + 2);
  out.qdCount = be16(p + 4);
  out.anCount = be16(p + 6);
  out.nsCount = be16(p + 8);
  out.arCount = be16(p + 10);
  return true;
}

bool readName(base::ByteView msg, std::size_t& off, wireName& name, std::string& text) {
  name.len = 0;
  text.clear();
  std::size_t pos = off;
  std::size_t after = 0;  // where the name ends in place, once a pointer was taken
  int jumps = 0;
  bool first = true;
  for (;;) {
    if (pos >= msg.size()) return false;
    const std::uint8_t len = msg[pos];
    if ((len & kPointerBits) == kPointerBits) {
      if (pos + 1 >= msg.size() || ++jumps > kMaxPointers) return false;
      if (jumps == 1) after = pos + 2;
      pos = static_cast<std::size_t>(len & ~kPointerBits) << 8 | msg[pos + 1];
      continue;
    }
    if ((len & kPointerBits) != 0) return false;
    if (name.len + 1 + len > kMaxNameLen) return false;
    name.bytes[name.len++] = len;
    if (len == 0) break;
    if (pos + 1 + len > msg.size()) return false;
    const auto label = msg.subspan(pos + 1, len);
    if (std::find(label.begin(), label.end(), '.') != label.end()) return false;
    std::copy(label.begin(), label.end(), name.bytes.begin() + name.len);
    name.len += len;
    if (!first) text.push_back('.');
    first = false;
    text.append(base::asText(label));
    pos += 1 + len;
  }
  off = jumps > 0 ? after : pos + 1;
  return true;
}

bool readQuestion(base::ByteView msg, std::size_t& off, question& out) {
  std::size_t pos = off;
  if (!readName(msg, pos, out.name, out.text)) return false;
  if (pos + 4 > msg.size()) return false;
  out.type = be16(&msg[pos]);
  out.cls = be16(&msg[pos + 2]);
  off = pos + 4;
  return true;
}

builder::builder() { buf_.reserve(128); }

void builder::putHeader(const header& h) {
  put16(h.id);
  put16(h.flags);
  put16(h.qdCount);
  put16(h.anCount);
  put16(h.nsCount);
  put16(h.arCount);
}

void builder::putQuestion(const question& q) {
  putName(q.name);
  put16(q.type);
  put16(q.cls);
}

void builder::putA(const wireName& name, std::uint32_t ttl, Ip4 addr) {
  putName(name);
  put16(kTypeA);
  put16(kClassIN);
  put32(ttl);
  put16(4);
  put32(addr.to_uint());
}

void builder::putName(const wireName& name) {
  // The longest ending of this name already in the message, at a label start.
  std::size_t cut = name.len;
  std::size_t target = 0;
  forEachLabelStart(name, [&](std::size_t i) {
    if (cut != name.len) return;
    for (const auto& w : written_) {
      forEachLabelStart(w.name, [&](std::size_t j) {
        if (cut == name.len && j < w.literal && w.offset + j <= kMaxPointerTarget && sameTail(name, i, w.name, j)) {
          cut = i;
          target = w.offset + j;
        }
      });
      if (cut != name.len) return;
    }
  });
  written_.push_back({buf_.size(), cut, name});
  buf_.insert(buf_.end(), name.bytes.begin(), name.bytes.begin() + cut);
  if (cut != name.len) put16(static_cast<std::uint16_t>(std::uint16_t{kPointerBits} << 8 | target));
}

void builder::put16(std::uint16_t v) {
  buf_.resize(buf_.size() + 2);
  putBE16(&buf_[buf_.size() - 2], v);
}

void builder::put32(std::uint32_t v) {
  buf_.resize(buf_.size() + 4);
  putBE32(&buf_[buf_.size() - 4], v);
}

}  // namespace wgnet::dns
