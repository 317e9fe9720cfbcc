#include "service/file_listener.hpp"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "service/file_transfer.hpp"

namespace service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kPrefix = "/files/";
constexpr Millis kAgentWait{30000};
constexpr std::int64_t kFileAckStep = 262144;

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

http::status statusFor(std::string_view code) {
  if (code == "not_found") return http::status::not_found;
  if (code == "disabled") return http::status::forbidden;
  if (code == "too_large") return http::status::payload_too_large;
  if (code == "bad_name") return http::status::bad_request;
  if (code == "busy") return http::status::too_many_requests;
  return http::status::bad_gateway;
}

void answer(tcp::socket& sock, http::status status, std::string body, std::string_view type = "application/json") {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, type);
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.body().push_back('\n');
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(sock, res, ec);
}

template <class R>
std::string jsonOf(const R& record) {
  auto text = base::json::encode(record);
  return text ? *text : std::string("{}");
}

}  // namespace

struct FileListener::Impl {
  Server& server;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::atomic<std::uint64_t> nextID{1};
  std::mutex mu;
  std::list<std::thread> workers;  // guarded by mu; joined at the end
  std::atomic<bool> stopping{false};

  explicit Impl(Server& s) : server(s) {}

  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      if (ec || stopping) return;
      std::lock_guard lock(mu);
      workers.emplace_back([this, s = std::move(sock)]() mutable { serve(s); });
    }
  }

  void serve(tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read_header(sock, buf, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    const std::string target(req.target());
    if (!target.starts_with(kPrefix)) return answer(sock, http::status::not_found, R"({"error":"/files/NAME"})");
    const auto name = percentDecoded(std::string_view(target).substr(kPrefix.size()));
    auto conn = server.connection(server.connectionCount(), Millis(0));
    if (!conn) return answer(sock, http::status::service_unavailable, R"({"error":"no agent link"})");
    const auto id = nextID++;
    if (req.method() == http::verb::get && name.empty()) return list(sock, *conn, id);
    if (req.method() == http::verb::get) return download(sock, *conn, id, name);
    if (req.method() == http::verb::put) return upload(sock, buf, parser, *conn, id, name);
    answer(sock, http::status::method_not_allowed, R"({"error":"GET or PUT"})");
  }

  void list(tcp::socket& sock, Connection& conn, std::uint64_t id) {
    auto r = listFiles(conn, id, kAgentWait);
    if (!r) return answer(sock, http::status::gateway_timeout, jsonOf(r.error().text()));
    answer(sock, r->Code.empty() ? http::status::ok : statusFor(r->Code), jsonOf(*r));
  }

  void upload(tcp::socket& sock, boost::beast::flat_buffer& buf, http::request_parser<http::buffer_body>& parser,
              Connection& conn, std::uint64_t id, const std::string& name) {
    const auto length = parser.content_length();
    if (!length) return answer(sock, http::status::length_required, R"({"error":"Content-Length"})");
    bool readFailed = false;
    FileSource source = [&](std::span<std::uint8_t> out) -> std::size_t {
      while (!parser.is_done()) {
        parser.get().body().data = out.data();
        parser.get().body().size = out.size();
        boost::system::error_code ec;
        http::read(sock, buf, parser, ec);
        if (ec && ec != http::error::need_buffer) {
          readFailed = true;
          return 0;
        }
        if (const auto n = out.size() - parser.get().body().size; n > 0) return n;
      }
      return 0;
    };
    FilePut opt;
    opt.timeout = kAgentWait;
    auto r = putFileFrom(conn, id, name, static_cast<std::int64_t>(*length), source, opt);
    if (!r) return answer(sock, http::status::gateway_timeout, jsonOf(r.error().text()));
    if (!r->ack.OK) return answer(sock, statusFor(r->ack.Code), jsonOf(r->ack));
    if (r->abort) return answer(sock, statusFor(r->abort->Code), jsonOf(*r->abort));
    if (readFailed || !r->done) return;
    answer(sock, r->done->OK ? http::status::created : statusFor(r->done->Code), jsonOf(*r->done));
  }

  void download(tcp::socket& sock, Connection& conn, std::uint64_t id, const std::string& name) {
    bool headSent = false;
    boost::system::error_code ec;
    auto sendHead = [&] {
      if (headSent) return;
      headSent = true;
      static constexpr std::string_view head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
          "Connection: close\r\n\r\n";
      asio::write(sock, asio::buffer(head), ec);
    };
    FileGet opt;
    opt.timeout = kAgentWait;
    // One acknowledgement per 256 KiB, as the agent acknowledges uploads:
    // well inside its 1 MiB window, at an eighth of the messages.
    opt.ackFor = [last = std::int64_t{0}](std::int64_t received) mutable -> std::optional<std::int64_t> {
      if (received - last < kFileAckStep) return std::nullopt;
      last = received;
      return received;
    };
    opt.onData = [&](base::ByteView piece) {
      sendHead();
      char size[32];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      const std::array<asio::const_buffer, 3> bufs{asio::buffer(size, static_cast<std::size_t>(n)),
                                                   asio::buffer(piece.data(), piece.size()), asio::buffer("\r\n", 2)};
      if (!ec) asio::write(sock, bufs, ec);
    };
    auto r = getFile(conn, id, name, opt);
    if (!r) {
      if (!headSent) answer(sock, http::status::gateway_timeout, jsonOf(r.error().text()));
      return;
    }
    if (!r->ack.OK) return answer(sock, statusFor(r->ack.Code), jsonOf(r->ack));
    // A download that ends without its "file_end" leaves the body unterminated, so the client sees the failure.
    if (!r->end) return;
    sendHead();
    asio::write(sock, asio::buffer(std::string_view("0\r\n\r\n")), ec);
  }
};

base::Result<std::unique_ptr<FileListener>> FileListener::start(Server& server, const std::string& listen) {
  auto impl = std::make_unique<Impl>(server);
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return base::fail(base::Error("ADDR:PORT bekleniyor: " + listen));
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(listen.substr(0, colon), ec);
  if (ec) return base::fail(base::Error("adres gecersiz: " + listen));
  const tcp::endpoint ep(addr, static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::Error("dinlenemedi: " + ec.message()));
  auto* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<FileListener>(new FileListener(std::move(impl)));
}

FileListener::FileListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileListener::~FileListener() {
  impl_->stopping = true;
  // A connection of our own wakes the blocking accept, which then sees `stopping`.
  boost::system::error_code ec;
  {
    tcp::socket wake(impl_->io);
    wake.connect(impl_->acceptor.local_endpoint(ec), ec);
  }
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  impl_->acceptor.close(ec);
  std::lock_guard lock(impl_->mu);
  for (auto& t : impl_->workers) t.join();
}

std::string FileListener::address() const {
  const auto ep = impl_->acceptor.local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace service
