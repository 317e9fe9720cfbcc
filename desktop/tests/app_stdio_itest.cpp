// quarno-app-stdio as a process: calls in on standard input, results and
// events out on standard output, against the stand-in service.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "config_tree.hpp"
#include "fixtures/curl.hpp"
#include "service/service.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The program with a pipe to its standard input and one from its standard output.
class StdioApp {
 public:
  StdioApp(std::vector<std::string> args, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv{const_cast<char*>(QN_APP_STDIO_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, QN_APP_STDIO_PATH, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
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
  std::optional<json::object> result(int id) {
    return await([id](const json::object& o) { return o.contains("id") && o.at("id") == id; });
  }
  std::optional<json::object> status(const std::string& state) {
    return await([&](const json::object& o) {
      return o.contains("event") && o.at("event") == "status" && o.at("data").at("state") == json::string(state);
    });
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

class AppStdio : public ConfigTree {
 protected:
  std::vector<std::string> env() {
    return {"HOME=" + (root / "home").string(), "XDG_CACHE_HOME=" + (root / "cache").string(), "LANG=C"};
  }
};

TEST_F(AppStdio, SignInStatusRequestLogTrafficAndDisconnect) {
  service::Options o;
  o.token = "qrn_live_stdio";
  // Nothing listens at the target: the agent answers 502 itself.
  o.handshake.ack.Tunnels.push_back({"web", {"web.localhost"}, "http://127.0.0.1:9"});
  auto srv = service::Server::start(std::move(o));
  ASSERT_TRUE(srv) << srv.error().text();
  writeFile(userFile(), R"({"server_addr":")" + (*srv)->hostPort() + R"(","insecure":true})");

  StdioApp app({}, env());
  ASSERT_TRUE(app.started());
  app.send(R"({"id":1,"method":"SetToken","args":["qrn_live_stdio"]})");
  ASSERT_TRUE(app.result(1));
  EXPECT_EQ(app.result(1)->at("result"), "");
  EXPECT_TRUE(app.await([](const json::object& o) { return o.contains("event") && o.at("event") == "auth:changed"; }));
  ASSERT_TRUE(app.status("connected"));

  // A refused origin still makes a request: logged and counted as an error.
  auto got = fixtures::runCurl({"-s", "-o", "/dev/null", "http://" + (*srv)->publicAddress("web") + "/p"});
  EXPECT_EQ(got.exit, 0);
  auto log = app.await([](const json::object& o) { return o.contains("event") && o.at("event") == "request_log"; });
  ASSERT_TRUE(log);
  EXPECT_EQ(log->at("data").at("path"), "/p");
  app.send(R"({"id":2,"method":"GetTraffic"})");
  ASSERT_TRUE(app.result(2));
  EXPECT_EQ(app.result(2)->at("result").at("requests"), 1);

  app.send(R"({"id":3,"method":"SharePort","args":[0,false]})");
  app.send(R"({"id":4,"method":"SharePort","args":["80"]})");
  ASSERT_TRUE(app.result(3));
  EXPECT_EQ(app.result(3)->at("result"), "Invalid port number (must be between 1 and 65535)");
  ASSERT_TRUE(app.result(4));
  EXPECT_TRUE(app.result(4)->contains("error"));

  app.send(R"({"id":5,"method":"Disconnect"})");
  ASSERT_TRUE(app.result(5));
  EXPECT_TRUE(app.status("stopped"));
  app.closeInput();
  EXPECT_EQ(app.wait(), 0);
}

TEST_F(AppStdio, ApplyUpdateModeExitsWithItsCodeBeforeAnythingElse) {
  StdioApp app({"--qn-apply-update", "only-one"}, env());
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait(), 2);
  EXPECT_FALSE(std::filesystem::exists(root / "cache" / "Quarno"));  // no log was opened
}

}  // namespace
