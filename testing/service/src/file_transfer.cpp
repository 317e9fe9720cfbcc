#include "service/file_transfer.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "protocol/file_digest.hpp"
#include "protocol/frame.hpp"
#include "protocol/message_type.hpp"

namespace service {

namespace {

namespace P = protocol;

// The transfer a text message of file transfer names; none for other messages.
std::optional<std::uint64_t> xferOf(const Message& m) {
  if (m.binary || !m.type.starts_with("file_")) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(m.data, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* id = v.as_object().if_contains("xfer_id");
  if (!id) return std::nullopt;
  if (id->is_uint64()) return id->as_uint64();
  if (id->is_int64() && id->as_int64() >= 0) return static_cast<std::uint64_t>(id->as_int64());
  return std::nullopt;
}

template <class R>
base::Result<R> decoded(const Message& m) {
  R r;
  if (auto ok = base::json::decode(m.data, r); !ok) return base::fail(ok.error());
  return r;
}

base::Result<void> sendRecord(Connection& conn, const auto& record) {
  auto text = base::json::encode(record);
  if (!text) return base::fail(text.error());
  return conn.sendText(std::move(*text));
}

// Takes the next message of an upload after its "file_open_ack":
// acknowledgements are recorded, "file_done" and "file_abort" end it.
// True once the upload ended.
base::Result<bool> takeUploadMessage(Connection& conn, std::uint64_t xferID, Millis timeout, FilePutResult& out) {
  auto m = nextOfTransfer(conn, xferID, timeout);
  if (!m) return base::fail(m.error());
  if (m->type == P::TypeFileAck) {
    auto a = decoded<P::FileAck>(*m);
    if (!a) return base::fail(a.error());
    out.acks.push_back(a->Bytes);
  } else if (m->type == P::TypeFileDone) {
    auto d = decoded<P::FileDone>(*m);
    if (!d) return base::fail(d.error());
    out.done = std::move(*d);
  } else if (m->type == P::TypeFileAbort) {
    auto a = decoded<P::FileAbort>(*m);
    if (!a) return base::fail(a.error());
    out.abort = std::move(*a);
  }
  return out.done || out.abort;
}

}  // namespace

base::Result<Message> nextOfTransfer(Connection& conn, std::uint64_t xferID, Millis timeout) {
  return conn.nextWhere(
      [xferID](const Message& m) {
        if (!m.binary) return xferOf(m) == xferID;
        auto f = P::DecodeBodyFrame(base::asBytes(m.data));
        return f && f->kind == P::FrameFileData && f->id == xferID;
      },
      timeout);
}

base::Result<void> sendFileOpen(Connection& conn, std::uint64_t xferID, std::string_view dir, const std::string& name,
                                std::int64_t size) {
  P::FileOpen open;
  open.Type = P::TypeFileOpen;
  open.XferID = xferID;
  open.Dir = dir;
  open.Name = name;
  open.Size = size;
  return sendRecord(conn, open);
}

base::Result<FilePutResult> putFile(Connection& conn, std::uint64_t xferID, const std::string& name,
                                    base::ByteView data, const FilePut& opt) {
  std::size_t at = 0;
  return putFileFrom(
      conn, xferID, name, static_cast<std::int64_t>(data.size()),
      [&](std::span<std::uint8_t> buf) {
        const auto n = std::min(buf.size(), data.size() - at);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
        at += n;
        return n;
      },
      opt);
}

base::Result<FilePutResult> putFileFrom(Connection& conn, std::uint64_t xferID, const std::string& name,
                                        std::int64_t size, const FileSource& source, const FilePut& opt) {
  FilePutResult out;
  if (auto r = sendFileOpen(conn, xferID, "put", name, opt.declaredSize.value_or(size)); !r)
    return base::fail(r.error());
  auto ackMsg = conn.nextWhere(
      [xferID](const Message& m) { return m.type == P::TypeFileOpenAck && xferOf(m) == xferID; }, opt.timeout);
  if (!ackMsg) return base::fail(ackMsg.error());
  auto ack = decoded<P::FileOpenAck>(*ackMsg);
  if (!ack) return base::fail(ack.error());
  out.ack = std::move(*ack);
  if (!out.ack.OK) return out;

  P::FileDigest digest;
  base::Bytes buf(kFileFrameBytes);
  std::int64_t sent = 0;
  std::uint32_t seq = 0;
  for (;;) {
    const auto n = source(buf);
    if (n == 0) break;
    while (opt.paced &&
           sent + static_cast<std::int64_t>(n) - (out.acks.empty() ? 0 : out.acks.back()) > kFileUploadAhead) {
      auto ended = takeUploadMessage(conn, xferID, opt.timeout, out);
      if (!ended) return base::fail(ended.error());
      if (*ended) return out;
    }
    const base::ByteView piece(buf.data(), n);
    if (auto r = conn.sendFrame(P::FrameFileData, xferID, seq++, false, piece); !r) return base::fail(r.error());
    digest.update(piece);
    sent += static_cast<std::int64_t>(n);
  }
  if (!opt.sendEnd) return out;
  P::FileEnd end;
  end.Type = P::TypeFileEnd;
  end.XferID = xferID;
  end.Size = opt.endSize.value_or(sent);
  end.SHA256 = opt.sha256.value_or(digest.hex());
  if (auto r = sendRecord(conn, end); !r) return base::fail(r.error());
  for (;;) {
    auto ended = takeUploadMessage(conn, xferID, opt.timeout, out);
    if (!ended) return base::fail(ended.error());
    if (*ended) return out;
  }
}

base::Result<FileGetResult> getFile(Connection& conn, std::uint64_t xferID, const std::string& name,
                                    const FileGet& opt) {
  FileGetResult out;
  if (auto r = sendFileOpen(conn, xferID, "get", name); !r) return base::fail(r.error());
  for (;;) {
    auto m = nextOfTransfer(conn, xferID, opt.timeout);
    if (!m) return base::fail(m.error());
    if (m->binary) {
      const auto bytes = base::asBytes(m->data);
      auto f = P::DecodeBodyFrame(bytes);
      if (!f) return base::fail(f.error());
      out.seqs.push_back(f->seq);
      out.sizes.push_back(f->payload.size());
      out.anyFlags = out.anyFlags || bytes[P::FrameHeaderSize - 1] != 0;
      out.received += static_cast<std::int64_t>(f->payload.size());
      if (opt.onData) {
        opt.onData(f->payload);
      } else {
        out.data.insert(out.data.end(), f->payload.begin(), f->payload.end());
      }
      if (auto total = opt.ackFor ? opt.ackFor(out.received) : std::nullopt) {
        P::FileAck a;
        a.Type = P::TypeFileAck;
        a.XferID = xferID;
        a.Bytes = *total;
        if (auto r = sendRecord(conn, a); !r) return base::fail(r.error());
      }
    } else if (m->type == P::TypeFileOpenAck) {
      auto a = decoded<P::FileOpenAck>(*m);
      if (!a) return base::fail(a.error());
      out.ack = std::move(*a);
      if (!out.ack.OK) return out;
    } else if (m->type == P::TypeFileEnd) {
      auto e = decoded<P::FileEnd>(*m);
      if (!e) return base::fail(e.error());
      out.end = std::move(*e);
      return out;
    } else if (m->type == P::TypeFileAbort) {
      auto a = decoded<P::FileAbort>(*m);
      if (!a) return base::fail(a.error());
      out.abort = std::move(*a);
      return out;
    }
  }
}

base::Result<protocol::FileListResult> listFiles(Connection& conn, std::uint64_t reqID, Millis timeout) {
  P::FileList req;
  req.Type = P::TypeFileList;
  req.ReqID = reqID;
  if (auto r = sendRecord(conn, req); !r) return base::fail(r.error());
  auto m = conn.nextWhere(
      [reqID](const Message& m) {
        if (m.type != P::TypeFileListResult) return false;
        P::FileList probe;  // only `req_id` is read
        return base::json::decode(m.data, probe) && probe.ReqID == reqID;
      },
      timeout);
  if (!m) return base::fail(m.error());
  return decoded<P::FileListResult>(*m);
}

}  // namespace service
