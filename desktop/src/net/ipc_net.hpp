#pragma once
// An installed agent's network operations over its local control socket,
// as a NetController. Each operation is one Call; the deadlines of Call
// bound it, so the context arguments go unused.
#include "localctl/endpoint.hpp"
#include "localctl/messages.hpp"
#include "localctl/net_controller.hpp"
#include "localctl/net_records.hpp"
#include "localctl/timings.hpp"

namespace desktop {

class ipcNet : public localctl::NetController {
 public:
  explicit ipcNet(localctl::Endpoint ep, localctl::Timings timings = {}) : ep_(std::move(ep)), timings_(timings) {}

  boost::asio::awaitable<base::Result<void>> AccessClose(std::string local) override;
  boost::asio::awaitable<base::Result<std::string>> AccessOpen(base::Context ctx, std::string target,
                                                               std::string local) override;
  // Fails with the catalogue's "no share information" text when the reply lists none.
  boost::asio::awaitable<base::Result<localctl::ShareInfo>> ShareCreate(base::Context ctx,
                                                                        localctl::ShareSpec spec) override;
  // A reply without shares still succeeds, with a share named by the given text.
  boost::asio::awaitable<base::Result<localctl::ShareInfo>> ShareDelete(base::Context ctx,
                                                                        std::string idOrName) override;
  boost::asio::awaitable<base::Result<std::vector<localctl::ShareInfo>>> ShareList() override;
  boost::asio::awaitable<base::Result<std::vector<localctl::PathInfo>>> paths();

 private:
  boost::asio::awaitable<base::Result<localctl::Response>> call(localctl::Request req);

  localctl::Endpoint ep_;
  localctl::Timings timings_;
};

}  // namespace desktop
