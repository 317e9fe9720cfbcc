#pragma once
// Standard base64 (RFC 4648 alphabet, with padding), decoding exactly as Go's
// base64.StdEncoding does so that payloads from the service are accepted or
// refused the same way on both ends.
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace base {

std::string encodeBase64(ByteView data);

// Appends the encoding of `data` to `out` (one resize, no temporary).
void appendBase64(std::string& out, ByteView data);

// Padding is required; '\r' and '\n' anywhere are skipped. Any other bad byte,
// missing padding or data after the padding fails with
// "illegal base64 data at input byte N".
Result<Bytes> decodeBase64(std::string_view text);

// Like decodeBase64, and also refuses encodings whose unused trailing bits are
// not zero (Go's StdEncoding.Strict()).
Result<Bytes> decodeBase64Strict(std::string_view text);

}  // namespace base
