// The stand-in's certificate authority for devices: "device_cert_request"
// answered as the test's script says.
#include <chrono>

#include "base/json.hpp"
#include "protocol/envelope.hpp"
#include "server_impl.hpp"

namespace service {

std::optional<Server::Impl::DeviceCertAnswer> Server::Impl::answerDeviceCert(std::string_view request) const {
  DeviceCertScript script;
  {
    std::lock_guard lock(mu);
    script = deviceCert;
  }
  if (script.mode == DeviceCertScript::Mode::Silent) return std::nullopt;
  protocol::DeviceCert reply = script.answer;
  if (script.mode == DeviceCertScript::Mode::Sign) {
    protocol::DeviceCertRequest req;
    reply = {};
    const auto now = std::chrono::system_clock::now();
    fixtures::DeviceCertOrder order;
    if (base::json::decode(request, req)) order.requestPem = req.CSRPEM;
    order.commonName = script.commonName;
    order.otherKey = script.otherKey;
    order.notBeforeUnix =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + script.notBefore).count();
    order.validitySeconds = script.validity.count();
    auto cert = deviceCA->issueDevice(order);
    if (cert) {
      reply.CertPEM = std::move(*cert);
      reply.CAPEM = deviceCA->certPem();
      reply.Serial = "1";
      reply.NotAfter = order.notBeforeUnix + order.validitySeconds;
    } else {
      reply.Error = cert.error().text();
      reply.ErrorCode = "bad_csr";
    }
  }
  reply.Type = std::string(protocol::TypeDeviceCert);
  auto text = protocol::Marshal(reply, protocol::TypeDeviceCert);
  if (!text) return std::nullopt;
  return DeviceCertAnswer{std::move(*text), script.delay};
}

}  // namespace service
