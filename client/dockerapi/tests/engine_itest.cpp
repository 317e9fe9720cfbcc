// Against a real engine started for the test.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "dockerapi/client.hpp"
#include "engine_loop.hpp"
#include "fixtures/docker_engine.hpp"

namespace dockerapi {
namespace {

TEST(RealEngine, AnswersPingVersionAndAVersionedRequest) {
  if (auto why = fixtures::DockerEngine::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto engine = fixtures::DockerEngine::start();
  if (!engine) GTEST_SKIP() << "dockerd cannot start here: " << engine.error().text();
  testing::EngineLoop loop;
  auto client = New(loop.executor(), (*engine)->endpoint());
  ASSERT_TRUE(client);
  ASSERT_TRUE(loop.run((*client)->Ping(base::Context::background())));
  auto info = loop.run((*client)->Version(base::Context::background()));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_FALSE(info->Version.empty());
  EXPECT_FALSE(info->APIVersion.empty());

  boost::json::value containers;
  auto listed = loop.run((*client)->doJSON<int, boost::json::value>(
      base::Context::background(), "GET", "/containers/json", {{"all", {"1"}}}, nullptr, &containers));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(containers.is_array());
  const auto negotiated = (*client)->APIVersion();
  EXPECT_GE(compareVersion(negotiated, kMinAPIVersion), 0) << negotiated;
  EXPECT_LE(compareVersion(negotiated, kMaxAPIVersion), 0) << negotiated;
  EXPECT_LE(compareVersion(negotiated, info->APIVersion), 0) << "above what the engine speaks";

  // The engine's own error for an absent object.
  auto absent = loop.run((*client)->doJSON<int, boost::json::value>(
      base::Context::background(), "GET", "/containers/quarno-none/json", {}, nullptr, &containers));
  ASSERT_FALSE(absent);
  auto api = APIError::find(absent.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 404);
  EXPECT_NE(api->Message.find("quarno-none"), std::string::npos) << api->Message;
}

}  // namespace
}  // namespace dockerapi
