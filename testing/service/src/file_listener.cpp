#include "service/file_listener.hpp"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>

#include "base/json.hpp"
#include "http_port.hpp"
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

template <class R>
std::string jsonOf(const R& record) {
  auto text = base::json::encode(record);
  return text ? *text : std::string("{}");
}

}  // namespace

struct FileListener::Impl {
  Server& server;
  std::atomic<std::uint64_t> nextID{1};
  std::unique_ptr<HttpPort> port;  // last: its threads stop before the members above go

  explicit Impl(Server& s) : server(s) {}

  void serve(tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read_header(sock, buf, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    const std::string target(req.target());
    if (!target.starts_with(kPrefix)) return respondJSON(sock, http::status::not_found, R"({"error":"/files/NAME"})");
    const auto name = percentDecoded(std::string_view(target).substr(kPrefix.size()));
    auto conn = server.connection(server.connectionCount(), Millis(0));
    if (!conn) return respondJSON(sock, http::status::service_unavailable, R"({"error":"no agent link"})");
    const auto id = nextID++;
    if (req.method() == http::verb::get && name.empty()) return list(sock, *conn, id);
    if (req.method() == http::verb::get) return download(sock, *conn, id, name);
    if (req.method() == http::verb::put) return upload(sock, buf, parser, *conn, id, name);
    respondJSON(sock, http::status::method_not_allowed, R"({"error":"GET or PUT"})");
  }

  void list(tcp::socket& sock, Connection& conn, std::uint64_t id) {
    auto r = listFiles(conn, id, kAgentWait);
    if (!r) return respondJSON(sock, http::status::gateway_timeout, jsonOf(r.error().text()));
    respondJSON(sock, r->Code.empty() ? http::status::ok : statusFor(r->Code), jsonOf(*r));
  }

  void upload(tcp::socket& sock, boost::beast::flat_buffer& buf, http::request_parser<http::buffer_body>& parser,
              Connection& conn, std::uint64_t id, const std::string& name) {
    const auto length = parser.content_length();
    if (!length) return respondJSON(sock, http::status::length_required, R"({"error":"Content-Length"})");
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
    if (!r) return respondJSON(sock, http::status::gateway_timeout, jsonOf(r.error().text()));
    if (!r->ack.OK) return respondJSON(sock, statusFor(r->ack.Code), jsonOf(r->ack));
    if (r->abort) return respondJSON(sock, statusFor(r->abort->Code), jsonOf(*r->abort));
    if (readFailed || !r->done) return;
    respondJSON(sock, r->done->OK ? http::status::created : statusFor(r->done->Code), jsonOf(*r->done));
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
      if (!headSent) respondJSON(sock, http::status::gateway_timeout, jsonOf(r.error().text()));
      return;
    }
    if (!r->ack.OK) return respondJSON(sock, statusFor(r->ack.Code), jsonOf(r->ack));
    // A download that ends without its "file_end" leaves the body unterminated, so the client sees the failure.
    if (!r->end) return;
    sendHead();
    asio::write(sock, asio::buffer(std::string_view("0\r\n\r\n")), ec);
  }
};

base::Result<std::unique_ptr<FileListener>> FileListener::start(Server& server, const std::string& listen) {
  auto impl = std::make_unique<Impl>(server);
  auto* raw = impl.get();
  auto port = HttpPort::start(listen, [raw](tcp::socket& sock) { raw->serve(sock); });
  if (!port) return base::fail(port.error());
  impl->port = std::move(*port);
  return std::unique_ptr<FileListener>(new FileListener(std::move(impl)));
}

FileListener::FileListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileListener::~FileListener() { impl_->port.reset(); }

std::string FileListener::address() const { return impl_->port->address(); }

}  // namespace service
