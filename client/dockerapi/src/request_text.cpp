#include "request_text.hpp"

#include <algorithm>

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

std::string canonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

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

bool isToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

base::Result<std::vector<std::pair<std::string, std::string>>> headerFields(const Values& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, values] : headers) {
    if (!isToken(name)) return base::fail(base::sprintf("net/http: invalid header field name %q", name));
    const std::string key = canonicalKey(name);
    if (key == "User-Agent" || key == "Host" || key == "Content-Length" || key == "Transfer-Encoding") continue;
    for (const auto& value : values) {
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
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
