#include "shm_segment.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/sprintf.hpp"

namespace capture {

base::Result<ShmSegment> ShmSegment::attach(XConnection& conn, std::size_t size) {
  const int shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shmid < 0) return base::fail(base::sprintf("shmget: %s", std::strerror(errno)));
  void* addr = ::shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    ::shmctl(shmid, IPC_RMID, nullptr);
    return base::fail(base::sprintf("shmat: %s", std::strerror(err)));
  }
  const std::uint32_t id = xcb_generate_id(conn.get());
  auto attached = conn.awaitChecked(xcb_shm_attach_checked(conn.get(), id, static_cast<std::uint32_t>(shmid), 0));
  // Whether or not the server took it, the segment goes once both sides detach.
  ::shmctl(shmid, IPC_RMID, nullptr);
  if (!attached) {
    ::shmdt(addr);
    return std::unexpected(attached.error().wrap("MIT-SHM"));
  }
  return ShmSegment(id, addr, size);
}

ShmSegment::ShmSegment(ShmSegment&& other) noexcept
    : id_(other.id_), addr_(std::exchange(other.addr_, nullptr)), size_(other.size_) {}

ShmSegment::~ShmSegment() {
  if (addr_ != nullptr) ::shmdt(addr_);
}

void ShmSegment::detachFrom(XConnection& conn) const { xcb_shm_detach(conn.get(), id_); }

}  // namespace capture
