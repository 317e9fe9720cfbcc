#include "base/error.hpp"

namespace base {

Error Error::named(std::string text) {
  Error e(std::move(text));
  e.identity_ = std::make_shared<const char>('\0');
  return e;
}

Error Error::ofKind(const Error& kind, std::string text) {
  Error e(std::move(text));
  e.identity_ = kind.identity_;
  return e;
}

Error Error::ofKind(const Error& kind, std::string text, Error cause) {
  Error e(std::move(text), std::move(cause));
  e.identity_ = kind.identity_;
  return e;
}

bool Error::is(const Error& target) const noexcept {
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

Error Error::wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + text_.size());
  text.append(context).append(": ").append(text_);
  return Error(std::move(text), *this);
}

}  // namespace base
