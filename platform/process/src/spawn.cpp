#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/scope.hpp"
#include "base/sprintf.hpp"

namespace process::detail {
namespace {

std::optional<base::Error> malformed(const Command& c) {
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (c.program.empty()) return base::Error("gecersiz komut: program yok");
  if (hasNul(c.program) || hasNul(c.argv0) || hasNul(c.workDir)) return base::Error("gecersiz komut: NUL karakteri");
  for (const auto& a : c.args) {
    if (hasNul(a)) return base::Error("gecersiz komut: argumanda NUL karakteri");
  }
  for (const auto& e : c.env) {
    const auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0 || hasNul(e)) {
      return base::Error(base::sprintf("gecersiz ortam degiskeni: %q", e));
    }
  }
  return std::nullopt;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<pid_t> spawnProcess(const Command& command, const SpawnSetup& setup) {
  if (auto bad = malformed(command)) return base::fail(*bad);

  // A source descriptor below 3 would be overwritten by an earlier dup2 of
  // the same list (a desktop started without stdin hands out 0 for pipes).
  std::vector<int> lifted;
  auto closeLifted = base::defer([&] {
    for (int fd : lifted) ::close(fd);
  });
  std::array<int, 3> sources = setup.stdio;
  for (int& fd : sources) {
    if (fd < 0 || fd > 2) continue;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (high < 0) return base::fail(base::sprintf("tanimlayici kopyalanamadi: %s", std::strerror(errno)));
    lifted.push_back(high);
    fd = high;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto destroyActions = base::defer([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  auto destroyAttr = base::defer([&] { posix_spawnattr_destroy(&attr); });

  const bool session = setup.newSession || !setup.terminal.empty();
  if (!setup.terminal.empty()) {
    // Opened without O_NOCTTY by a session leader that has no terminal yet:
    // the kernel makes it the controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, setup.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  } else {
    for (int target = 0; target < 3; ++target) {
      if (sources[target] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, sources[target], target);  // clears close-on-exec
      } else {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
      }
    }
  }
  // close_range in the child; glibc walks /proc/self/fd where the kernel lacks it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!command.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.workDir.c_str());

  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::string argv0 = command.argv0.empty() ? command.program : command.argv0;
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(argv0.data());
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(command.env.size() + 1);
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc == 0) return pid;
  // The child reports one errno for every step: name the folder when it is the missing piece.
  if (!command.workDir.empty() && !isDirectory(command.workDir)) {
    return base::fail(base::sprintf("calisma dizini kullanilamiyor: %s: %s", command.workDir, std::strerror(rc)));
  }
  return base::fail(base::sprintf("%s baslatilamadi: %s", command.program, std::strerror(rc)));
}

}  // namespace process::detail
