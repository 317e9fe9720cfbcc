// Remote terminals through the stand-in and the agent's real read loop: real
// shells on real pseudo-terminals, with the shell set and the way each shell
// starts chosen by the test.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "core_itest_util.hpp"
#include "fixtures/temp_dir.hpp"
#include "protocol/terminal.hpp"
#include "terminal/terminal_manager.hpp"

namespace agent::testing {
namespace {

namespace json = boost::json;
using terminal::launchSpec;
using terminal::shellSet;

constexpr auto killDelay = 400ms;

// Shells of the tests: "sh" is an interactive /bin/sh; any other id runs the
// script of the same name under /bin/sh -c.
struct shellBook {
  std::map<std::string, std::string> scripts;
  std::string home = "/";

  shellSet set(std::string defaultID = "sh") const {
    shellSet s;
    s.List.push_back(protocol::ShellInfo{"sh", "sh (POSIX)", "/bin/sh"});
    for (const auto& [id, script] : scripts) s.List.push_back(protocol::ShellInfo{id, id, "/bin/sh"});
    s.Default = std::move(defaultID);
    return s;
  }
  launchSpec launch(const protocol::ShellInfo& sh) const {
    launchSpec spec{
        .path = sh.Path, .args = {sh.Path}, .env = {"PATH=/usr/bin:/bin", "PS1=$ ", "HOME=" + home}, .dir = home};
    if (auto it = scripts.find(sh.ID); it != scripts.end()) spec.args = {sh.Path, "-c", it->second};
    return spec;
  }
};

Options terminalOptions(const shellBook& book, std::optional<shellSet> set = std::nullopt) {
  Options o = pinnedOptions();
  o.timings.TerminalKillDelay = killDelay;
  o.timings.TerminalDrain = 300ms;
  const shellSet shells = set ? *set : book.set();
  o.timings.OnTerminalManager = [shells, book](terminal::terminalManager& m) {
    m.shells = shells;
    m.launch = [book](const protocol::ShellInfo& sh) { return book.launch(sh); };
  };
  return o;
}

// The service's side of the terminals of one link.
class termPeer {
 public:
  explicit termPeer(service::Connection& c) : c_(c) {}

  void open(const std::string& id, const std::string& shell = "", int cols = 80, int rows = 24) {
    json::object m{{"type", "terminal_open"}, {"session_id", id}, {"cols", cols}, {"rows", rows}};
    if (!shell.empty()) m["shell"] = shell;
    ASSERT_TRUE(c_.sendJSON(m));
  }
  void input(const std::string& id, std::string_view text) {
    ASSERT_TRUE(c_.sendJSON(json::object{
        {"type", "terminal_input"}, {"session_id", id}, {"data", base::encodeBase64(base::asBytes(text))}}));
  }
  void resize(const std::string& id, int cols, int rows) {
    ASSERT_TRUE(
        c_.sendJSON(json::object{{"type", "terminal_resize"}, {"session_id", id}, {"cols", cols}, {"rows", rows}}));
  }
  void close(const std::string& id) {
    ASSERT_TRUE(c_.sendJSON(json::object{{"type", "terminal_close"}, {"session_id", id}}));
  }

  // Takes messages until `done` holds or `timeout` passes; true when it held.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return takeUntil(
        c_, [this](const service::Message& m) { take(m); }, done, timeout);
  }
  bool awaitOutput(const std::string& id, std::string_view part, std::chrono::milliseconds timeout = 10s) {
    return until([&] { return output[id].find(part) != std::string::npos; }, timeout);
  }
  std::optional<json::object> awaitExit(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    until([&] { return exits.contains(id); }, timeout);
    if (!exits.contains(id)) return std::nullopt;
    return exits[id];
  }
  // The shell's output after `marker` up to the end of that line.
  std::string lineAfter(const std::string& id, std::string_view marker) {
    const std::string& out = output[id];
    auto at = out.rfind(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return out.substr(at, out.find('\r', at) - at);
  }

  std::map<std::string, std::string> output;
  std::map<std::string, std::vector<std::size_t>> outputSizes;
  std::map<std::string, json::object> exits;
  std::map<std::string, int> exitCount;

 private:
  void take(const service::Message& m) {
    if (m.type == "terminal_output") {
      protocol::TerminalOutput out;
      ASSERT_TRUE(base::json::decode(m.data, out)) << m.data;
      output[out.SessionID].append(base::asText(out.Data));
      outputSizes[out.SessionID].push_back(out.Data.size());
    } else if (m.type == "terminal_exit") {
      auto v = json::parse(m.data).as_object();
      const std::string id(v["session_id"].as_string());
      exits[id] = v;
      ++exitCount[id];
    }
  }
  service::Connection& c_;
};

// A process's /proc stat line; empty once it is gone, even mid-read (the
// read then fails with ESRCH, which the stream library would throw).
std::string procStat(const std::string& pid) {
  std::string all;
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return all;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return all;
}

bool alive(pid_t pid) {
  const std::string all = procStat(std::to_string(pid));
  const auto close = all.rfind(") ");
  return close != std::string::npos && all[close + 2] != 'Z';
}

bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  struct stat st {};
  while (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t entriesOf(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Children of this process, zombies included.
std::size_t childrenOfUs() {
  std::size_t n = 0;
  const std::string me = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string all = procStat(e->d_name);
    const auto close = all.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    n += ppid == me;
  }
  ::closedir(d);
  return n;
}

TEST(TerminalSessions, TheDefaultShellStartsOnATerminalOfItsOwn) {
  shellBook book;
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  p.open("s1", "", 100, 30);
  p.input("s1",
          "echo sum-$((40+2)); stty size; tty; read -r a b c d pg sid rest < /proc/$$/stat; echo ids=$$:$pg:$sid; echo "
          "done-$((1+1))\n");
  ASSERT_TRUE(p.awaitOutput("s1", "sum-42")) << p.output["s1"];
  ASSERT_TRUE(p.awaitOutput("s1", "done-2")) << p.output["s1"];
  EXPECT_NE(p.output["s1"].find("30 100\r\n"), std::string::npos) << p.output["s1"];
  EXPECT_NE(p.output["s1"].find("/dev/pts/"), std::string::npos) << p.output["s1"];
  EXPECT_TRUE(l.agent->awaitStatus([](const Status& s) { return s.TerminalActive == 1; }));
  // A session leader with the terminal as its own: process, group and session ids are one.
  const std::string ids = p.lineAfter("s1", "ids=");
  const std::string pid = ids.substr(0, ids.find(':'));
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(ids, pid + ":" + pid + ":" + pid);
  p.input("s1", "exit\n");
  auto ex = p.awaitExit("s1");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->at("code").as_int64(), 0);
  EXPECT_TRUE(l.agent->awaitStatus([](const Status& s) { return s.TerminalActive == 0; }));
}

TEST(TerminalSessions, RefusalsCarryTheirReason) {
  shellBook book;
  book.scripts["ghost"] = "true";
  shellSet set = book.set();
  set.List.back().Path = "/nonexistent/ghost-shell";
  auto l = connectAgent(terminalOptions(book, set));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  p.open("u1", "fish");
  auto ex = p.awaitExit("u1");
  ASSERT_TRUE(ex);
  EXPECT_EQ(
      json::serialize(*ex),
      R"({"type":"terminal_exit","session_id":"u1","code":1,"message":"bilinmeyen kabuk: istemcinin kesfettigi listede yok: fish"})");
  p.open("g1", "ghost");
  ex = p.awaitExit("g1");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->at("code").as_int64(), 1);
  EXPECT_TRUE(std::string(ex->at("message").as_string()).starts_with("kabuk baslatilamadi: ")) << *ex;
  EXPECT_EQ(l.agent->agent().LastStatus().TerminalActive, 0);
}

TEST(TerminalSessions, WithNoShellsTheUnknownShellTextEndsInASeparator) {
  shellBook book;
  auto l = connectAgent(terminalOptions(book, shellSet{}));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  p.open("e1");
  auto ex = p.awaitExit("e1");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->at("message").as_string(), "bilinmeyen kabuk: istemcinin kesfettigi listede yok: ");
}

TEST(TerminalSessions, TheNinthOpenIsRefusedUntilOneEnds) {
  shellBook book;
  book.scripts["wait"] = "echo up; read line; exit 0";
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  for (int i = 0; i < 8; ++i) p.open("w" + std::to_string(i), "wait");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.awaitOutput("w" + std::to_string(i), "up"));
  p.open("w8", "wait");
  auto ex = p.awaitExit("w8");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->at("message").as_string(), "terminal oturum siniri doldu");
  EXPECT_EQ(ex->at("code").as_int64(), 1);
  p.input("w3", "\n");
  ASSERT_TRUE(p.awaitExit("w3"));
  p.open("w9", "wait");
  EXPECT_TRUE(p.awaitOutput("w9", "up"));
  EXPECT_FALSE(p.exits.contains("w9"));
}

TEST(TerminalSessions, TheExitCodeIsTheStatusOrTheSignal) {
  shellBook book;
  book.scripts["three"] = "exit 3";
  book.scripts["killed"] = "kill -9 $$";
  book.scripts["hup"] = "kill -HUP $$";
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  for (const auto& [id, code] : {std::pair{"three", 3}, std::pair{"killed", 137}, std::pair{"hup", 129}}) {
    p.open(id, id);
    auto ex = p.awaitExit(id);
    ASSERT_TRUE(ex) << id;
    EXPECT_EQ(ex->at("code").as_int64(), code) << id;
    EXPECT_FALSE(ex->contains("message")) << id;
  }
}

TEST(TerminalSessions, CloseHangsUpAtOnceAndKillsWhatIgnoresIt) {
  shellBook book;
  auto dir = fixtures::TempDir::create();
  ASSERT_TRUE(dir) << dir.error().text();
  const std::string log = (*dir / "hup.log").string();
  book.scripts["stubborn"] = "trap 'echo hup >> " + log + "' HUP; echo pid=$$; while :; do sleep 0.02; done";
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  p.open("t1", "stubborn");
  ASSERT_TRUE(p.awaitOutput("t1", "\r\n"));
  const pid_t pid = std::stoi(p.lineAfter("t1", "pid="));
  const auto closedAt = std::chrono::steady_clock::now();
  p.close("t1");
  EXPECT_TRUE(l.agent->awaitStatus([](const Status& s) { return s.TerminalActive == 0; }));
  // The hang-up arrives at once; the shell survives it until the kill.
  const auto hupSeen = [&] {
    std::ifstream in(log);
    std::string s;
    in >> s;
    return s == "hup";
  };
  while (!hupSeen() && std::chrono::steady_clock::now() - closedAt < killDelay / 2) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(hupSeen());
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(goneWithin(pid, killDelay + 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - closedAt, killDelay);
  // No end is reported for a session the service closed.
  p.until([] { return false; }, 300ms);
  EXPECT_FALSE(p.exits.contains("t1"));
}

TEST(TerminalSessions, TheLinksEndClosesEverySessionWithoutExitMessages) {
  shellBook book;
  book.scripts["idle"] = "echo pid=$$; while :; do sleep 0.02; done";
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  std::vector<pid_t> pids;
  for (const char* id : {"a", "b"}) {
    p.open(id, "idle");
    ASSERT_TRUE(p.awaitOutput(id, "\r\n"));
    pids.push_back(std::stoi(p.lineAfter(id, "pid=")));
  }
  ASSERT_TRUE(l.conn->close(1000, "bye"));
  for (pid_t pid : pids) EXPECT_TRUE(goneWithin(pid, killDelay + 3s));
  EXPECT_TRUE(l.agent->awaitStatus([](const Status& s) { return s.TerminalActive == 0; }));
  for (const auto& m : l.conn->pending()) EXPECT_NE(m.type, "terminal_exit") << m.data;
  EXPECT_TRUE(p.exits.empty());
}

TEST(TerminalSessions, ABurstArrivesWholeInOrderAndInBoundedMessages) {
  shellBook book;
  book.scripts["burst"] = "stty -onlcr; i=0; while [ $i -lt 20000 ]; do echo $i; i=$((i+1)); done; exit 0";
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  std::string want;
  for (int i = 0; i < 20000; ++i) want += std::to_string(i) + "\n";
  ASSERT_GT(want.size(), 100u << 10);
  p.open("b1", "burst");
  ASSERT_TRUE(p.awaitExit("b1", 20s));
  p.until([&] { return p.output["b1"].size() >= want.size(); }, 2s);
  EXPECT_EQ(p.output["b1"], want);
  // Over 100 KB in messages of at most 40 KB: at least three, however the
  // reads fell (a loaded machine reads fewer, larger pieces).
  EXPECT_GE(p.outputSizes["b1"].size(), 3u);
  for (std::size_t n : p.outputSizes["b1"]) EXPECT_LE(n, 32767u + 8192u);
}

TEST(TerminalSessions, TheLastWordsBeforeExitAreDelivered) {
  shellBook book;
  // One write of 60 KB fills the terminal's buffer, and the shell is gone
  // before anyone could have read it all.
  book.scripts["tail"] =
      "s=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
      "s=$s$s$s$s$s$s$s$s$s$s; s=$s$s$s$s$s$s; printf '%s\\nthe-end-%d\\n' $s$s$s$s$s$s$s$s$s$s 42";
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  for (int i = 0; i < 3; ++i) {
    const std::string id = "l" + std::to_string(i);
    p.open(id, i == 0 ? "" : "tail");
    if (i == 0) p.input(id, "ls /; echo the-end-$((7*6)); exit\n");
    ASSERT_TRUE(p.awaitExit(id)) << id;
    EXPECT_TRUE(p.awaitOutput(id, "the-end-42", 1s)) << id << ": " << p.output[id].size() << " bytes";
  }
}

TEST(TerminalSessions, TheShellHoldsOnlyItsTerminal) {
  shellBook book;
  // After exec the process is sleep: what it holds is what the shell was given.
  book.scripts["fds"] = "echo pid=$$; exec sleep 5";
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  p.open("f1", "fds");
  ASSERT_TRUE(p.awaitOutput("f1", "\r\n"));
  const std::string pid = p.lineAfter("f1", "pid=");
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> fds;
  if (DIR* d = ::opendir(("/proc/" + pid + "/fd").c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') fds.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  char target[256] = {};
  ASSERT_GT(::readlink(("/proc/" + pid + "/fd/0").c_str(), target, sizeof target - 1), 0);
  EXPECT_TRUE(std::string(target).starts_with("/dev/pts/")) << target;
}

TEST(TerminalSessions, CloseSessionsLeavesNoZombieThreadOrDescriptor) {
  shellBook book;
  book.scripts["idle"] = "echo up; while :; do sleep 0.02; done";
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  // Warm-up: whatever a first session makes once (pools, lazily opened files) is not a leak.
  p.open("warm", "idle");
  ASSERT_TRUE(p.awaitOutput("warm", "up"));
  l.agent->agent().CloseSessions();
  ASSERT_TRUE(p.until([&] { return childrenOfUs() == 0; }, killDelay + 3s));
  const std::size_t fds = entriesOf("/proc/self/fd");
  const std::size_t threads = entriesOf("/proc/self/task");
  for (int i = 0; i < 4; ++i) p.open("c" + std::to_string(i), "idle");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.awaitOutput("c" + std::to_string(i), "up"));
  EXPECT_EQ(childrenOfUs(), 4u);
  l.agent->agent().CloseSessions();
  EXPECT_TRUE(l.agent->awaitStatus([](const Status& s) { return s.TerminalActive == 0; }));
  EXPECT_TRUE(p.until([&] { return childrenOfUs() == 0; }, killDelay + 3s)) << childrenOfUs();
  EXPECT_TRUE(p.until([&] { return entriesOf("/proc/self/fd") == fds; }, 2s))
      << entriesOf("/proc/self/fd") << " " << fds;
  EXPECT_EQ(entriesOf("/proc/self/task"), threads);
  EXPECT_TRUE(p.exits.empty());
}

TEST(TerminalSessions, ARepeatedIdReplacesTheOlderSession) {
  shellBook book;
  book.scripts["idle"] = "echo pid=$$; while :; do sleep 0.02; done";
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  p.open("d", "idle");
  ASSERT_TRUE(p.awaitOutput("d", "\r\n"));
  const pid_t older = std::stoi(p.lineAfter("d", "pid="));
  p.output["d"].clear();
  p.open("d");
  EXPECT_TRUE(goneWithin(older, killDelay + 3s));
  p.input("d", "echo newer-$((2+3))\n");
  EXPECT_TRUE(p.awaitOutput("d", "newer-5"));
  EXPECT_FALSE(p.exits.contains("d"));
  p.input("d", "exit 4\n");
  auto ex = p.awaitExit("d");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->at("code").as_int64(), 4);
  EXPECT_EQ(p.exitCount["d"], 1);
}

TEST(TerminalSessions, ResizeNeedsBothValues) {
  shellBook book;
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  int asked = 0;
  // What `stty size` answers now.
  const auto size = [&] {
    const std::string mark = "size" + std::to_string(++asked) + "=";
    p.input("r", "echo " + mark + "$(stty size)\n");
    // The typed line is echoed too, with "$(" where the answer has digits.
    const bool answered = p.until([&] {
      const std::string& out = p.output["r"];
      const auto at = out.rfind(mark);
      return at != std::string::npos && at + mark.size() < out.size() &&
             std::isdigit(static_cast<unsigned char>(out[at + mark.size()]));
    });
    return answered ? p.lineAfter("r", mark) : std::string("no answer");
  };
  // No size in the open: the terminal keeps the size it was made with.
  p.open("r", "", 0, 24);
  EXPECT_EQ(size(), "0 0");
  p.resize("r", 132, 43);
  EXPECT_EQ(size(), "43 132");
  for (const auto& [cols, rows, want] :
       {std::tuple{0, 50, "43 132"}, std::tuple{120, 0, "43 132"}, std::tuple{65535, 65535, "65535 65535"}}) {
    p.resize("r", cols, rows);
    EXPECT_EQ(size(), want) << cols << "x" << rows;
  }
}

TEST(TerminalSessions, BadInputLeavesSessionsServing) {
  shellBook book;
  book.scripts["sink"] = "stty -echo; cat > /dev/null; echo sink-done";
  auto l = connectAgent(terminalOptions(book));
  ASSERT_TRUE(l.conn);
  termPeer p(*l.conn);
  // Unknown ids and undecodable data change nothing and get no answer.
  p.input("nobody", "x");
  p.resize("nobody", 10, 10);
  p.close("nobody");
  p.open("k", "sink");
  ASSERT_TRUE(l.conn->sendText(R"({"type":"terminal_input","session_id":"k","data":"not base64!"})"));
  // A MiB and more typed in two messages near the link's size limit reaches the shell.
  std::string line(63, 'a');
  line += '\n';
  std::string big;
  while (big.size() < (700u << 10)) big += line;
  p.input("k", big);
  p.input("k", big);
  p.input("k", "\x04");
  EXPECT_TRUE(p.awaitOutput("k", "sink-done", 20s)) << p.output["k"];
  // Many opens and closes in a row.
  for (int i = 0; i < 300; ++i) {
    p.open("churn");
    p.close("churn");
  }
  p.open("last");
  p.input("last", "echo still-$((1+1))\n");
  EXPECT_TRUE(p.awaitOutput("last", "still-2", 20s));
  EXPECT_TRUE(p.exits.contains("k"));
  EXPECT_FALSE(p.exits.contains("nobody"));
  EXPECT_FALSE(p.exits.contains("churn"));
  EXPECT_TRUE(p.until([&] { return childrenOfUs() == 1; }, killDelay + 5s)) << childrenOfUs();
}

}  // namespace
}  // namespace agent::testing
