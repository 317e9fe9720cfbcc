#pragma once
// quarno-app-stdio as a process: a pipe to its standard input and one from
// its standard output, every output line kept for the test to search.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stdio_test {

using namespace std::chrono_literals;
namespace json = boost::json;

// The program with a pipe to its standard input and one from its standard output.
class StdioApp {
 public:
  StdioApp(std::vector<std::string> args, std::vector<std::string> env)
      : StdioApp({}, std::move(args), std::move(env)) {}
  // `prefix` runs before the program (e.g. setpriv and its flags); its first word is a path.
  StdioApp(std::vector<std::string> prefix, std::vector<std::string> args, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string program = QN_APP_STDIO_PATH;
    std::vector<char*> argv;
    for (auto& p : prefix) argv.push_back(p.data());
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
    reader_ = std::thread([this] {
      char* line = nullptr;
      std::size_t cap = 0;
      ssize_t n;
      while ((n = ::getline(&line, &cap, out_)) > 0) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line, static_cast<std::size_t>(n) - (line[n - 1] == '\n' ? 1 : 0));
        cv_.notify_all();
      }
      std::free(line);
    });
  }
  ~StdioApp() {
    closeInput();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_) std::fclose(out_);
  }
  bool started() const { return pid_ > 0; }
  void send(const std::string& line) { (void)!::write(in_, (line + "\n").data(), line.size() + 1); }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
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
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace stdio_test
