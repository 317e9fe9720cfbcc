#pragma once
// One thing a test asks a link to send, and where it learns the outcome.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace service {

struct Outgoing {
  enum class Kind { Text, Binary, Close, Drop, Freeze };
  Kind kind = Kind::Text;
  std::string data{};
  std::uint16_t code = 0;
  std::string reason{};
  // Empty for messages nobody waits for (the periodic ping).
  std::shared_ptr<std::promise<base::Result<void>>> done{};
  // Told on the I/O thread once the item was written (true) or dropped.
  std::function<void(bool written)> onDone{};

  void finish(base::Result<void> r) const {
    if (onDone) onDone(r.has_value());
    if (done) done->set_value(std::move(r));
  }
};

}  // namespace service
