#pragma once
// The reply table a test writes: one JSON object keyed by op. An op's entry
// is one step, or a list of steps used in turn (the last one repeats). A step
// is an object with any of:
//   "reply":  object   the answer, sent as written ("ok" true unless it says otherwise)
//   "error":  text     the answer {"ok":false,"error":text}
//   "code":   text     with "error": the refusal's code (e.g. "denied")
//   "unknown": true    the answer of an op this agent does not know
//   "silent": true     read the request, never answer, keep the connection
//   "delay_ms": number wait this long before answering
// The file is read again for every request, so a test may change it while
// the stand-in runs; a missing or unreadable file counts as an empty table.
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct Step {
  std::optional<boost::json::object> reply;
  std::optional<std::string> error;
  std::string code;
  bool unknown = false;
  bool silent = false;
  std::chrono::milliseconds delay{0};
};

class ReplyScript {
 public:
  explicit ReplyScript(std::string path) : path_(std::move(path)) {}
  // The step for the n-th request of `op` (from 1); none when the table
  // has no entry for it.
  std::optional<Step> stepFor(const std::string& op, std::int64_t n) const;
  // Counts one more request of `op`; its number, from 1.
  std::int64_t count(const std::string& op);

 private:
  std::string path_;
  std::mutex mu_;
  std::map<std::string, std::int64_t> counts_;
};
