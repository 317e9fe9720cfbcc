#pragma once
// The few pieces of the DNS message format that the virtual DNS needs,
// reading only inside the given bytes: the header, one question, and a reply
// of a header, the question and at most a few records. Names are read under
// the 255-byte limit of their wire form and follow at most kMaxPointers
// compression pointers, so a loop of pointers ends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "ip_pkt.hpp"

namespace wgnet::dns {

inline constexpr std::size_t kHeaderLen = 12;
inline constexpr std::size_t kMaxNameLen = 255;
inline constexpr int kMaxPointers = 10;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1;
inline constexpr std::uint16_t kClassANY = 255;

inline constexpr std::uint16_t kFlagQR = 0x8000;
inline constexpr std::uint16_t kFlagAA = 0x0400;
inline constexpr std::uint16_t kFlagRD = 0x0100;

inline constexpr std::uint8_t kNoError = 0;
inline constexpr std::uint8_t kNXDomain = 3;
inline constexpr std::uint8_t kNotImp = 4;
inline constexpr std::uint8_t kRefused = 5;

struct header {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, AD, CD and the response code
  std::uint16_t qdCount = 0;
  std::uint16_t anCount = 0;
  std::uint16_t nsCount = 0;
  std::uint16_t arCount = 0;
};

// A name in its uncompressed wire form: labels, each after its length byte,
// and the final zero byte.
struct wireName {
  std::array<std::uint8_t, kMaxNameLen> bytes{};
  std::size_t len = 0;

  base::ByteView view() const { return {bytes.data(), len}; }
};

struct question {
  wireName name;     // as received, letter case kept
  std::string text;  // the labels joined by dots, without a final dot
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
};

// False when the message is shorter than a header.
bool readHeader(base::ByteView msg, header& out);

// Reads the name at `off` and moves `off` past it (past the first pointer
// when it is compressed). False when it runs past the message, is longer than
// 255 bytes, follows too many pointers, uses a reserved label type, or has a
// label holding a dot, which its text form could not tell from two labels.
bool readName(base::ByteView msg, std::size_t& off, wireName& name, std::string& text);

// Reads a question at `off` and moves `off` past it.
bool readQuestion(base::ByteView msg, std::size_t& off, question& out);

// Builds a message from its start; names written through it point back to
// an equal ending of a name written before.
class builder {
 public:
  builder();

  void putHeader(const header& h);
  void putQuestion(const question& q);
  // An A record of class IN.
  void putA(const wireName& name, std::uint32_t ttl, Ip4 addr);

  base::Bytes take() { return std::move(buf_); }

 private:
  void putName(const wireName& name);
  void put16(std::uint16_t v);
  void put32(std::uint32_t v);

  base::Bytes buf_;
  // Names written before: where each starts and how many of its bytes were
  // written as labels (the rest is a pointer); later names point into those.
  struct written {
    std::size_t offset;
    std::size_t literal;
    wireName name;
  };
  std::vector<written> written_;
};

}  // namespace wgnet::dns
