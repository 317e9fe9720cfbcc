// Decodes outside bytes into a record with every kind of field the link uses,
// into the private network's messages and into the screen's, then checks that
// what decoded encodes and decodes again to the same record, and that a
// record's range check says the same of both.
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "fuzz_target.hpp"
#include "protocol/net_map.hpp"
#include "protocol/screen.hpp"

namespace {

struct Inner {
  std::string Name;
  std::int64_t N = 0;
};
QN_JSON(Inner, (Name, "name"), (N, "n,omitempty"))

struct Record {
  std::string Type;
  std::uint64_t ReqID = 0;
  std::int32_t Status = 0;
  bool Fin = false;
  double Ratio = 0;
  base::Bytes Data;
  std::optional<std::vector<std::string>> List;
  std::map<std::string, std::vector<std::string>> Headers;
  std::vector<Inner> Items;
  std::optional<Inner> Ptr;
  base::Time TS;
  base::json::RawMessage Raw;
};
QN_JSON(Record, (Type, "type"), (ReqID, "req_id"), (Status, "status,omitempty"), (Fin, "fin,omitempty"),
        (Ratio, "ratio"), (Data, "data,omitempty"), (List, "list"), (Headers, "headers,omitempty"), (Items, "items"),
        (Ptr, "ptr,omitempty"), (TS, "ts"), (Raw, "raw,omitempty"))

// What decoded must encode and decode again to the same bytes.
// A record's range check, for those that have one: the receiver runs it on
// whatever decoded, infinities included.
template <class R>
bool validOf(const R& rec) {
  if constexpr (requires { rec.Valid(); }) return rec.Valid();
  return true;
}

template <class R>
void roundTrip(std::string_view text) {
  R rec;
  auto got = base::json::decode(text, rec);
  if (!got) return;
  const bool valid = validOf(rec);
  auto enc = base::json::encode(rec);
  if (!enc) return;  // e.g. a time outside what RFC 3339 can write
  R back;
  if (!base::json::decode(*enc, back)) std::abort();
  auto enc2 = base::json::encode(back);
  if (!enc2 || *enc2 != *enc) std::abort();
  if (validOf(back) != valid) std::abort();
}

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<Record>(text);
  roundTrip<protocol::NetMap>(text);
  roundTrip<protocol::NetRegistered>(text);
  roundTrip<protocol::NetRegister>(text);
  roundTrip<protocol::NetError>(text);
  roundTrip<protocol::NetShareCreate>(text);
  roundTrip<protocol::NetShareResult>(text);
  roundTrip<protocol::NetShareDelete>(text);
  roundTrip<protocol::ScreenOpen>(text);
  roundTrip<protocol::ScreenClose>(text);
  roundTrip<protocol::ScreenError>(text);
  roundTrip<protocol::ScreenPing>(text);
  roundTrip<protocol::ScreenPong>(text);
  roundTrip<protocol::ScreenInfo>(text);
  roundTrip<protocol::ScreenFrame>(text);
  roundTrip<protocol::Screen2Layers>(text);
  roundTrip<protocol::Screen2Settings>(text);
  roundTrip<protocol::Screen2Keyframe>(text);
  roundTrip<protocol::Screen2Feedback>(text);
  roundTrip<protocol::Screen2Stats>(text);
  roundTrip<protocol::Screen2Video>(text);
}
