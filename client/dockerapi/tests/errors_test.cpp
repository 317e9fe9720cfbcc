#include "dockerapi/errors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/sprintf.hpp"

namespace dockerapi {
namespace {

TEST(EngineErrorMessage, TakesTheJSONMessageElseTheTrimmedBody) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"message":"No such container: x"})", "No such container: x"},
      {"  page not found\n", "page not found"},
      {R"( {"error":"x"} )", R"({"error":"x"})"},
      {R"({"message":""})", R"({"message":""})"},
      {R"({"message":42})", R"({"message":42})"},
      {R"(["message"])", R"(["message"])"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorMessage(c.body), c.message) << c.body;
}

TEST(EngineAPIError, TextAndFieldsSurviveWrapping) {
  const auto err = APIError{404, "No such container: x (HTTP 500)"}.toError();
  EXPECT_EQ(err.text(), "docker: No such container: x (HTTP 500) (HTTP 404)");
  const auto wrapped = base::errorf("container inspect: %w", err);
  const auto found = APIError::find(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Status, 404);
  EXPECT_EQ(found->Message, "No such container: x (HTTP 500)");
  // A look-alike text is not an APIError.
  EXPECT_FALSE(APIError::find(base::Error("docker: x (HTTP 404)")));
}

TEST(EngineVersionMismatch, OnlyA400NamingASupportedVersion) {
  struct Case {
    int status;
    std::string message;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {400, "client version 1.47 is too new. Maximum supported API version is 1.45", "1.45"},
      {400, "client version 1.20 is too old. MINIMUM SUPPORTED API VERSION IS 1.24", "1.24"},
      {400, "maximum supported api version is 1.45.2", "1.45"},
      {400, "maximum supported api version is v1", std::nullopt},
      {404, "Maximum supported API version is 1.45", std::nullopt},
      {400, "bad parameter", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto err = base::errorf("wrapped: %w", APIError{c.status, c.message}.toError());
    EXPECT_EQ(versionMismatch(err), c.version) << c.message;
  }
  EXPECT_FALSE(versionMismatch(base::Error("Maximum supported API version is 1.45")));
}

TEST(EngineCompareVersion, PartByPartAsIntegers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.47", "1.47.0", 0}, {"1.9", "1.10", -1}, {"1.x", "1.0", 0},   {"1.48", "1.47", 1},
      {"", "0", 0},          {"2", "1.99", 1},    {"1.40", "1.39", 1}, {"1.99999999999999999999", "1.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace dockerapi
