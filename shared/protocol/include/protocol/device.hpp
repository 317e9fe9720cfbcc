#pragma once
// Messages of the device identity: the certificate request and its answer,
// and the posture report with its optional attestation.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "protocol/message_type.hpp"

namespace protocol {

// "device_cert_request": a PKCS #10 request of the device key. `Renew` is
// set while a certificate (even an expired one) is held.
struct DeviceCertRequest {
  MessageType Type{};
  std::string CSRPEM{};
  bool Renew = false;
};
QN_JSON(DeviceCertRequest, (Type, "type"), (CSRPEM, "csr_pem"), (Renew, "renew,omitempty"))

// "device_cert": the issued certificate, or a refusal (`Error`, `ErrorCode`).
struct DeviceCert {
  MessageType Type{};
  std::string CertPEM{};
  std::string CAPEM{};
  std::string Serial{};
  std::int64_t NotAfter = 0;
  std::string Error{};
  std::string ErrorCode{};
};
QN_JSON(DeviceCert, (Type, "type"), (CertPEM, "cert_pem,omitempty"), (CAPEM, "ca_pem,omitempty"),
        (Serial, "serial,omitempty"), (NotAfter, "not_after,omitempty"), (Error, "error,omitempty"),
        (ErrorCode, "error_code,omitempty"))

// The device certificate and its key's signature over a report's signing text.
struct PostureAttest {
  std::string CertPEM{};
  std::string Sig{};  // standard Base64 of an ECDSA signature in DER form

  friend bool operator==(const PostureAttest&, const PostureAttest&) = default;
};
QN_JSON(PostureAttest, (CertPEM, "cert_pem"), (Sig, "sig"))

// "posture_report": facts take "yes", "no" or "unknown".
struct PostureReport {
  MessageType Type{};
  std::string OSName{};
  std::string OSVersion{};
  std::string OSBuild{};
  std::string DiskEncrypted{};
  std::string FirewallOn{};
  std::string ScreenLock{};
  std::string ClientVersion{};
  bool IsService = false;
  std::optional<PostureAttest> Attest{};

  // The text the device key signs: ten lines joined by "\n", no line feed at
  // the end; CR and LF inside a value become spaces so that a value cannot
  // forge another line. `type` and `attest` are not part of it.
  std::string SigningBytes(std::string_view challenge) const;

  // Equal in every field but `Type`.
  bool sameFacts(const PostureReport& other) const;
};
QN_JSON(PostureReport, (Type, "type"), (OSName, "os_name"), (OSVersion, "os_version"), (OSBuild, "os_build,omitempty"),
        (DiskEncrypted, "disk_encrypted"), (FirewallOn, "firewall_on"), (ScreenLock, "screen_lock"),
        (ClientVersion, "client_version,omitempty"), (IsService, "is_service,omitempty"), (Attest, "attest,omitempty"))

}  // namespace protocol
