// Parsing outside input: Boost.JSON's parser with a handler of ours, so that
// numbers are converted exactly (std::from_chars) and the nesting is bounded.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "json_internal.hpp"

namespace base::json {
namespace {

namespace bj = boost::json;

// Builds the document (Build) or only checks it.
template <bool Build>
struct Handler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::string numberParts;  // a number split across buffers (not the case with one buffer)

  template <class... Args>
  explicit Handler(Args&&... args) : st(std::forward<Args>(args)...) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    if constexpr (Build) st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    if constexpr (Build) st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if constexpr (Build) st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if constexpr (Build) st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if constexpr (Build) st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if constexpr (Build) st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    if constexpr (Build) numberParts.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    if constexpr (Build) st.push_int64(i);
    numberParts.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    if constexpr (Build) st.push_uint64(u);
    numberParts.clear();
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    if constexpr (Build) st.push_double(exactDouble(d, s));
    numberParts.clear();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    if constexpr (Build) st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    if constexpr (Build) st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // Boost's own conversion is not always correctly rounded; the literal is
  // converted again so that every double survives a round trip.
  double exactDouble(double approx, bj::string_view last) {
    std::string_view literal(last.data(), last.size());
    if (!numberParts.empty()) {
      numberParts.append(last.data(), last.size());
      literal = numberParts;
    }
    double exact = approx;
    const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), exact);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow reads as an infinity (refused by the decoder), underflow as zero.
      const bool tiny = literal.find("e-") != std::string_view::npos || literal.find("E-") != std::string_view::npos;
      exact = std::copysign(tiny ? 0.0 : HUGE_VAL, literal.starts_with('-') ? -1.0 : 1.0);
    }
    return exact;
  }
};

bj::parse_options options() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  return opt;
}

// `at` indexes `text`; `origin` is the offset of `text` in the whole input.
Error syntaxError(std::string_view text, std::size_t at, const bj::error_code& ec, std::size_t origin = 0) {
  if (ec == bj::error::incomplete) return Error("unexpected end of JSON input");
  if (ec == bj::error::too_deep) return Error(fmt::format("json: exceeded max depth of {}", kMaxDepth));
  const std::size_t offset = origin + at;
  if (at >= text.size()) return Error(fmt::format("json: {} at offset {}", ec.message(), offset));
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80) return Error(fmt::format("invalid UTF-8 byte 0x{:02x} at offset {}", c, offset));
  if (c < 0x20 || c == 0x7f) {
    return Error(fmt::format("invalid character '\\x{:02x}' at offset {} ({})", c, offset, ec.message()));
  }
  return Error(fmt::format("invalid character '{}' at offset {} ({})", static_cast<char>(c), offset, ec.message()));
}

template <bool Build>
std::size_t run(bj::basic_parser<Handler<Build>>& p, std::string_view text, bj::error_code& ec) {
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  return n;
}

}  // namespace

Result<boost::json::value> parse(std::string_view text, boost::json::storage_ptr sp) {
  try {
    unsigned char temp[2048];
    bj::basic_parser<Handler<true>> p(options(), bj::storage_ptr(), temp, sizeof temp);
    p.handler().st.reset(std::move(sp));
    bj::error_code ec;
    const std::size_t n = run(p, text, ec);
    if (ec) return fail(syntaxError(text, n, ec));
    return p.handler().st.release();
  } catch (const std::exception& ex) {
    return fail(Error(std::string("json: ") + ex.what()));
  }
}

namespace detail {

Result<void> validate(std::string_view text) {
  bj::basic_parser<Handler<false>> p(options());
  bj::error_code ec;
  const std::size_t n = run(p, text, ec);
  if (ec) return fail(syntaxError(text, n, ec));
  return {};
}

Result<void> parseAndFill(std::string_view text, void (*fill)(const boost::json::value&, void*, DecodeState&),
                          void* target) {
  // Small messages are parsed and mapped without touching the heap.
  unsigned char arena[4096];
  bj::monotonic_resource mr(arena, sizeof arena);
  auto v = parse(text, bj::storage_ptr(&mr));
  if (!v) return fail(std::move(v.error()));
  DecodeState st;
  try {
    fill(*v, target, st);
  } catch (const std::exception& ex) {
    st.fail(Error(std::string("json: ") + ex.what()));
  }
  if (st.failed()) return fail(std::move(*st.error()));
  return {};
}

}  // namespace detail

struct FirstValueScanner::Impl {
  bj::basic_parser<Handler<false>> parser{options()};
  std::size_t offset = 0;  // bytes consumed so far
  std::optional<Error> failed;
};

FirstValueScanner::FirstValueScanner() : impl_(std::make_unique<Impl>()) {}
FirstValueScanner::~FirstValueScanner() = default;

Result<std::size_t> FirstValueScanner::feed(std::string_view bytes) {
  if (impl_->failed) return fail(*impl_->failed);
  if (impl_->parser.done()) return 0;
  bj::error_code ec;
  // "More may follow" keeps a value that reaches the end of these bytes open.
  const std::size_t n = impl_->parser.write_some(true, bytes.data(), bytes.size(), ec);
  if (ec) {
    impl_->failed = syntaxError(bytes, n, ec, impl_->offset);
    return fail(*impl_->failed);
  }
  impl_->offset += n;
  return n;
}

Result<void> FirstValueScanner::finish() {
  if (impl_->failed) return fail(*impl_->failed);
  if (impl_->parser.done()) return {};
  bj::error_code ec;
  impl_->parser.write_some(false, "", 0, ec);
  if (ec) {
    impl_->failed = syntaxError({}, 0, ec, impl_->offset);
    return fail(*impl_->failed);
  }
  return {};
}

bool FirstValueScanner::done() const noexcept { return impl_->parser.done(); }

}  // namespace base::json
