#pragma once
// What the private network's integration tests share: the agent's event
// lines as they come, an operation of the agent run to its end on a loop of
// the caller's own (as the desktop runs them), and the stand-in over TLS with
// the coordinator on, with agents' options and links for it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/await_result.hpp"
#include "core_itest_util.hpp"
#include "fixtures/file_bytes.hpp"
#include "fixtures/test_ca.hpp"
#include "localctl/net_records.hpp"
#include "protocol/net_map.hpp"

namespace agent::testing {

// The agent's event lines, each with the time it came.
class netEventLog {
 public:
  struct event {
    std::string line;
    std::chrono::steady_clock::time_point at;
  };
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      events_.push_back({line, std::chrono::steady_clock::now()});
      cv_.notify_all();
    };
  }
  // The first event starting with `prefix` after those already taken.
  std::optional<event> awaitEvent(std::string_view prefix, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::optional<event> found;
    cv_.wait_for(lock, timeout, [&] {
      for (; seen_ < events_.size(); ++seen_) {
        if (events_[seen_].line.starts_with(prefix)) {
          found = events_[seen_++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The same, its line alone.
  std::optional<std::string> await(std::string_view prefix, std::chrono::milliseconds timeout = 10s) {
    auto e = awaitEvent(prefix, timeout);
    if (!e) return std::nullopt;
    return std::move(e->line);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event> events_;
  std::size_t seen_ = 0;
};

// Runs `op` to its end on a loop of this thread.
template <class T>
base::Result<T> awaitHere(boost::asio::awaitable<base::Result<T>> op) {
  return base::awaitResult(std::move(op));
}

// The agent's TUN switch, on or off, given 30 s as the desktop's page gives it.
inline base::Result<localctl::TunInfo> switchTun(Agent& agent, bool on) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 30s);
  auto r = on ? agent.NetUp(ctx) : agent.NetDown(ctx);
  cancel();
  return r;
}

// The stand-in over TLS with the coordinator on; the certificate of the CA
// that signed it is written to `caFile` for the agents. Null (after a test
// failure) when it cannot start.
inline std::unique_ptr<service::Server> startTLSNetServer(const std::filesystem::path& caFile,
                                                          service::NetScript script = {}) {
  auto ca = fixtures::TestCA::create();
  if (!ca) {
    ADD_FAILURE() << ca.error().text();
    return nullptr;
  }
  auto leaf = ca->issueServer();
  if (!leaf) {
    ADD_FAILURE() << leaf.error().text();
    return nullptr;
  }
  if (!fixtures::writeFile(caFile, ca->certPem())) {
    ADD_FAILURE() << "cannot write " << caFile;
    return nullptr;
  }
  service::Options so;
  so.tlsCertPem = leaf->certPem;
  so.tlsKeyPem = leaf->keyPem;
  so.net = std::move(script);
  return startServer(std::move(so));
}

// An agent's options for that stand-in at `serverAddr`, its network key in
// `keyFile`; a loaded machine gets the time it needs to link.
inline Options tlsNetOptions(std::string serverAddr, const std::filesystem::path& caFile,
                             const std::filesystem::path& keyFile) {
  auto o = pinnedOptions();
  o.timings.Dial = 15s;
  o.timings.HelloSend = 15s;
  o.timings.AckRead = 15s;
  o.timings.MinIdle = 1h;
  o.ServerAddr = std::move(serverAddr);
  o.CACertPath = caFile.string();
  o.Token = "test-token";
  o.NetKeyPath = keyFile.string();
  return o;
}

// The stand-in's next link and the node it registered; none (after a test
// failure) when either does not come within `timeout`.
struct netLink {
  service::Connection conn;
  protocol::NetRegister reg;
};
inline std::optional<netLink> awaitNetLink(service::Server& srv, std::chrono::milliseconds timeout) {
  auto conn = srv.awaitConnection(timeout);
  if (!conn) {
    ADD_FAILURE() << conn.error().text();
    return std::nullopt;
  }
  auto reg = awaitRecord<protocol::NetRegister>(*conn, "net_register", timeout);
  if (!reg) {
    ADD_FAILURE() << "no net_register on link " << conn->index();
    return std::nullopt;
  }
  return netLink{*conn, *reg};
}

}  // namespace agent::testing
