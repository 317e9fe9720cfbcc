#include <gtest/gtest.h>

#include "localctl/tunnel_info.hpp"

namespace localctl {
namespace {

TEST(TunnelInfo, EveryKeyIsWrittenAlsoWhenZero) {
  const struct {
    TunnelInfo info;
    std::string_view json;
  } cases[] = {
      {TunnelInfo{"t2", "", "", "qapp://shop/web", "qapp", 0, 0, 0, 0, 0, 0},
       R"({"id":"t2","name":"","url":"","target":"qapp://shop/web","protocol":"qapp","requests":0,"bytes_in":0,)"
       R"("bytes_out":0,"errors":0,"p50_ms":0,"p95_ms":0})"},
      {TunnelInfo{"t1", "a.example", "https://a.example", "http://127.0.0.1:3000", "http", 3, 1024, 9007199254740993,
                  1, 12.5, 250.75},
       R"({"id":"t1","name":"a.example","url":"https://a.example","target":"http://127.0.0.1:3000","protocol":"http",)"
       R"("requests":3,"bytes_in":1024,"bytes_out":9007199254740993,"errors":1,"p50_ms":12.5,"p95_ms":250.75})"},
  };
  for (const auto& c : cases) {
    auto encoded = base::json::encode(c.info);
    ASSERT_TRUE(encoded) << encoded.error().text();
    EXPECT_EQ(*encoded, c.json);
    TunnelInfo back;
    ASSERT_TRUE(base::json::decode(c.json, back));
    EXPECT_EQ(back, c.info);
  }
}

}  // namespace
}  // namespace localctl
