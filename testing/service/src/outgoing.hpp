#pragma once
// One thing a test asks a link to send, and where it learns the outcome.
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace service {

struct Outgoing {
  enum class Kind { Text, Binary, Close, Drop };
  Kind kind = Kind::Text;
  std::string data{};
  std::uint16_t code = 0;
  std::string reason{};
  // Empty for messages nobody waits for (the periodic ping).
  std::shared_ptr<std::promise<base::Result<void>>> done{};

  void finish(base::Result<void> r) const {
    if (done) done->set_value(std::move(r));
  }
};

}  // namespace service
