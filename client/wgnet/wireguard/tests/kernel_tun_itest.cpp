// The device on a kernel TUN device, in a network namespace of the test's
// own: its reader thread waits inside the kernel device, and Close must
// still end it at once.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

#include "tun/linux_tun.hpp"
#include "wireguard/device.hpp"
#include "wireguard/udp_bind.hpp"

namespace {

using namespace std::chrono_literals;

TEST(DeviceOnKernelTun, CloseEndsTheWaitingReaderAtOnce) {
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  auto made = tun::createTUN("", 1420);
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<tun::Device> dev = std::move(*made);
  auto bind = std::make_shared<wireguard::udpBind>("0.0.0.0", 0);
  wireguard::Device wg(dev, bind, base::Logger::discard());
  ASSERT_TRUE(wg.IpcSet("private_key=" + wireguard::generatePrivateKeyHex() + "\n"));
  ASSERT_TRUE(wg.Up());
  std::this_thread::sleep_for(100ms);  // the reader is now waiting in the kernel device
  const auto start = std::chrono::steady_clock::now();
  wg.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  std::byte b[16];
  std::span<std::byte> bufs[] = {b};
  std::size_t sizes[1];
  auto read = dev->Read(bufs, sizes, 0);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(tun::errClosed())) << "Close closed the TUN device";
}

}  // namespace
