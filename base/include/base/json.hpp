#pragma once
// JSON for message records, following Go's encoding/json on the wire.
//
// Describe a record once, after the struct and in its namespace:
//   struct Metrics { double CPUPercent = 0; std::uint64_t MemoryUsedMB = 0; };
//   QN_JSON(Metrics, (CPUPercent, "cpu_percent"), (MemoryUsedMB, "memory_used_mb,omitempty"))
//
// Mapped types: bool, integers, float/double, std::string, Bytes (base64),
// Time (RFC 3339), std::chrono::nanoseconds (integer nanoseconds), RawMessage,
// boost::json::value (any JSON), std::optional<T> (null), std::vector<T>,
// std::map<std::string|integer, T> and described records, nested freely.
//
// Nothing here throws: failures come back as errors.
#include <string>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/json_decode.hpp"
#include "base/json_encode.hpp"
#include "base/json_types.hpp"

namespace base::json {

// Nesting deeper than this is refused when parsing outside input.
inline constexpr std::size_t kMaxDepth = 512;

// Parses one JSON document (nothing but white space may follow it). Numbers
// are read exactly; invalid UTF-8, lone surrogate escapes and nesting beyond
// kMaxDepth are errors. The value's memory comes from `sp`.
Result<boost::json::value> parse(std::string_view text, boost::json::storage_ptr sp = {});

// Appends the compact encoding of `v` to `out`; on failure `out` is left as it was.
template <class T>
Result<void> encodeTo(std::string& out, const T& v) {
  const std::size_t start = out.size();
  Encoder e(out);
  try {
    detail::write(e, v);
  } catch (const std::exception& ex) {
    e.fail(Error(std::string("json: ") + ex.what()));
  }
  if (e.failed()) {
    out.resize(start);
    return fail(std::move(*e.error()));
  }
  return {};
}

// Compact, fields in declaration order. Fails for NaN or infinite numbers,
// an invalid RawMessage and times outside the years 0..9999.
template <class T>
Result<std::string> encode(const T& v) {
  std::string out;
  out.reserve(256);
  if (auto r = encodeTo(out, v); !r) return fail(std::move(r.error()));
  return out;
}

// Fills `out` from an already parsed value (see decode for the rules).
template <class T>
Result<void> fromValue(const boost::json::value& v, T& out) {
  DecodeState st;
  try {
    detail::read(v, out, st, nullptr);
  } catch (const std::exception& ex) {
    st.fail(Error(std::string("json: ") + ex.what()));
  }
  if (st.failed()) return fail(std::move(*st.error()));
  return {};
}

namespace detail {
// Parses into a caller-owned arena and runs `fill` on the result, so the common
// case of a small message allocates nothing for the parsed document.
Result<void> parseAndFill(std::string_view text, void (*fill)(const boost::json::value&, void*, DecodeState&),
                          void* target);
}  // namespace detail

// Invalid JSON fails before anything is filled. Otherwise every field that can
// be filled is: keys match exactly first, then ignoring ASCII case; unknown keys
// are skipped; null leaves a field alone (optionals, lists and maps become
// empty); missing keys leave fields as they are. The first value of a wrong
// type is reported as Go reports it.
template <class T>
Result<void> decode(std::string_view text, T& out) {
  return detail::parseAndFill(
      text,
      [](const boost::json::value& v, void* target, DecodeState& st) {
        detail::read(v, *static_cast<T*>(target), st, nullptr);
      },
      &out);
}

// The encoding of `v` as a JSON value (with default storage).
template <class T>
Result<boost::json::value> toValue(const T& v) {
  auto text = encode(v);
  if (!text) return fail(std::move(text.error()));
  return parse(*text);
}

}  // namespace base::json
