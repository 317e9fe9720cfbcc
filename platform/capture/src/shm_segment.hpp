#pragma once
// A System V shared-memory segment the X server has attached (MIT-SHM), into
// which it writes images. Marked for removal as soon as the server holds it,
// so nothing outlives the two processes. Client side only: detaching from
// the server is the connection's end (or detachFrom).
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "capture/x_connection.hpp"

namespace capture {

class ShmSegment {
 public:
  static base::Result<ShmSegment> attach(XConnection& conn, std::size_t size);

  ShmSegment(ShmSegment&& other) noexcept;
  ShmSegment& operator=(ShmSegment&& other) = delete;
  ShmSegment(const ShmSegment&) = delete;
  ~ShmSegment();

  std::uint32_t id() const { return id_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes(std::size_t n) const { return {static_cast<const std::uint8_t*>(addr_), n}; }
  // Asks the server to let go of it too (the connection lives on).
  void detachFrom(XConnection& conn) const;

 private:
  ShmSegment(std::uint32_t id, void* addr, std::size_t size) : id_(id), addr_(addr), size_(size) {}
  std::uint32_t id_ = 0;
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace capture
