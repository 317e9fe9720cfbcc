#pragma once
// A TUN device as the private network's packet path sees it: IPv4 packets in
// batches, each placed `offset` bytes into its buffer so that the caller keeps
// headroom for its own headers in front of the packet.
//
// The operating system's device (linux_tun.hpp), the user-space network stack
// and the private network's filter all offer this face, so the WireGuard device
// never knows which one it drives.
#include <cstddef>
#include <span>
#include <string>

#include "base/error.hpp"

namespace tun {

enum class Event : unsigned { Up = 1, Down = 2, MTUUpdate = 4 };

// Identity of the error that Read, Write and NextEvent give once the device is closed.
const base::Error& errClosed();

class Device {
 public:
  virtual ~Device() = default;

  // Waits until at least one packet is there, then reads up to `bufs.size()`
  // packets: packet i goes into bufs[i] from `offset` on and its length into
  // sizes[i]. Returns how many were read. A packet longer than the room after
  // `offset` is cut. Fails with errClosed() once Close was called, also when
  // the call was already waiting.
  virtual base::Result<std::size_t> Read(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                         std::size_t offset) = 0;

  // Writes each buffer's bytes from `offset` on as one packet. Returns how
  // many were written; a buffer shorter than `offset` is an error.
  virtual base::Result<std::size_t> Write(std::span<const std::span<const std::byte>> bufs, std::size_t offset) = 0;

  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;

  // Waits for the device's next state change: Up first, once it can carry
  // packets. Fails with errClosed() once Close was called.
  virtual base::Result<Event> NextEvent() = 0;

  // The descriptor of an operating-system device, -1 for one in user space.
  virtual int File() = 0;

  // Idempotent. Wakes every waiting Read and NextEvent.
  virtual base::Result<void> Close() = 0;

  // How many packets one Read or Write is worth offering.
  virtual std::size_t BatchSize() = 0;
};

}  // namespace tun
