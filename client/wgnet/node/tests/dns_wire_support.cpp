#include <stdexcept>

#include "dns_wire.hpp"
#include "ip_pkt.hpp"

namespace wgnet::testing {
namespace {

void put16(base::Bytes& b, std::uint16_t v) {
  b.resize(b.size() + 2);
  putBE16(&b[b.size() - 2], v);
}

std::uint16_t at16(base::ByteView b, std::size_t i) {
  if (b.size() < i + 2) throw std::out_of_range("reply too short");
  return be16(&b[i]);
}

}  // namespace

base::Bytes wireName(std::string_view dotted) {
  base::Bytes out;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const auto label = dotted.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

base::Bytes dnsQuery(std::string_view name, std::uint16_t type, std::uint16_t cls, queryShape shape,
                     base::ByteView tail) {
  base::Bytes q;
  for (std::uint16_t v : {shape.id, shape.flags, shape.qdCount, std::uint16_t{0}, std::uint16_t{0}, shape.arCount}) {
    put16(q, v);
  }
  const auto n = wireName(name);
  q.insert(q.end(), n.begin(), n.end());
  put16(q, type);
  put16(q, cls);
  q.insert(q.end(), tail.begin(), tail.end());
  return q;
}

base::Bytes lengthPrefixed(base::ByteView msg) {
  base::Bytes out;
  put16(out, static_cast<std::uint16_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

std::uint16_t replyFlags(base::ByteView reply) { return at16(reply, 2); }
std::uint16_t replyAnswers(base::ByteView reply) { return at16(reply, 6); }

}  // namespace wgnet::testing
