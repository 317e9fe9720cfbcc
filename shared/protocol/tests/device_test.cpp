// Wire shape of the device messages and the exact text a posture report signs.
#include "protocol/device.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace {

using protocol::DeviceCert;
using protocol::DeviceCertRequest;
using protocol::PostureAttest;
using protocol::PostureReport;

std::string encoded(const auto& record) {
  auto text = base::json::encode(record);
  EXPECT_TRUE(text) << text.error().text();
  return text ? *text : std::string();
}

TEST(DeviceRecords, CertRequestLeavesOutRenewWhenFalse) {
  EXPECT_EQ(encoded(DeviceCertRequest{"device_cert_request", "P", false}),
            R"({"type":"device_cert_request","csr_pem":"P"})");
  EXPECT_EQ(encoded(DeviceCertRequest{"device_cert_request", "P", true}),
            R"({"type":"device_cert_request","csr_pem":"P","renew":true})");
}

TEST(DeviceRecords, CertReplyKeysAndOmission) {
  EXPECT_EQ(encoded(DeviceCert{.Type = "device_cert"}), R"({"type":"device_cert"})");
  EXPECT_EQ(
      encoded(DeviceCert{"device_cert", "C", "A", "S", 7, "E", "K"}),
      R"({"type":"device_cert","cert_pem":"C","ca_pem":"A","serial":"S","not_after":7,"error":"E","error_code":"K"})");
  DeviceCert d;
  ASSERT_TRUE(base::json::decode(R"({"type":"device_cert","Error_Code":"plan_required","error":"x"})", d));
  EXPECT_EQ(d.ErrorCode, "plan_required");
  EXPECT_EQ(d.Error, "x");
}

TEST(DeviceRecords, PostureReportKeyOrderAndOmission) {
  PostureReport r{
      .Type = "posture_report", .DiskEncrypted = "unknown", .FirewallOn = "unknown", .ScreenLock = "unknown"};
  EXPECT_EQ(encoded(r), R"({"type":"posture_report","os_name":"","os_version":"","disk_encrypted":"unknown",)"
                        R"("firewall_on":"unknown","screen_lock":"unknown"})");
  r.OSName = "linux";
  r.OSBuild = "6.1\r\n";
  r.ClientVersion = "dev";
  r.IsService = true;
  r.Attest = PostureAttest{"", ""};
  EXPECT_EQ(encoded(r), R"({"type":"posture_report","os_name":"linux","os_version":"","os_build":"6.1\r\n",)"
                        R"("disk_encrypted":"unknown","firewall_on":"unknown","screen_lock":"unknown",)"
                        R"("client_version":"dev","is_service":true,"attest":{"cert_pem":"","sig":""}})");
}

TEST(DeviceRecords, SigningBytes) {
  EXPECT_EQ(PostureReport{}.SigningBytes(""), "quarno-posture-v1\n\n\n\n\n\n\n\n\nfalse");

  PostureReport r{.Type = "ignored",
                  .OSName = "macos",
                  .OSVersion = "14.5",
                  .OSBuild = "23F\r\n79",
                  .DiskEncrypted = "yes",
                  .FirewallOn = "no",
                  .ScreenLock = "yes",
                  .ClientVersion = " 1.2 ",
                  .IsService = false,
                  .Attest = PostureAttest{"cert", "sig"}};
  EXPECT_EQ(r.SigningBytes("ch\nal"), "quarno-posture-v1\nch al\nmacos\n14.5\n23F  79\nyes\nno\nyes\n 1.2 \nfalse");
  r.IsService = true;
  EXPECT_EQ(r.SigningBytes("c").substr(r.SigningBytes("c").size() - 5), "\ntrue");
}

TEST(DeviceRecords, SameFactsIgnoresTypeOnly) {
  PostureReport a{.Type = "posture_report", .OSName = "linux"};
  PostureReport b = a;
  b.Type = "";
  EXPECT_TRUE(a.sameFacts(b));
  b.Attest = PostureAttest{"c", "s"};
  EXPECT_FALSE(a.sameFacts(b));
  a.Attest = b.Attest;
  EXPECT_TRUE(a.sameFacts(b));
  a.ScreenLock = "yes";
  EXPECT_FALSE(a.sameFacts(b));
}

}  // namespace
