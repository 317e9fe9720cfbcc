#pragma once
// Messages of file transfer as far as the link routes and refuses them.
// File bytes travel as binary frames keyed by `XferID`.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "protocol/message_type.hpp"

namespace protocol {

// "file_open": `Dir` "get" sends a file to the service, "put" receives one.
struct FileOpen {
  MessageType Type;
  std::uint64_t XferID = 0;
  std::string Dir;
  std::string Name;
  std::int64_t Size = 0;
};
QN_JSON(FileOpen, (Type, "type"), (XferID, "xfer_id"), (Dir, "dir"), (Name, "name"), (Size, "size,omitempty"))

// "file_open_ack": `OK` is always written; a refusal carries `Code` and `Message`.
struct FileOpenAck {
  MessageType Type;
  std::uint64_t XferID = 0;
  bool OK = false;
  std::string Name;
  std::int64_t Size = 0;
  std::string Code;
  std::string Message;
};
QN_JSON(FileOpenAck,
        (Type, "type"),
        (XferID, "xfer_id"),
        (OK, "ok"),
        (Name, "name,omitempty"),
        (Size, "size,omitempty"),
        (Code, "code,omitempty"),
        (Message, "message,omitempty"))

// "file_ack": cumulative bytes received so far.
struct FileAck {
  MessageType Type;
  std::uint64_t XferID = 0;
  std::int64_t Bytes = 0;
};
QN_JSON(FileAck, (Type, "type"), (XferID, "xfer_id"), (Bytes, "bytes"))

// "file_end": the sender's last word, with the total and its SHA-256 in hex.
struct FileEnd {
  MessageType Type;
  std::uint64_t XferID = 0;
  std::int64_t Size = 0;
  std::string SHA256;
};
QN_JSON(FileEnd, (Type, "type"), (XferID, "xfer_id"), (Size, "size"), (SHA256, "sha256"))

struct FileAbort {
  MessageType Type;
  std::uint64_t XferID = 0;
  std::string Code;
  std::string Message;
};
QN_JSON(FileAbort, (Type, "type"), (XferID, "xfer_id"), (Code, "code,omitempty"), (Message, "message,omitempty"))

// "file_done": the agent's last word on an upload. `Size` and `SHA256` describe
// the bytes received; `Name` is the stored name, on success only.
struct FileDone {
  MessageType Type;
  std::uint64_t XferID = 0;
  bool OK = false;
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Code;
  std::string Message;
};
QN_JSON(FileDone,
        (Type, "type"),
        (XferID, "xfer_id"),
        (OK, "ok"),
        (Name, "name,omitempty"),
        (Size, "size,omitempty"),
        (SHA256, "sha256,omitempty"),
        (Code, "code,omitempty"),
        (Message, "message,omitempty"))

struct FileList {
  MessageType Type;
  std::uint64_t ReqID = 0;
};
QN_JSON(FileList, (Type, "type"), (ReqID, "req_id"))

// One entry of a folder listing; `ModTime` in Unix seconds.
struct FileInfo {
  std::string Name;
  std::int64_t Size = 0;
  std::int64_t ModTime = 0;
};
QN_JSON(FileInfo, (Name, "name"), (Size, "size"), (ModTime, "mod_time"))

// "file_list_result": the transfer folder's content, or a refusal.
struct FileListResult {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::string Dir;
  std::vector<FileInfo> Files;
  std::string Code;
  std::string Message;
};
QN_JSON(FileListResult,
        (Type, "type"),
        (ReqID, "req_id"),
        (Dir, "dir,omitempty"),
        (Files, "files,omitempty"),
        (Code, "code,omitempty"),
        (Message, "message,omitempty"))

}  // namespace protocol
