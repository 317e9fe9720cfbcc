#pragma once
// quarno-app-stdio as a process: a pipe to its standard input and one from
// its standard output, every output line kept for the test to search.
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_process.hpp"

namespace stdio_test {

using namespace std::chrono_literals;
namespace json = boost::json;

// The program with a pipe to its standard input and one from its standard output.
// One thread reads the output; the test's thread writes the input and waits for the end.
class StdioApp {
 public:
  StdioApp(std::vector<std::string> args, std::vector<std::string> env)
      : StdioApp({}, std::move(args), std::move(env)) {}
  // `prefix` runs before the program (e.g. setpriv and its flags); its first word is a path.
  StdioApp(std::vector<std::string> prefix, std::vector<std::string> args, std::vector<std::string> env) {
    fixtures::ChildOptions options{.env = std::move(env), .pipeInput = true};
    options.program = prefix.empty() ? std::string(QN_APP_STDIO_PATH) : prefix.front();
    if (!prefix.empty()) {
      options.args.assign(prefix.begin() + 1, prefix.end());
      options.args.push_back(QN_APP_STDIO_PATH);
    }
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto child = fixtures::ChildProcess::start(std::move(options));
    if (!child) return;
    child_ = std::move(*child);
    reader_ = std::thread([this] {
      // A line at a time until the output ends (the hour only bounds a stuck test).
      while (auto line = child_->readLine(std::chrono::hours(1))) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(*line));
        cv_.notify_all();
      }
    });
  }
  ~StdioApp() {
    if (!child_) return;
    closeInput();
    if (child_->running()) {
      (void)child_->signal(SIGKILL);
      (void)child_->wait(10s);
    }
    reader_.join();
  }
  bool started() const { return child_.has_value(); }
  void send(const std::string& line) { (void)child_->writeInput(line + "\n"); }
  void closeInput() { child_->closeInput(); }
  // The first line (from the start) that `match` accepts.
  std::optional<json::object> await(const std::function<bool(const json::object&)>& match,
                                    std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::optional<json::object> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        auto v = json::parse(l);
        if (v.is_object() && match(v.as_object())) {
          found = v.as_object();
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // How many lines so far `match` accepts.
  std::size_t count(const std::function<bool(const json::object&)>& match) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) {
      boost::system::error_code ec;
      auto v = json::parse(l, ec);
      if (!ec && v.is_object() && match(v.as_object())) ++n;
    }
    return n;
  }
  std::optional<json::object> result(int id) {
    return await([id](const json::object& o) { return o.contains("id") && o.at("id") == id; });
  }
  std::optional<json::object> status(const std::string& state, std::chrono::milliseconds limit = 10s) {
    return await(
        [&](const json::object& o) {
          return o.contains("event") && o.at("event") == "status" && o.at("data").at("state") == json::string(state);
        },
        limit);
  }
  // The exit code, or 128 + the signal that ended it; -1 when it has not ended within a minute.
  int wait() {
    auto code = child_->wait(60s);
    return code ? *code : -1;
  }

 private:
  std::optional<fixtures::ChildProcess> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace stdio_test
