#pragma once
// The JSON writer: one pass, appending to one string, Go's encoding/json
// output byte for byte (escapes, number format, omitempty, sorted map keys).
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/error.hpp"
#include "base/json_types.hpp"
#include "base/time.hpp"

namespace base::json {

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  std::string& out() { return out_; }
  bool failed() const { return error_.has_value(); }
  // The first failure wins; the writer keeps going but its output is discarded.
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  std::optional<Error>& error() { return error_; }

 private:
  std::string& out_;
  std::optional<Error> error_;
};

namespace detail {

// Go's string escaping with HTML-safe escapes; invalid UTF-8 becomes \ufffd.
void writeString(std::string& out, std::string_view s);
void writeKey(std::string& out, std::string_view key, bool plain);
void writeInt(std::string& out, long long v);
void writeUint(std::string& out, unsigned long long v);
// Shortest round-trip digits; 'e' format outside [1e-6, 1e21). NaN and
// infinities fail the encoding.
void writeDouble(Encoder& e, double v);
void writeFloat(Encoder& e, float v);
void writeBytes(std::string& out, ByteView b);
void writeTime(Encoder& e, const Time& t);
// Validates and compacts; empty text writes null.
void writeRaw(Encoder& e, std::string_view raw);
// Any JSON value; object keys keep their order.
void writeValue(Encoder& e, const boost::json::value& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (kHasCodec<T>) {
    if constexpr (requires { Codec<T>::isEmpty(v); }) return Codec<T>::isEmpty(v);
    else return false;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || kIsContainer<T>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    // An optional container stands for Go's nil-able slice or map: empty counts too.
    if constexpr (kIsContainer<typename T::value_type>) return !v || v->empty();
    else return !v;
  } else {
    return false;  // records and times are never empty (as in Go)
  }
}

template <class T>
void write(Encoder& e, const T& v);

template <class T>
void writeRecord(Encoder& e, const T& v) {
  static constexpr auto fields = qnJsonFields(static_cast<const T*>(nullptr));
  std::string& out = e.out();
  out += '{';
  bool first = true;
  forEachField(fields, [&](const auto& f, std::size_t) {
    if (f.skip) return;
    const auto& member = v.*(f.member);
    if (f.omitEmpty && isEmpty(member)) return;
    if (!first) out += ',';
    first = false;
    writeKey(out, f.key, f.plainKey);
    write(e, member);
  });
  out += '}';
}

template <class K>
std::string mapKeyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else {
    static_assert(std::is_integral_v<K> && !std::is_same_v<K, bool>, "map keys are strings or integers");
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, k);
    return std::string(buf, r.ptr);
  }
}

template <class M>
void writeMap(Encoder& e, const M& m) {
  using K = typename M::key_type;
  std::string& out = e.out();
  out += '{';
  if constexpr (std::is_same_v<K, std::string>) {
    // std::map<std::string> already iterates in byte order, which is Go's key order.
    bool first = true;
    for (const auto& [k, val] : m) {
      if (!first) out += ',';
      first = false;
      writeKey(out, k, false);
      write(e, val);
    }
  } else {
    // Go sorts integer keys by their decimal text ("10" before "9").
    std::vector<std::pair<std::string, const typename M::mapped_type*>> keyed;
    keyed.reserve(m.size());
    for (const auto& [k, val] : m) keyed.emplace_back(mapKeyText(k), &val);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, val] : keyed) {
      if (!first) out += ',';
      first = false;
      writeKey(out, k, true);
      write(e, *val);
    }
  }
  out += '}';
}

template <class T>
void write(Encoder& e, const T& v) {
  if constexpr (kHasCodec<T>) {
    Codec<T>::write(e, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    e.out() += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) writeInt(e.out(), v);
    else writeUint(e.out(), v);
  } else if constexpr (std::is_same_v<T, float>) {
    writeFloat(e, v);
  } else if constexpr (std::is_same_v<T, double>) {
    writeDouble(e, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    writeString(e.out(), v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    writeBytes(e.out(), v);
  } else if constexpr (std::is_same_v<T, Time>) {
    writeTime(e, v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    writeInt(e.out(), v.count());
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    writeRaw(e, v.text);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    writeValue(e, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) write(e, *v);
    else e.out() += "null";
  } else if constexpr (IsVector<T>::value) {
    std::string& out = e.out();
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      write(e, item);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    writeMap(e, v);
  } else if constexpr (Record<T>) {
    writeRecord(e, v);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON mapping for this type; describe it with QN_JSON");
  }
}

}  // namespace detail
}  // namespace base::json
