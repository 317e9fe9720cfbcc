#include "link/link_open.hpp"
#include "link/link_ws.hpp"

namespace agent::link {

boost::asio::awaitable<OpenResult> openPlainLink(base::Context ctx, const LinkAddress& addr, const DialRequest& req) {
  co_return co_await wslink::openLink<wslink::PlainWs>(std::move(ctx), addr, req, nullptr);
}

}  // namespace agent::link
