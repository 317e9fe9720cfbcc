#pragma once
// The merge writer: a program writes its own record into the shared
// configuration file without disturbing the keys that other programs keep
// there. Nothing here writes the file; the caller replaces it (keeping a copy
// of the old one first when `corrupt` is set).
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/config.hpp"

namespace config {

struct Merged {
  std::string text;                      // the new file text, indented with two spaces
  std::vector<std::string> unknownKeys;  // keys kept without being known to the record, in file order
  bool corrupt = false;  // the old text was not one JSON object, or was larger than MaxFileSize
};

namespace detail {

// Every key the record type can write, whether it writes it now or not.
template <class T>
std::vector<std::string_view> jsonKeys() {
  static constexpr auto fields = qnJsonFields(static_cast<const T*>(nullptr));
  std::vector<std::string_view> keys;
  base::json::detail::forEachField(fields, [&](const auto& f, std::size_t) {
    if (!f.skip) keys.push_back(f.key);
  });
  return keys;
}

base::Result<Merged> mergeEncoded(std::string_view existing, std::string_view encoded,
                                  std::span<const std::string_view> known);

struct ExistingFile {
  std::string text;  // empty when missing or too large
  bool tooLarge = false;
};
// Fails when the file is there but cannot be read: merging it as empty would
// replace the file with one that has lost every key of the other programs.
base::Result<ExistingFile> readForMerge(const std::string& path);

}  // namespace detail

// Merges `record` into the text of an existing file: entries of the file keep
// their places (known keys get the record's values, case variants of them are
// replaced in place, known keys the record now omits are dropped, unknown keys
// stay as they are); the record's remaining keys follow in its own order.
// Unparsable existing text never fails the merge: it sets `corrupt` and the
// result holds only the record's keys.
template <class T>
base::Result<Merged> MergeJSON(std::string_view existing, const T& record) {
  auto encoded = base::json::encode(record);
  if (!encoded) return base::fail(std::move(encoded.error()));
  const auto known = detail::jsonKeys<T>();
  return detail::mergeEncoded(existing, *encoded, known);
}

// MergeJSON with the file at `path` as the existing text. A missing file
// merges as empty; one larger than MaxFileSize merges as empty and sets
// `corrupt`; any other failure to open or read the file fails the merge with
// that error ("open <path>: <reason>" or "read <path>: <reason>").
template <class T>
base::Result<Merged> MarshalMerged(const std::string& path, const T& record) {
  auto existing = detail::readForMerge(path);
  if (!existing) return base::fail(std::move(existing.error()));
  auto merged = MergeJSON(existing->text, record);
  if (merged && existing->tooLarge) merged->corrupt = true;
  return merged;
}

}  // namespace config
