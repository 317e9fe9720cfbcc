#include "protocol/device.hpp"

#include <algorithm>

namespace protocol {
namespace {

void appendLine(std::string& out, std::string_view value) {
  out += '\n';
  const std::size_t start = out.size();
  out += value;
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
}

}  // namespace

std::string PostureReport::SigningBytes(std::string_view challenge) const {
  std::string out = "quarno-posture-v1";
  for (std::string_view v : {challenge, std::string_view(OSName), std::string_view(OSVersion),
                             std::string_view(OSBuild), std::string_view(DiskEncrypted), std::string_view(FirewallOn),
                             std::string_view(ScreenLock), std::string_view(ClientVersion)})
    appendLine(out, v);
  out += IsService ? "\ntrue" : "\nfalse";
  return out;
}

bool PostureReport::sameFacts(const PostureReport& o) const {
  return OSName == o.OSName && OSVersion == o.OSVersion && OSBuild == o.OSBuild && DiskEncrypted == o.DiskEncrypted &&
         FirewallOn == o.FirewallOn && ScreenLock == o.ScreenLock && ClientVersion == o.ClientVersion &&
         IsService == o.IsService && Attest == o.Attest;
}

}  // namespace protocol
