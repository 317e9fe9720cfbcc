#pragma once
// Private-network shares and local access, as the desktop's network pages
// drive them: in the desktop's own agent, or over the local control socket
// in an installed one.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "localctl/share_info.hpp"

namespace localctl {

class NetController {
 public:
  virtual ~NetController() = default;

  // Closes the access listener opened at a local address.
  virtual boost::asio::awaitable<base::Result<void>> AccessClose(std::string local) = 0;
  // Opens a local listener for a share offered to this device; the bound address.
  virtual boost::asio::awaitable<base::Result<std::string>> AccessOpen(base::Context ctx, std::string target,
                                                                       std::string local) = 0;
  virtual boost::asio::awaitable<base::Result<ShareInfo>> ShareCreate(base::Context ctx, ShareSpec spec) = 0;
  // By the share's id or name.
  virtual boost::asio::awaitable<base::Result<ShareInfo>> ShareDelete(base::Context ctx, std::string idOrName) = 0;
  virtual boost::asio::awaitable<base::Result<std::vector<ShareInfo>>> ShareList() = 0;
};

}  // namespace localctl
