#include "protocol/envelope.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "base/sprintf.hpp"

namespace protocol {

const base::Error errNoType = base::Error::named("zarfta type alani yok");

namespace {

// Deep enough for any real message; the parser keeps its own stack, so the
// limit only bounds memory for hostile input.
constexpr std::size_t kMaxDepth = 10000;

bool equalsTypeKeyFold(std::string_view key) {
  if (key.size() != 4) return false;
  static constexpr char kLower[] = "type";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLower[i]) return false;
  }
  return true;
}

// What the `type` keys of one spelling class said: the exact key "type", or
// its case variants ("Type", "TYPE", ...).
struct TypeSlot {
  bool seen = false;
  std::string text;               // the type read so far
  const char* badKind = nullptr;  // JSON kind of a value that is not text
};

// Follows the top-level object only: which key is current at depth 1, and the
// values of the `type` keys. Decoding into a record takes the exact key when
// there is one (its last occurrence); otherwise the case variants in order,
// where null leaves the type as it was.
struct TypeHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  int depth = 0;
  bool topIsObject = false;
  TypeSlot* current = nullptr;  // slot of the current top-level key, if it is a `type` key
  TypeSlot exact, variant;
  std::string key;              // top-level key being assembled
  std::string value;            // text of the `type` value being assembled
  const char* topKind = nullptr;  // JSON kind of a top-level value that is not an object

  const TypeSlot& result() const { return exact.seen ? exact : variant; }

  // A value at depth 1 (a member of the top-level object) that is not text.
  void scalar(const char* kind) {
    if (depth == 0) {
      topKind = kind;
    } else if (depth == 1 && current != nullptr && current->badKind == nullptr) {
      current->badKind = kind;
    }
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (depth == 0) topIsObject = true;
    else scalar("object");
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    scalar("array");
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 1) key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 1) {
      key.append(s);
      current = nullptr;
      if (key == "type") {
        // A repeated exact key replaces the earlier one entirely.
        exact = TypeSlot{};
        current = &exact;
      } else if (equalsTypeKeyFold(key)) {
        current = &variant;
      }
      if (current != nullptr) current->seen = true;
      key.clear();
    }
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 1 && current != nullptr) value.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 0) {
      topKind = "string";
    } else if (depth == 1 && current != nullptr) {
      value.append(s);
      current->text.swap(value);
      value.clear();
    }
    return true;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) {
    scalar("number");
    return true;
  }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) {
    scalar("number");
    return true;
  }
  bool on_double(double, std::string_view, boost::system::error_code&) {
    scalar("number");
    return true;
  }
  bool on_bool(bool, boost::system::error_code&) {
    scalar("bool");
    return true;
  }
  bool on_null(boost::system::error_code&) {
    // null at the top decodes as an empty record; null under `type` leaves it as it was.
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

base::Result<MessageType> PeekType(std::string_view message) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::json::basic_parser<TypeHandler> parser(opts);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, message.data(), message.size(), ec);
  if (!ec && used != message.size()) ec = boost::json::error::extra_data;
  if (ec) {
    return base::fail(base::errorf("zarf cozulemedi: %w", base::Error(ec.message())));
  }
  TypeHandler& h = parser.handler();
  if (h.topKind != nullptr) {
    return base::fail(base::errorf("zarf cozulemedi: %w",
                                   base::Error(base::sprintf("json: cannot unmarshal %s into Go value of type protocol.Envelope",
                                                             h.topKind))));
  }
  const TypeSlot& slot = h.result();
  if (slot.badKind != nullptr) {
    return base::fail(base::errorf(
        "zarf cozulemedi: %w",
        base::Error(base::sprintf("json: cannot unmarshal %s into Go struct field Envelope.type of type protocol.MessageType",
                                  slot.badKind))));
  }
  if (slot.text.empty()) return base::fail(errNoType);
  return slot.text;
}

bool typePrefixMatches(std::string_view encoded, std::string_view want) {
  static constexpr std::string_view kPrefix = R"({"type":")";
  if (want.empty() || encoded.size() < 11 + want.size()) return false;
  if (!encoded.starts_with(kPrefix)) return false;
  for (unsigned char c : want) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) return false;
  }
  if (encoded.substr(kPrefix.size(), want.size()) != want) return false;
  const std::size_t after = kPrefix.size() + want.size();
  return encoded[after] == '"' && (encoded[after + 1] == ',' || encoded[after + 1] == '}');
}

base::Result<std::string> checkMarshalledType(std::string encoded, std::string_view want) {
  if (typePrefixMatches(encoded, want)) return encoded;
  auto got = PeekType(encoded);
  if (!got) return base::fail(base::errorf("%s mesaji serilestirilemedi: %w", want, got.error()));
  if (*got != want) return base::fail(base::errorf("type alani %q olmali, %q bulundu", want, *got));
  return encoded;
}

}  // namespace protocol
