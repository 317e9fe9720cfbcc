#pragma once
// Desktop notifications: one call shows one message in the user's session.
#include <string>

#include "base/error.hpp"

namespace notify {

// Shows a notification with `title` and `body` as plain text. `id` names the
// notification for the caller's logs and for replacing an earlier one with the
// same id where the notification service allows it. Blocks until the service
// has answered or its reply time-out passed; call it off any I/O thread.
base::Result<void> send(const std::string& id, const std::string& title, const std::string& body);

}  // namespace notify
