#pragma once
// printf-style formatting with Go's verbs, for texts whose formats come from
// outside the code (catalogues, fixed protocol texts).
//
// Verbs: %v %s %d %q %x %X %o %O %b %c %U %t %e %E %f %F %g %G %T %p %w,
// the flags + - # 0 and space, width and precision (also `*`), explicit
// argument indexes (%[1]s, %[2]*d), %%.
// Nothing here is undefined behaviour: a verb that does not fit its argument
// prints Go's marker (`%!d(string=x)`), a missing argument `%!s(MISSING)`,
// unused ones `%!(EXTRA string=x)`, a bad verb `%!z(int=1)`.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace base {

// One formatting argument. It refers to the caller's data and lives only for
// the duration of a formatting call.
class Arg {
 public:
  enum class Kind { String, Int, Uint, Float, Bool, Error, Bytes, Nil };

  Arg(const char* s) : kind_(s ? Kind::String : Kind::Nil), str_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::String), str_(s) {}
  Arg(const std::string& s) : kind_(Kind::String), str_(s) {}
  Arg(bool b) : kind_(Kind::Bool), u_(b) {}
  Arg(const Error& e) : kind_(Kind::Error), err_(&e) {}
  Arg(std::nullptr_t) : kind_(Kind::Nil) {}
  // Any other pointer would silently become a bool.
  template <class T>
  Arg(const T*) = delete;
  Arg(std::span<const std::uint8_t> b) : kind_(Kind::Bytes), bytes_(b) {}
  Arg(const std::vector<std::uint8_t>& b) : kind_(Kind::Bytes), bytes_(b) {}
  // A duration prints as Go prints one ("1m30s") for %v and %s, and as its
  // count of nanoseconds for %d.
  Arg(std::chrono::nanoseconds d);
  template <class R, class P>
  Arg(std::chrono::duration<R, P> d) : Arg(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
             !std::is_same_v<I, char32_t>)
  Arg(I v) : kind_(std::is_signed_v<I> ? Kind::Int : Kind::Uint), typeName_(goIntName<I>()) {
    if constexpr (std::is_signed_v<I>) i_ = v; else u_ = v;
  }
  Arg(char c) : kind_(Kind::Int), typeName_("int32"), i_(static_cast<unsigned char>(c)) {}
  // A code point, Go's rune.
  Arg(char32_t c) : kind_(Kind::Int), typeName_("int32"), i_(static_cast<std::int32_t>(c)) {}
  Arg(double v) : kind_(Kind::Float), typeName_("float64"), f_(v) {}
  Arg(float v) : kind_(Kind::Float), typeName_("float32"), f_(v) {}

  Kind kind() const { return kind_; }
  // Go's name of the argument's type, used in mismatch markers.
  std::string_view typeName() const;
  std::string_view str() const { return str_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error* err() const { return err_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  bool isDuration() const { return duration_; }

 private:
  template <class I>
  static constexpr const char* goIntName() {
    if constexpr (std::is_signed_v<I>) {
      if constexpr (sizeof(I) == 1) return "int8";
      else if constexpr (sizeof(I) == 2) return "int16";
      else if constexpr (sizeof(I) == 4) return "int";
      else return "int64";
    } else {
      if constexpr (sizeof(I) == 1) return "uint8";
      else if constexpr (sizeof(I) == 2) return "uint16";
      else if constexpr (sizeof(I) == 4) return "uint";
      else return "uint64";
    }
  }

  Kind kind_;
  const char* typeName_ = nullptr;
  std::string_view str_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  const Error* err_ = nullptr;
  std::span<const std::uint8_t> bytes_;
  bool duration_ = false;
};

// Formats `format` with `args` like Go's fmt.Sprintf (there, %w is a bad verb).
std::string vsprintf(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return vsprintf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return vsprintf(format, list);
  }
}

// Go's strconv.Quote: double-quoted with Go escapes; invalid UTF-8 bytes as \x.., non-printable runes as \u....
std::string quote(std::string_view s);

// Like Go's fmt.Errorf: the text is the formatted string; the argument of the
// first %w (an Error) becomes the cause.
Error verrorf(std::string_view format, std::span<const Arg> args);

template <class... A>
Error errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return verrorf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return verrorf(format, list);
  }
}

}  // namespace base
