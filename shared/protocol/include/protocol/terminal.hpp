#pragma once
// Messages of remote terminals: the service opens, types into, resizes and
// closes a shell on a terminal; the agent streams its output and its end.
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "protocol/message_type.hpp"

namespace protocol {

// "terminal_open": `Shell` names a shell id of the hello; empty = the default.
struct TerminalOpen {
  MessageType Type;
  std::string SessionID;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  std::string Shell;
};
QN_JSON(TerminalOpen, (Type, "type"), (SessionID, "session_id"), (Cols, "cols"), (Rows, "rows"),
        (Shell, "shell,omitempty"))

// "terminal_input": keystrokes, written to the terminal as they are.
struct TerminalInput {
  MessageType Type;
  std::string SessionID;
  base::Bytes Data;
};
QN_JSON(TerminalInput, (Type, "type"), (SessionID, "session_id"), (Data, "data"))

struct TerminalResize {
  MessageType Type;
  std::string SessionID;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
};
QN_JSON(TerminalResize, (Type, "type"), (SessionID, "session_id"), (Cols, "cols"), (Rows, "rows"))

struct TerminalClose {
  MessageType Type;
  std::string SessionID;
};
QN_JSON(TerminalClose, (Type, "type"), (SessionID, "session_id"))

// "terminal_output": what the shell wrote to its terminal, gathered.
struct TerminalOutput {
  MessageType Type;
  std::string SessionID;
  base::Bytes Data;
};
QN_JSON(TerminalOutput, (Type, "type"), (SessionID, "session_id"), (Data, "data"))

// "terminal_exit": a session ended, or was never started (code 1 and a reason).
struct TerminalExit {
  MessageType Type;
  std::string SessionID;
  std::int64_t Code = 0;
  std::string Message;
};
QN_JSON(TerminalExit, (Type, "type"), (SessionID, "session_id"), (Code, "code"), (Message, "message,omitempty"))

}  // namespace protocol
