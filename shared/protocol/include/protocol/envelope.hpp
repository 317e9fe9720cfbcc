#pragma once
// The control-message envelope: reading the `type` of a received message and
// encoding a record with a check that it names the type the caller means.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "protocol/message_type.hpp"

namespace protocol {

// Only the type of a message; every other key is ignored.
struct Envelope {
  MessageType Type;
};
QN_JSON(Envelope, (Type, "type"))

extern const base::Error errNoType;  // "zarfta type alani yok"

// Reads the type of a control message. The whole text must be valid JSON,
// but no document is built: a streaming parse keeps only the type.
base::Result<MessageType> PeekType(std::string_view message);

// True when `encoded` starts with {"type":"<want>" followed by , or } and
// `want` needs no escaping, so the encoder wrote it byte for byte.
bool typePrefixMatches(std::string_view encoded, std::string_view want);

// The type check of Marshal on an already encoded record.
base::Result<std::string> checkMarshalledType(std::string encoded, std::string_view want);

// Encodes a message record as compact JSON and refuses it unless its `type` is `want`.
template <class Record>
base::Result<std::string> Marshal(const Record& record, std::string_view want) {
  auto encoded = base::json::encode(record);
  if (!encoded) return encoded;
  return checkMarshalledType(std::move(*encoded), want);
}

}  // namespace protocol
