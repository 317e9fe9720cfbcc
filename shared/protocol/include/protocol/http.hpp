#pragma once
// Messages of HTTP request proxying. Bodies travel as binary frames.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "protocol/message_type.hpp"

namespace protocol {

// HTTP header fields: name to values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// "http_request": a request that reached a tunnel; `Query` has no "?".
struct HTTPRequest {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::string TunnelID;
  std::string Method;
  std::string Path;
  std::string Query;
  Header Headers;
  bool HasBody = false;
  std::int64_t ContentLength = 0;
  std::string RemoteAddr;
  std::int64_t HTTPMajor = 0;
  bool TETrailers = false;
  std::vector<std::string> Caps;  // "body_credit" asks for request-body credit
};
QN_JSON(HTTPRequest,
        (Type, "type"),
        (ReqID, "req_id"),
        (TunnelID, "tunnel_id"),
        (Method, "method"),
        (Path, "path"),
        (Query, "query"),
        (Headers, "headers"),
        (HasBody, "has_body"),
        (ContentLength, "content_length,omitempty"),
        (RemoteAddr, "remote_addr"),
        (HTTPMajor, "http_major,omitempty"),
        (TETrailers, "te_trailers,omitempty"),
        (Caps, "caps,omitempty"))

// "http_response": the head of the local answer.
struct HTTPResponse {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::int64_t Status = 0;
  Header Headers;
  bool HasBody = false;
};
QN_JSON(HTTPResponse, (Type, "type"), (ReqID, "req_id"), (Status, "status"), (Headers, "headers"),
        (HasBody, "has_body"))

// "http_error": the request could not be served; `Code` is machine-readable.
struct HTTPError {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::string Code;
  std::string Message;
};
QN_JSON(HTTPError, (Type, "type"), (ReqID, "req_id"), (Code, "code"), (Message, "message"))

// "http_trailers": trailer fields of the local answer, sent before its last frame.
struct HTTPTrailers {
  MessageType Type;
  std::uint64_t ReqID = 0;
  Header Trailers;
};
QN_JSON(HTTPTrailers, (Type, "type"), (ReqID, "req_id"), (Trailers, "trailers"))

// "cancel": the service gave up on a request.
struct Cancel {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::string Reason;
};
QN_JSON(Cancel, (Type, "type"), (ReqID, "req_id"), (Reason, "reason"))

}  // namespace protocol
