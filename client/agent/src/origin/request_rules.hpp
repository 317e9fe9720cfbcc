#pragma once
// Rules for the header fields of proxied requests and responses: what comes
// from outside must not change the framing or reach past the one request.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_text.hpp"
#include "origin/origin_client.hpp"

namespace agent::origin {

// The first "Content-Type" value names gRPC ("application/grpc", with
// parameters after ";" or a suffix after "+"). Keys are matched in any case.
bool isGRPCRequest(const std::map<std::string, std::vector<std::string>>& headers);

using base::canonicalHeaderKey;
using base::isHTTPToken;
using base::isSafeFieldText;

// The outside request's fields as they may go to the origin: canonical keys,
// values in order; hop-by-hop fields (Connection and what it lists,
// Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade, TE other than
// "trailers"), Host and Content-Length dropped. Fails with a text naming the
// first field whose name is not a token or whose value holds CR, LF or NUL.
base::Result<HeaderList> forwardableRequestHeaders(const std::map<std::string, std::vector<std::string>>& headers);

// Removes Transfer-Encoding and the hop-by-hop set from an origin's answer.
void stripResponseHopByHop(HeaderMap& headers);

// Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade or TE:
// fields of one hop, never of the message. `lowerName` is lower case.
bool isHopByHop(std::string_view lowerName);
// The lower-cased names the Connection fields list ("close" among them).
std::set<std::string> connectionTokens(const HeaderMap& headers);

}  // namespace agent::origin
