#pragma once
// Errors as values: a text, an optional cause and an optional identity.
//
// A named error (`Error::named`) has an identity that survives wrapping, so
// callers can ask `err.is(errShortFrame)` however many contexts were put in
// front of it. `errorf` formats like Go's fmt.Errorf: the argument of the first
// %w becomes the cause and stays reachable for `is`.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // A new error with its own identity; compare with `is`.
  static Error named(std::string text);

  const std::string& text() const noexcept { return text_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // True when this error or any error in its cause chain has the identity of `target`.
  // An error without identity matches nothing.
  bool is(const Error& target) const noexcept;

  // "context: text", keeping this error as the cause.
  Error wrap(std::string_view context) const;

  // An error with a text and cause of its own that shares the identity of
  // `kind`: a family of errors (a record type with fields, such as a fatal
  // error with its message) that callers find with `is` and `isSelf`.
  static Error ofKind(const Error& kind, std::string text);
  static Error ofKind(const Error& kind, std::string text, Error cause);
  // True when this error itself, not one of its causes, has the identity of `target`.
  bool isSelf(const Error& target) const noexcept {
    return target.identity_ != nullptr && identity_ == target.identity_;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const char> identity_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace base
