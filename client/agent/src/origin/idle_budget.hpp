#pragma once
// How many idle keep-alive connections to local origins the agent keeps: at
// most so many in all and so many per origin (scheme, host and port), however
// many pools hold them. Each origin lane has an HTTP/1.1 client of its own,
// and all of them count against one budget.
//
// Thread-safe: the pools that share a budget run on different threads. A pool
// reserves a place before it keeps a connection and releases it when the
// connection leaves its idle list (taken, expired or closed).
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace agent::origin {

class idleBudget {
 public:
  idleBudget(std::size_t maxTotal, std::size_t maxPerOrigin);

  enum class verdict {
    kept,        // counted: the connection may stay
    originFull,  // its origin has as many as it may
    allFull,     // the agent has as many as it may
  };
  // One more idle connection of `origin`, when both limits allow it. The
  // origin's limit is asked first.
  verdict reserve(const std::string& origin);
  // One idle connection of `origin` is gone.
  void release(const std::string& origin);

 private:
  const std::size_t maxTotal_;
  const std::size_t maxPerOrigin_;
  std::mutex mu_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> perOrigin_;
};

}  // namespace agent::origin
