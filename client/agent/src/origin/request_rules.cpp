#include "origin/request_rules.hpp"

#include <array>
#include <set>

#include "base/sprintf.hpp"
#include "base/strings.hpp"

namespace agent::origin {

namespace {

// Fields that describe one connection, never the message: they stay on the
// hop they came with.
constexpr std::array<std::string_view, 6> hopByHop = {"connection", "keep-alive", "proxy-connection",
                                                     "transfer-encoding", "upgrade", "te"};

}  // namespace

bool isHopByHop(std::string_view lowerName) {
  for (auto h : hopByHop) {
    if (lowerName == h) return true;
  }
  return false;
}

// "close" names no field and so removes nothing.
std::set<std::string> connectionTokens(const HeaderMap& headers) {
  std::set<std::string> out;
  for (const auto& [name, values] : headers) {
    if (!base::equalFoldASCII(name, "connection")) continue;
    for (const auto& v : values) {
      std::string_view rest = v;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto item = base::trimSpace(rest.substr(0, comma));
        if (!item.empty()) out.insert(base::toLowerASCII(item));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    }
  }
  return out;
}

bool isGRPCRequest(const std::map<std::string, std::vector<std::string>>& headers) {
  const std::string* first = nullptr;
  // The canonical spelling wins when the map holds several.
  if (auto it = headers.find("Content-Type"); it != headers.end() && !it->second.empty()) {
    first = &it->second.front();
  } else {
    for (const auto& [name, values] : headers) {
      if (!values.empty() && base::equalFoldASCII(name, "content-type")) {
        first = &values.front();
        break;
      }
    }
  }
  if (first == nullptr) return false;
  std::string ct = base::toLowerASCII(base::trimSpace(*first));
  if (const auto semi = ct.find(';'); semi != std::string::npos) ct = std::string(base::trimSpace(ct.substr(0, semi)));
  constexpr std::string_view grpc = "application/grpc";
  return ct == grpc || (ct.starts_with(grpc) && ct.size() > grpc.size() && ct[grpc.size()] == '+');
}

base::Result<HeaderList> forwardableRequestHeaders(const std::map<std::string, std::vector<std::string>>& headers) {
  for (const auto& [name, values] : headers) {
    if (!isHTTPToken(name)) return base::fail(base::sprintf("gecersiz istek basligi: %q", name));
    for (const auto& v : values) {
      if (!isSafeFieldText(v)) return base::fail(base::sprintf("gecersiz istek basligi: %q", name));
    }
  }
  const auto listed = connectionTokens(headers);
  HeaderList out;
  for (const auto& [name, values] : headers) {
    const std::string lower = base::toLowerASCII(name);
    if (lower == "host" || lower == "content-length") continue;
    const std::string key = canonicalHeaderKey(name);
    if (lower == "te") {
      // "trailers" is the one TE value that speaks for the message (gRPC
      // needs it at the origin), also where Connection lists TE, as HTTP/1.1
      // asks of every sender of TE.
      for (const auto& v : values) {
        if (base::equalFoldASCII(base::trimSpace(v), "trailers")) out.emplace_back(key, "trailers");
      }
      continue;
    }
    if (isHopByHop(lower) || listed.contains(lower)) continue;
    for (const auto& v : values) out.emplace_back(key, v);
  }
  return out;
}

void stripResponseHopByHop(HeaderMap& headers) {
  const auto listed = connectionTokens(headers);
  for (auto it = headers.begin(); it != headers.end();) {
    const std::string lower = base::toLowerASCII(it->first);
    if (isHopByHop(lower) || listed.contains(lower)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace agent::origin
