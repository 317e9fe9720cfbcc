#include "link/link_ws_open.hpp"

namespace agent::link::wslink {

template asio::awaitable<std::optional<DialFailure>> WsLink<PlainWs>::open(base::Context, const LinkAddress&,
                                                                           const DialRequest&);

}  // namespace agent::link::wslink
