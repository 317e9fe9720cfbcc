// The macOS driver's portable part: a utun interface, ifconfig and route for
// the address and the pool, and a split-DNS resolver file for the zone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/scope.hpp"
#include "base/sprintf.hpp"
#include "netmap/dns_zone.hpp"
#include "os_net_cmd.hpp"
#include "selfexe/replace.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kIfconfig = "/sbin/ifconfig";
constexpr std::string_view kRoute = "/sbin/route";
constexpr std::string_view kMarker = "# quarno";
constexpr std::string_view kMarkerLine = "# quarno (otomatik; quarno net down ile silinir)";

// A resolver file is ours when it begins with the marker. One that cannot be
// read, or is a link or no regular file, is someone else's.
bool isOwnFile(const std::string& path) {
  // Not blocking: a FIFO put there must not hold us up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const auto closeFd = base::defer([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char head[kMarker.size()];
  std::size_t got = 0;
  while (got < sizeof head) {
    const auto n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(head, got) == kMarker;
}

// A zone names a file in the resolver folder and nothing outside it.
bool isPlainName(std::string_view zone) {
  return !zone.empty() && zone.front() != '.' && zone.find('/') == std::string_view::npos;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Replaces `path` by renaming a full new file over it: a reader never sees
// half of it, and a link at `path` is replaced, not followed.
std::optional<std::string> writeResolverFile(const std::string& path, std::string_view content) {
  std::size_t offset = 0;
  const selfexe::Reader reader = [&](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    const auto n = std::min(buf.size(), content.size() - offset);
    std::memcpy(buf.data(), content.data() + offset, n);
    offset += n;
    return n;
  };
  selfexe::ReplaceOptions options;
  options.target = path;
  options.mode = 0644;
  auto replaced = selfexe::replaceFile(reader, options);
  if (!replaced) return replaced.error().err.text();
  return std::nullopt;
}

// Makes the folder with its missing parents; the folder itself gets 0755.
std::optional<std::string> makeFolder(const std::string& dir) {
  std::error_code ec;
  const bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return base::sprintf("mkdir %s: %s", dir, ec.message());
  if (made && ::chmod(dir.c_str(), 0755) != 0) return base::sprintf("chmod %s: %s", dir, std::strerror(errno));
  return std::nullopt;
}

asio::awaitable<void> removeFile(std::string path) {
  ::unlink(path.c_str());
  co_return;
}

class DarwinOS final : public OSNet {
 public:
  DarwinOS(CmdRunner runner, std::string resolverDir)
      : runner_(std::move(runner)),
        resolverDir_(std::move(resolverDir)),
        staleFile_(resolverDir_ + "/" + std::string(netmap::kDNSZone)) {}

  asio::awaitable<void> CleanupStale() override {
    if (isOwnFile(staleFile_)) ::unlink(staleFile_.c_str());
    co_return;
  }

  asio::awaitable<base::Result<UndoFn>> Configure(tun::Device& device, asio::ip::address_v4 self,
                                                  wireguard::Prefix pool, int mtu) override {
    auto name = device.Name();
    if (!name) co_return base::fail(std::move(name.error()));
    const auto ip = self.to_string();
    const auto poolText = pool.toString();
    std::vector<std::string> address = {*name, "inet", ip, ip, "netmask", "255.255.255.255", "mtu", std::to_string(mtu),
                                        "up"};
    if (auto failed =
            co_await detail::runStep(runner_, "ifconfig basarisiz: %s", std::string(kIfconfig), std::move(address)))
      co_return base::fail(std::move(*failed));
    std::vector<std::string> route = {"-q", "-n", "add", "-inet", poolText, "-interface", *name};
    if (auto failed = co_await detail::runStep(runner_, "route basarisiz: %s", std::string(kRoute), std::move(route)))
      co_return base::fail(std::move(*failed));
    std::vector<std::string> unroute = {"-q", "-n", "delete", "-inet", poolText, "-interface", *name};
    co_return detail::commandUndo(runner_, std::string(kRoute), std::move(unroute));
  }

  base::Result<std::unique_ptr<tun::Device>> CreateTUN(const std::string&, int mtu) override {
    return detail::createTunDevice("utun", mtu,
                                   "utun olusturulamadi: root yetkisi gerekli. Quarno'i LaunchDaemon olarak kurun: "
                                   "sudo quarno service install && sudo quarno net up",
                                   "utun olusturulamadi: %w");
  }

  std::string Name() const override { return "darwin"; }

  asio::awaitable<DNSSetup> SetupDNS(tun::Device&, asio::ip::address_v4 resolver, std::string_view zone) override {
    DNSSetup out;
    if (!isPlainName(zone)) {
      out.Note = base::sprintf("split-DNS dosyasi yazilamadi: gecersiz bolge adi %q", zone);
      co_return out;
    }
    const std::string file = resolverDir_ + "/" + std::string(zone);
    if (auto failed = makeFolder(resolverDir_)) {
      out.Note = resolverDir_ + " olusturulamadi: " + *failed;
      co_return out;
    }
    // Someone else's file of the same name stays as it is: replacing it
    // would lose it, and our undo would delete it.
    if (exists(file) && !isOwnFile(file)) {
      out.Note = "split-DNS dosyasi baska bir programa ait, degistirilmedi: " + file;
      co_return out;
    }
    const auto content = std::string(kMarkerLine) + "\nnameserver " + resolver.to_string() + "\n";
    if (auto failed = writeResolverFile(file, content)) {
      out.Note = "split-DNS dosyasi yazilamadi: " + *failed;
      co_return out;
    }
    out.OK = true;
    out.Method = "resolver-file";
    out.Undo = [file] { return removeFile(file); };
    co_return out;
  }

 private:
  const CmdRunner runner_;
  const std::string resolverDir_;
  const std::string staleFile_;  // the file an earlier run may have left: the network's zone
};

}  // namespace

std::shared_ptr<OSNet> darwinOS(CmdRunner runner, std::string resolverDir) {
  return std::make_shared<DarwinOS>(std::move(runner), std::move(resolverDir));
}

}  // namespace wgnet
