#include "json_tokens.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "base/json.hpp"

namespace config::detail {
namespace {

namespace json = boost::json;

// Writes a token stream back out as JSON text, compact or indented.
class Writer {
 public:
  Writer(std::string& out, bool indent) : out_(&out), indent_(indent) {}

  void begin(char open) {
    beforeValue();
    out_->push_back(open);
    stack_.push_back(0);
  }
  void end(char close) {
    const std::size_t count = stack_.back();
    stack_.pop_back();
    if (count > 0) newline();
    out_->push_back(close);
  }
  void key(std::string_view k) {
    if (stack_.back()++ > 0) out_->push_back(',');
    newline();
    appendJSONString(*out_, k);
    out_->push_back(':');
    if (indent_) out_->push_back(' ');
    afterKey_ = true;
  }
  void string(std::string_view s) {
    beforeValue();
    appendJSONString(*out_, s);
  }
  void literal(std::string_view text) {
    beforeValue();
    out_->append(text);
  }
  std::size_t depth() const { return stack_.size(); }

 private:
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (stack_.empty()) return;
    if (stack_.back()++ > 0) out_->push_back(',');
    newline();
  }
  void newline() {
    if (!indent_) return;
    out_->push_back('\n');
    out_->append(2 * stack_.size(), ' ');
  }

  std::string* out_;
  bool indent_;
  std::vector<std::size_t> stack_;  // entries written per open container
  bool afterKey_ = false;
};

// Boost.JSON handler that gathers the pieces of keys, strings and numbers and
// hands complete tokens to `Sink::token*`.
template <class Sink>
struct Handler {
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  Sink sink;
  std::string part;

  bool check(json::error_code& ec) {
    if (sink.failure.empty()) return true;
    ec = json::error::syntax;
    return false;
  }
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) { return sink.begin('{'), check(ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return sink.end('}'), check(ec); }
  bool on_array_begin(json::error_code& ec) { return sink.begin('['), check(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return sink.end(']'), check(ec); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return part.append(s), true; }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) { return sink.key(whole(s)), check(ec); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return part.append(s), true; }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) { return sink.string(whole(s)), check(ec); }
  bool on_number_part(json::string_view s, json::error_code&) { return part.append(s), true; }
  // The number's own text, so that other programs' values come back as written.
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return sink.literal(whole(s)), check(ec); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return sink.literal(whole(s)), check(ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return sink.literal(whole(s)), check(ec); }
  bool on_bool(bool b, json::error_code& ec) { return sink.literal(b ? "true" : "false"), check(ec); }
  bool on_null(json::error_code& ec) { return sink.literal("null"), check(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  std::string whole(json::string_view last) {
    std::string out = std::move(part);
    part.clear();
    out.append(last);
    return out;
  }
};

// Runs the tokenizer over `text` and hands the sink to `take`; the sink's own
// failure wins over the tokenizer's error it caused.
template <class Sink, class Take>
auto tokenize(std::string_view text, Take take) -> decltype(take(std::declval<Sink&>())) {
  json::parse_options options;
  options.max_depth = 10000;  // other programs' values may nest deeply
  options.allow_invalid_utf8 = true;
  json::basic_parser<Handler<Sink>> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  Sink& sink = parser.handler().sink;
  if (!sink.failure.empty()) return base::fail(sink.failure);
  if (ec) return base::fail(ec.message());
  if (used < text.size()) return base::fail("nesneden sonra veri var");
  return take(sink);
}

struct EntrySink {
  std::vector<Entry> entries;
  std::string failure;
  std::string current;
  Writer value{current, false};
  std::size_t depth = 0;  // 1 inside the top-level object

  void finishValue() {
    if (depth != 1 || value.depth() != 0) return;  // still inside the entry's value
    entries.back().raw = std::move(current);
    current.clear();
  }
  bool topLevelScalar() {
    if (depth > 0) return false;
    failure = "json nesnesi degil";
    return true;
  }
  void begin(char open) {
    if (depth == 0) {
      if (open != '{') failure = "json nesnesi degil";
      depth = 1;
      return;
    }
    value.begin(open);
  }
  void end(char close) {
    if (value.depth() == 0) {  // the top-level object closes
      depth = 0;
      return;
    }
    value.end(close);
    finishValue();
  }
  void key(std::string k) {
    if (value.depth() == 0) {
      entries.push_back({std::move(k), {}});
      return;
    }
    value.key(k);
  }
  void string(std::string s) {
    if (topLevelScalar()) return;
    value.string(s);
    finishValue();
  }
  void literal(std::string_view text) {
    if (topLevelScalar()) return;
    value.literal(text);
    finishValue();
  }
};

struct IndentSink {
  std::string out;
  std::string failure;
  Writer writer{out, true};

  void begin(char open) { writer.begin(open); }
  void end(char close) { writer.end(close); }
  void key(const std::string& k) { writer.key(k); }
  void string(const std::string& s) { writer.string(s); }
  void literal(std::string_view text) { writer.literal(text); }
};

}  // namespace

void appendJSONString(std::string& out, std::string_view s) { base::json::detail::writeString(out, s); }

base::Result<std::vector<Entry>> parseObject(std::string_view text) {
  return tokenize<EntrySink>(text, [](EntrySink& sink) -> base::Result<std::vector<Entry>> {
    return std::move(sink.entries);
  });
}

base::Result<std::string> indentJSON(std::string_view text) {
  return tokenize<IndentSink>(text, [](IndentSink& sink) -> base::Result<std::string> { return std::move(sink.out); });
}

}  // namespace config::detail
