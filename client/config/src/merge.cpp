#include <algorithm>
#include <cerrno>
#include <set>

#include "base/strings.hpp"
#include "config/merge.hpp"
#include "config/read_capped.hpp"
#include "json_tokens.hpp"

namespace config::detail {
namespace {

bool blank(std::string_view text) { return base::trimSpace(text).empty(); }

// The known key a file key stands for: itself, else a case variant of it.
const std::string_view* canonicalKey(std::string_view key, std::span<const std::string_view> known) {
  for (const auto& k : known) {
    if (k == key) return &k;
  }
  for (const auto& k : known) {
    if (base::equalFoldASCII(k, key)) return &k;
  }
  return nullptr;
}

}  // namespace

base::Result<Merged> mergeEncoded(std::string_view existing, std::string_view encoded,
                                  std::span<const std::string_view> known) {
  auto fresh = parseObject(encoded);
  if (!fresh) return base::fail("ayar yapisi json nesnesi olmali: " + fresh.error().text());

  Merged merged;
  std::vector<Entry> old;
  if (!blank(existing)) {
    if (auto parsed = parseObject(existing)) old = std::move(*parsed);
    else merged.corrupt = true;
  }

  auto freshValue = [&](std::string_view key) -> const std::string* {
    for (const auto& e : *fresh) {
      if (e.key == key) return &e.raw;
    }
    return nullptr;
  };

  std::vector<std::pair<std::string_view, std::string_view>> out;  // key, raw value
  std::set<std::string_view> written;
  for (const auto& entry : old) {
    const std::string_view* canonical = canonicalKey(entry.key, known);
    if (!canonical) {
      out.emplace_back(entry.key, entry.raw);
      merged.unknownKeys.push_back(entry.key);
      continue;
    }
    const std::string* value = freshValue(*canonical);
    // Dropped when the record leaves the key out now, or when the file held it twice.
    if (!value || !written.insert(*canonical).second) continue;
    out.emplace_back(*canonical, *value);
  }
  for (const auto& e : *fresh) {
    if (!written.contains(e.key)) out.emplace_back(e.key, e.raw);
  }

  std::string compact = "{";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) compact.push_back(',');
    appendJSONString(compact, out[i].first);
    compact.push_back(':');
    compact.append(out[i].second);
  }
  compact.push_back('}');
  auto indented = indentJSON(compact);
  if (!indented) return base::fail(indented.error());
  merged.text = std::move(*indented);
  return merged;
}

base::Result<ExistingFile> readForMerge(const std::string& path) {
  auto read = ReadCapped(path, MaxFileSize);
  if (!read) {
    // Only a file that is not there yet starts the merge empty. One this user
    // cannot read (left behind by another account) or that fails mid-read is
    // still somebody's settings and token.
    if (read.error().errnum == ENOENT) return ExistingFile{};
    return base::fail(std::move(read.error().err));
  }
  if (read->tooLarge) return ExistingFile{{}, true};
  return ExistingFile{std::move(read->data), false};
}

}  // namespace config::detail
