// The user-space stack against the kernel's TCP, in network namespaces this
// program makes (it needs root and /dev/net/tun):
//
//   ours    kernel iperf3 client -> TUN -> our pump -> the stack, where a sink
//           and a source speak iperf3's protocol;
//   anchor  the same client -> TUN -> the same pump -> a second TUN in another
//           namespace -> kernel iperf3 -s. Only lwIP differs from the kernel.
//
// 1 and 4 streams, both directions, then one stream with the pump holding
// every packet for 20 ms each way (no netem here), beside W/RTT and 64 KiB/RTT.
// Printed: Gbit/s, CPU seconds of this process per GiB moved, peak RSS.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "netstack_fixture/namespace.hpp"
#include "netstack_fixture/tun_peer.hpp"
#include "tun/linux_tun.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netstack::Conn;

constexpr int kSeconds = 5;
constexpr std::size_t kCookie = 37;
constexpr double kWindow = 1024 * 1024;
enum State : std::uint8_t {
  TestStart = 1,
  TestRunning = 2,
  TestEnd = 4,
  ParamExchange = 9,
  CreateStreams = 10,
  ExchangeResults = 13,
  DisplayResults = 14,
  IperfDone = 16
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

std::span<const std::byte> bytes(const void* p, std::size_t n) { return {static_cast<const std::byte*>(p), n}; }

asio::awaitable<bool> readFull(Conn& c, std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = co_await c.Read(out.subspan(got));
    if (!r || *r == 0) co_return false;
    got += *r;
  }
  co_return true;
}

asio::awaitable<bool> sendState(Conn& c, std::uint8_t s) {
  auto w = co_await c.Write(bytes(&s, 1));
  co_return static_cast<bool>(w);
}

asio::awaitable<std::optional<boost::json::object>> readJSON(Conn& c) {
  std::uint32_t n = 0;
  if (!co_await readFull(c, std::span(reinterpret_cast<std::byte*>(&n), 4))) co_return std::nullopt;
  std::string text(ntohl(n), '\0');
  if (!co_await readFull(c, std::as_writable_bytes(std::span(text)))) co_return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) co_return std::nullopt;
  co_return v.as_object();
}

asio::awaitable<bool> writeJSON(Conn& c, const boost::json::object& o) {
  const auto text = boost::json::serialize(o);
  const std::uint32_t n = htonl(static_cast<std::uint32_t>(text.size()));
  std::string frame(reinterpret_cast<const char*>(&n), 4);
  frame += text;
  auto w = co_await c.Write(bytes(frame.data(), frame.size()));
  co_return static_cast<bool>(w);
}

struct Stream {
  std::shared_ptr<Conn> conn;
  std::atomic<std::uint64_t> bytes{0};
};

asio::awaitable<void> sink(std::shared_ptr<Stream> s) {
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto r = co_await s->conn->Read(buf);
    if (!r || *r == 0) co_return;
    s->bytes += *r;
  }
}

asio::awaitable<void> source(std::shared_ptr<Stream> s, std::shared_ptr<std::atomic<bool>> stop) {
  std::vector<std::byte> block(128 * 1024, std::byte{0x5a});
  while (!*stop) {
    auto w = co_await s->conn->Write(block);
    if (!w) co_return;
    s->bytes += *w;
  }
}

// One iperf3 test as its server: control connection, parameters, the data
// streams, then the exchange of results.
asio::awaitable<void> serveIperf(std::shared_ptr<netstack::Listener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await l->Accept();
    if (!accepted) co_return;
    auto ctrlConn = *accepted;
    Conn& ctrl = *ctrlConn;
    std::vector<std::byte> cookie(kCookie);
    if (!co_await readFull(ctrl, cookie) || !co_await sendState(ctrl, ParamExchange)) continue;
    auto params = co_await readJSON(ctrl);
    if (!params) continue;
    const auto parallel = params->contains("parallel") ? params->at("parallel").to_number<int>() : 1;
    const bool reverse = params->contains("reverse") && params->at("reverse").as_bool();
    if (!co_await sendState(ctrl, CreateStreams)) continue;
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < parallel; ++i) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      std::vector<std::byte> theirs(kCookie);
      if (!co_await readFull(**c, theirs)) break;
      auto s = std::make_shared<Stream>();
      s->conn = *c;
      streams.push_back(s);
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (auto& s : streams) asio::co_spawn(ex, reverse ? source(s, stop) : sink(s), asio::detached);
    const auto started = std::chrono::steady_clock::now();
    if (!co_await sendState(ctrl, TestStart) || !co_await sendState(ctrl, TestRunning)) continue;
    std::uint8_t state = 0;
    while (co_await readFull(ctrl, std::span(reinterpret_cast<std::byte*>(&state), 1)) && state != TestEnd) {
    }
    *stop = true;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!co_await sendState(ctrl, ExchangeResults) || !co_await readJSON(ctrl)) continue;
    boost::json::array results;
    for (std::size_t i = 0; i < streams.size(); ++i)
      results.push_back({{"id", i == 0 ? 1 : static_cast<int>(i) + 2},  // iperf3 numbers its streams 1, 3, 4, ...
                         {"bytes", streams[i]->bytes.load()},
                         {"retransmits", 0},
                         {"jitter", 0},
                         {"errors", 0},
                         {"packets", 0},
                         {"start_time", 0},
                         {"end_time", elapsed}});
    boost::json::object mine{{"cpu_util_total", 0},
                             {"cpu_util_user", 0},
                             {"cpu_util_system", 0},
                             {"sender_has_retransmits", reverse ? 0 : -1},
                             {"streams", results}};
    if (!co_await writeJSON(ctrl, mine) || !co_await sendState(ctrl, DisplayResults)) continue;
    (void)co_await readFull(ctrl, std::span(reinterpret_cast<std::byte*>(&state), 1));  // IPERF_DONE
    for (auto& s : streams) (void)co_await s->conn->Close();
    (void)co_await ctrl.Close();
  }
}

struct Figures {
  double gbps = 0;
  double cpuPerGiB = 0;
  long peakKiB = 0;
};

// Runs the kernel client against `server` and measures this process meanwhile.
std::optional<Figures> runClient(const std::string& server, int streams, bool reverse) {
  std::vector<std::string> args = {"-c", server, "-t", std::to_string(kSeconds), "-P", std::to_string(streams), "-J"};
  if (reverse) args.push_back("-R");
  const double cpu0 = cpuSeconds();
  auto child = fixtures::ChildProcess::start(
      {.program = fixtures::findProgram("iperf3"), .args = args, .env = {"PATH=/usr/bin:/bin"}});
  if (!child) return std::nullopt;
  auto out = child->readRest(std::chrono::seconds(kSeconds + 30));
  const double cpu = cpuSeconds() - cpu0;
  if (!out) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*out, ec);
  if (ec || !v.is_object() || v.as_object().contains("error")) {
    std::fprintf(stderr, "iperf3 %s: %s\n", reverse ? "-R" : "", out->c_str());
    return std::nullopt;
  }
  const auto& sum = v.at("end").at("sum_received").as_object();
  const double bits = sum.at("bits_per_second").to_number<double>();
  const double moved = sum.at("bytes").to_number<double>();
  return Figures{bits / 1e9, moved > 0 ? cpu / (moved / (1 << 30)) : 0, peakRssKiB()};
}

void print(const char* path, int streams, bool reverse, const std::optional<Figures>& f, double anchor) {
  if (!f) {
    std::printf("%-8s %d stream%s %-9s  failed\n", path, streams, streams > 1 ? "s" : " ",
                reverse ? "download" : "upload");
    return;
  }
  std::printf("%-8s %d stream%s %-9s %7.2f Gbit/s  %6.2f CPU-s/GiB  peak RSS %6.1f MiB", path, streams,
              streams > 1 ? "s" : " ", reverse ? "download" : "upload", f->gbps, f->cpuPerGiB, f->peakKiB / 1024.0);
  if (anchor > 0) std::printf("  %.2fx anchor", f->gbps / anchor);
  std::printf("\n");
}

class Executor {
 public:
  Executor() : work_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~Executor() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Ours: iperf3's peer on the stack. Returns the Gbit/s of each run.
std::vector<std::optional<Figures>> runOurs(std::chrono::microseconds delay,
                                            const std::vector<std::pair<int, bool>>& runs) {
  netstack::fixture::TunPeerOptions options;
  options.mtu = 1500;
  options.delay = delay;
  auto peer = netstack::fixture::TunPeer::start(options);
  if (!peer) {
    std::fprintf(stderr, "tun peer: %s\n", peer.error().text().c_str());
    return std::vector<std::optional<Figures>>(runs.size());
  }
  Executor ex;
  auto listener = asio::co_spawn(ex.io, (*peer)->stack().ListenTCP(5201), asio::use_future).get();
  if (!listener) return std::vector<std::optional<Figures>>(runs.size());
  asio::co_spawn(ex.io, serveIperf(*listener), asio::detached);
  std::vector<std::optional<Figures>> out;
  for (const auto& [streams, reverse] : runs) out.push_back(runClient((*peer)->stackAddress(), streams, reverse));
  (void)asio::co_spawn(ex.io, (*listener)->Close(), asio::use_future).get();
  return out;
}

// Anchor: the same client and pump to kernel iperf3 -s in a namespace of its own.
std::vector<std::optional<Figures>> runAnchor(const std::vector<std::pair<int, bool>>& runs) {
  std::vector<std::optional<Figures>> none(runs.size());
  auto near = tun::createTUN("qnba%d", 1500);
  auto far = tun::createTUN("qnbb0", 1500);
  if (!near || !far) return none;
  const auto nearName = (*near)->Name().value();
  if (!fixtures::runIp("addr add 10.98.0.1/24 dev " + nearName) || !fixtures::runIp("link set " + nearName + " up"))
    return none;
  const std::string script =
      "while ! ip link show qnbb0 >/dev/null 2>&1; do sleep 0.02; done; ip link set lo up; "
      "ip addr add 10.98.0.2/24 dev qnbb0; ip link set qnbb0 up; exec iperf3 -s --forceflush";
  auto server = fixtures::ChildProcess::start({.program = fixtures::findProgram("unshare"),
                                               .args = {"--net", "--", "/bin/sh", "-c", script},
                                               .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                               .stderrPath = "/dev/null"});  // its farewell when stopped
  if (!server) return none;
  if (!fixtures::runIp("link set qnbb0 netns " + std::to_string(server->pid()))) return none;
  for (;;) {
    auto line = server->readLine(10s);
    if (!line) return none;
    if (line->find("Server listening") != std::string::npos) break;
  }
  netstack::fixture::PacketPump pump(**near, **far);
  std::vector<std::optional<Figures>> out;
  for (const auto& [streams, reverse] : runs) out.push_back(runClient("10.98.0.2", streams, reverse));
  pump.stop();
  (void)server->stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the namespace applies to the calling thread only.
  if (auto why = netstack::fixture::enterNetNamespace(); !why.empty()) {
    std::printf("netstack bench skipped: %s\n", why.c_str());
    return 0;
  }
  if (fixtures::findProgram("iperf3").empty()) {
    std::printf("netstack bench skipped: iperf3 is not installed\n");
    return 0;
  }
  const std::vector<std::pair<int, bool>> runs = {{1, false}, {1, true}, {4, false}, {4, true}};
  // "download": only the one-stream download, plain and delayed, on fresh stacks.
  if (argc > 1 && std::string_view(argv[1]) == "download") {
    print("ours", 1, true, runOurs({}, {{1, true}})[0], 0);
    print("delayed", 1, true, runOurs(std::chrono::milliseconds(20), {{1, true}})[0], 0);
    return 0;
  }
  auto anchor = runAnchor(runs);
  auto ours = runOurs({}, runs);
  std::printf("netstack: kernel iperf3 (-t %d) through a TUN and our pump, MTU 1500\n", kSeconds);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    print("anchor", runs[i].first, runs[i].second, anchor[i], 0);
    print("ours", runs[i].first, runs[i].second, ours[i], anchor[i] ? anchor[i]->gbps : 0);
  }
  const auto delay = 20ms;
  auto delayed = runOurs(delay, {{1, false}, {1, true}});
  const double rtt = 2 * std::chrono::duration<double>(delay).count();
  const double windowBound = kWindow * 8 / rtt / 1e9, smallBound = 65536.0 * 8 / rtt / 1e9;
  std::printf("delayed: %d ms each way (RTT %.0f ms): W/RTT %.3f Gbit/s, 64 KiB/RTT %.3f Gbit/s\n",
              static_cast<int>(delay.count()), rtt * 1000, windowBound, smallBound);
  for (std::size_t i = 0; i < delayed.size(); ++i) {
    const bool reverse = i == 1;
    print("delayed", 1, reverse, delayed[i], 0);
    const double undelayed = ours[reverse ? 1 : 0] ? ours[reverse ? 1 : 0]->gbps : 0;
    if (delayed[i]) {
      const double target = std::min(windowBound, undelayed > 0 ? undelayed : windowBound);
      std::printf("         %.2fx of min(W/RTT, undelayed)\n", delayed[i]->gbps / target);
    }
  }
  return 0;
}
