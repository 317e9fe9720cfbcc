#include "device/cert_request.hpp"

#include "base/context_asio.hpp"

namespace agent::device {

namespace asio = boost::asio;

asio::awaitable<base::Result<protocol::DeviceCert>> requestDeviceCert(base::Context ctx,
                                                                      std::shared_ptr<session::fileSink> sender,
                                                                      std::shared_ptr<certMailbox> replies,
                                                                      base::Duration wait, std::string csrPEM,
                                                                      bool renew) {
  (void)replies->take();
  const protocol::DeviceCertRequest req{std::string(protocol::TypeDeviceCertRequest), std::move(csrPEM), renew};
  auto sent = co_await sender->sendControl(ctx, req, protocol::TypeDeviceCertRequest);
  if (!sent) co_return base::fail(std::move(sent.error()));
  auto [waitCtx, cancel] = base::withTimeout(ctx, wait);
  auto reply = co_await base::awaitTake(waitCtx, *replies);
  cancel();
  if (reply) co_return std::move(*reply);
  if (ctx.done()) co_return base::fail(*ctx.err());
  co_return base::fail("device_cert yaniti zaman asimi");
}

}  // namespace agent::device
