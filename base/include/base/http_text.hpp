#pragma once
// The small text rules of HTTP/1.1 header fields, shared by every client
// that builds a request from text it was given.
#include <string>
#include <string_view>

namespace base {

// An HTTP token (RFC 9110), not empty.
bool isHTTPToken(std::string_view text);
// Neither CR, LF nor NUL.
bool isSafeFieldText(std::string_view text);
// "content-type" -> "Content-Type", as HTTP canonicalises keys. A key that
// is not a token is left as it is, as HTTP libraries do.
std::string canonicalHeaderKey(std::string_view key);

}  // namespace base
