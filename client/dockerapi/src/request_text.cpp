#include "request_text.hpp"

#include "base/http_text.hpp"
#include "base/sprintf.hpp"

namespace dockerapi {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void escapeByte(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      escapeByte(out, c);
    }
  }
  return out;
}

std::string requestTarget(std::string_view path, const Values& query) {
  std::string out;
  out.reserve(path.size() + 16);
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '#') {
      escapeByte(out, c);
    } else {
      out += ch;
    }
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  bool first = true;
  for (const auto& [key, values] : query) {  // std::map: sorted keys
    for (const auto& value : values) {
      out += first ? '?' : '&';
      first = false;
      out += queryEscape(key);
      out += '=';
      out += queryEscape(value);
    }
  }
  return out;
}

base::Result<std::vector<std::pair<std::string, std::string>>> headerFields(const Values& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, values] : headers) {
    if (!base::isHTTPToken(name)) return base::fail(base::sprintf("net/http: invalid header field name %q", name));
    const std::string key = base::canonicalHeaderKey(name);
    if (key == "User-Agent" || key == "Host" || key == "Content-Length" || key == "Transfer-Encoding") continue;
    for (const auto& value : values) {
      if (!base::isSafeFieldText(value)) {
        return base::fail(base::sprintf("net/http: invalid header field value for %q", key));
      }
      out.emplace_back(key, value);
    }
  }
  out.emplace_back("User-Agent", "quarno-apps");
  return out;
}

std::string goOpName(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    out += i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

}  // namespace dockerapi
