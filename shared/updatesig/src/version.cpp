#include <array>
#include <charconv>
#include <cstdint>

#include "base/strings.hpp"
#include "updatesig/updatesig.hpp"

namespace updatesig {

namespace {

// A piece that is not a plain decimal number (empty, signed, with blanks or dots, too large) reads as 0.
std::int64_t number(std::string_view piece) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty() || piece[0] == '-') return 0;
  return v;
}

std::array<std::int64_t, 3> parts(std::string_view version) {
  version = base::trimSpace(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  version = version.substr(0, version.find_first_of("-+"));
  std::array<std::int64_t, 3> out{};
  for (std::size_t i = 0; i < out.size() && !version.empty(); ++i) {
    const auto dot = i + 1 < out.size() ? version.find('.') : std::string_view::npos;
    out[i] = number(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool Newer(std::string_view a, std::string_view b) {
  const auto pa = parts(a);
  const auto pb = parts(b);
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

}  // namespace updatesig
