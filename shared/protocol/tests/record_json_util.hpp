#pragma once
// Encoding and decoding a message record in a test, failing the test on an error.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace recordtest {

template <class R>
std::string encoded(const R& record) {
  auto text = base::json::encode(record);
  EXPECT_TRUE(text) << text.error().text();
  return text ? *text : std::string();
}

template <class R>
R decoded(std::string_view text) {
  R record;
  auto r = base::json::decode(text, record);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return record;
}

}  // namespace recordtest
