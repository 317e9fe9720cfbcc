#pragma once
// Maps a parsed JSON value onto records the way Go's encoding/json does:
// exact key first, then ASCII case-insensitive; unknown keys skipped; a value
// of the wrong JSON type is reported (the first such error) while the other
// fields still fill.
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/json_types.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"

namespace base::json {

// The chain of record keys from the top down to the value being decoded; it
// lives on the stack and only names the place in error texts.
struct Path {
  std::string_view key;
  std::string_view record;  // the record that declares `key`
  const Path* parent = nullptr;
};

class DecodeState {
 public:
  bool failed() const { return error_.has_value(); }
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  std::optional<Error>& error() { return error_; }

 private:
  std::optional<Error> error_;
};

namespace detail {

// "json: cannot unmarshal <what> into Go struct field <Record>.<path> of type <type>".
void typeError(DecodeState& st, const Path* path, std::string_view what, std::string_view goType);
// What Go calls the JSON value in its errors: "string", "number", "object", ...
std::string_view jsonKindName(const boost::json::value& v);
// "number " followed by the number's text.
std::string numberText(const boost::json::value& v);
void readBytes(const boost::json::value& v, Bytes& out, DecodeState& st, const Path* path);
void readTime(const boost::json::value& v, Time& out, DecodeState& st);
void readRaw(const boost::json::value& v, RawMessage& out, DecodeState& st);

template <class T>
std::string goTypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_integral_v<T>) {
    std::string name = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (sizeof(T) == 4 && std::is_signed_v<T>) return name;
    return name + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Bytes>) return "[]uint8";
  else if constexpr (std::is_same_v<T, Time>) return "time.Time";
  else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return "time.Duration";
  else if constexpr (std::is_same_v<T, RawMessage>) return "json.RawMessage";
  else if constexpr (std::is_same_v<T, boost::json::value>) return "interface {}";
  else if constexpr (IsOptional<T>::value) return "*" + goTypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]" + goTypeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value)
    return "map[" + goTypeName<typename T::key_type>() + "]" + goTypeName<typename T::mapped_type>();
  else if constexpr (Record<T>) return std::string(qnJsonName(static_cast<const T*>(nullptr)));
  else return "value";
}

template <class T>
void mismatch(const boost::json::value& v, DecodeState& st, const Path* path) {
  if (!st.failed()) typeError(st, path, jsonKindName(v), goTypeName<T>());
}

template <class T>
void read(const boost::json::value& v, T& out, DecodeState& st, const Path* path);

template <class I>
void readInteger(const boost::json::value& v, I& out, DecodeState& st, const Path* path) {
  using Limits = std::numeric_limits<I>;
  bool ok = false;
  if (const auto* i = v.if_int64()) {
    if constexpr (std::is_signed_v<I>) ok = *i >= Limits::min() && *i <= Limits::max();
    else ok = *i >= 0 && static_cast<std::uint64_t>(*i) <= Limits::max();
    if (ok) out = static_cast<I>(*i);
  } else if (const auto* u = v.if_uint64()) {
    ok = *u <= static_cast<std::uint64_t>(Limits::max());
    if (ok) out = static_cast<I>(*u);
  } else if (!v.is_double()) {
    mismatch<I>(v, st, path);
    return;
  }
  // A fraction, an exponent or a value out of range: Go names the number.
  if (!ok && !st.failed()) typeError(st, path, numberText(v), goTypeName<I>());
}

template <class F>
void readFloating(const boost::json::value& v, F& out, DecodeState& st, const Path* path) {
  double d;
  if (const auto* x = v.if_double()) d = *x;
  else if (const auto* i = v.if_int64()) d = static_cast<double>(*i);
  else if (const auto* u = v.if_uint64()) d = static_cast<double>(*u);
  else return mismatch<F>(v, st, path);
  // Out of range is what rounds to an infinity in the target type (as Go's ParseFloat).
  const F converted = static_cast<F>(d);
  if (!std::isfinite(converted)) {
    if (!st.failed()) typeError(st, path, numberText(v), goTypeName<F>());
    return;
  }
  out = converted;
}

template <class T>
void readRecord(const boost::json::value& v, T& out, DecodeState& st, const Path* path) {
  static constexpr auto fields = qnJsonFields(static_cast<const T*>(nullptr));
  constexpr std::size_t n = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  constexpr std::string_view name = qnJsonName(static_cast<const T*>(nullptr));
  const auto* obj = v.if_object();
  if (obj == nullptr) return mismatch<T>(v, st, path);

  std::array<bool, n> seen{};
  std::size_t hits = 0;
  forEachField(fields, [&](const auto& f, std::size_t i) {
    if (f.skip) return;
    auto it = obj->find(f.key);
    if (it == obj->end()) return;
    seen[i] = true;
    ++hits;
    const Path here{f.key, name, path};
    read(it->value(), out.*(f.member), st, &here);
  });
  if (hits == obj->size()) return;

  // Keys not spelled exactly like a field may still name one in another case
  // (Go's rule); later spellings overwrite earlier ones, as in Go.
  for (const auto& kv : *obj) {
    const std::string_view key = kv.key();
    bool exact = false;
    forEachField(fields, [&](const auto& f, std::size_t) { exact = exact || (!f.skip && f.key == key); });
    if (exact) continue;
    bool matched = false;
    forEachField(fields, [&](const auto& f, std::size_t i) {
      if (matched || f.skip || seen[i] || !equalFoldASCII(key, f.key)) return;
      matched = true;
      const Path here{f.key, name, path};
      read(kv.value(), out.*(f.member), st, &here);
    });
  }
}

template <class K>
bool parseMapKey(std::string_view text, K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    key.assign(text);
    return true;
  } else {
    const char* end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, key);
    return r.ec == std::errc{} && r.ptr == end && !text.empty();
  }
}

template <class M>
void readMap(const boost::json::value& v, M& out, DecodeState& st, const Path* path) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  const auto* obj = v.if_object();
  if (obj == nullptr) return mismatch<M>(v, st, path);
  // Like Go, entries are added to what the map already holds.
  for (const auto& kv : *obj) {
    K key{};
    if (!parseMapKey(kv.key(), key)) {
      if (!st.failed()) typeError(st, path, "number " + std::string(kv.key()), goTypeName<K>());
      continue;
    }
    V item{};
    read(kv.value(), item, st, path);
    out.insert_or_assign(std::move(key), std::move(item));
  }
}

template <class T>
void readNull(T& out) {
  // Go leaves a value alone on null, but resets what can be nil.
  if constexpr (IsOptional<T>::value || kIsContainer<T>) out = T{};
  else if constexpr (std::is_same_v<T, RawMessage>) out.text = "null";
  else if constexpr (std::is_same_v<T, boost::json::value>) out = nullptr;
}

template <class T>
void read(const boost::json::value& v, T& out, DecodeState& st, const Path* path) {
  if constexpr (kHasCodec<T>) {
    Codec<T>::read(v, out, st, path);
  } else {
    if (v.is_null()) return readNull(out);
    if constexpr (std::is_same_v<T, bool>) {
      if (const auto* b = v.if_bool()) out = *b;
      else mismatch<T>(v, st, path);
    } else if constexpr (std::is_integral_v<T>) {
      readInteger(v, out, st, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      readFloating(v, out, st, path);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (const auto* s = v.if_string()) out.assign(s->data(), s->size());
      else mismatch<T>(v, st, path);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      readBytes(v, out, st, path);
    } else if constexpr (std::is_same_v<T, Time>) {
      readTime(v, out, st);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      std::int64_t n = out.count();
      readInteger(v, n, st, path);
      out = std::chrono::nanoseconds(n);
    } else if constexpr (std::is_same_v<T, RawMessage>) {
      readRaw(v, out, st);
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
      out = v;
    } else if constexpr (IsOptional<T>::value) {
      if (!out) out.emplace();
      read(v, *out, st, path);
    } else if constexpr (IsVector<T>::value) {
      const auto* arr = v.if_array();
      if (arr == nullptr) return mismatch<T>(v, st, path);
      out.clear();
      out.resize(arr->size());
      for (std::size_t i = 0; i < arr->size(); ++i) read((*arr)[i], out[i], st, path);
    } else if constexpr (IsMap<T>::value) {
      readMap(v, out, st, path);
    } else if constexpr (Record<T>) {
      readRecord(v, out, st, path);
    } else {
      static_assert(kAlwaysFalse<T>, "no JSON mapping for this type; describe it with QN_JSON");
    }
  }
}

}  // namespace detail
}  // namespace base::json
