#pragma once
// The desktop's own agent as a network backend: its share and access
// operations, the wait for its node, and the queries of the shares page.
// Holding the agent keeps it alive for the call even when App replaces it.
#include <memory>
#include <vector>

#include "agent/agent.hpp"
#include "localctl/net_controller.hpp"
#include "localctl/net_records.hpp"
#include "net/net_track.hpp"
#include "protocol/net_share.hpp"

namespace desktop {

class embeddedNet : public localctl::NetController, public netReadier {
 public:
  explicit embeddedNet(std::shared_ptr<agent::Agent> ag) : ag_(std::move(ag)) {}

  boost::asio::awaitable<base::Result<void>> AccessClose(std::string local) override;
  boost::asio::awaitable<base::Result<std::string>> AccessOpen(base::Context ctx, std::string target,
                                                               std::string local) override;
  boost::asio::awaitable<base::Result<localctl::ShareInfo>> ShareCreate(base::Context ctx,
                                                                        localctl::ShareSpec spec) override;
  boost::asio::awaitable<base::Result<localctl::ShareInfo>> ShareDelete(base::Context ctx,
                                                                        std::string idOrName) override;
  boost::asio::awaitable<base::Result<std::vector<localctl::ShareInfo>>> ShareList() override;
  boost::asio::awaitable<base::Result<void>> NetWaitReady(base::Context ctx) override;

  base::Result<std::vector<protocol::NetShareIn>> sharesIn();
  base::Result<std::vector<localctl::PathInfo>> paths();

 private:
  std::shared_ptr<agent::Agent> ag_;
};

}  // namespace desktop
