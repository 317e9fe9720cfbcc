#include "node_relay_role.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/agent.hpp"
#include "agent/net_testing.hpp"
#include "netstack/os_net.hpp"
#include "netstack/stack.hpp"
#include "node_relay_traffic.hpp"

namespace bench::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void emit(const boost::json::object& o) {
  std::printf("%s\n", boost::json::serialize(o).c_str());
  std::fflush(stdout);
}

int failed(const std::string& why) {
  emit({{"error", why}});
  std::fprintf(stderr, "role: %s\n", why.c_str());
  return 1;
}

// The process's one I/O thread: the traffic's coroutines run here, as the
// agent's share and access code would run on one executor of its own.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// An agent on the stand-in with the private network on and everything else
// off, running on a thread of its own until the object goes.
class NodeAgent {
 public:
  explicit NodeAgent(const std::map<std::string, std::string>& flags) {
    agent::Options o;
    o.ServerAddr = flags.at("--server");
    o.ServerPinned = true;
    o.CACertPath = flags.at("--ca");
    o.Token = flags.at("--token");
    o.NetKeyPath = flags.at("--key");
    o.NoTerminal = o.NoScreen = o.NoClipboard = o.NoFileTransfer = true;
    o.NoAutoUpdate = o.NoPosture = o.NoTUN = o.NoP2P = true;
    o.OnNetEvent = [this](const std::string& line) {
      std::fprintf(stderr, "net: %s\n", line.c_str());
      std::lock_guard lock(mu_);
      if (line.starts_with("quarno net hazir: ")) ready_ = true;
      if (line.starts_with("quarno net baslatilamadi: ")) refused_ = line;
      cv_.notify_all();
    };
    agent_ = std::make_unique<agent::Agent>(std::move(o));
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      if (auto r = agent_->Run(ctx); !r) std::fprintf(stderr, "agent: %s\n", r.error().text().c_str());
    });
  }
  ~NodeAgent() {
    cancel_();
    thread_.join();
  }

  // The node's stack once the node is ready.
  base::Result<std::shared_ptr<netstack::Stack>> awaitStack(IoThread& io, std::chrono::seconds timeout) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [this] { return ready_ || !refused_.empty(); }))
        return base::fail("the node did not become ready");
      if (!refused_.empty()) return base::fail(refused_);
    }
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), timeout);
    auto ready = io.run(agent_->NetWaitReady(ctx));
    cancel();
    if (!ready) return base::fail("NetWaitReady: " + ready.error().text());
    auto stack = agent::NetStackForTesting(*agent_);
    if (!stack) return base::fail("the ready node has no stack");
    return stack;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::string refused_;
  std::unique_ptr<agent::Agent> agent_;
  std::function<void()> cancel_;
  std::thread thread_;
};

// Answers the parent's commands until its end of input.
void serveCommands(IoThread& io, const Dial& dial, const std::shared_ptr<netstack::Stack>& stack) {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "bulk" && dial) {
      int streams = 1;
      std::uint64_t bytes = 0;
      in >> streams >> bytes;
      auto r = io.run(sendBulk(dial, streams, bytes));
      if (r)
        emit({{"ok", true}, {"seconds", *r}});
      else
        emit({{"ok", false}, {"error", r.error().text()}});
    } else if (cmd == "echo" && dial) {
      int count = 1;
      in >> count;
      auto r = io.run(echoRoundTrips(dial, count));
      if (r && !r->empty()) {
        const auto& us = *r;
        emit({{"ok", true}, {"p50", us[us.size() / 2]}, {"p99", us[std::min(us.size() - 1, us.size() * 99 / 100)]}});
      } else {
        emit({{"ok", false}, {"error", r ? std::string("no round trips") : r.error().text()}});
      }
    } else if (cmd == "dial" && stack) {
      // One attempt to reach an address of the network, bounded by MS.
      std::string to;
      int ms = 500;
      in >> to >> ms;
      auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(ms));
      auto c = io.run(stack->DialContext(ctx, "tcp", to));
      cancel();
      if (c) (void)io.run((*c)->Close());
      emit({{"ok", c.has_value()}, {"error", c ? std::string() : c.error().text()}});
    } else if (cmd == "drops" && stack) {
      const auto c = stack->counters();
      emit({{"inbound", c.inboundDropped}, {"outbound", c.outboundDropped}});
    } else {
      emit({{"ok", false}, {"error", "unknown command: " + line}});
    }
  }
}

}  // namespace

bool isRole(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--role") return true;
  return false;
}

int runRole(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  const std::string role = flags["--role"], via = flags["--via"];
  if (via != "stack" && via != "os") return failed("--via must be stack or os");
  if (via == "stack")
    for (const char* need : {"--server", "--ca", "--token", "--key"})
      if (!flags.contains(need)) return failed(std::string("missing ") + need);

  IoThread io;
  std::optional<NodeAgent> node;
  std::shared_ptr<netstack::Stack> stack;
  if (via == "stack") {
    node.emplace(flags);
    auto s = node->awaitStack(io, 30s);
    if (!s) return failed(s.error().text());
    stack = *s;
    emit({{"ready", stack->Address().to_string()}});
  }

  if (role == "sink") {
    auto listener = stack ? io.run(stack->ListenTCP(static_cast<std::uint16_t>(std::stoi(flags["--port"]))))
                          : io.run(netstack::osListen("tcp", flags["--listen"]));
    if (!listener) return failed("listen: " + listener.error().text());
    asio::co_spawn(io.io(), serveSink(*listener), asio::detached);
    emit({{"listening", (*listener)->Addr().text()}});
    serveCommands(io, {}, stack);
    (void)io.run((*listener)->Close());
  } else if (role == "source") {
    const std::string to = flags["--to"];
    Dial dial = stack ? Dial([stack, to] { return stack->DialContext(base::Context::background(), "tcp", to); })
                      : Dial([to] { return netstack::osDial(base::Context::background(), "tcp", to); });
    if (!stack) emit({{"ready", "os"}});
    serveCommands(io, dial, stack);
  } else if (role == "idle") {
    serveCommands(io, {}, stack);
  } else {
    return failed("unknown role: " + role);
  }
  return 0;
}

}  // namespace bench::relay
