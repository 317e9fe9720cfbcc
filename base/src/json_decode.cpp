#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "json_internal.hpp"

namespace base::json::detail {

void typeError(DecodeState& st, const Path* path, std::string_view what, std::string_view goType) {
  if (st.failed()) return;
  if (path == nullptr) {
    st.fail(Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", what, goType)));
    return;
  }
  std::vector<std::string_view> keys;
  for (const Path* p = path; p != nullptr; p = p->parent) keys.push_back(p->key);
  std::string field(path->record);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    field += '.';
    field.append(*it);
  }
  st.fail(Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", what, field, goType)));
}

std::string_view jsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

std::string numberText(const boost::json::value& v) {
  char buf[64];
  std::size_t n = 0;
  if (const auto* i = v.if_int64()) {
    n = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, *i).ptr - buf);
  } else if (const auto* u = v.if_uint64()) {
    n = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, *u).ptr - buf);
  } else if (const auto* d = v.if_double(); d != nullptr && std::isfinite(*d)) {
    n = formatFloat(buf, *d, false);
  } else {
    return "number";
  }
  return "number " + std::string(buf, n);
}

void readBytes(const boost::json::value& v, Bytes& out, DecodeState& st, const Path* path) {
  if (const auto* s = v.if_string()) {
    auto bytes = decodeBase64(std::string_view(s->data(), s->size()));
    if (bytes) out = std::move(*bytes);
    else st.fail(std::move(bytes.error()));
    return;
  }
  if (const auto* arr = v.if_array()) {
    // Go also takes a byte list written as an array of numbers.
    out.assign(arr->size(), 0);
    for (std::size_t i = 0; i < arr->size(); ++i) readInteger((*arr)[i], out[i], st, path);
    return;
  }
  mismatch<Bytes>(v, st, path);
}

void readTime(const boost::json::value& v, Time& out, DecodeState& st) {
  const auto* s = v.if_string();
  if (s == nullptr) {
    st.fail(Error("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  auto t = parseRFC3339(std::string_view(s->data(), s->size()));
  if (t) out = *t;
  else st.fail(std::move(t.error()));
}

void readRaw(const boost::json::value& v, RawMessage& out, DecodeState& st) {
  out.text.clear();
  Encoder e(out.text);
  writeValue(e, v);
  if (e.failed()) st.fail(std::move(*e.error()));
}

}  // namespace base::json::detail
