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

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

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

bool isHTTPToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isSafeFieldText(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string canonicalHeaderKey(std::string_view key) {
  // A key that is not a token is left as it is, as HTTP libraries do.
  if (!isHTTPToken(key)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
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
