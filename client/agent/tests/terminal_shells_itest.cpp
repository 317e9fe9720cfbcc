// Real zsh and bash, started as a remote terminal starts them (the launch
// built for the managed profile), on a pseudo-terminal in a throw-away home:
// the user's own startup files run once and keep their choices, the defaults
// fill only what the user left open, and the user's ZDOTDIR comes back.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fixtures/temp_dir.hpp"
#include "terminal/launch_env.hpp"
#include "terminal/profiles.hpp"
#include "terminal/pty.hpp"
#include "terminal/start_shell.hpp"
#include "terminal_test_files.hpp"

namespace agent::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell on a pseudo-terminal of its own, ended with its process group.
class ptyShell {
 public:
  // Started the way a remote terminal starts its shell.
  static std::unique_ptr<ptyShell> start(const launchSpec& spec) {
    auto pty = openPty();
    if (!pty) return nullptr;
    auto s = std::unique_ptr<ptyShell>(new ptyShell);
    s->master_ = pty->master;
    (void)resizePty(pty->master, 250, 40);  // wide enough that no command line wraps
    auto child = startShell(s->ioc_.get_executor(), spec, pty->slavePath);
    if (!child) return nullptr;
    s->child_.emplace(std::move(*child));
    return s;
  }
  ~ptyShell() {
    if (child_) {
      child_->kill();
      boost::asio::co_spawn(ioc_, child_->wait(), boost::asio::detached);
      ioc_.run_for(5s);
    }
    ::close(master_);
  }

  void type(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(master_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The output up to and including `marker`, consumed; none when the shell
  // ends or stays silent past the limit (generous: a loaded machine can take
  // seconds to start zsh with its plug-ins). Everything read is kept in `seen`.
  std::optional<std::string> until(std::string_view marker, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto at = pending_.find(marker); at != std::string::npos) {
        std::string out = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
        return out;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The values of shell expressions, printed between markers that only the
  // command's output can hold (the echoed command line shows the arithmetic,
  // not its result). The line goes in as one paste, so that line editors
  // with plug-ins take it in at once rather than key by key.
  std::optional<std::vector<std::string>> values(const std::vector<std::string>& exprs) {
    const int n = ++queries_;
    std::string line = "printf '<Q%d>' $((" + std::to_string(n) + "*7)); printf '%s\\037'";
    for (const auto& e : exprs) line += " \"" + e + "\"";
    type("\x1b[200~" + line + "; printf '</Q>\\n'\x1b[201~\n");
    if (!until("<Q" + std::to_string(n * 7) + ">")) return std::nullopt;
    auto v = until("</Q>");
    if (!v) return std::nullopt;
    std::vector<std::string> out;
    std::string_view rest(*v);
    rest.remove_suffix(4);
    for (auto sep = rest.find('\037'); sep != std::string_view::npos; sep = rest.find('\037')) {
      out.emplace_back(rest.substr(0, sep));
      rest.remove_prefix(sep + 1);
    }
    return out;
  }

  std::string seen;

 private:
  ptyShell() = default;
  boost::asio::io_context ioc_;
  std::optional<process::Child> child_;
  int master_ = -1;
  std::string pending_;
  int queries_ = 0;
};

using testing::put;
using testing::slurp;

std::string replaced(std::string s, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) {
    for (auto at = s.find(k); at != std::string::npos; at = s.find(k, at + v.size())) s.replace(at, k.size(), v);
  }
  return s;
}

struct shellCase {
  std::map<std::string, std::string> files;                 // relative to the home folder
  std::vector<std::string> env;                             // besides PATH and LANG
  std::vector<std::string> before;                          // commands typed before the questions
  std::vector<std::pair<std::string, std::string>> values;  // expression -> value
  std::string log;                                          // what the user's files wrote to ~/log
};

// The managed profile of `shellID` (the zsh folder or the bash rc file),
// written once for the whole run: one folder serves every start of a user's
// shells, and zsh builds its completion dump there only once.
const std::string& managedProfile(const std::string& shellID) {
  static std::optional<fixtures::TempDir> dir;
  static std::map<std::string, std::string> made;
  if (!dir) {
    auto d = fixtures::TempDir::create("quarno-profile");
    if (!d) throw std::runtime_error(d.error().text());
    dir.emplace(std::move(*d));
  }
  if (!made.contains(shellID)) {
    const std::string base = (dir->path() / "base").string();
    auto r = shellID == "zsh" ? ensureZshProfile(base) : ensureBashRC(base);
    if (!r) throw std::runtime_error(r.error().text());
    made[shellID] = *r;
  }
  return made[shellID];
}

// Starts `shellID` with its managed profile in a fresh home holding the
// case's files, and checks what the shell reports and what the user's files
// logged. "{H}" in texts stands for the home folder, "{Z}" for the managed zsh folder.
void runCase(const std::string& shellID, const shellCase& c) {
  auto shellPath = realDiscoverDeps().lookPath(shellID);
  if (!shellPath) GTEST_SKIP() << shellID << " is not installed: " << shellPath.error().text();
  auto tmp = fixtures::TempDir::create("quarno-shell");
  ASSERT_TRUE(tmp);
  const fs::path home = tmp->path() / "home";
  fs::create_directories(home);
  launchInput in;
  in.goos = "linux";
  in.shellID = shellID;
  in.shellPath = *shellPath;
  in.home = home.string();
  in.user = "tester";
  in.environ = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  (shellID == "zsh" ? in.zshDir : in.bashRC) = managedProfile(shellID);
  const std::map<std::string, std::string> vars = {{"{H}", home.string()}, {"{Z}", in.zshDir}};
  for (const auto& [rel, content] : c.files) put(home / rel, replaced(content, vars));
  for (const auto& e : c.env) in.environ.push_back(replaced(e, vars));

  auto shell = ptyShell::start(buildLaunch(in));
  ASSERT_TRUE(shell);
  for (const auto& cmd : c.before) shell->type(cmd + "\n");
  std::vector<std::string> exprs, want;
  for (const auto& [e, w] : c.values) {
    exprs.push_back(e);
    want.push_back(replaced(w, vars));
  }
  auto got = shell->values(exprs);
  ASSERT_TRUE(got) << "no answer; the shell's output:\n" << shell->seen;
  ASSERT_EQ(got->size(), want.size()) << shell->seen;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i], want[i]) << exprs[i];
  EXPECT_EQ(slurp(home / "log"), replaced(c.log, vars));
}

const std::string logZdot = "print -r -- \"$0:$ZDOTDIR\" >> $HOME/log\n";

const std::string plugins = "${+functions[_zsh_autosuggest_start]}${+functions[_zsh_highlight]}";
const std::string childZdot = "$(zsh -fc 'print -r -- ${ZDOTDIR-none}')";

TEST(TerminalShells, ZshUserWithOwnZdotdirKeepsFilesPromptHistoryAndZdotdir) {
  runCase("zsh",
          {{{"zd/.zshenv", logZdot},
            {"zd/.zprofile", logZdot},
            {"zd/.zshrc", logZdot + "PROMPT='mine> '\nHISTFILE=$HOME/my_history\nbindkey '^[[A' beginning-of-line\n"},
            {"zd/.zlogin", logZdot},
            {".zshrc", "print -r -- wrong-folder >> $HOME/log\n"}},
           {"ZDOTDIR={H}/zd"},
           {},
           {{"$PROMPT", "mine> "},
            {"$HISTFILE", "{H}/my_history"},
            {"${ZDOTDIR-none}", "{H}/zd"},
            {childZdot, "{H}/zd"},
            {"${QUARNO_USER_ZDOTDIR_SET-unset}", "unset"},
            {"$(bindkey '^[[A')", "\"^[[A\" beginning-of-line"},
            {plugins, "11"}},
           "{H}/zd/.zshenv:{H}/zd\n{H}/zd/.zprofile:{H}/zd\n{H}/zd/.zshrc:{H}/zd\n{H}/zd/.zlogin:{H}/zd\n"});
}

TEST(TerminalShells, ZshUserWithoutZdotdirGetsTheDefaultsAndNoZdotdirAfterLogin) {
  runCase("zsh", {{{".zshenv", logZdot}, {".zshrc", logZdot}},
                  {},
                  {},
                  {{"${ZDOTDIR-none}", "none"},
                   {childZdot, "none"},
                   {"$HISTFILE:$SAVEHIST", "{Z}/history:100000"},
                   {"${+functions[_quarno_precmd]}${+aliases[ll]}${+functions[compdef]}", "111"},
                   {"$([[ $PROMPT == *%n@%m* ]] && print ours)", "ours"},
                   {"$(bindkey '^[[A') $(bindkey '^[OB')",
                    "\"^[[A\" up-line-or-beginning-search \"^[OB\" down-line-or-beginning-search"},
                   {plugins, "11"}},
                  "{H}/.zshenv:{H}\n{H}/.zshrc:{H}\n"});
}

TEST(TerminalShells, ZshZshenvThatMovesZdotdirIsFollowed) {
  runCase("zsh", {{{".zshenv", logZdot + "ZDOTDIR=$HOME/moved\n"},
                   {"moved/.zshrc", logZdot},
                   {".zshrc", "print -r -- wrong >> $HOME/log\n"}},
                  {},
                  {},
                  {{"${ZDOTDIR-none}", "{H}/moved"}, {childZdot, "{H}/moved"}},
                  "{H}/.zshenv:{H}\n{H}/moved/.zshrc:{H}/moved\n"});
}

TEST(TerminalShells, ZshNoPluginsWhenTheAgentEnvironmentSaysSo) {
  runCase("zsh", {{}, {"QUARNO_NO_PLUGINS=1"}, {}, {{plugins, "00"}}, ""});
}

const std::string temporaries = "${__qn_f-unset}${__qn_loaded-unset}";

TEST(TerminalShells, BashProfileThatLoadsBashrcItselfLoadsItOnce) {
  runCase("bash",
          {{{".bash_profile", "echo bash_profile >> ~/log\n. ~/.bashrc\n"}, {".bashrc", "echo bashrc >> ~/log\n"}},
           {},
           {"false"},
           {{"${PS1:0:23}", "\\[\\e[31m\\][1]\\[\\e[0m\\] "},
            {temporaries, "unsetunset"},
            {"$(type -t __qn_prompt)", "function"},
            {"${PROMPT_COMMAND%%;*}", "__qn_prompt"},
            {"$HISTCONTROL:$HISTFILESIZE", "ignoreboth:erasedups:100000"},
            {"$(alias ll)", "alias ll='ls -lah'"}},
           "bash_profile\nbashrc\n"});
}

// Each also reads its own key bindings (INPUTRC), not the computer's. Keys
// bound to the prefix search, besides Page Up where readline may put it itself.
const std::string searchKeys =
    "$(bind -p | grep -F history-search-backward | grep -vF '\\e[5~' | LC_ALL=C sort | tr '\\n' ' ')";

TEST(TerminalShells, BashProfileWithoutTheWordGetsBashrcAfterItAndUserChoicesStay) {
  runCase("bash", {{{".profile", "echo profile >> ~/log\n"},
                    {".bashrc", "echo rc >> ~/log\nPS1='mine$ '\nalias ll='ls -l'\n"},
                    {".inputrc", "\"\\C-p\": history-search-backward\n"}},
                   {"INPUTRC={H}/.inputrc"},
                   {},
                   {{"$PS1", "mine$ "},
                    {"$(type -t __qn_prompt)", ""},
                    {"$(alias ll)", "alias ll='ls -l'"},
                    {searchKeys, "\"\\C-p\": history-search-backward "}},
                   "profile\nrc\n"});
}

TEST(TerminalShells, BashrcAloneIsLoadedAndTheArrowsSearchByPrefix) {
  runCase("bash", {{{".bashrc", "echo rc >> ~/log\n"}, {".inputrc", ""}},
                   {"INPUTRC={H}/.inputrc"},
                   {},
                   {{temporaries, "unsetunset"},
                    {searchKeys, "\"\\eOA\": history-search-backward \"\\e[A\": history-search-backward "}},
                   "rc\n"});
}

}  // namespace
}  // namespace agent::terminal
