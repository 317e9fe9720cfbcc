// Putting update files in place: the desktop's executable through the
// platform's crash-safe replacement, the command-line client's copy, the
// service commands around it, and the apply-update mode of the executable.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/scope.hpp"
#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "process/run.hpp"
#include "selfexe/own_path.hpp"
#include "selfexe/replace.hpp"
#include "update/update.hpp"

extern char** environ;

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace desktop {
namespace {

namespace fs = std::filesystem;

std::string keepOldPath(const std::string& exe) {
  const fs::path p(exe);
  return (p.parent_path() / ("." + p.filename().string() + ".old")).string();
}

base::Error replaceErr(const selfexe::ReplaceError& e) {
  return e.rollback ? base::errorf("%w (geri alma da basarisiz: %v)", e.err, *e.rollback) : e.err;
}

base::Result<void> replaceWith(const selfexe::Reader& content, const std::string& target, const std::string& sha256Hex,
                               const std::string& keepOld, const selfexe::FileOps* ops) {
  auto r = selfexe::replaceFile(
      content,
      {.target = target, .keepOld = keepOld, .sha256 = base::toLowerASCII(sha256Hex), .mode = 0755, .ops = ops});
  if (!r) return base::fail(replaceErr(r.error()));
  return {};
}

selfexe::Reader memoryReader(std::string_view data) {
  auto rest = std::make_shared<std::string_view>(data);
  return [rest](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    const std::size_t n = std::min(buf.size(), rest->size());
    std::memcpy(buf.data(), rest->data(), n);
    rest->remove_prefix(n);
    return n;
  };
}

// Plain reads: a folder or an unreadable file is a failure, never an exception.
std::optional<std::string> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto closeFd = base::defer([fd] { ::close(fd); });
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::vector<std::string> ourEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

base::Result<void> applyFromFile(const std::string& path, const std::string& target, const std::string& sha256Hex,
                                 const selfexe::FileOps* ops) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sprintf("open %s: %s", path, std::strerror(errno)));
  auto closeFd = base::defer([fd] { ::close(fd); });
  return replaceWith(selfexe::fdReader(fd), target, sha256Hex, keepOldPath(target), ops);
}

void cleanupOldBinaryAt(const std::string& exe) {
  const auto slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  ::unlink((dir + "." + name + ".old").c_str());
  ::unlink((dir + name + ".old").c_str());
}

std::pair<int, std::optional<base::Error>> runHidden(const std::string& name, const std::vector<std::string>& args) {
  boost::asio::io_context ioc{1};
  process::Command cmd{.program = name, .args = args, .env = ourEnvironment()};
  auto fut =
      boost::asio::co_spawn(ioc, process::run(base::Context::background(), std::move(cmd)), boost::asio::use_future);
  ioc.run();
  base::Result<process::RunResult> r = base::fail("calistirilamadi");
  try {
    r = fut.get();
  } catch (const std::exception& e) {
    r = base::fail(e.what());
  }
  if (!r) return {-1, std::move(r.error())};
  return {r->exit.signal != 0 ? -1 : r->exit.code, std::nullopt};
}

std::pair<int, std::optional<base::Error>> serviceCommand(const std::string& client, const std::string& verb) {
  return runHidden(client, {"service", verb});
}

base::Result<void> replaceFile(const std::string& path, std::string_view data, const selfexe::FileOps* ops) {
  const std::string old = path + ".old";
  auto r = selfexe::replaceFile(memoryReader(data),
                                {.target = path, .keepOld = "", .sha256 = std::nullopt, .mode = 0755, .ops = ops});
  ::unlink(old.c_str());
  if (!r) return base::fail(replaceErr(r.error()));
  return {};
}

int applyDesktopAndCLI(const std::string& exe, std::string_view desktop, const std::string& desktopSHA,
                       std::string_view cli, const selfexe::FileOps* ops) {
  const std::string client = (fs::path(exe).parent_path() / "quarno.exe").string();
  (void)serviceCommand(client, "stop");
  auto start = base::defer([&client] { (void)serviceCommand(client, "start"); });
  if (!replaceFile(client, cli, ops)) return 5;
  if (!replaceWith(memoryReader(desktop), exe, desktopSHA, keepOldPath(exe), ops)) return 5;
  return 0;
}

int runApplyUpdate(std::span<const std::string> args, const ApplyEnv& env) {
  if (args.size() != 2 && args.size() != 4) return 2;
  auto removeFirst = base::defer([&args] { ::unlink(args[0].c_str()); });
  auto desktop = readWhole(args[0]);
  if (!desktop || !verifyDownload(*desktop, args[1], 0).empty()) return 3;
  // The second file is ours to remove only once the first has passed.
  std::optional<std::string> cli;
  bool ownSecond = false;
  auto removeSecond = base::defer([&] {
    if (ownSecond) ::unlink(args[2].c_str());
  });
  if (args.size() == 4) {
    ownSecond = true;
    cli = readWhole(args[2]);
    if (!cli || !verifyDownload(*cli, args[3], 0).empty()) return 3;
  }
  auto exe = env.ownExe ? env.ownExe() : selfexe::ownPath();
  if (!exe) return 4;
  if (cli) return applyDesktopAndCLI(*exe, *desktop, args[1], *cli, env.ops);
  if (!replaceWith(memoryReader(*desktop), *exe, args[1], keepOldPath(*exe), env.ops)) return 5;
  return 0;
}

}  // namespace desktop
