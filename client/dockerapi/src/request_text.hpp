#pragma once
// The text of a request line and its header fields, made safe to send:
// whatever path, query or header the caller passes, the request keeps our framing.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "dockerapi/body.hpp"

namespace dockerapi {

// The path with every byte that cannot stand in a request line (controls,
// space, '#', non-ASCII) percent-encoded, then "?" and the query (keys
// sorted, values form-encoded) when it holds a key.
std::string requestTarget(std::string_view path, const Values& query);

// Form encoding of one key or value: unreserved bytes stay, space is "+".
std::string queryEscape(std::string_view s);

// Each value under the canonical name of its field, "User-Agent" replaced by
// ours. A name that is not a token or a value with CR, LF or NUL fails.
base::Result<std::vector<std::pair<std::string, std::string>>> headerFields(const Values& headers);

// The name of a request in an error: "Get", "Post", ...
std::string goOpName(std::string_view method);

}  // namespace dockerapi
