#pragma once
// Building blocks of the JSON layer: the record description macro and the
// type traits that the encoder and decoder dispatch on.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/preprocessor/seq/enum.hpp>
#include <boost/preprocessor/seq/transform.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include "base/bytes.hpp"

namespace base::json {

// Already-encoded JSON, written as it is (compacted) and captured as it was
// read. Empty text is the null message and writes `null`.
struct RawMessage {
  std::string text;

  bool operator==(const RawMessage&) const = default;
};

// Specialise with `static void write(Encoder&, const T&)`,
// `static void read(const boost::json::value&, T&, DecodeState&, const Path*)`
// and optionally `static bool isEmpty(const T&)` to map a type of your own.
template <class T>
struct Codec;

namespace detail {

template <class T>
struct FieldOf {
  std::string_view key;
  bool omitEmpty = false;
  bool skip = false;
  bool plainKey = true;  // the key needs no escaping and is written as it is
  T member;
};

struct Tag {
  std::string_view key;
  bool omitEmpty = false;
  bool skip = false;
};

// A field tag as Go writes it: "name", "name,omitempty", ",omitempty" (the
// field's own name) or "-" (never encoded or decoded).
constexpr Tag parseTag(std::string_view fieldName, std::string_view tag) {
  Tag t;
  const std::size_t comma = tag.find(',');
  t.key = tag.substr(0, comma);
  if (t.key == "-" && comma == std::string_view::npos) t.skip = true;
  if (t.key.empty()) t.key = fieldName;
  std::string_view options = comma == std::string_view::npos ? std::string_view{} : tag.substr(comma + 1);
  while (!options.empty()) {
    const std::size_t next = options.find(',');
    if (options.substr(0, next) == "omitempty") t.omitEmpty = true;
    options = next == std::string_view::npos ? std::string_view{} : options.substr(next + 1);
  }
  return t;
}

constexpr bool isPlainKey(std::string_view key) {
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

template <class C, class M>
constexpr FieldOf<M C::*> field(std::string_view fieldName, std::string_view tag, M C::*member) {
  const Tag t = parseTag(fieldName, tag);
  return FieldOf<M C::*>{t.key, t.omitEmpty, t.skip, isPlainKey(t.key), member};
}

template <class Tuple, class F>
constexpr void forEachField(const Tuple& fields, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(fields), I), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsContainer = IsVector<T>::value || IsMap<T>::value;

template <class T>
inline constexpr bool kHasCodec = requires { sizeof(Codec<T>); };

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

// A struct described with QN_JSON. The functions the macro declares are found
// by argument-dependent lookup; qnJsonType keeps a struct derived from a
// described one from passing for its base (it would lose its own fields).
template <class T>
concept Record = requires(const T* p) {
  qnJsonFields(p);
  requires std::is_same_v<typename decltype(qnJsonType(p))::type, T>;
};

// The described fields of a record in order: key, omitEmpty, skip and the
// member pointer of each (see detail::FieldOf).
template <Record T>
constexpr auto recordFields() {
  return qnJsonFields(static_cast<const T*>(nullptr));
}

}  // namespace base::json

// Describes a record for the JSON layer. Place it right after the struct, in
// the struct's namespace:
//   QN_JSON(Metrics, (CPUPercent, "cpu_percent"), (MemoryUsedMB, "memory_used_mb,omitempty"))
// Fields are encoded in the order given here; up to 64 fields.
#define QN_JSON(Type, ...)                                                            \
  inline constexpr std::type_identity<Type> qnJsonType(const Type*) { return {}; }  \
  inline constexpr std::string_view qnJsonName(const Type*) { return #Type; }       \
  inline constexpr auto qnJsonFields(const Type*) {                                  \
    return std::make_tuple(__VA_OPT__(QN_JSON_FIELDS_(Type, __VA_ARGS__)));          \
  }

#define QN_JSON_FIELDS_(Type, ...) \
  BOOST_PP_SEQ_ENUM(BOOST_PP_SEQ_TRANSFORM(QN_JSON_FIELD_, Type, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__)))

#define QN_JSON_FIELD_(s, Type, elem)                                                   \
  ::base::json::detail::field(BOOST_PP_STRINGIZE(BOOST_PP_TUPLE_ELEM(2, 0, elem)),      \
                              BOOST_PP_TUPLE_ELEM(2, 1, elem), &Type::BOOST_PP_TUPLE_ELEM(2, 0, elem))
