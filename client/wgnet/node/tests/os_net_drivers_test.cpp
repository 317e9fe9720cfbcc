// The TUN drivers' command lines, failure texts and DNS set-up, through the
// command runner seam; the macOS resolver file in a folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "netmap/dns_zone.hpp"
#include "os_net_cmd.hpp"
#include "os_net_fakes.hpp"
#include "run_await.hpp"

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address_v4;
using wgnet::CmdOutput;
using wgnet::testing::namedDevice;
using wgnet::testing::recordingRunner;
using wgnet::testing::runAwait;
using wgnet::testing::runnerRecord;
using Lines = std::vector<std::string>;

const auto kSelf = make_address_v4("10.99.0.7");
const auto kResolver = make_address_v4("10.99.0.1");
const auto kPool = *wireguard::Prefix::parse("10.99.0.0/16");
const std::string kMarker = "# quarno (otomatik; quarno net down ile silinir)\n";

CmdOutput failing(std::string text, std::string err) { return CmdOutput{std::move(text), base::Error(std::move(err))}; }

base::Result<wgnet::UndoFn> configure(wgnet::OSNet& os, const std::string& iface) {
  auto dev = namedDevice(iface);
  return runAwait(os.Configure(*dev, kSelf, kPool, 1280));
}

wgnet::DNSSetup setupDNS(wgnet::OSNet& os, const std::string& iface) {
  auto dev = namedDevice(iface);
  return runAwait(os.SetupDNS(*dev, kResolver, netmap::kDNSZone));
}

void undo(const wgnet::UndoFn& fn) {
  runAwait([&]() -> boost::asio::awaitable<bool> {
    co_await fn();
    co_return true;
  }());
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct StepFailure {
  std::function<std::shared_ptr<wgnet::OSNet>(wgnet::CmdRunner)> driver;
  std::string command;  // the start of the failing command's line
  CmdOutput output;
  std::string want;
  std::size_t ran;  // commands run up to and including the failing one
};

TEST(DarwinOS, ConfigureAddressesThenRoutesAndTheUndoDeletesTheRoute) {
  auto rec = std::make_shared<runnerRecord>();
  auto os = wgnet::darwinOS(recordingRunner(rec));
  auto undoFn = configure(*os, "utun7");
  ASSERT_TRUE(undoFn) << undoFn.error().text();
  EXPECT_EQ(rec->lines, (Lines{"/sbin/ifconfig utun7 inet 10.99.0.7 10.99.0.7 netmask 255.255.255.255 mtu 1280 up",
                               "/sbin/route -q -n add -inet 10.99.0.0/16 -interface utun7"}));
  undo(*undoFn);
  EXPECT_EQ(rec->lines.back(), "/sbin/route -q -n delete -inet 10.99.0.0/16 -interface utun7");
  EXPECT_EQ(os->Name(), "darwin");
}

TEST(LinuxOS, ConfigureAddressesRaisesTheLinkRoutesAndTheUndoDeletesTheRoute) {
  auto rec = std::make_shared<runnerRecord>();
  auto os = wgnet::linuxOS(recordingRunner(rec));
  auto undoFn = configure(*os, "quarno0");
  ASSERT_TRUE(undoFn) << undoFn.error().text();
  EXPECT_EQ(rec->lines,
            (Lines{"/usr/sbin/ip addr add 10.99.0.7/32 dev quarno0", "/usr/sbin/ip link set dev quarno0 mtu 1280 up",
                   "/usr/sbin/ip route add 10.99.0.0/16 dev quarno0"}));
  undo(*undoFn);
  EXPECT_EQ(rec->lines.back(), "/usr/sbin/ip route del 10.99.0.0/16 dev quarno0");
  EXPECT_EQ(os->Name(), "linux");
  EXPECT_EQ(wgnet::platformOS()->Name(), "linux");
}

TEST(OSNetDrivers, ConfigureStopsAtTheFailingStepWithTheToolAndTheFirstLine) {
  const auto darwin = [](wgnet::CmdRunner r) { return wgnet::darwinOS(std::move(r)); };
  const auto linux = [](wgnet::CmdRunner r) { return wgnet::linuxOS(std::move(r)); };
  const std::vector<StepFailure> cases = {
      {darwin, "/sbin/ifconfig", failing("ifconfig: ioctl (SIOCAIFADDR): File exists\nmore", "cikis kodu 1"),
       "ifconfig basarisiz: ifconfig: ioctl (SIOCAIFADDR): File exists", 1},
      {darwin, "/sbin/route", failing("", "cikis kodu 64"), "route basarisiz: cikis kodu 64", 2},
      {linux, "/usr/sbin/ip addr", failing("RTNETLINK answers: Operation not permitted", "cikis kodu 2"),
       "ip basarisiz: RTNETLINK answers: Operation not permitted", 1},
      {linux, "/usr/sbin/ip link", failing("Error: mtu less than device minimum.\nx", "cikis kodu 2"),
       "ip basarisiz: Error: mtu less than device minimum.", 2},
      {linux, "/usr/sbin/ip route", failing("", "context deadline exceeded"), "ip basarisiz: context deadline exceeded",
       3},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<runnerRecord>();
    rec->answers[c.command] = c.output;
    auto os = c.driver(recordingRunner(rec));
    auto got = configure(*os, "qn7");
    ASSERT_FALSE(got) << c.command;
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(rec->lines.size(), c.ran) << c.command;
  }
}

TEST(LinuxOS, SetupDNSPointsTheLinkAtTheResolverForTheZone) {
  auto resolved = fixtures::TempDir::create("resolved");
  ASSERT_TRUE(resolved);
  auto rec = std::make_shared<runnerRecord>();
  auto os = wgnet::detail::linuxOSAt(recordingRunner(rec), resolved->path());
  const auto dns = setupDNS(*os, "quarno0");
  EXPECT_TRUE(dns.OK);
  EXPECT_EQ(dns.Method, "resolvectl");
  EXPECT_EQ(dns.Note, "");
  EXPECT_EQ(rec->lines, (Lines{"/usr/bin/resolvectl dns quarno0 10.99.0.1",
                               "/usr/bin/resolvectl domain quarno0 ~quarno.internal"}));
  ASSERT_TRUE(dns.Undo);
  undo(dns.Undo);
  EXPECT_EQ(rec->lines.back(), "/usr/bin/resolvectl revert quarno0");
}

TEST(LinuxOS, SetupDNSWithoutResolvedOrWithAFailingCommandIsNotOK) {
  auto rec = std::make_shared<runnerRecord>();
  auto absent = wgnet::detail::linuxOSAt(recordingRunner(rec), "/nonexistent/systemd/resolve");
  const auto none = setupDNS(*absent, "quarno0");
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Method, "");
  EXPECT_EQ(none.Note, "systemd-resolved calismiyor: split-DNS kurulmadi");
  EXPECT_FALSE(none.Undo);
  EXPECT_TRUE(rec->lines.empty());

  // The server was set when the domain failed: the link is reverted at once.
  auto resolved = fixtures::TempDir::create("resolved");
  ASSERT_TRUE(resolved);
  rec->answers["/usr/bin/resolvectl domain"] = failing("Failed to set domain configuration: Access denied\n", "x");
  auto os = wgnet::detail::linuxOSAt(recordingRunner(rec), resolved->path());
  const auto failed = setupDNS(*os, "quarno0");
  EXPECT_FALSE(failed.OK);
  EXPECT_EQ(failed.Method, "");
  EXPECT_EQ(failed.Note, "resolvectl basarisiz: Failed to set domain configuration: Access denied");
  EXPECT_FALSE(failed.Undo);
  EXPECT_EQ(rec->lines,
            (Lines{"/usr/bin/resolvectl dns quarno0 10.99.0.1", "/usr/bin/resolvectl domain quarno0 ~quarno.internal",
                   "/usr/bin/resolvectl revert quarno0"}));
}

TEST(LinuxOS, CreateTUNFailureKeepsTheCause) {
  auto os = wgnet::linuxOS();
  auto got = os->CreateTUN("a-name-longer-than-fifteen", 1280);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("tun olusturulamadi: tun name")) << got.error().text();
  ASSERT_NE(got.error().cause(), nullptr);
}

class DarwinResolverFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fixtures::TempDir::create("resolver");
    ASSERT_TRUE(made);
    tmp_.emplace(std::move(*made));
    dir_ = tmp_->path() / "etc" / "resolver";
    file_ = dir_ / std::string(netmap::kDNSZone);
    os_ = wgnet::darwinOS(recordingRunner(std::make_shared<runnerRecord>()), dir_);
  }
  void cleanupStale() {
    runAwait([this]() -> boost::asio::awaitable<bool> {
      co_await os_->CleanupStale();
      co_return true;
    }());
  }

  std::optional<fixtures::TempDir> tmp_;
  fs::path dir_;
  fs::path file_;
  std::shared_ptr<wgnet::OSNet> os_;
};

TEST_F(DarwinResolverFile, WrittenWithTheMarkerReplacedWhenOursAndRemovedByTheUndo) {
  const auto dns = setupDNS(*os_, "utun7");
  ASSERT_TRUE(dns.OK) << dns.Note;
  EXPECT_EQ(dns.Method, "resolver-file");
  EXPECT_EQ(dns.Note, "");
  EXPECT_EQ(modeOf(dir_), 0755u);
  EXPECT_EQ(modeOf(file_), 0644u);
  EXPECT_EQ(readAll(file_), kMarker + "nameserver 10.99.0.1\n");

  // A file of an earlier run is ours to replace; nothing else is left in the folder.
  writeFile(file_, kMarker + "nameserver 10.50.0.1\n");
  const auto again = setupDNS(*os_, "utun7");
  ASSERT_TRUE(again.OK) << again.Note;
  EXPECT_EQ(readAll(file_), kMarker + "nameserver 10.99.0.1\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  ASSERT_TRUE(again.Undo);
  undo(again.Undo);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(DarwinResolverFile, ForeignFileIsLeftAlone) {
  fs::create_directories(dir_);
  const std::vector<std::string> foreign = {"nameserver 192.168.1.1\n", "# other tool\nnameserver 192.168.1.1\n",
                                            "# quar"};
  for (const auto& content : foreign) {
    writeFile(file_, content);
    const auto dns = setupDNS(*os_, "utun7");
    EXPECT_FALSE(dns.OK);
    EXPECT_EQ(dns.Method, "");
    EXPECT_EQ(dns.Note, "split-DNS dosyasi baska bir programa ait, degistirilmedi: " + file_.string());
    EXPECT_FALSE(dns.Undo);
    cleanupStale();
    EXPECT_EQ(readAll(file_), content);
  }
}

TEST_F(DarwinResolverFile, LinkOrFifoInPlaceOfTheFileIsLeftAlone) {
  fs::create_directories(dir_);
  const auto target = tmp_->path() / "elsewhere";
  writeFile(target, kMarker + "nameserver 10.1.1.1\n");
  fs::create_symlink(target, file_);
  EXPECT_FALSE(setupDNS(*os_, "utun7").OK);
  cleanupStale();
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(readAll(target), kMarker + "nameserver 10.1.1.1\n");

  // Nor is a FIFO opened to wait for a writer.
  fs::remove(file_);
  ASSERT_EQ(::mkfifo(file_.c_str(), 0644), 0);
  EXPECT_FALSE(setupDNS(*os_, "utun7").OK);
  cleanupStale();
  EXPECT_TRUE(fs::is_fifo(file_));
}

TEST_F(DarwinResolverFile, CleanupStaleRemovesOnlyOurFile) {
  cleanupStale();  // no folder, no file: nothing to do
  fs::create_directories(dir_);
  writeFile(file_, kMarker + "nameserver 10.99.0.1\n");
  const auto other = dir_ / "example.com";
  writeFile(other, kMarker);
  cleanupStale();
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(DarwinResolverFile, FolderThatCannotBeMadeIsANote) {
  const auto blocker = tmp_->path() / "plain";
  writeFile(blocker, "x");
  const auto dir = blocker / "resolver";
  auto os = wgnet::darwinOS(recordingRunner(std::make_shared<runnerRecord>()), dir);
  const auto dns = setupDNS(*os, "utun7");
  EXPECT_FALSE(dns.OK);
  EXPECT_TRUE(dns.Note.starts_with(dir.string() + " olusturulamadi: ")) << dns.Note;
  EXPECT_FALSE(dns.Undo);
}

}  // namespace
