#pragma once
// One certificate request on the link and the wait for its answer.
//
// `replies` holds at most one answer. The read loop offers every decoded
// "device_cert" to it and drops a new one while an older one is unread; the
// request empties it before it sends, so a late answer to an earlier request
// is never taken for this one.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/mailbox.hpp"
#include "protocol/device.hpp"
#include "session/session_sender.hpp"

namespace agent::device {

using certMailbox = base::Mailbox<protocol::DeviceCert>;

// Sends "device_cert_request" and waits up to `wait` for the answer
// ("device_cert yaniti zaman asimi" after it; the context's error when that
// ends first).
boost::asio::awaitable<base::Result<protocol::DeviceCert>> requestDeviceCert(base::Context ctx,
                                                                             std::shared_ptr<session::fileSink> sender,
                                                                             std::shared_ptr<certMailbox> replies,
                                                                             base::Duration wait, std::string csrPEM,
                                                                             bool renew);

}  // namespace agent::device
