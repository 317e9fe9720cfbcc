// quarno-installed-agent: a stand-in for an installed command-line agent or
// system service behind a local control socket.
//
//   quarno-installed-agent --socket PATH --table FILE [--mode OCTAL]
//
// Listens on PATH (replacing a stale file there; --mode sets the socket
// file's permissions), reads one JSON request line per connection and
// answers it from the reply table in FILE (see reply_script.hpp) or, when
// the table has no entry for the op, from the op's handler (op_table.hpp).
// Prints {"listening":PATH} once ready, then one line per request received:
// {"op":...,"n":<how many of this op so far>,"request":{...}}. Runs until a
// signal ends it. Start it with setpriv to run it as another user.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "op_table.hpp"
#include "reply_script.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using Local = asio::local::stream_protocol;

namespace {

constexpr std::size_t kMaxRequest = 1 << 20;

void printLine(const json::object& o) {
  std::string line = json::serialize(o) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

json::object replyFor(const Step& step, const std::string& op) {
  if (step.unknown) return unknownOp(op);
  if (step.error) {
    json::object o{{"ok", false}, {"error", *step.error}};
    if (!step.code.empty()) o["code"] = step.code;
    return o;
  }
  json::object o = step.reply.value_or(json::object{});
  if (!o.contains("ok")) o["ok"] = true;
  return o;
}

asio::awaitable<void> serve(Local::socket sock, std::shared_ptr<ReplyScript> script) {
  asio::streambuf in(kMaxRequest);
  auto [rerr, n] = co_await asio::async_read_until(sock, in, '\n', asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return;
  std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
  boost::system::error_code ec;
  json::value request = json::parse(line, ec);
  if (ec || !request.is_object()) co_return;
  const json::object& req = request.as_object();
  std::string op;
  if (auto* v = req.if_contains("op"); v && v->is_string()) op = std::string(v->as_string());
  const std::int64_t count = script->count(op);
  printLine(json::object{{"op", op}, {"n", count}, {"request", req}});

  json::object reply;
  std::optional<Step> step = script->stepFor(op, count);
  if (step && step->delay.count() > 0) {
    asio::steady_timer timer(sock.get_executor(), step->delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (step && step->silent) {
    // Hold the connection until the caller gives up.
    char byte;
    while (true) {
      auto [err, got] = co_await sock.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      if (err) co_return;
    }
  }
  if (step) {
    reply = replyFor(*step, op);
  } else if (auto it = opTable().find(op); it != opTable().end()) {
    reply = it->second(req);
  } else {
    reply = unknownOp(op);
  }
  const std::string out = json::serialize(reply) + "\n";
  co_await asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> acceptLoop(Local::acceptor acceptor, std::shared_ptr<ReplyScript> script) {
  for (;;) {
    auto [err, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (err) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(sock), script), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, tablePath;
  int mode = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--socket") {
      socketPath = argv[i + 1];
    } else if (flag == "--table") {
      tablePath = argv[i + 1];
    } else if (flag == "--mode") {
      mode = static_cast<int>(std::stol(argv[i + 1], nullptr, 8));
    } else {
      std::fprintf(stderr, "quarno-installed-agent: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (socketPath.empty() || tablePath.empty()) {
    std::fprintf(stderr, "usage: quarno-installed-agent --socket PATH --table FILE [--mode OCTAL]\n");
    return 2;
  }
  ::unlink(socketPath.c_str());
  asio::io_context io(1);
  Local::acceptor acceptor(io, Local::endpoint(socketPath));
  if (mode >= 0 && ::chmod(socketPath.c_str(), static_cast<mode_t>(mode)) != 0) {
    std::perror("quarno-installed-agent: chmod");
    return 1;
  }
  printLine(json::object{{"listening", socketPath}});
  asio::co_spawn(io, acceptLoop(std::move(acceptor), std::make_shared<ReplyScript>(tablePath)), asio::detached);
  io.run();
  return 0;
}
