#include "base/json.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace wire {

struct Metrics {
  double CPUPercent = 0;
  double MemoryPercent = 0;
  std::uint64_t MemoryUsedMB = 0;
  std::uint64_t MemoryTotalMB = 0;
  double DiskPercent = 0;
};
QN_JSON(Metrics,
        (CPUPercent, "cpu_percent"),
        (MemoryPercent, "memory_percent"),
        (MemoryUsedMB, "memory_used_mb,omitempty"),
        (MemoryTotalMB, "memory_total_mb,omitempty"),
        (DiskPercent, "disk_percent,omitempty"))

struct Ping {
  std::string Type;
};
QN_JSON(Ping, (Type, "type"))

struct Nothing {};
QN_JSON(Nothing)

struct Inner {
  std::string Name;
  int Count = 0;
  bool operator==(const Inner&) const = default;
};
QN_JSON(Inner, (Name, "name"), (Count, "count,omitempty"))

struct Outer {
  std::string Type;
  Inner In;
  std::vector<Inner> List;
  bool operator==(const Outer&) const = default;
};
QN_JSON(Outer, (Type, "type"), (In, "inner"), (List, "list"))

struct Everything {
  std::string Type;
  bool Flag = false;
  std::int64_t I = 0;
  std::uint64_t U = 0;
  int Small = 0;
  double F = 0;
  float F32 = 0;
  std::string S;
  base::Bytes B;
  std::optional<base::Bytes> OB;
  std::vector<int> V;
  std::optional<std::vector<std::string>> OV;
  std::map<std::string, int> M;
  std::map<int, std::string> IM;
  std::optional<int> OI;
  base::Time T;
  std::chrono::nanoseconds D{0};
  Inner N;
  std::vector<Inner> NS;
  base::json::RawMessage R;
  boost::json::value Any;
  std::string Hidden = "kept";
  std::string Untagged;
  bool operator==(const Everything&) const = default;
};
QN_JSON(Everything,
        (Type, "type"),
        (Flag, "flag"),
        (I, "i"),
        (U, "u"),
        (Small, "small"),
        (F, "f"),
        (F32, "f32"),
        (S, "s"),
        (B, "b"),
        (OB, "ob"),
        (V, "v"),
        (OV, "ov"),
        (M, "m"),
        (IM, "im"),
        (OI, "oi"),
        (T, "t"),
        (D, "d"),
        (N, "n"),
        (NS, "ns"),
        (R, "r"),
        (Any, "any"),
        (Hidden, "-"),
        (Untagged, ""))

struct Sparse {
  bool Flag = false;
  int I = 0;
  double F = 0;
  std::string S;
  base::Bytes B;
  std::vector<int> V;
  std::map<std::string, int> M;
  std::optional<int> OI;
  std::optional<std::vector<int>> OV;
  std::optional<std::map<std::string, int>> OM;
  std::chrono::nanoseconds D{0};
  base::json::RawMessage R;
  boost::json::value Any;
  base::Time T;
  Inner N;
};
QN_JSON(Sparse,
        (Flag, "flag,omitempty"),
        (I, "i,omitempty"),
        (F, "f,omitempty"),
        (S, "s,omitempty"),
        (B, "b,omitempty"),
        (V, "v,omitempty"),
        (M, "m,omitempty"),
        (OI, "oi,omitempty"),
        (OV, "ov,omitempty"),
        (OM, "om,omitempty"),
        (D, "d,omitempty"),
        (R, "r,omitempty"),
        (Any, "any,omitempty"),
        (T, "t,omitempty"),
        (N, "n,omitempty"))

struct Numbers {
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  int I32 = 0;
  std::uint8_t U8 = 0;
  double F = 0;
  float F32 = 0;
};
QN_JSON(Numbers, (I64, "i64"), (U64, "u64"), (I32, "i32"), (U8, "u8"), (F, "f"), (F32, "f32"))

struct Text {
  std::string S;
};
QN_JSON(Text, (S, "s"))

struct Real {
  double F = 0;
};
QN_JSON(Real, (F, "f"))

struct Single {
  float F = 0;
};
QN_JSON(Single, (F, "f"))

// A type of its own, written as text through a Codec specialisation.
struct Level {
  int value = 0;
  bool operator==(const Level&) const = default;
};

struct Tagged {
  Level L;
  std::optional<Level> OL;
};
QN_JSON(Tagged, (L, "l,omitempty"), (OL, "ol,omitempty"))

struct CaseClash {
  std::string Lower;
  std::string Upper;
};
QN_JSON(CaseClash, (Lower, "id"), (Upper, "ID"))

struct Wide {
  std::string Type;
  int F02 = 0;
  int F03 = 0;
  int F04 = 0;
  int F05 = 0;
  int F06 = 0;
  int F07 = 0;
  int F08 = 0;
  int F09 = 0;
  int F10 = 0;
  int F11 = 0;
  int F12 = 0;
  int F13 = 0;
  int F14 = 0;
  int F15 = 0;
  int F16 = 0;
  int F17 = 0;
  int F18 = 0;
  int F19 = 0;
  int F20 = 0;
  int F21 = 0;
  int F22 = 0;
  int F23 = 0;
  int F24 = 0;
  int F25 = 0;
  int F26 = 0;
  int F27 = 0;
  int F28 = 0;
  int F29 = 0;
  int F30 = 0;
  int F31 = 0;
  int F32 = 0;
  int F33 = 0;
  int F34 = 0;
  int F35 = 0;
  int F36 = 0;
  int F37 = 0;
  int F38 = 0;
  int F39 = 0;
  int F40 = 0;
  int F41 = 0;
  bool operator==(const Wide&) const = default;
};
QN_JSON(Wide, (Type, "type"),
        (F02, "f02,omitempty"),
        (F03, "f03,omitempty"),
        (F04, "f04,omitempty"),
        (F05, "f05,omitempty"),
        (F06, "f06,omitempty"),
        (F07, "f07,omitempty"),
        (F08, "f08,omitempty"),
        (F09, "f09,omitempty"),
        (F10, "f10,omitempty"),
        (F11, "f11,omitempty"),
        (F12, "f12,omitempty"),
        (F13, "f13,omitempty"),
        (F14, "f14,omitempty"),
        (F15, "f15,omitempty"),
        (F16, "f16,omitempty"),
        (F17, "f17,omitempty"),
        (F18, "f18,omitempty"),
        (F19, "f19,omitempty"),
        (F20, "f20,omitempty"),
        (F21, "f21,omitempty"),
        (F22, "f22,omitempty"),
        (F23, "f23,omitempty"),
        (F24, "f24,omitempty"),
        (F25, "f25,omitempty"),
        (F26, "f26,omitempty"),
        (F27, "f27,omitempty"),
        (F28, "f28,omitempty"),
        (F29, "f29,omitempty"),
        (F30, "f30,omitempty"),
        (F31, "f31,omitempty"),
        (F32, "f32,omitempty"),
        (F33, "f33,omitempty"),
        (F34, "f34,omitempty"),
        (F35, "f35,omitempty"),
        (F36, "f36,omitempty"),
        (F37, "f37,omitempty"),
        (F38, "f38,omitempty"),
        (F39, "f39,omitempty"),
        (F40, "f40,omitempty"),
        (F41, "f41,omitempty"))
}  // namespace wire

namespace base::json {

template <>
struct Codec<wire::Level> {
  static void write(Encoder& e, const wire::Level& l) { detail::writeString(e.out(), l.value > 0 ? "high" : "low"); }
  static void read(const boost::json::value& v, wire::Level& out, DecodeState& st, const Path* path) {
    if (const auto* s = v.if_string(); s != nullptr && (*s == "high" || *s == "low")) {
      out.value = *s == "high" ? 1 : 0;
    } else {
      detail::typeError(st, path, detail::jsonKindName(v), "Level");
    }
  }
  static bool isEmpty(const wire::Level& l) { return l.value == 0; }
};

namespace {

using wire::Everything;

template <class T>
std::string encoded(const T& v) {
  auto r = encode(v);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::string();
}

template <class T>
T decoded(std::string_view text) {
  T out{};
  auto r = decode(text, out);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return out;
}

TEST(JsonEncode, MetricsOmitsEmptyFields) {
  EXPECT_EQ(encoded(wire::Metrics{12.5, 40, 0, 0, 0}), R"({"cpu_percent":12.5,"memory_percent":40})");
  EXPECT_EQ(encoded(wire::Metrics{0, 0, 2048, 16384, 71.25}),
            R"({"cpu_percent":0,"memory_percent":0,"memory_used_mb":2048,"memory_total_mb":16384,"disk_percent":71.25})");
  EXPECT_EQ(encoded(wire::Ping{"ping"}), R"({"type":"ping"})");
  EXPECT_EQ(encoded(wire::Nothing{}), "{}");
}

TEST(JsonEncode, EveryTypeWithDefaults) {
  // Empty lists and maps are [] and {}, nil-able ones null, the zero time Go's zero time.
  EXPECT_EQ(encoded(Everything{}),
            R"({"type":"","flag":false,"i":0,"u":0,"small":0,"f":0,"f32":0,"s":"","b":"","ob":null,"v":[],)"
            R"("ov":null,"m":{},"im":{},"oi":null,"t":"0001-01-01T00:00:00Z","d":0,"n":{"name":""},"ns":[],)"
            R"("r":null,"any":null,"Untagged":""})");
}

TEST(JsonEncode, EveryTypeFilled) {
  Everything e;
  e.Type = "all";
  e.Flag = true;
  e.I = std::numeric_limits<std::int64_t>::min();
  e.U = std::numeric_limits<std::uint64_t>::max();
  e.Small = -7;
  e.F = 0.1;
  e.F32 = 0.1f;
  e.S = "a<b>&c";
  e.B = {0xfb, 0xff};
  e.OB = base::Bytes{};
  e.V = {3, 1, 2};
  e.OV = std::vector<std::string>{};
  e.M = {{"b", 2}, {"a", 1}, {"B", 3}, {"\xc3\xa9", 4}};
  e.IM = {{9, "nine"}, {10, "ten"}, {-1, "minus"}};
  e.OI = 0;
  e.T = base::Time::fromUnix(1136214245, 500000000, -7 * 3600);
  e.D = std::chrono::milliseconds(1500);
  e.N = {"x", 2};
  e.NS = {{"a", 0}, {"b", 1}};
  e.R.text = R"( {"k" : [1, 2.50, "<"]} )";
  e.Any = boost::json::object{{"z", 1}, {"a", nullptr}};
  e.Hidden = "never written";
  e.Untagged = "u";
  EXPECT_EQ(encoded(e),
            R"({"type":"all","flag":true,"i":-9223372036854775808,"u":18446744073709551615,"small":-7,)"
            R"("f":0.1,"f32":0.1,"s":"a\u003cb\u003e\u0026c","b":"+/8=","ob":"","v":[3,1,2],"ov":[],)"
            R"("m":{"B":3,"a":1,"b":2,"é":4},"im":{"-1":"minus","10":"ten","9":"nine"},"oi":0,)"
            R"("t":"2006-01-02T08:04:05.5-07:00","d":1500000000,"n":{"name":"x","count":2},)"
            R"("ns":[{"name":"a"},{"name":"b","count":1}],"r":{"k":[1,2.50,"\u003c"]},)"
            R"("any":{"z":1,"a":null},"Untagged":"u"})");
}

TEST(JsonEncode, OmitEmptyFollowsGo) {
  // Every field is empty in Go's sense except the time and the record, which Go never omits.
  EXPECT_EQ(encoded(wire::Sparse{}), R"({"t":"0001-01-01T00:00:00Z","n":{"name":""}})");
  wire::Sparse s;
  s.OI = 0;                           // a set pointer is not empty, even to zero
  s.OV = std::vector<int>{};          // an empty slice is, even when not nil
  s.OM = std::map<std::string, int>{};
  s.R.text = "null";
  s.Any = boost::json::array{};
  EXPECT_EQ(encoded(s), R"({"oi":0,"r":null,"any":[],"t":"0001-01-01T00:00:00Z","n":{"name":""}})");
}

TEST(JsonEncode, StringEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text", R"("plain text")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},        // truncated sequence: one replacement per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(encoded(std::string(in)), want) << in;
  }
}

TEST(JsonEncode, FloatsLikeGo) {
  const std::pair<double, std::string_view> doubles[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [in, want] : doubles) EXPECT_EQ(encoded(in), want) << want;
  const std::pair<float, std::string_view> floats[] = {
      {0.1f, "0.1"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e+38"}, {16777216.0f, "16777216"},
  };
  for (const auto& [in, want] : floats) EXPECT_EQ(encoded(in), want) << want;
}

TEST(JsonEncode, RefusesWhatGoRefuses) {
  const std::pair<double, std::string_view> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {HUGE_VAL, "json: unsupported value: +Inf"},
      {-HUGE_VAL, "json: unsupported value: -Inf"},
  };
  for (const auto& [value, want] : cases) {
    auto r = encode(wire::Real{value});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
  }
  Everything e;
  e.R.text = "{broken";
  auto r = encode(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("json: error calling MarshalJSON for type json.RawMessage: "))
      << r.error().text();
  Everything late;
  late.T = base::Time::fromUnix(253402300800);  // year 10000
  ASSERT_FALSE(encode(late));

  std::string out = "kept";
  EXPECT_FALSE(encodeTo(out, wire::Real{std::nan("")}));
  EXPECT_EQ(out, "kept");
  ASSERT_TRUE(encodeTo(out, wire::Ping{"p"}));
  EXPECT_EQ(out, R"(kept{"type":"p"})");
}

TEST(JsonDecode, MatchesKeysExactlyFirstThenIgnoringCase) {
  EXPECT_EQ(decoded<wire::Ping>(R"({"TYPE":"upper"})").Type, "upper");
  EXPECT_EQ(decoded<wire::Ping>(R"({"type":"exact","Type":"variant"})").Type, "exact");
  EXPECT_EQ(decoded<wire::Ping>(R"({"Type":"variant","type":"exact"})").Type, "exact");
  EXPECT_EQ(decoded<wire::Ping>(R"({"Type":"first","tYPE":"last"})").Type, "last");
  // A key naming one field exactly is never taken by another field's case variant.
  auto clash = decoded<wire::CaseClash>(R"({"ID":"upper","id":"lower"})");
  EXPECT_EQ(clash.Lower, "lower");
  EXPECT_EQ(clash.Upper, "upper");
  auto onlyVariant = decoded<wire::CaseClash>(R"({"Id":"v"})");
  EXPECT_EQ(onlyVariant.Lower, "v");
  EXPECT_EQ(onlyVariant.Upper, "");
  // "-" fields are never read; fields tagged without a name use their own name.
  auto e = decoded<Everything>(R"({"Hidden":"x","-":"y","untagged":"z"})");
  EXPECT_EQ(e.Hidden, "kept");
  EXPECT_EQ(e.Untagged, "z");
}

TEST(JsonDecode, SkipsUnknownKeysAndKeepsMissingFields) {
  wire::Outer o;
  o.In.Count = 5;
  ASSERT_TRUE(decode(R"({"extra":{"deep":[1,{"x":null}]},"type":"t","inner":{"name":"n","more":true}})", o));
  EXPECT_EQ(o.Type, "t");
  EXPECT_EQ(o.In.Name, "n");
  EXPECT_EQ(o.In.Count, 5);
}

TEST(JsonDecode, NullLeavesValuesAndResetsNilables) {
  Everything e;
  e.S = "keep";
  e.I = 4;
  e.T = base::Time::fromUnix(5);
  e.N.Name = "keep";
  e.OI = 3;
  e.OV = std::vector<std::string>{"x"};
  e.V = {1};
  e.M = {{"a", 1}};
  e.B = {1};
  e.Any = 5;
  ASSERT_TRUE(decode(
      R"({"s":null,"i":null,"t":null,"n":null,"oi":null,"ov":null,"v":null,"m":null,"b":null,"r":null,"any":null})", e));
  EXPECT_EQ(e.S, "keep");
  EXPECT_EQ(e.I, 4);
  EXPECT_EQ(e.T, base::Time::fromUnix(5));
  EXPECT_EQ(e.N.Name, "keep");
  EXPECT_FALSE(e.OI);
  EXPECT_FALSE(e.OV);
  EXPECT_TRUE(e.V.empty());
  EXPECT_TRUE(e.M.empty());
  EXPECT_TRUE(e.B.empty());
  EXPECT_EQ(e.R.text, "null");
  EXPECT_TRUE(e.Any.is_null());
}

TEST(JsonDecode, ReportsFirstTypeErrorAndFillsTheRest) {
  Everything e;
  auto r = decode(R"({"i":"seven","flag":true,"s":5,"u":12,"n":{"name":"x","count":"two"}})", e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: cannot unmarshal string into Go struct field Everything.i of type int64");
  EXPECT_TRUE(e.Flag);
  EXPECT_EQ(e.U, 12u);
  EXPECT_EQ(e.N.Name, "x");

  wire::Outer o;
  r = decode(R"({"list":[{"name":"a"},{"count":1.5}],"type":"t"})", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: cannot unmarshal number 1.5 into Go struct field Inner.list.count of type int");
  EXPECT_EQ(o.Type, "t");
  ASSERT_EQ(o.List.size(), 2u);
  EXPECT_EQ(o.List[0].Name, "a");

  r = decode(R"({"inner":"flat"})", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: cannot unmarshal string into Go struct field Outer.inner of type Inner");

  wire::Ping p;
  const std::pair<std::string_view, std::string_view> topLevel[] = {
      {"[]", "json: cannot unmarshal array into Go value of type Ping"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type Ping"},
      {"{\"type\":1}", "json: cannot unmarshal number into Go struct field Ping.type of type string"},
      {"{\"type\":{}}", "json: cannot unmarshal object into Go struct field Ping.type of type string"},
  };
  for (const auto& [in, want] : topLevel) {
    r = decode(in, p);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), want);
  }
  EXPECT_TRUE(decode("null", p));
}

TEST(JsonDecode, NumbersAreCheckedLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"i64":9223372036854775807,"u64":18446744073709551615,"i32":-2147483648,"u8":255})", ""},
      {R"({"i64":-9223372036854775808})", ""},
      {R"({"i64":9223372036854775808})", "json: cannot unmarshal number 9223372036854775808 into Go struct field Numbers.i64 of type int64"},
      {R"({"u64":18446744073709551616})", "json: cannot unmarshal number 18446744073709551616 into Go struct field Numbers.u64 of type uint64"},
      {R"({"u64":-1})", "json: cannot unmarshal number -1 into Go struct field Numbers.u64 of type uint64"},
      {R"({"u8":256})", "json: cannot unmarshal number 256 into Go struct field Numbers.u8 of type uint8"},
      {R"({"i32":2147483648})", "json: cannot unmarshal number 2147483648 into Go struct field Numbers.i32 of type int"},
      {R"({"i32":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Numbers.i32 of type int"},
      {R"({"i32":1e3})", "json: cannot unmarshal number 1000 into Go struct field Numbers.i32 of type int"},
      {R"({"i32":1.0})", "json: cannot unmarshal number 1 into Go struct field Numbers.i32 of type int"},
      {R"({"i32":true})", "json: cannot unmarshal bool into Go struct field Numbers.i32 of type int"},
      {R"({"f":1e308,"f32":3.4e38})", ""},
      {R"({"f":1e400})", "json: cannot unmarshal number into Go struct field Numbers.f of type float64"},
      {R"({"f32":1e39})", "json: cannot unmarshal number 1e+39 into Go struct field Numbers.f32 of type float32"},
  };
  for (const auto& c : cases) {
    wire::Numbers n;
    auto r = decode(c.in, n);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.in << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  auto n = decoded<wire::Numbers>(R"({"i64":-9223372036854775808,"u64":18446744073709551615,"f":-0.0,"f32":1e-50})");
  EXPECT_EQ(n.I64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(n.U64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(std::signbit(n.F));
  EXPECT_EQ(n.F32, 0.0f);
}

TEST(JsonDecode, DoublesRoundTripExactly) {
  // Boost's own conversion is off by one unit in the last place for some of these.
  EXPECT_EQ(decoded<wire::Real>(R"({"f":1.3927926388013963e-143})").F, 1.3927926388013963e-143);
  EXPECT_EQ(decoded<wire::Real>(R"({"f":5.409760742964738e+124})").F, 5.409760742964738e+124);
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = encoded(wire::Real{d});
    ASSERT_EQ(decoded<wire::Real>(text).F, d) << text;
  }
  for (float f : {0.1f, 1e-7f, 3.4028235e38f, 1.17549435e-38f}) {
    EXPECT_EQ(decoded<wire::Single>(encoded(wire::Single{f})).F, f);
  }
}

TEST(JsonDecode, SyntaxErrorsFillNothing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"type":"a")", "unexpected end of JSON input"},
      {R"({"type":"a"} x)", "invalid character 'x' at offset 13 (extra data)"},
      {R"({"type":"a",})", "invalid character '}' at offset 12 (syntax error)"},
      {"{\"type\":\"a\xff\"}", "invalid UTF-8 byte 0xff at offset 10"},
      {"{\"type\":\"a\nb\"}", "invalid character '\\x0a' at offset 10 (syntax error)"},
  };
  for (const auto& [in, want] : cases) {
    wire::Ping p{"untouched"};
    auto r = decode(in, p);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), want);
    EXPECT_EQ(p.Type, "untouched");
  }
}

TEST(JsonDecode, NestingIsBounded) {
  const auto nested = [](std::size_t depth) {
    return "{\"any\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  Everything e;
  EXPECT_TRUE(decode(nested(kMaxDepth), e));
  auto r = decode(nested(kMaxDepth + 1), e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: exceeded max depth of 512");
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

TEST(JsonDecode, BytesTimesDurationsAndRaw) {
  auto e = decoded<Everything>(
      R"({"b":"+/8=","ob":"","t":"2006-01-02T08:04:05.5-07:00","d":-1500,)"
      R"("r":{ "k" : [1, 2.50, "x<"] },"any":{"z":[true,null,1.5,"s"]}})");
  EXPECT_EQ(e.B, (base::Bytes{0xfb, 0xff}));
  ASSERT_TRUE(e.OB);
  EXPECT_TRUE(e.OB->empty());
  EXPECT_EQ(formatRFC3339Nano(e.T), "2006-01-02T08:04:05.5-07:00");
  EXPECT_EQ(e.D, std::chrono::nanoseconds(-1500));
  // Captured by re-serialising the value: same content, compact, numbers in Go's form.
  EXPECT_EQ(e.R.text, R"({"k":[1,2.5,"x\u003c"]})");
  EXPECT_EQ(encoded(e.Any), R"({"z":[true,null,1.5,"s"]})");

  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"b":"Zg"})", "illegal base64 data at input byte 0"},
      {R"({"b":7})", "json: cannot unmarshal number into Go struct field Everything.b of type []uint8"},
      {R"({"t":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"t":12})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"d":"1s"})", "json: cannot unmarshal string into Go struct field Everything.d of type int64"},
      {R"({"v":{}})", "json: cannot unmarshal object into Go struct field Everything.v of type []int"},
      {R"({"im":{"x":"y"}})", "json: cannot unmarshal number x into Go struct field Everything.im of type int"},
  };
  for (const auto& [in, want] : errors) {
    Everything x;
    auto r = decode(in, x);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(JsonDecode, MapsMergeLikeGo) {
  Everything e;
  e.M = {{"old", 1}};
  ASSERT_TRUE(decode(R"({"m":{"new":2,"old":3},"im":{"-4":"a","10":"b"}})", e));
  EXPECT_EQ(e.M, (std::map<std::string, int>{{"new", 2}, {"old", 3}}));
  EXPECT_EQ(e.IM, (std::map<int, std::string>{{-4, "a"}, {10, "b"}}));
}

TEST(JsonRoundTrip, EverythingSurvives) {
  Everything e;
  e.Type = "x\u2028<y>";
  e.Flag = true;
  e.I = -42;
  e.U = std::numeric_limits<std::uint64_t>::max();
  e.F = 2.718281828459045;
  e.F32 = 1.25f;
  e.S = "line\nbreak \xf0\x9f\x98\x80";
  e.B = base::Bytes(1 << 20);
  for (std::size_t i = 0; i < e.B.size(); ++i) e.B[i] = static_cast<std::uint8_t>(i * 31);
  e.OB = base::Bytes{1, 2, 3};
  e.V = {1, -2};
  e.OV = std::vector<std::string>{"a"};
  e.M = {{"k", 1}};
  e.IM = {{7, "seven"}};
  e.OI = 9;
  e.T = base::Time::fromUnix(1700000000, 123456789, 3600);
  e.D = std::chrono::hours(2);
  e.N = {"n", 1};
  e.NS = {{"m", 2}};
  e.R.text = R"({"a":[1,"b"]})";
  e.Any = boost::json::array{1, "two", 3.5};
  e.Untagged = "u";
  const std::string text = encoded(e);
  const Everything back = decoded<Everything>(text);
  EXPECT_EQ(back, e);
  EXPECT_EQ(back.T.offsetSeconds(), 3600);
  EXPECT_EQ(encoded(back), text);
}

struct DerivedPing : wire::Ping {
  int Extra = 0;
};
// A struct derived from a described one is not taken for its base.
static_assert(Record<wire::Ping> && !Record<DerivedPing> && !Record<std::string>);

TEST(JsonRoundTrip, WideRecord) {
  wire::Wide w;
  w.Type = "wide";
  w.F02 = 2;
  w.F41 = 41;
  const std::string text = encoded(w);
  EXPECT_EQ(text, R"({"type":"wide","f02":2,"f41":41})");
  EXPECT_EQ(decoded<wire::Wide>(text), w);
}

TEST(JsonCodec, CustomTypes) {
  EXPECT_EQ(encoded(wire::Tagged{}), "{}");
  EXPECT_EQ(encoded(wire::Tagged{{1}, wire::Level{0}}), R"({"l":"high","ol":"low"})");
  auto t = decoded<wire::Tagged>(R"({"l":"high","ol":"low"})");
  EXPECT_EQ(t.L.value, 1);
  ASSERT_TRUE(t.OL);
  wire::Tagged bad;
  auto r = decode(R"({"l":3})", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: cannot unmarshal number into Go struct field Tagged.l of type Level");
}

TEST(JsonValue, ParseAndConvert) {
  auto v = parse(R"({"a":[1,2.5,"x"],"b":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("a").at(1).as_double(), 2.5);
  wire::Outer o;
  ASSERT_TRUE(fromValue(boost::json::value{{"type", "t"}, {"inner", {{"NAME", "n"}}}}, o));
  EXPECT_EQ(o.Type, "t");
  EXPECT_EQ(o.In.Name, "n");
  auto back = toValue(o);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("inner").at("name").as_string(), "n");
  std::vector<int> list;
  ASSERT_TRUE(decode("[1,2,3]", list));
  EXPECT_EQ(list, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace base::json
