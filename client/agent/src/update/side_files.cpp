#include "update/side_files.hpp"

#include "base/strings.hpp"
#include "config/read_capped.hpp"
#include "config/secret_file.hpp"

namespace agent::update {
namespace {

// Side files are a few hundred bytes; anything larger is not ours.
constexpr std::size_t sideFileLimit = 64 * 1024;

std::optional<std::string> readSmall(const std::string& path) {
  auto r = config::ReadRegularCapped(path, sideFileLimit);
  if (!r || r->tooLarge) return std::nullopt;
  return std::move(r->data);
}

base::Result<void> replaceSmall(const std::string& path, std::string_view data) {
  return config::ReplaceFile(path, data, {});
}

}  // namespace

base::Result<void> writeMarker(const std::string& exe, const updateMarker& m) {
  auto text = base::json::encode(m);
  if (!text) return base::fail(std::move(text.error()));
  return replaceSmall(markerPath(exe), *text);
}

std::optional<updateMarker> readMarker(const std::string& exe) {
  auto text = readSmall(markerPath(exe));
  if (!text) return std::nullopt;
  updateMarker m;
  if (!base::json::decode(*text, m) || m.To.empty()) return std::nullopt;
  return m;
}

std::string readBadVersion(const std::string& exe) {
  auto text = readSmall(badVersionPath(exe));
  return text ? std::string(base::trimSpace(*text)) : std::string();
}

base::Result<void> writeBadVersion(const std::string& exe, const std::string& version) {
  return replaceSmall(badVersionPath(exe), version);
}

bool badVersion(const std::string& exe, const std::string& version) {
  return !version.empty() && readBadVersion(exe) == version;
}

}  // namespace agent::update
