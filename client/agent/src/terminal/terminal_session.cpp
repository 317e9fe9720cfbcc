#include "terminal/terminal_session.hpp"

#include <signal.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "protocol/message_type.hpp"
#include "protocol/terminal.hpp"
#include "terminal/pty.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// the spawned coroutines are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::terminal {

namespace asio = boost::asio;

namespace {
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

int exitCodeOf(const std::optional<process::ExitStatus>& status) {
  if (!status) return 1;
  if (status->signal != 0) return 128 + status->signal;
  return status->code >= 0 ? status->code : 1;
}

terminalSession::terminalSession(std::string id, std::shared_ptr<session::sessionSender> cs, int master,
                                 process::Child child)
    : id(std::move(id)),
      cs_(std::move(cs)),
      master_(cs_->executor(), master),
      child_(std::move(child)),
      roomWake_(cs_->executor()),
      chunkWake_(cs_->executor()),
      pumpDoneWake_(cs_->executor()) {}

void terminalSession::start(const base::Context& ctx) {
  started_ = true;
  auto self = shared_from_this();
  cs_->spawn("terminal okuyucusunda beklenmeyen hata", [self] { return self->reader(self); });
  cs_->spawn("terminal ciktisinda beklenmeyen hata", [self, ctx] { return self->pump(self, ctx); });
}

asio::awaitable<void> terminalSession::reader(std::shared_ptr<terminalSession>) {
  std::vector<std::uint8_t> buf(readSize);
  for (;;) {
    while (!readerStop_ && chunks_.size() >= queueChunks) co_await roomWake_.wait();
    if (readerStop_ || !master_.is_open()) break;
    auto [ec, n] = co_await master_.async_read_some(asio::buffer(buf), asTuple);
    if (n > 0) {
      chunks_.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      chunkWake_.notify();
    }
    // EIO once nothing holds the terminal's other end; operation_aborted from shutdown().
    if (ec) break;
  }
  boost::system::error_code ignored;
  master_.close(ignored);
  readerDone_ = true;
  chunkWake_.notify();
}

base::Bytes terminalSession::take() {
  base::Bytes chunk = std::move(chunks_.front());
  chunks_.pop_front();
  roomWake_.notify();
  return chunk;
}

asio::awaitable<void> terminalSession::pump(std::shared_ptr<terminalSession>, base::Context ctx) {
  const auto batchWait = cs_->timings().TerminalBatch;
  for (;;) {
    while (chunks_.empty() && !readerDone_) co_await chunkWake_.wait();
    if (chunks_.empty()) break;
    protocol::TerminalOutput out;
    out.Type = protocol::TypeTerminalOutput;
    out.SessionID = id;
    out.Data = take();
    out.Data.reserve(batchBytes + readSize);
    const auto deadline = asio::steady_timer::clock_type::now() + batchWait;
    while (out.Data.size() < batchBytes) {
      if (!chunks_.empty()) {
        const base::Bytes chunk = take();
        out.Data.insert(out.Data.end(), chunk.begin(), chunk.end());
        continue;
      }
      if (readerDone_) break;
      const bool woken = co_await chunkWake_.wait(deadline);
      if (!woken) break;
    }
    auto sent = co_await cs_->sendControl(ctx, out, protocol::TypeTerminalOutput);
    if (!sent) break;
  }
  stopReader();
  pumpDone_ = true;
  pumpDoneWake_.notify();
  shutdown();
}

void terminalSession::stopReader() {
  readerStop_ = true;
  roomWake_.notify();
}

asio::awaitable<int> terminalSession::ended() {
  co_await child_.ended();
  const int code = exitCodeOf(child_.status());
  // The shell's last words may still sit in the terminal: the reader takes
  // them until the read fails, unless something the shell left behind keeps
  // the terminal open.
  if (!pumpDone_) {
    const auto deadline = asio::steady_timer::clock_type::now() + cs_->timings().TerminalDrain;
    while (!pumpDone_) {
      const bool woken = co_await pumpDoneWake_.wait(deadline);
      if (!woken) break;
    }
  }
  co_return code;
}

void terminalSession::input(base::ByteView data) {
  if (data.empty() || !master_.is_open() || inputBytes_ + data.size() > inputBacklogMax) return;
  input_.emplace_back(data.begin(), data.end());
  inputBytes_ += data.size();
  if (writing_) return;
  writing_ = true;
  auto self = shared_from_this();
  cs_->spawn("terminal girdisinde beklenmeyen hata", [self] { return self->writer(self); });
}

asio::awaitable<void> terminalSession::writer(std::shared_ptr<terminalSession>) {
  while (!input_.empty() && master_.is_open()) {
    auto [ec, n] = co_await asio::async_write(master_, asio::buffer(input_.front()), asTuple);
    if (ec) break;
    inputBytes_ -= input_.front().size();
    input_.pop_front();
  }
  input_.clear();
  inputBytes_ = 0;
  writing_ = false;
}

void terminalSession::resize(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0 || !master_.is_open()) return;
  (void)resizePty(master_.native_handle(), cols, rows);
}

void terminalSession::shutdown() {
  if (shutdown_.exchange(true)) return;
  asio::dispatch(cs_->executor(), [self = shared_from_this()] { self->shutdownHere(); });
}

void terminalSession::shutdownHere() {
  killProcessTree(cs_->timings().TerminalKillDelay);
  if (!started_) {
    // No reader was ever started to close it.
    boost::system::error_code ignored;
    master_.close(ignored);
    return;
  }
  stopReader();
  boost::system::error_code ignored;
  master_.cancel(ignored);
}

void terminalSession::killProcessTree(base::Duration delay) {
  const pid_t pid = child_.pid();
  if (pid <= 0) return;
  if (::kill(-pid, SIGHUP) != 0) ::kill(pid, SIGHUP);
  auto self = shared_from_this();
  cs_->spawn("terminal kapatilirken beklenmeyen hata", [self, pid, delay]() -> asio::awaitable<void> {
    asio::steady_timer timer(self->cs_->executor(), delay);
    (void)co_await timer.async_wait(asTuple);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Only now may its ids be given to another process.
    (void)co_await self->child_.wait();
  });
}

}  // namespace agent::terminal
