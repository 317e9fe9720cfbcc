#include "link/link_open.hpp"
#include "link/link_ws.hpp"

namespace agent::link {

boost::asio::awaitable<OpenResult> openTlsLink(base::Context ctx, const LinkAddress& addr, const DialRequest& req,
                                               std::shared_ptr<const TlsConfig> tls) {
  auto& context = tls->context();
  co_return co_await wslink::openLink<wslink::TlsWs>(std::move(ctx), addr, req, tls, context);
}

}  // namespace agent::link
