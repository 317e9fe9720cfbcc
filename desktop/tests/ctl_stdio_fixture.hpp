// quarno-app-stdio with control sockets of the test's own (a per-user and a
// system one, both in the test's folder), the installed-agent stand-in on
// either, the stand-in service for the embedded agent, and one call at a time.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_tree.hpp"
#include "installed_agent.hpp"
#include "service/service.hpp"
#include "stdio_app.hpp"

class CtlStdioTest : public ConfigTree {
 protected:
  void SetUp() override {
    ConfigTree::SetUp();
    userSock = (root / "user.sock").string();
    sysSock = (root / "sys.sock").string();
  }

  std::vector<std::string> env() const {
    return {"HOME=" + (root / "home").string(), "XDG_CACHE_HOME=" + (root / "cache").string(), "LANG=C"};
  }
  std::unique_ptr<stdio_test::InstalledAgent> standIn(const std::string& socket, const std::string& table = "{}") {
    auto a = stdio_test::InstalledAgent::start(socket, socket + ".json", table);
    EXPECT_TRUE(a) << a.error().text();
    return a ? std::move(*a) : nullptr;
  }
  // The stand-in service, with this test's settings file pointing at it.
  // With `net` its private-network coordinator is on, as that script says.
  std::unique_ptr<service::Server> linkService(const std::string& token, bool net = false) {
    return linkService(token, net ? std::optional(service::NetScript{}) : std::nullopt);
  }
  std::unique_ptr<service::Server> linkService(const std::string& token, std::optional<service::NetScript> net) {
    service::Options o;
    o.token = token;
    o.net = std::move(net);
    auto srv = service::Server::start(std::move(o));
    EXPECT_TRUE(srv) << srv.error().text();
    if (!srv) return nullptr;
    writeFile(userFile(), R"({"server_addr":")" + (*srv)->hostPort() + R"(","insecure":true})");
    return std::move(*srv);
  }
  // One call; its result (null for an error or no answer).
  boost::json::value call(stdio_test::StdioApp& app, const std::string& method, const std::string& args = "[]") {
    const int id = ++nextID_;
    app.send(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" + args + "}");
    auto r = app.result(id);
    EXPECT_TRUE(r && r->contains("result")) << method << ": " << (r ? boost::json::serialize(*r) : "no answer");
    return r && r->contains("result") ? r->at("result") : boost::json::value();
  }

  std::string userSock, sysSock;

 private:
  int nextID_ = 0;
};
