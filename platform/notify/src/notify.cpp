// Not wired to a notification service yet: every call reports that.
#include "notify/notify.hpp"

namespace notify {

base::Result<void> send(const std::string&, const std::string&, const std::string&) {
  return base::fail("notifications are not available in this build");
}

}  // namespace notify
